/* MakeVixError over every row of the RPC table and both NFS tables, and
 * the edges between them. */
#include <gtest/gtest.h>

#include "pluginInt.h"
#include "vix_names.h"

namespace {

struct MappingCase {
    int rpcError;
    int nfsStatus;
    int mountError;
    const char *nfsVersion;
    VixError expected;
};

void PrintTo(const MappingCase &c, std::ostream *os) {
    *os << "(" << c.rpcError << ", " << c.nfsStatus << ", " << c.mountError << ", \""
        << c.nfsVersion << "\") -> " << veltra_host::vix_error_name(c.expected);
}

class MakeVixErrorTest : public testing::TestWithParam<MappingCase> {};

TEST_P(MakeVixErrorTest, MapsToTheHostCode) {
    const MappingCase &c = GetParam();
    VixError got = MakeVixError(c.rpcError, c.nfsStatus, c.mountError, c.nfsVersion);
    EXPECT_EQ(veltra_host::vix_error_name(got), veltra_host::vix_error_name(c.expected));
}

/* The RPC status decides before any NFS status; each row carries an NFS
 * status that would map to something else, so the RPC row must win. */
const MappingCase kRpcRows[] = {
    {1, 2, 0, "NFS", VIX_E_FAIL},   /* RPC_CANTENCODEARGS */
    {2, 2, 0, "NFS", VIX_E_FAIL},   /* RPC_CANTDECODERES */
    {3, 2, 0, "NFS41", VIX_E_FAIL}, /* RPC_CANTSEND */
    {4, 2, 0, "NFS", VIX_E_FAIL},   /* RPC_CANTRECV */
    {5, 2, 0, "NFS", VIX_E_FAIL},   /* RPC_TIMEDOUT */
    {6, 2, 0, "NFS", VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {7, 2, 0, "NFS", VIX_E_AUTHENTICATION_FAIL},
    {7, 2, 0, "NFS41", VIX_E_AUTHENTICATION_FAIL},
    {8, 0, 0, "NFS", VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {9, 0, 0, "NFS", VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {10, 0, 0, "NFS41", VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {11, 0, 0, "NFS", VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {12, 0, 0, "NFS", VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    {13, 0, 0, "NFS", VIX_E_HOST_NOT_CONNECTED},
    {14, 0, 0, "NFS", VIX_E_FAIL},
    {15, 0, 0, "NFS", VIX_E_FAIL},
    {16, 0, 0, "NFS41", VIX_E_FAIL},
    {17, 0, 0, "NFS", VIX_E_NOT_SUPPORTED},
    {18, 0, 0, "NFS", VIX_E_FAIL},
    {19, 0, 0, "NFS", VIX_E_HOST_NOT_CONNECTED},
    {20, 0, 0, "NFS", VIX_E_FAIL},
    {21, 0, 0, "NFS", VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
    /* default row: 22 and above, and -1 for a local failure */
    {22, 0, 0, "NFS", VIX_E_FAIL},
    {23, 13, 0, "NFS41", VIX_E_FAIL},
    {1000, 0, 0, "NFS", VIX_E_FAIL},
    {-1, 0, 0, "NFS", VIX_E_FAIL},
    {-1, 2, -1, "NFS41", VIX_E_FAIL},
    {-2, 0, 0, "NFS", VIX_E_FAIL},
    /* an RPC failure also wins over the MOUNT flag */
    {5, 0, -1, "NFS", VIX_E_FAIL},
    {13, 0, -1, "NFS", VIX_E_HOST_NOT_CONNECTED},
};
INSTANTIATE_TEST_SUITE_P(RpcStatus, MakeVixErrorTest, testing::ValuesIn(kRpcRows));

const MappingCase kNfs3Rows[] = {
    {0, 0, 0, "NFS", VIX_OK},
    {0, 1, 0, "NFS", VIX_E_FILE_ACCESS_ERROR},
    {0, 2, 0, "NFS", VIX_E_FILE_NOT_FOUND},
    {0, 5, 0, "NFS", VIX_E_FILE_ERROR}, /* NFS3ERR_IO */
    {0, 6, 0, "NFS", VIX_E_FILE_ERROR}, /* NFS3ERR_NXIO */
    {0, 13, 0, "NFS", VIX_E_FILE_ACCESS_ERROR},
    {0, 17, 0, "NFS", VIX_E_FILE_ALREADY_EXISTS},
    {0, 18, 0, "NFS", VIX_E_FILE_ERROR}, /* NFS3ERR_XDEV */
    {0, 19, 0, "NFS", VIX_E_FILE_NOT_FOUND},
    {0, 20, 0, "NFS", VIX_E_FILE_ERROR}, /* NFS3ERR_NOTDIR */
    {0, 21, 0, "NFS", VIX_E_INCORRECT_FILE_TYPE},
    {0, 22, 0, "NFS", VIX_E_FILE_ERROR}, /* NFS3ERR_INVAL */
    {0, 27, 0, "NFS", VIX_E_FILE_TOO_BIG},
    {0, 28, 0, "NFS", VIX_E_DISK_FULL},
    {0, 30, 0, "NFS", VIX_E_FILE_READ_ONLY},
    {0, 31, 0, "NFS", VIX_E_FILE_ERROR}, /* NFS3ERR_MLINK */
    {0, 62, 0, "NFS", VIX_E_FILE_ERROR},
    {0, 63, 0, "NFS", VIX_E_FILE_NAME_INVALID},
    {0, 64, 0, "NFS", VIX_E_FILE_ERROR},
    {0, 10001, 0, "NFS", VIX_E_FILE_ERROR}, /* NFS3ERR_BADHANDLE */
    {0, 10004, 0, "NFS", VIX_E_FILE_ERROR}, /* NFS3ERR_NOTSUPP */
    {0, 10008, 0, "NFS", VIX_E_FILE_ERROR}, /* NFS3ERR_JUKEBOX */
    {0, 10016, 0, "NFS", VIX_E_FILE_ERROR}, /* NFSv4.1 WRONGSEC is nothing special here */
    {0, -1, 0, "NFS", VIX_E_FILE_ERROR},    /* negative: above 63 as unsigned */
    /* the MOUNT flag hides the NFS status, only on NFSv3 */
    {0, 0, -1, "NFS", VIX_E_OBJECT_NOT_FOUND},
    {0, 13, 5, "NFS", VIX_E_OBJECT_NOT_FOUND},
    {0, 10008, 1, "NFS", VIX_E_OBJECT_NOT_FOUND},
};
INSTANTIATE_TEST_SUITE_P(Nfs3Table, MakeVixErrorTest, testing::ValuesIn(kNfs3Rows));

const MappingCase kNfs41Rows[] = {
    {0, 0, 0, "NFS41", VIX_OK},
    {0, 1, 0, "NFS41", VIX_E_FILE_ACCESS_ERROR},
    {0, 2, 0, "NFS41", VIX_E_FILE_NOT_FOUND},
    {0, 13, 0, "NFS41", VIX_E_FILE_ACCESS_ERROR},
    {0, 17, 0, "NFS41", VIX_E_FILE_ALREADY_EXISTS},
    {0, 19, 0, "NFS41", VIX_E_FILE_ERROR}, /* NODEV is only special on NFSv3 */
    {0, 21, 0, "NFS41", VIX_E_INCORRECT_FILE_TYPE},
    {0, 27, 0, "NFS41", VIX_E_FILE_TOO_BIG},
    {0, 28, 0, "NFS41", VIX_E_DISK_FULL},
    {0, 30, 0, "NFS41", VIX_E_FILE_READ_ONLY},
    {0, 63, 0, "NFS41", VIX_E_FILE_NAME_INVALID},
    {0, 10016, 0, "NFS41", VIX_E_NOT_SUPPORTED}, /* NFS4ERR_WRONGSEC */
    {0, 5, 0, "NFS41", VIX_E_FILE_ERROR},
    {0, 10004, 0, "NFS41", VIX_E_FILE_ERROR}, /* NFS4ERR_NOTSUPP */
    {0, 10008, 0, "NFS41", VIX_E_FILE_ERROR}, /* NFS4ERR_DELAY */
    {0, 10022, 0, "NFS41", VIX_E_FILE_ERROR}, /* NFS4ERR_STALE_CLIENTID */
    {0, 10044, 0, "NFS41", VIX_E_FILE_ERROR}, /* NFS4ERR_OP_ILLEGAL */
    {0, -1, 0, "NFS41", VIX_E_FILE_ERROR},
    /* the MOUNT flag plays no part on NFSv4.1 */
    {0, 2, -1, "NFS41", VIX_E_FILE_NOT_FOUND},
    {0, 0, 1, "NFS41", VIX_OK},
};
INSTANTIATE_TEST_SUITE_P(Nfs41Table, MakeVixErrorTest, testing::ValuesIn(kNfs41Rows));

/* Only the exact text "NFS41" selects the NFSv4.1 table. Status 19 and
 * 10016 tell the tables apart. */
const MappingCase kVersionTextRows[] = {
    {0, 19, 0, "NFS", VIX_E_FILE_NOT_FOUND},    {0, 19, 0, "NFS41", VIX_E_FILE_ERROR},
    {0, 19, 0, "nfs41", VIX_E_FILE_NOT_FOUND},  {0, 19, 0, "NFS4", VIX_E_FILE_NOT_FOUND},
    {0, 19, 0, "NFS41 ", VIX_E_FILE_NOT_FOUND}, {0, 19, 0, "", VIX_E_FILE_NOT_FOUND},
    {0, 10016, 0, "NFS4", VIX_E_FILE_ERROR},    {0, 0, -1, "nfs41", VIX_E_OBJECT_NOT_FOUND},
};
INSTANTIATE_TEST_SUITE_P(VersionText, MakeVixErrorTest, testing::ValuesIn(kVersionTextRows));

} // namespace
