// The control socket through its own client (veltra-array --send): each
// command's answer and exit status, the listing of what is active, and the
// refusal of programs this array does not serve.
#include <gtest/gtest.h>

#include "array_process.h"
#include "built_paths.h"
#include "export_dir.h"
#include "run_program.h"

namespace {

TEST(ControlClient, CommandsAnswerAndTheActiveFaultsAreListed) {
    const std::string binary = builtArray();
    ExportDir dir;
    ArrayProcess array;
    ASSERT_TRUE(array.start("127.0.0.2", 1, {{"/ds1", dir.path()}})) << array.error();
    struct Case {
        const char *command;
        const char *answer;
        int exitStatus;
    };
    const Case cases[] = {
        {"ping", "ok", 0},
        {"faults", "ok: none", 0},
        {"fault nfs 48732 status 28 times=2", "ok", 0},
        {"fault mount * delay 10", "ok", 0},
        {"noext", "ok", 0},
        {"unregister mount", "ok", 0},
        {"faults", "ok: nfs 48732 status 28 (2 more); mount * delay 10; noext; unregistered 100005",
         0},
        {"unregister 999999", "error: program 999999 is not served by this array", 1},
        {"frobnicate", "error: unknown command: frobnicate", 1},
        {"reset", "ok", 0},
        {"faults", "ok: none", 0},
    };
    for (const Case &c : cases) {
        ProgramRun run = runProgram({binary, "--send", array.controlPath(), c.command}, 10000);
        EXPECT_EQ(run.out, std::string(c.answer) + "\n") << c.command << run.err;
        EXPECT_EQ(run.exitStatus, c.exitStatus) << c.command;
    }
    ProgramRun none = runProgram({binary, "--send", array.controlPath() + ".gone", "ping"}, 10000);
    EXPECT_EQ(none.exitStatus, 2);
    EXPECT_NE(none.err.find("cannot connect"), std::string::npos) << none.err;
    EXPECT_EQ(array.stop(), 0);
}

} // namespace
