/* nashost's status names beside the plug-in's log lines: which numbers of
 * which lines get which names. */
#include <gtest/gtest.h>

#include "log_annotate.h"

using veltra_host::mentions_text;
using veltra_host::status_mentions;

// The words around a number choose its name table, so the same "NFS=" is an NFS3 status in a clone
// line and a MOUNT status in a "could not mount" line.
TEST(LogAnnotateTest, NumbersInLinesGetTheirNames) {
    struct Case {
        const char *line;
        const char *names; /* mentions_text */
    };
    // Numbers that tell nothing get no name: "(RPC=0 NFS=13)" yields the NFS part alone, "(RPC=5
    // NFS=-1)" the RPC part alone, and the version 1.2.0 yields nothing. A number outside its
    // table keeps its value, as in RPC_UNKNOWN(99).
    const Case cases[] = {
        {"VeltraQZNasPlugin: statx op failed with RPC status 10 for a, execution time = 1ms: x\n",
         "[RPC 10 = RPC_PROCUNAVAIL]"},
        {"VeltraQZNasPlugin:Lookup for file a failed with NFS status 2\n",
         "[NFS3 2 = NFS3ERR_NOENT]"},
        {"VeltraQZNasPlugin: [NFSv4.1] lookup failed with NFS status 10008\n",
         "[NFS4 10008 = NFS4ERR_DELAY]"},
        {"VeltraQZNasPlugin: could not mount /ds1 on host 1.2.3.4; status: (RPC=0 NFS=13).\n",
         "[MOUNT 13 = MNT3ERR_ACCES]"},
        {"VeltraQZNasPlugin: could not mount /ds1 on host 1.2.3.4; status: (RPC=5 NFS=-1).\n",
         "[RPC 5 = RPC_TIMEDOUT]"},
        {"VeltraQZNasPlugin: Clone op vaai call failed with (RPC=0 NFS=28), execution time",
         "[NFS3 28 = NFS3ERR_NOSPC]"},
        {"VeltraQZNasPlugin: Exec primitive call Statx op on -> /a completed in 0ms with result "
         "4\n",
         "[VIX 4 = VIX_E_FILE_NOT_FOUND]"},
        {"VeltraQZNasPlugin: Failed to lookup FD for a Error 4 (RPC=4 NFS=0). \n",
         "[RPC 4 = RPC_CANTRECV]"},
        {"VeltraQZNasPlugin: statx op failed with RPC status 99 for a",
         "[RPC 99 = RPC_UNKNOWN(99)]"},
        {"VeltraQZNasPlugin: a local failure with RPC status -1", "[RPC -1 = LOCAL_FAILURE]"},
        {"VeltraQZNasPlugin: Initializing plugin version 1.2.0", ""},
        {"VeltraQZNasPlugin: session x completed in 3ms: create_clnt=1 with ret 6 \n",
         "[VIX 6 = VIX_E_NOT_SUPPORTED]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mentions_text(status_mentions(c.line)), c.names) << c.line;
}

// One line can mix tables: 10 is read as an RPC status, 70 as an NFS3 status and the 1 after "with
// result" as a VIX code.
TEST(LogAnnotateTest, SeveralNumbersInTheOrderTheyAppear) {
    auto mentions = status_mentions("x (RPC=10 NFS=70) then with result 1");
    // Stops the test here on a wrong count, because the lines below index the vector.
    ASSERT_EQ(mentions.size(), 3u);
    EXPECT_EQ(mentions[0].name, "RPC_PROCUNAVAIL");
    EXPECT_EQ(mentions[1].name, "NFS3ERR_STALE");
    EXPECT_EQ(mentions[2].name, "VIX_E_FAIL");
}
