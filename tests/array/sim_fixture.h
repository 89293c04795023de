/* A simulator per test binary with two exports, and NFSv3/MOUNT calls
 * through the generated stubs returning plain values. */
#ifndef VELTRA_TEST_SIM_FIXTURE_H
#define VELTRA_TEST_SIM_FIXTURE_H

#include "sim_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "array_process.h"
#include "export_dir.h"
#include "mount.h"
#include "nfs_prot.h"

/* Defined by each test binary: the loopback address of its simulator. */
extern const char *const kSimAddr;

constexpr uint64_t kArrayId = 0x1122334455667788ull;
constexpr uint32_t kNfsProg = 100003;
constexpr uint32_t kMountProg = 100005;
constexpr uint32_t kVendorProc = 48732;
constexpr uint32_t kSparseSize = 16u << 20;

struct MountResult {
    enum clnt_stat rpc = RPC_FAILED;
    uint32_t status = ~0u;
    std::string handle;
    std::vector<int> flavors;
};

struct LookupResult {
    enum clnt_stat rpc = RPC_FAILED;
    nfsstat3 status = NFS3ERR_SERVERFAULT;
    std::string handle;
    bool objAttrs = false;
    fattr3 obj{};
    bool dirAttrs = false;
};

struct VendorResult {
    enum clnt_stat rpc = RPC_FAILED;
    nfsstat3 status = NFS3ERR_SERVERFAULT;
    bool attrs = false;
    fattr3 obj{};
    uint32_t allocType = 0xDEADu;
};

enum class VendorOp { Clone, Estats, Reserve };

/* The request's creation attributes: none set, or the clone's (mode 0666,
 * uid, gid, size of the source). */
struct CreateAttrs {
    createmode3 how = UNCHECKED;
    bool set = false;
    uint32_t mode = 0, uid = 0, gid = 0;
    uint64_t size = 0;
};

class SimTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static std::unique_ptr<ExportDir> ds1;
    static std::unique_ptr<ExportDir> ds2;
    static std::unique_ptr<ArrayProcess> sim;

    std::unique_ptr<TcpClient> nfs;   /* NFS v3, made by SetUp */
    std::unique_ptr<TcpClient> mount; /* MOUNT v3, made by SetUp */

    MountResult mnt(const std::string &path, TcpClient *client = nullptr);
    LookupResult lookup(const std::string &dir, const std::string &name,
                        TcpClient *client = nullptr);
    /* Handle of a path below the export root (LOOKUP per component). */
    std::string walk(const std::string &root, const std::string &path);
    VendorResult vendor(VendorOp op, const std::string &dir, const std::string &name,
                        const std::string &src, const CreateAttrs &attrs = {},
                        TcpClient *client = nullptr);
};

#endif
