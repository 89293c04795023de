// NFSv3 LOOKUP and the vendor procedure against real files: clones with
// holes kept, allocation types, and what the call record says about them.
#include "sim_fixture.h"

#include <sys/stat.h>

// The raw connection in the last test dials this address with the simulator's NFS port, so it has
// to be the one the simulator listens on.
const char *const kSimAddr = "127.0.0.3";

using Nfs3Test = SimTest;

// Each LOOKUP starts from the handle the one before returned, and the attributes are compared with
// an lstat of the same file made directly on the disk.
TEST_F(Nfs3Test, LookupWalksNestedPathsWithRealAttributes) {
    std::string root = mnt("/ds1").handle;
    LookupResult vm1 = lookup(root, "vm1");
    ASSERT_EQ(vm1.status, NFS3_OK);
    EXPECT_EQ(vm1.obj.type, NF3DIR);
    LookupResult disk = lookup(vm1.handle, "disk.vmdk");
    ASSERT_EQ(disk.status, NFS3_OK);
    // A handle is 39 bytes, and bytes 1 to 8 are equal for handles of the same array. Later tests
    // rely on both numbers to damage a handle or to tell two arrays apart.
    ASSERT_EQ(disk.handle.size(), 39u);
    EXPECT_EQ(disk.handle.substr(1, 8), root.substr(1, 8)) << "same array identity";
    struct stat st = ds1->lstat("vm1/disk.vmdk");
    EXPECT_TRUE(disk.objAttrs && disk.dirAttrs);
    EXPECT_EQ(disk.obj.type, NF3REG);
    EXPECT_EQ(disk.obj.size, (uint64_t)st.st_size);
    // st_blocks counts units of 512 bytes whatever the block size of the file system, so 8 blocks
    // mean 4096 bytes used.
    EXPECT_EQ(disk.obj.used, (uint64_t)st.st_blocks * 512);
    EXPECT_EQ(disk.obj.fileid, (uint64_t)st.st_ino);
    EXPECT_EQ(disk.obj.mode, (uint32_t)(st.st_mode & 07777));
    EXPECT_EQ(disk.obj.mtime.seconds, (uint32_t)st.st_mtim.tv_sec);

    std::vector<JsonValue> calls = sim->calls(kNfsProg, 3);
    // Only LOOKUP, procedure 3 of the NFS program, is selected, so the MOUNT call made by mnt is
    // not counted. Both calls share a connection but carry different xids.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["args"]["dir"].asString(), hexBytes(root));
    EXPECT_EQ(calls[0]["args"]["name"].asString(), "vm1");
    EXPECT_EQ(calls[1]["args"]["dir"].asString(), hexBytes(vm1.handle));
    EXPECT_EQ(calls[1]["conn"].asU64(), calls[0]["conn"].asU64());
    EXPECT_NE(calls[1]["xid"].asU64(), calls[0]["xid"].asU64());
}

TEST_F(Nfs3Test, LookupNamesThatStayInsideTheExport) {
    std::string root = mnt("/ds1").handle;
    std::string vm1 = walk(root, "vm1");
    std::string otherArray = root;
    // One flipped bit changes the identity bytes and keeps the length at 39. The expected answer
    // is BADHANDLE, while the genuine handle of another array in the next test gets STALE.
    otherArray[1] ^= 0x01;
    // dirAttrs is false just in the two BADHANDLE rows, where no directory could be found to
    // describe. The other refusals still carry the directory's attributes.
    struct Case {
        const char *what;
        std::string dir;
        std::string name;
        nfsstat3 status;
        std::string handle; /* expected handle, when NFS3_OK and known */
        bool dirAttrs;
    } cases[] = {
        {"dot is the directory", vm1, ".", NFS3_OK, vm1, true},
        {"dotdot goes up", vm1, "..", NFS3_OK, root, true},
        {"dotdot stops at the root", root, "..", NFS3_OK, root, true},
        {"missing name", vm1, "nothing.vmdk", NFS3ERR_NOENT, "", true},
        {"slash in name", root, "vm1/disk.vmdk", NFS3ERR_INVAL, "", true},
        {"empty name", root, "", NFS3ERR_INVAL, "", true},
        {"file is not a directory", walk(vm1, "disk.vmdk"), "x", NFS3ERR_NOTDIR, "", true},
        {"through a symbolic link", walk(vm1, "outside"), "passwd", NFS3ERR_NOTDIR, "", true},
        {"another array's handle", otherArray, "vm1", NFS3ERR_BADHANDLE, "", false},
        {"short handle", root.substr(0, 38), "vm1", NFS3ERR_BADHANDLE, "", false},
    };
    for (const Case &c : cases) {
        LookupResult r = lookup(c.dir, c.name);
        // A refused name is still a successful RPC: the error travels in the NFS status, so the
        // two are checked apart.
        ASSERT_EQ(r.rpc, RPC_SUCCESS) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        if (!c.handle.empty()) {
            EXPECT_EQ(r.handle, c.handle) << c.what;
        }
        EXPECT_EQ(r.dirAttrs, c.dirAttrs) << c.what;
    }
    /* The link itself is seen, not what it points to. */
    LookupResult link = lookup(vm1, "outside");
    ASSERT_EQ(link.status, NFS3_OK);
    EXPECT_EQ(link.obj.type, NF3LNK);
}

