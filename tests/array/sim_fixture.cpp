/*
 * Runs one simulator for the whole suite over two export directories, and gives each test new NFS
 * and MOUNT clients connected to it. The simulator and directories are static, so a file that one
 * test changes stays changed for the tests after it; SetUp only sends "reset" and clears the
 * records. The call helpers share one path: borrow the caller's strings as arguments, zero the
 * result, call the stub, copy what is needed into plain values and free the decoded reply. A test
 * must therefore read rpc before status, since status keeps its initial value when the call itself
 * fails.
 */
#include "sim_fixture.h"

#include <string.h>

std::unique_ptr<ExportDir> SimTest::ds1;
std::unique_ptr<ExportDir> SimTest::ds2;
std::unique_ptr<ArrayProcess> SimTest::sim;

namespace {

// Borrows the bytes of h without copying them: the string must outlive the call, and the handle
// must not go to xdr_free.
nfs_fh3 asFh(const std::string &h) {
    nfs_fh3 fh;
    fh.data.data_len = (u_int)h.size();
    fh.data.data_val = (char *)h.data();
    return fh;
}

// Bytes repeat every 61, which divides no power of two, so neighbouring blocks differ: with seed
// 'a', offset 0 holds 'a' and offset 4096 holds 'j' (4096 % 61 is 9).
std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(seed + i % 61);
    return s;
}

} // namespace

void SimTest::SetUpTestSuite() {
    ds1 = std::make_unique<ExportDir>();
    ds2 = std::make_unique<ExportDir>();
    ds1->writeFile("vm1/disk.vmdk", pattern(256 << 10, 'a'));
    // Two 64 KiB pieces of data, at 0 and at 8 MiB, in a file of 16 MiB; the rest is left
    // unwritten.
    ds1->writeSparseFile("vm1/sparse.vmdk", kSparseSize,
                         {{0, pattern(64 << 10, 'b')}, {8 << 20, pattern(64 << 10, 'c')}});
    ds1->symlink("/etc", "vm1/outside");
    ds2->mkdirs("vm2");
    sim = std::make_unique<ArrayProcess>();
    ASSERT_TRUE(sim->start(kSimAddr, kArrayId, {{"/ds1", ds1->path()}, {"/ds2", ds2->path()}}))
        << sim->error();
}

void SimTest::TearDownTestSuite() {
    if (sim) {
        EXPECT_EQ(sim->stop(), 0);
    }
    // The simulator goes before the directories it exports.
    sim.reset();
    ds1.reset();
    ds2.reset();
}

void SimTest::SetUp() {
    // Stops the test here if the simulator did not start or has ended since, before anything below
    // uses it.
    ASSERT_TRUE(sim && sim->running());
    ASSERT_EQ(sim->control("reset"), "ok");
    sim->clearRecords();
    nfs = std::make_unique<TcpClient>(kSimAddr, sim->nfsPort(), kNfsProg, 3);
    mount = std::make_unique<TcpClient>(kSimAddr, sim->mountPort(), kMountProg, 3);
    ASSERT_TRUE(nfs->ok() && mount->ok());
}

MountResult SimTest::mnt(const std::string &path, TcpClient *client) {
    MountResult r;
    mountres3 res;
    // The XDR decoder allocates where it finds a null pointer and writes through any other, so the
    // result must start zeroed.
    memset(&res, 0, sizeof res);
    char *p = (char *)path.c_str();
    r.rpc = mountproc3_mnt_3(&p, &res, (client ? client : mount.get())->get());
    /* A reply that failed half-way may hold what was decoded so far. */
    if (r.rpc != RPC_SUCCESS) {
        xdr_free((xdrproc_t)xdr_mountres3, (char *)&res);
        return r;
    }
    r.status = res.fhs_status;
    if (res.fhs_status == MNT3_OK) {
        mountres3_ok &ok = res.mountres3_u.mountinfo;
        // Handles are binary and may hold zero bytes, so the length is passed; the copy also
        // outlives the xdr_free below.
        r.handle.assign(ok.fhandle.fhandle3_val, ok.fhandle.fhandle3_len);
        r.flavors.assign(ok.auth_flavors.auth_flavors_val,
                         ok.auth_flavors.auth_flavors_val + ok.auth_flavors.auth_flavors_len);
    }
    xdr_free((xdrproc_t)xdr_mountres3, (char *)&res);
    return r;
}

