// The simulator's NFSv4.1 file operations as RFC 5661 has them, one table
// per rule: OPEN's claim types (18.16), the grace period after a restart
// (8.4.2, 18.51), the current stateid across changes of the current file
// handle (16.2.3.1.2), and GETATTR (18.7, the attributes of 5.6 to 5.8).
#include "nfs41_fixture.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

const char *const kSimAddr = "127.0.0.11";

namespace {

using FileRules = Nfs41Fixture;
using Statuses = std::vector<int32_t>;
constexpr uint32_t kRead = OPEN4_SHARE_ACCESS_READ;
constexpr uint32_t kNone = OPEN4_SHARE_DENY_NONE;

/* The current file handle for a path ("" is the pseudo root). */
void putPath(Compound &c, const std::string &path) {
    // Adds one operation more than the path has components: three for "ds1/vm1", one for "". The
    // tests therefore take positions from c.size() and don't count by hand.
    c.putRootFh().lookupPath(path);
}

/* The handle of a path, through a session. */
std::string handleOfPath(CLIENT *clnt, Session41 &s, const std::string &path) {
    Compound c;
    inSession(c, s);
    putPath(c, path);
    c.getFh();
    std::unique_ptr<Reply41> r = send(clnt, c);
    EXPECT_EQ(r->status(), NFS4_OK) << path;
    // GETFH is the last operation, so its result is the last one. A failure is recorded and gives
    // an empty handle, and the calling test goes on.
    return r->status() == NFS4_OK ? handleOf(*r, r->count() - 1) : std::string();
}

/* Ends an open by its stateid. */
void closeOpen(CLIENT *clnt, Session41 &s, const std::string &fh, const StateId &id) {
    Compound c;
    // CLOSE works on the current file handle, so PUTFH has to come first even though the stateid
    // already names the open.
    inSession(c, s).putFh(fh).close(id);
    EXPECT_EQ(send(clnt, c)->status(), NFS4_OK);
}

// Each row sends one compound: SEQUENCE, the path, OPEN and GETFH. The rows share a session, so a
// successful open is closed again before the next row.
TEST_F(FileRules, OpenServesEachClaimTypeAsTheRfcSays) {
    Session41 s = openSession(v4(), "claims");
    const std::string file = "ds1/vm1/disk.vmdk";
    const std::string fileFh = handleOfPath(v4(), s, file);
    struct Case {
        const char *what;
        const char *path; /* the current file handle; nullptr: none */
        uint32_t claim;
        bool create;
        int32_t status;
    } cases[] = {
        {"CLAIM_NULL: a name in the current directory", "ds1/vm1", CLAIM_NULL, false, NFS4_OK},
        {"CLAIM_NULL on a file", "ds1/vm1/disk.vmdk", CLAIM_NULL, false, NFS4ERR_NOTDIR},
        {"CLAIM_NULL on a symbolic link", "ds1/vm1/outside", CLAIM_NULL, false, NFS4ERR_SYMLINK},
        {"CLAIM_FH: the current file itself", "ds1/vm1/disk.vmdk", CLAIM_FH, false, NFS4_OK},
        {"CLAIM_FH on a directory", "ds1/vm1", CLAIM_FH, false, NFS4ERR_ISDIR},
        {"CLAIM_FH on the pseudo root", "", CLAIM_FH, false, NFS4ERR_ISDIR},
        {"CLAIM_FH on a symbolic link", "ds1/vm1/outside", CLAIM_FH, false, NFS4ERR_SYMLINK},
        {"CLAIM_FH cannot create", "ds1/vm1/disk.vmdk", CLAIM_FH, true, NFS4ERR_INVAL},
        {"CLAIM_PREVIOUS out of grace", "ds1/vm1/disk.vmdk", CLAIM_PREVIOUS, false,
         NFS4ERR_NO_GRACE},
        {"CLAIM_DELEGATE_CUR: no delegations here", "ds1/vm1", CLAIM_DELEGATE_CUR, false,
         NFS4ERR_NOTSUPP},
        {"CLAIM_DELEG_CUR_FH: no delegations here", "ds1/vm1/disk.vmdk", CLAIM_DELEG_CUR_FH, false,
         NFS4ERR_NOTSUPP},
        {"CLAIM_DELEGATE_PREV: no delegations here", "ds1/vm1", CLAIM_DELEGATE_PREV, false,
         NFS4ERR_NOTSUPP},
        {"CLAIM_DELEG_PREV_FH: no delegations here", "ds1/vm1/disk.vmdk", CLAIM_DELEG_PREV_FH,
         false, NFS4ERR_NOTSUPP},
        {"no current file handle", nullptr, CLAIM_FH, false, NFS4ERR_NOFILEHANDLE},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Compound c;
        inSession(c, s);
        // nullptr and "" differ: the first sends no file handle operation at all, the second sends
        // PUTROOTFH and makes the pseudo root current.
        if (cs.path != nullptr)
            putPath(c, cs.path);
        // The index OPEN's result will have. For "ds1/vm1" it is 4, after SEQUENCE, PUTROOTFH and
        // two LOOKUPs; without a path it is 1.
        size_t openAt = c.size();
        if (cs.claim == CLAIM_NULL)
            c.open("disk.vmdk", kRead, kNone, cs.create, "claims");
        else
            c.openClaim(cs.claim, kRead, kNone, "claims", cs.create, "disk.vmdk");
        c.getFh();
        std::unique_ptr<Reply41> r = send(v4(), c);
        // A COMPOUND stops at the first operation that fails. With OPEN at index 4 there are 5
        // results if it is refused, and 6, with GETFH, if it succeeds.
        ASSERT_EQ(r->count(), openAt + (cs.status == NFS4_OK ? 2 : 1));
        EXPECT_EQ(r->statusAt(openAt), cs.status);
        if (cs.status == NFS4_OK) {
            // For CLAIM_NULL the directory was current before, so this shows that OPEN moved the
            // current file handle to the file. For CLAIM_FH it must have stayed there.
            EXPECT_EQ(handleOf(*r, openAt + 1), fileFh) << "the opened file is current";
            closeOpen(v4(), s, fileFh, stateIdOf(*r, openAt));
        }
    }
}

// Grace and RECLAIM_COMPLETE are varied separately: within the period a client may only reclaim
// until it says it is done, and from then on it may only make new opens.
TEST_F(FileRules, InGraceOnlyReclaimsUntilReclaimComplete) {
    struct Case {
        const char *what;
        uint32_t grace;
        bool reclaimCompleteFirst;
        uint32_t claim;
        int32_t status;
    } cases[] = {
        {"in grace, a new open by name", 60, false, CLAIM_NULL, NFS4ERR_GRACE},
        {"in grace, a new open by handle", 60, false, CLAIM_FH, NFS4ERR_GRACE},
        {"in grace, a reclaim", 60, false, CLAIM_PREVIOUS, NFS4_OK},
        {"in grace after RECLAIM_COMPLETE, a new open", 60, true, CLAIM_NULL, NFS4_OK},
        {"in grace after RECLAIM_COMPLETE, a reclaim", 60, true, CLAIM_PREVIOUS, NFS4ERR_NO_GRACE},
        {"without grace, a reclaim", 0, false, CLAIM_PREVIOUS, NFS4ERR_NO_GRACE},
        {"without grace, a new open before RECLAIM_COMPLETE", 0, false, CLAIM_NULL, NFS4_OK},
    };
    size_t i = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        // The length is set before the restart, so the period that the restart begins already has
        // it. With 0 there is none.
        ASSERT_EQ(sim->control("grace " + std::to_string(cs.grace)), "ok");
        ASSERT_EQ(sim->control("restart"), "ok");
        // The session is made after the restart, under an owner name of its own per row (grace-0,
        // grace-1 and so on), so no row starts with a RECLAIM_COMPLETE from an earlier one.
        Session41 s = openSession(v4(), "grace-" + std::to_string(i++));
        if (cs.reclaimCompleteFirst) {
            Compound rc;
            inSession(rc, s).reclaimComplete();
            ASSERT_EQ(statuses(*send(v4(), rc)), (Statuses{NFS4_OK, NFS4_OK}));
        }
        Compound c;
        inSession(c, s);
        // CLAIM_NULL looks a name up in the current directory, while the other two claims act on
        // the current file itself. The path therefore ends one component earlier here.
        if (cs.claim == CLAIM_NULL) {
            putPath(c, "ds1/vm1");
            c.open("disk.vmdk", kRead, kNone, false, "grace");
        } else {
            putPath(c, "ds1/vm1/disk.vmdk");
            // Neither CLAIM_FH nor CLAIM_PREVIOUS carries a name, so the default file name of
            // openClaim is not sent.
            c.openClaim(cs.claim, kRead, kNone, "grace");
        }
        std::unique_ptr<Reply41> r = send(v4(), c);
        EXPECT_EQ(r->status(), cs.status);
        // OPEN is the last operation, so a full count shows that the path was walked and that the
        // status above is OPEN's own.
        EXPECT_EQ(r->count(), c.size());
    }
}