TEST_F(Nfs3Test, HandleOfAnotherArrayIdIsStale) {
    /* A valid handle of another simulator (another array ID, same files). */
    ArrayProcess other;
    ASSERT_TRUE(other.start("127.0.0.13", kArrayId + 1, {{"/ds1", ds1->path()}})) << other.error();
    // mnt asks the other simulator when it is given this connection, and the fixture's own when it
    // is not.
    TcpClient om("127.0.0.13", other.mountPort(), kMountProg, 3);
    std::string foreignRoot = mnt("/ds1", &om).handle;
    ASSERT_EQ(foreignRoot.size(), 39u);
    EXPECT_NE(foreignRoot.substr(1, 8), mnt("/ds1").handle.substr(1, 8));
    EXPECT_EQ(lookup(foreignRoot, "vm1").status, NFS3ERR_STALE);
    EXPECT_EQ(other.stop(), 0);
}

TEST_F(Nfs3Test, CloneCopiesContentKeepsHolesAndAppliesAttributes) {
    std::string root1 = mnt("/ds1").handle;
    std::string src = walk(root1, "vm1/sparse.vmdk");
    // The target directory lies in the other export, so this clone also crosses from ds1 to ds2.
    std::string vm2 = walk(mnt("/ds2").handle, "vm2");
    struct stat srcSt = ds1->lstat("vm1/sparse.vmdk");
    CreateAttrs attrs;
    attrs.set = true;
    attrs.mode = 0666;
    attrs.uid = srcSt.st_uid;
    attrs.gid = srcSt.st_gid;
    attrs.size = (uint64_t)srcSt.st_size;

    VendorResult r = vendor(VendorOp::Clone, vm2, "copy.vmdk", src, attrs);
    ASSERT_EQ(r.rpc, RPC_SUCCESS);
    ASSERT_EQ(r.status, NFS3_OK);
    struct stat dst = ds2->lstat("vm2/copy.vmdk");
    EXPECT_EQ(ds2->readFile("vm2/copy.vmdk"), ds1->readFile("vm1/sparse.vmdk"));
    EXPECT_EQ(dst.st_size, (off_t)kSparseSize);
    // Holes read back as zeros, so equal content can't prove that they were kept. Fewer allocated
    // bytes than the file size can.
    EXPECT_LT(dst.st_blocks * 512, dst.st_size) << "holes kept";
    // With a umask such as 022 a plain create would leave 0644, so the exact 0666 shows that the
    // requested mode was applied.
    EXPECT_EQ(dst.st_mode & 07777, 0666u);
    EXPECT_TRUE(r.attrs);
    EXPECT_EQ(r.obj.fileid, (uint64_t)dst.st_ino);
    EXPECT_EQ(r.allocType, 2u) << "a clone of a thin file is thin";
    /* The new file can be found by LOOKUP. */
    EXPECT_EQ(lookup(vm2, "copy.vmdk").obj.fileid, (uint64_t)dst.st_ino);

    std::vector<JsonValue> calls = sim->calls(kNfsProg, kVendorProc);
    ASSERT_EQ(calls.size(), 1u);
    const JsonValue &a = calls[0]["args"];
    EXPECT_EQ(a["dir"].asString(), hexBytes(vm2));
    EXPECT_EQ(a["name"].asString(), "copy.vmdk");
    EXPECT_EQ(a["src"].asString(), hexBytes(src));
    EXPECT_TRUE(a["clone"].asBool());
    EXPECT_FALSE(a["estats"].asBool());
    EXPECT_FALSE(a["reserve_space"].asBool());
    // 0 is UNCHECKED, which lets an existing target be replaced. The next test sets GUARDED to
    // have it refused.
    EXPECT_EQ(a["how_mode"].asU64(), 0u);
    EXPECT_EQ(a["sattr"]["mode"].asU64(), 0666u);
    EXPECT_EQ(a["sattr"]["size"].asU64(), (uint64_t)kSparseSize);
    EXPECT_EQ(a["sattr"]["atime"].asU64(), 0u);
    EXPECT_EQ(a["versioninfo"].asString(), "/ds1::(127.0.0.1, 1.2.0)");
}

// The order matters: the guarded clone must leave "old" in place before the unguarded one replaces
// it.
TEST_F(Nfs3Test, CloneOverAnExistingTarget) {
    std::string vm1 = walk(mnt("/ds1").handle, "vm1");
    std::string src = walk(vm1, "disk.vmdk");
    ds1->writeFile("vm1/existing.vmdk", "old");
    CreateAttrs guarded;
    guarded.how = GUARDED;
    EXPECT_EQ(vendor(VendorOp::Clone, vm1, "existing.vmdk", src, guarded).status, NFS3ERR_EXIST);
    EXPECT_EQ(ds1->readFile("vm1/existing.vmdk"), "old");
    EXPECT_EQ(vendor(VendorOp::Clone, vm1, "existing.vmdk", src).status, NFS3_OK);
    EXPECT_EQ(ds1->readFile("vm1/existing.vmdk"), ds1->readFile("vm1/disk.vmdk"));
    EXPECT_EQ(vendor(VendorOp::Clone, vm1, "..", src).status, NFS3ERR_INVAL);
}

