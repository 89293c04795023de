// Handles found again through the directories the simulator keeps open:
// whatever is renamed, replaced or swapped for a symbolic link, a handle
// is good exactly while its path names its inode, as a walk from the
// export root would find it.
#include "sim_fixture.h"

#include <stdio.h>
#include <unistd.h>

const char *const kSimAddr = "127.0.0.5";

namespace {

void renameIn(const ExportDir &dir, const std::string &from, const std::string &to) {
    ASSERT_EQ(rename(dir.at(from).c_str(), dir.at(to).c_str()), 0) << from << " -> " << to;
}

} // namespace

class HandlesTest : public SimTest {
  protected:
    std::string root;
    void SetUp() override {
        SimTest::SetUp();
        root = mnt("/ds1").handle;
        ASSERT_EQ(root.size(), 39u);
    }
    nfsstat3 estats(const std::string &fh) { return vendor(VendorOp::Estats, fh, ".", fh).status; }
};

TEST_F(HandlesTest, GoodExactlyWhileThePathNamesTheInode) {
    ds1->writeFile("h1/a/b/file.vmdk", "one");
    std::string a = walk(root, "h1/a");
    std::string b = walk(a, "b");
    std::string file = walk(b, "file.vmdk");
    ASSERT_EQ(estats(file), NFS3_OK);

    /* The file replaced under its name (by a new inode: made before the
     * old one goes): the old handle is stale, the new file has its own. */
    ds1->writeFile("h1/a/b/new.tmp", "two");
    renameIn(*ds1, "h1/a/b/new.tmp", "h1/a/b/file.vmdk");
    EXPECT_EQ(estats(file), NFS3ERR_STALE);
    std::string again = lookup(b, "file.vmdk").handle;
    EXPECT_NE(again, file);
    EXPECT_EQ(estats(again), NFS3_OK);

    /* A directory in the middle moved away: nothing below it is found by
     * its old path; moved back, all of it is good again. */
    renameIn(*ds1, "h1/a", "h1/moved");
    EXPECT_EQ(estats(a), NFS3ERR_STALE);
    EXPECT_EQ(estats(b), NFS3ERR_STALE);
    EXPECT_EQ(estats(again), NFS3ERR_STALE);
    EXPECT_EQ(lookup(b, "file.vmdk").status, NFS3ERR_STALE);
    renameIn(*ds1, "h1/moved", "h1/a");
    EXPECT_EQ(estats(again), NFS3_OK);
    EXPECT_EQ(lookup(b, "file.vmdk").handle, again);

    /* A directory swapped for another one under the same name. */
    renameIn(*ds1, "h1/a/b", "h1/a/old-b");
    ds1->writeFile("h1/a/b/file.vmdk", "three");
    EXPECT_EQ(estats(b), NFS3ERR_STALE);
    EXPECT_EQ(estats(again), NFS3ERR_STALE);
    EXPECT_EQ(lookup(b, "file.vmdk").status, NFS3ERR_STALE);
    std::string newB = lookup(a, "b").handle;
    EXPECT_NE(newB, b);
    EXPECT_EQ(lookup(newB, "file.vmdk").status, NFS3_OK);
}

TEST_F(HandlesTest, DirectorySwappedForASymbolicLinkIsNotFollowed) {
    ds1->writeFile("h2/dir/file.vmdk", "data");
    ds1->writeFile("h2/elsewhere/file.vmdk", "other");
    std::string dir = walk(root, "h2/dir");
    std::string file = walk(dir, "file.vmdk");
    std::string elsewhere = walk(root, "h2/elsewhere");
    ASSERT_EQ(estats(file), NFS3_OK);

    /* The directory moved into the other one, a link to it in its place:
     * the path now leads through a symbolic link. */
    renameIn(*ds1, "h2/dir", "h2/elsewhere/dir");
    ds1->symlink("elsewhere/dir", "h2/dir");
    EXPECT_EQ(estats(dir), NFS3ERR_STALE);
    EXPECT_EQ(estats(file), NFS3ERR_STALE);
    EXPECT_EQ(lookup(dir, "file.vmdk").status, NFS3ERR_STALE);
    /* By its new path it is found, with the same handles. */
    EXPECT_EQ(lookup(elsewhere, "dir").handle, dir);
    EXPECT_EQ(lookup(dir, "file.vmdk").handle, file);
    EXPECT_EQ(estats(file), NFS3_OK);
    /* And through the link LOOKUP sees the link itself. */
    LookupResult link = lookup(walk(root, "h2"), "dir");
    ASSERT_EQ(link.status, NFS3_OK);
    EXPECT_EQ(link.obj.type, NF3LNK);
    EXPECT_EQ(lookup(link.handle, "file.vmdk").status, NFS3ERR_NOTDIR);
}

TEST_F(HandlesTest, MoreDirectoriesThanDescriptorsKept) {
    /* Past the table's bound on open directories the walk takes over;
     * every handle still works, the first ones and the last ones. */
    constexpr int kDirs = 1100;
    const int checked[] = {0, 1, kDirs / 2, kDirs - 2, kDirs - 1};
    for (int i = 0; i < kDirs; i++)
        ds1->mkdirs("h3/d" + std::to_string(i));
    for (int i : checked)
        ds1->writeFile("h3/d" + std::to_string(i) + "/f.vmdk", "x");
    std::string h3 = walk(root, "h3");
    std::vector<std::string> dirs;
    for (int i = 0; i < kDirs; i++)
        dirs.push_back(lookup(h3, "d" + std::to_string(i)).handle);
    for (int i : checked) {
        LookupResult f = lookup(dirs[(size_t)i], "f.vmdk");
        ASSERT_EQ(f.status, NFS3_OK) << i;
        EXPECT_EQ(estats(f.handle), NFS3_OK) << i;
        EXPECT_EQ(estats(dirs[(size_t)i]), NFS3_OK) << i;
    }
    /* One of the last ones replaced: stale like any other. */
    std::string last = "h3/d" + std::to_string(kDirs - 1);
    renameIn(*ds1, last, "h3/gone");
    ds1->mkdirs(last);
    EXPECT_EQ(estats(dirs.back()), NFS3ERR_STALE);
}