TEST_F(FileRules, ReclaimCompleteOfOneFileSystemNeedsItsFileHandle) {
    // One session serves all rows, and their order is part of the test: the third must succeed
    // although one file system was already completed, and the fourth is refused because of the
    // third.
    Session41 s = openSession(v4(), "reclaim-one-fs");
    struct Case {
        const char *what;
        std::function<void(Compound &)> build;
        Statuses statuses;
    } cases[] = {
        {"one file system, no file handle",
         [](Compound &c) { c.reclaimComplete(true); },
         {NFS4_OK, NFS4ERR_NOFILEHANDLE}},
        {"one file system, its file handle",
         [](Compound &c) {
             putPath(c, "ds1");
             c.reclaimComplete(true);
         },
         {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK}},
        {"the global one is still to come",
         [](Compound &c) { c.reclaimComplete(); },
         {NFS4_OK, NFS4_OK}},
        {"once", [](Compound &c) { c.reclaimComplete(); }, {NFS4_OK, NFS4ERR_COMPLETE_ALREADY}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Compound c;
        inSession(c, s);
        cs.build(c);
        // Comparing the whole list also checks where the compound stopped. The second row has four
        // results: SEQUENCE, PUTROOTFH, LOOKUP and RECLAIM_COMPLETE.
        EXPECT_EQ(statuses(*send(v4(), c)), cs.statuses);
    }
}

TEST_F(FileRules, AGracePeriodEndsWithItsLength) {
    ASSERT_EQ(sim->control("grace 60"), "ok");
    ASSERT_EQ(sim->control("restart"), "ok");
    Session41 s = openSession(v4(), "grace-ends");
    // Both calls use the same session, and this client sends no RECLAIM_COMPLETE, so only the end
    // of the period can turn the refusal into success.
    auto openStatus = [&] {
        Compound c;
        inSession(c, s);
        putPath(c, "ds1/vm1");
        c.open("disk.vmdk", kRead, kNone, false, "grace-ends");
        return send(v4(), c)->status();
    };
    EXPECT_EQ(openStatus(), NFS4ERR_GRACE);
    // No restart follows this time: the new length must act on the period already running.
    ASSERT_EQ(sim->control("grace 0"), "ok") << "ends the running one";
    EXPECT_EQ(openStatus(), NFS4_OK);
    // A missing number, a negative one, one second more than a day and a word must all be refused
    // with the same usage text.
    for (const char *bad : {"grace", "grace -1", "grace 86401", "grace x"})
        EXPECT_EQ(sim->control(bad), "error: usage: grace SECONDS") << bad;
}

// CLOSE is sent with the special stateid that stands for the current one, so it succeeds only if
// the stateid left by OPEN is still current after the operations in between.
TEST_F(FileRules, ANewCurrentFileHandleClearsTheCurrentStateid) {
    Session41 s = openSession(v4(), "current-stateid");
    const std::string dirFh = handleOfPath(v4(), s, "ds1/vm1");
    const std::string fileFh = handleOfPath(v4(), s, "ds1/vm1/disk.vmdk");
    struct Case {
        const char *what;
        // The lambdas that capture by reference use dirFh and fileFh, which are declared above and
        // outlive the table. GETFH only reads the file handle, while SAVEFH stores the stateid
        // along with it and RESTOREFH puts both back.
        std::function<void(Compound &)> between; /* after OPEN, before CLOSE */
        int32_t closeStatus;
    } cases[] = {
        {"right after OPEN", [](Compound &) {}, NFS4_OK},
        {"GETFH keeps it", [](Compound &c) { c.getFh(); }, NFS4_OK},
        {"PUTFH, even of the same file", [&](Compound &c) { c.putFh(fileFh); },
         NFS4ERR_BAD_STATEID},
        {"PUTROOTFH, then the file again", [&](Compound &c) { c.putRootFh().putFh(fileFh); },
         NFS4ERR_BAD_STATEID},
        {"LOOKUP to the same file", [&](Compound &c) { c.putFh(dirFh).lookup("disk.vmdk"); },
         NFS4ERR_BAD_STATEID},
        {"SAVEFH and RESTOREFH bring it back",
         [](Compound &c) { c.saveFh().putRootFh().restoreFh(); }, NFS4_OK},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Compound c;
        // The results are SEQUENCE at 0, PUTFH at 1 and OPEN at 2, which is why the cleanup below
        // takes the stateid from index 2.
        inSession(c, s).putFh(dirFh).open("disk.vmdk", kRead, kNone, false, "current");
        cs.between(c);
        size_t closeAt = c.size();
        c.close(currentStateId());
        std::unique_ptr<Reply41> r = send(v4(), c);
        // In the failing rows too, CLOSE must be reached, so an error in one of the operations
        // between can't pass for the expected one.
        ASSERT_EQ(r->count(), closeAt + 1);
        EXPECT_EQ(r->statusAt(closeAt), cs.closeStatus);
        // Closing by the real stateid proves that the open outlived the refused CLOSE, and it
        // leaves nothing open for the next row.
        if (cs.closeStatus != NFS4_OK) /* the open is still there */
            closeOpen(v4(), s, fileFh, stateIdOf(*r, 2));
    }
}

/* ---- GETATTR ---- */

/* The attributes of a GETATTR result by number, each value's XDR bytes. */
std::map<uint32_t, std::string> attributesOf(const fattr4 &a) {
    // Values are packed in ascending order of attribute number, with no type or length in front of
    // them. The walk has to know the size of each one, since a single wrong size would misplace
    // all that follow.
    std::map<uint32_t, std::string> out;
    const char *p = a.attr_vals.attrlist4_val;
    size_t left = a.attr_vals.attrlist4_len, at = 0;
    auto word = [&](size_t offset) {
        uint32_t w;
        // The copy avoids reading a word through a pointer that may not be aligned. XDR numbers
        // have their highest byte first, hence ntohl.
        memcpy(&w, p + offset, 4);
        return ntohl(w);
    };
    for (uint32_t n = 0; n < a.attrmask.bitmap4_len * 32; n++) {
        if ((a.attrmask.bitmap4_val[n / 32] & (1u << (n % 32))) == 0)
            continue;
        size_t len;
        switch (n) {
        case FATTR4_SUPPORTED_ATTRS:
        case FATTR4_SUPPATTR_EXCLCREAT:
            // A bitmap is a count followed by that many words, so one of two words takes 12 bytes.
            len = 4 + 4 * (size_t)word(at);
            break;
        case FATTR4_CHANGE:
        case FATTR4_SIZE:
        case FATTR4_FILEID:
        case FATTR4_SPACE_USED:
            len = 8;
            break;
        case FATTR4_FSID:
            // Two numbers of 64 bits, major and minor.
            len = 16;
            break;
        case FATTR4_TIME_ACCESS:
        case FATTR4_TIME_METADATA:
        case FATTR4_TIME_MODIFY:
            // Seconds in 8 bytes, then nanoseconds in 4.
            len = 12;
            break;
        case FATTR4_FILEHANDLE:
        case FATTR4_OWNER:
        case FATTR4_OWNER_GROUP:
            // A length word, then the bytes padded to a multiple of four: 5 bytes of text take 4 +
            // 8 = 12, and a handle of 39 bytes takes 4 + 40 = 44.
            len = 4 + ((word(at) + 3) & ~3u);
            break;
        default:
            // Enumerations, booleans and 32-bit numbers. An attribute of another size needs a case
            // of its own before a test asks for it.
            len = 4;
        }
        EXPECT_LE(at + len, left) << "attribute " << n;
        // EXPECT_LE doesn't stop the function, so the loop has to end here before a value is
        // copied from beyond the data.
        if (at + len > left)
            break;
        out[n] = std::string(p + at, len);
        at += len;
    }
    EXPECT_EQ(at, left) << "every byte belongs to an attribute";
    return out;
}

uint64_t numberOf(const std::string &v) {
    uint64_t n = 0;
    // The highest byte comes first: 00 00 04 d2 gives 1234. Only the first 8 bytes count, and an
    // empty value gives 0.
    for (size_t i = 0; i < v.size() && i < 8; i++)
        n = n << 8 | (uint8_t)v[i];
    return n;
}

std::string textOfAttr(const std::string &v) {
    // The length word also serves to cut off the padding: 00 00 00 01, "0" and three zero bytes
    // give just "0".
    return v.size() < 4 ? "" : v.substr(4, numberOf(v.substr(0, 4)));
}

std::vector<uint32_t> numbersOfMask(const std::string &bitmap) {
    std::vector<uint32_t> out;
    // The first word is the count, so 12 bytes hold two words of bits. Adding 1 on the left and
    // not subtracting it on the right keeps an empty value from wrapping around below zero.
    for (size_t w = 0; w + 1 < bitmap.size() / 4; w++) {
        uint32_t bits = (uint32_t)numberOf(bitmap.substr(4 + 4 * w, 4));
        for (uint32_t b = 0; b < 32; b++) {
            if (bits & (1u << b))
                out.push_back((uint32_t)(32 * w + b));
        }
    }
    return out;
}

TEST_F(FileRules, GetattrAnswersTheAttributesAClientChecks) {
    // An unusual number, so that a fixed default in the reply would not pass for the configured
    // lease.
    ASSERT_EQ(sim->control("lease 1234"), "ok");
    Session41 s = openSession(v4(), "getattr");
    struct stat file, dir;
    ASSERT_EQ(stat((ds1->path() + "/vm1/disk.vmdk").c_str(), &file), 0);
    ASSERT_EQ(stat((ds1->path() + "/vm1").c_str(), &dir), 0);
    // This list and the next must stay in ascending order of attribute number, because they are
    // compared with the keys of a sorted map.
    const std::vector<uint32_t> checkList = {
        FATTR4_SUPPORTED_ATTRS, FATTR4_TYPE,       FATTR4_FH_EXPIRE_TYPE,
        FATTR4_CHANGE,          FATTR4_SIZE,       FATTR4_FSID,
        FATTR4_LEASE_TIME,      FATTR4_FILEID,     FATTR4_MODE,
        FATTR4_NUMLINKS,        FATTR4_OWNER,      FATTR4_OWNER_GROUP,
        FATTR4_SPACE_USED,      FATTR4_TIME_MODIFY};
    const std::vector<uint32_t> required = {FATTR4_LINK_SUPPORT,      FATTR4_SYMLINK_SUPPORT,
                                            FATTR4_NAMED_ATTR,        FATTR4_UNIQUE_HANDLES,
                                            FATTR4_RDATTR_ERROR,      FATTR4_FILEHANDLE,
                                            FATTR4_SUPPATTR_EXCLCREAT};
    using Attrs = std::map<uint32_t, std::string>;
    struct Case {
        const char *what;
        const char *path;
        // The two differ just in the row that asks for attributes the server doesn't serve: those
        // are dropped from the reply without an error.
        std::vector<uint32_t> asked, answered;
        std::function<void(const Attrs &)> check;
    } cases[] = {
        {"a file: what a client checks", "ds1/vm1/disk.vmdk", checkList, checkList,
         [&](const Attrs &a) {
             // The attributes the server claims to support must include both lists, not only the
             // ones this row asks for.
             std::vector<uint32_t> supported = numbersOfMask(a.at(FATTR4_SUPPORTED_ATTRS));
             for (uint32_t n : checkList)
                 EXPECT_NE(std::find(supported.begin(), supported.end(), n), supported.end()) << n;
             for (uint32_t n : required)
                 EXPECT_NE(std::find(supported.begin(), supported.end(), n), supported.end()) << n;
             EXPECT_EQ(numberOf(a.at(FATTR4_TYPE)), (uint64_t)NF4REG);
             EXPECT_EQ(numberOf(a.at(FATTR4_FH_EXPIRE_TYPE)), (uint64_t)FH4_PERSISTENT);
             EXPECT_EQ(numberOf(a.at(FATTR4_SIZE)), (uint64_t)file.st_size);
             EXPECT_EQ(numberOf(a.at(FATTR4_LEASE_TIME)), 1234u) << "the lease it runs with";
             EXPECT_EQ(numberOf(a.at(FATTR4_FILEID)), (uint64_t)file.st_ino);
             EXPECT_EQ(numberOf(a.at(FATTR4_MODE)), (uint64_t)(file.st_mode & 07777));
             EXPECT_EQ(numberOf(a.at(FATTR4_NUMLINKS)), (uint64_t)file.st_nlink);
             EXPECT_EQ(textOfAttr(a.at(FATTR4_OWNER)), std::to_string(file.st_uid));
             EXPECT_EQ(textOfAttr(a.at(FATTR4_OWNER_GROUP)), std::to_string(file.st_gid));
             EXPECT_EQ(numberOf(a.at(FATTR4_SPACE_USED)), (uint64_t)file.st_blocks * 512);
             // Only the first 8 of the 12 bytes are the seconds. The nanoseconds after them are
             // not compared.
             EXPECT_EQ(numberOf(a.at(FATTR4_TIME_MODIFY).substr(0, 8)),
                       (uint64_t)file.st_mtim.tv_sec);
             EXPECT_EQ(numberOf(a.at(FATTR4_FSID).substr(0, 8)), (uint64_t)file.st_dev);
         }},
        {"the REQUIRED ones", "ds1/vm1/disk.vmdk", required, required,
         [&](const Attrs &a) {
             EXPECT_EQ(numberOf(a.at(FATTR4_LINK_SUPPORT)), 1u);
             EXPECT_EQ(numberOf(a.at(FATTR4_NAMED_ATTR)), 0u);
             EXPECT_EQ(numberOf(a.at(FATTR4_UNIQUE_HANDLES)), 1u);
             EXPECT_EQ(numberOf(a.at(FATTR4_RDATTR_ERROR)), (uint64_t)NFS4_OK);
             // This sends another compound on the same session in the middle of the check. The
             // attributes were copied into the map, so they don't depend on that exchange.
             EXPECT_EQ(textOfAttr(a.at(FATTR4_FILEHANDLE)),
                       handleOfPath(v4(), s, "ds1/vm1/disk.vmdk"));
             // An empty bitmap is still sent as its count, a word of four zero bytes.
             EXPECT_EQ(a.at(FATTR4_SUPPATTR_EXCLCREAT), std::string(4, '\0'))
                 << "no exclusive creation";
         }},
        {"a directory",
         "ds1/vm1",
         {FATTR4_TYPE, FATTR4_FILEID},
         {FATTR4_TYPE, FATTR4_FILEID},
         [&](const Attrs &a) {
             EXPECT_EQ(numberOf(a.at(FATTR4_TYPE)), (uint64_t)NF4DIR);
             EXPECT_EQ(numberOf(a.at(FATTR4_FILEID)), (uint64_t)dir.st_ino);
         }},
        {"the pseudo root",
         "",
         {FATTR4_TYPE, FATTR4_LEASE_TIME},
         {FATTR4_TYPE, FATTR4_LEASE_TIME},
         [](const Attrs &a) {
             EXPECT_EQ(numberOf(a.at(FATTR4_TYPE)), (uint64_t)NF4DIR);
             EXPECT_EQ(numberOf(a.at(FATTR4_LEASE_TIME)), 1234u);
         }},
        {"attributes not served are left out",
         "ds1/vm1/disk.vmdk",
         {FATTR4_SIZE, FATTR4_ACL, FATTR4_QUOTA_AVAIL_HARD, FATTR4_MODE, 200},
         {FATTR4_SIZE, FATTR4_MODE},
         [](const Attrs &) {}},
        {"nothing asked", "ds1/vm1/disk.vmdk", {}, {}, [](const Attrs &) {}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Compound c;
        inSession(c, s);
        putPath(c, cs.path);
        size_t at = c.size();
        // Attribute 200 in one row makes the bitmap seven words long, as 200 / 32 is 6, so the
        // server has to cope with words beyond the ones it knows.
        c.getAttr(cs.asked);
        std::unique_ptr<Reply41> r = send(v4(), c);
        ASSERT_EQ(r->status(), NFS4_OK);
        ASSERT_EQ(r->count(), at + 1);
        Attrs attrs =
            attributesOf(r->at(at).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes);
        std::vector<uint32_t> answered;
        for (const auto &[n, v] : attrs)
            answered.push_back(n);
        EXPECT_EQ(answered, cs.answered);
        // The checks fetch values with at(), which throws on a missing key, so they run only when
        // the expected attributes are all there.
        if (answered == cs.answered)
            cs.check(attrs);
    }
    Compound none;
    // No operation sets a file handle, so SEQUENCE succeeds and GETATTR has nothing to work on.
    inSession(none, s).getAttr({FATTR4_TYPE});
    EXPECT_EQ(statuses(*send(v4(), none)), (Statuses{NFS4_OK, NFS4ERR_NOFILEHANDLE}));
    Compound alone;
    // Without SEQUENCE the first operation is already refused, so there is one status for the two
    // operations sent.
    alone.putRootFh().getAttr({FATTR4_TYPE});
    EXPECT_EQ(statuses(*send(v4(), alone)), Statuses{NFS4ERR_OP_NOT_IN_SESSION});
}

} // namespace