TEST_F(Nfs3Test, AllocationTypeFollowsHolesAndReservation) {
    // The file is 4194304 bytes long with one piece of 4096 bytes written at offset 0, and the
    // rest is a hole.
    ds1->writeSparseFile("vm1/thin.vmdk", 4 << 20, {{0, std::string(4096, 'x')}});
    std::string root = mnt("/ds1").handle;
    std::string vm1 = walk(root, "vm1");
    std::string thin = walk(vm1, "thin.vmdk");
    std::string full = walk(vm1, "disk.vmdk");

    // Estats gets the file's own handle both as directory and as source, unlike Clone, where the
    // two differ.
    VendorResult before = vendor(VendorOp::Estats, thin, "vm1/thin.vmdk", thin);
    ASSERT_EQ(before.status, NFS3_OK);
    EXPECT_EQ(before.allocType, 2u) << "THIN while it has holes";
    EXPECT_LT(before.obj.used, before.obj.size);

    EXPECT_EQ(vendor(VendorOp::Estats, full, "vm1/disk.vmdk", full).allocType, 0u) << "EZT";

    VendorResult reserve = vendor(VendorOp::Reserve, thin, "thin.vmdk", thin);
    ASSERT_EQ(reserve.status, NFS3_OK);
    struct stat st = ds1->lstat("vm1/thin.vmdk");
    // The comparison allows more than the size, since a file system may round allocation up. The
    // size itself must stay at 4 MiB.
    EXPECT_GE(st.st_blocks * 512, st.st_size) << "space allocated";
    EXPECT_EQ(st.st_size, 4 << 20);
    VendorResult after = vendor(VendorOp::Estats, thin, "vm1/thin.vmdk", thin);
    // The file is now allocated in full like disk.vmdk, yet the answer is 1 and not 0, so reserved
    // space has to be told apart from written space.
    EXPECT_EQ(after.allocType, 1u) << "LZT after a reservation";
    EXPECT_GE(after.obj.used, after.obj.size);

    /* The support check: estats of "." on the export root. */
    VendorResult support = vendor(VendorOp::Estats, root, ".", root);
    EXPECT_EQ(support.rpc, RPC_SUCCESS);
    EXPECT_EQ(support.status, NFS3_OK);

    EXPECT_EQ(vendor(VendorOp::Estats, vm1, "x", "").status, NFS3ERR_BADHANDLE) << "no handle";
}

TEST_F(Nfs3Test, RecordEscapesNamesAndFlagsUndecodableArguments) {
    std::string root = mnt("/ds1").handle;
    // A quote, a backslash, a newline, a control byte and a byte that is not valid UTF-8 must all
    // come back unchanged from the JSON record.
    std::string odd = "q\"uo\\te\n\x01\xff";
    EXPECT_EQ(lookup(root, odd).status, NFS3ERR_NOENT);
    /* LOOKUPs whose name length runs past the end of the message. */
    RawConnection raw(kSimAddr, sim->nfsPort());
    // 1000 is merely too long. 0xFFFFFFF0 also tests for wraparound: in 32 bits, adding an offset
    // of 16 to it gives 0, which would slip past a bounds check done by addition.
    for (uint32_t nameLen : {1000u, 0xFFFFFFF0u}) {
        std::string args;
        putOpaque(args, root);
        putWord(args, nameLen);
        args += "vm1";
        ASSERT_TRUE(raw.sendRecord(rawCall(77, kNfsProg, 3, 3, args)));
        std::string reply;
        ASSERT_TRUE(raw.readRecord(reply, 5000)) << nameLen;
        EXPECT_EQ(wordAt(reply, 0), 77u);
        // An accepted reply with an empty verifier has a header of six words: xid, message type,
        // reply status, verifier flavour, verifier length and, as word 5, the accept status.
        EXPECT_EQ(wordAt(reply, 5), 4u) << "GARBAGE_ARGS for " << nameLen;
    }

    EXPECT_EQ(sim->malformedRecordLines(), 0u);
    std::vector<JsonValue> calls = sim->calls(kNfsProg, 3);
    // One LOOKUP from the client and two raw ones: calls with undecodable arguments are recorded
    // too, with null in place of the arguments.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["args"]["name"].asString(), odd);
    EXPECT_TRUE(calls[1]["args"].isNull());
    EXPECT_EQ(calls[1]["error"].asString(), "garbage_args");
    EXPECT_EQ(calls[1]["xid"].asU64(), 77u);
    EXPECT_EQ(calls[1]["cred"].asU64(), 0u);
    // 1.6e9 seconds after 1970 falls in 2020, so a clock counting from the start of the process
    // would fail here.
    EXPECT_GT(calls[1]["time"].asDouble(), 1.6e9);
    EXPECT_EQ(calls[1]["transport"].asString(), "tcp");
}