LookupResult SimTest::lookup(const std::string &dir, const std::string &name, TcpClient *client) {
    LookupResult r;
    lookup3args args;
    args.what.dir = asFh(dir);
    args.what.name = (char *)name.c_str();
    lookup3res res;
    memset(&res, 0, sizeof res);
    r.rpc = nfsproc3_lookup_3(&args, &res, (client ? client : nfs.get())->get());
    if (r.rpc != RPC_SUCCESS) {
        xdr_free((xdrproc_t)xdr_lookup3res, (char *)&res);
        return r;
    }
    r.status = res.status;
    if (res.status == NFS3_OK) {
        lookup3resok &ok = res.lookup3res_u.resok;
        r.handle.assign(ok.object.data.data_val, ok.object.data.data_len);
        r.objAttrs = ok.obj_attributes.attributes_follow;
        // The attributes are decoded only when attributes_follow is set; otherwise obj stays
        // zeroed.
        if (r.objAttrs)
            r.obj = ok.obj_attributes.post_op_attr_u.attributes;
        r.dirAttrs = ok.dir_attributes.attributes_follow;
    } else {
        // A refused lookup fills the other arm of the union, which carries directory attributes
        // only.
        r.dirAttrs = res.lookup3res_u.resfail.dir_attributes.attributes_follow;
    }
    xdr_free((xdrproc_t)xdr_lookup3res, (char *)&res);
    return r;
}

// For "vm1/disk.vmdk" this looks up "vm1" in root, moves start to 4, looks up "disk.vmdk" in the
// handle returned and ends with start at 13. An empty path returns root itself. Any failure
// returns an empty handle, and the status check covers RPC failures too because status then keeps
// its initial error.
std::string SimTest::walk(const std::string &root, const std::string &path) {
    std::string fh = root;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        std::string comp = path.substr(start, slash == std::string::npos ? slash : slash - start);
        start = slash == std::string::npos ? path.size() : slash + 1;
        LookupResult r = lookup(fh, comp);
        EXPECT_EQ(r.rpc, RPC_SUCCESS) << path;
        EXPECT_EQ(r.status, NFS3_OK) << path;
        if (r.status != NFS3_OK)
            return "";
        fh = r.handle;
    }
    return fh;
}

VendorResult SimTest::vendor(VendorOp op, const std::string &dir, const std::string &name,
                             const std::string &src, const CreateAttrs &attrs, TcpClient *client) {
    VendorResult r;
    vaaiextension3v2args args;
    // Leaves every set_it flag and both time settings at "do not change", which is what goes out
    // when attrs.set is false.
    memset(&args, 0, sizeof args);
    args.file.where.dir = asFh(dir);
    args.file.where.name = (char *)name.c_str();
    args.file.how.mode = attrs.how;
    if (attrs.set) {
        sattr3 &s = args.file.how.createhow3_u.obj_attributes;
        s.mode.set_it = TRUE;
        s.mode.set_mode3_u.mode = attrs.mode;
        s.uid.set_it = TRUE;
        s.uid.set_uid3_u.uid = attrs.uid;
        s.gid.set_it = TRUE;
        s.gid.set_gid3_u.gid = attrs.gid;
        s.size.set_it = TRUE;
        s.size.set_size3_u.size = attrs.size;
    }
    args.src_file = asFh(src);
    // Exactly one of the three flags is true, since each compares the same op.
    args.clone = op == VendorOp::Clone;
    args.estats = op == VendorOp::Estats;
    args.reserve_space = op == VendorOp::Reserve;
    args.versioninfo = (char *)"/ds1::(127.0.0.1, 1.2.0)";
    vaaiextension3v2res res;
    memset(&res, 0, sizeof res);
    r.rpc = nfsproc3_vaaiextension_3(&args, &res, (client ? client : nfs.get())->get());
    if (r.rpc != RPC_SUCCESS) {
        xdr_free((xdrproc_t)xdr_vaaiextension3v2res, (char *)&res);
        return r;
    }
    r.status = res.status;
    if (res.status == NFS3_OK) {
        vaaiextension3v2resok &ok = res.vaaiextension3v2res_u.resok;
        r.attrs = ok.obj_attributes.attributes_follow;
        if (r.attrs)
            r.obj = ok.obj_attributes.post_op_attr_u.attributes;
        // Stays 0xDEAD unless the call succeeded, so a missing answer differs from an allocation
        // type of 0.
        r.allocType = ok.allocation_type;
    }
    xdr_free((xdrproc_t)xdr_vaaiextension3v2res, (char *)&res);
    return r;
}
