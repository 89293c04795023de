/* NFSv4.1 file handles, attributes and opens: PUTROOTFH, PUTFH, GETFH,
 * SAVEFH, RESTOREFH, LOOKUP, GETATTR, OPEN and CLOSE over the exports'
 * real directories.
 *
 * The pseudo root holds each export under the first component of its path
 * (/ds1 is "ds1"). Names are taken as they are; a symbolic link is never
 * followed. OPEN knows CLAIM_NULL with UNCHECKED4 and GUARDED4 creation
 * (creation attributes: size and mode), CLAIM_FH, CLAIM_PREVIOUS in grace,
 * and share reservations; CLOSE takes the open's stateid or the current
 * stateid of RFC 8881 16.2.3.1.2, which every change of the current file
 * handle clears. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "fsops.h"
#include "json.h"
#include "nfs41_attrs.h"
#include "nfs41_compound.h"
#include "xdr_io.h"

namespace {

// The lead byte tells how many continuation bytes (10xxxxxx) must follow. For E2 82 AC, 0xE2 >> 4
// is 14, so two more are needed and i moves on by 3. An empty string passes; checkName refuses
// that itself.
bool validUtf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        size_t more;
        if (c < 0x80)
            more = 0;
        else if ((c >> 5) == 6)
            more = 1;
        else if ((c >> 4) == 14)
            more = 2;
        else if ((c >> 3) == 30)
            more = 3;
        else
            return false;
        // i is below the size here, so the subtraction cannot wrap, and the loop below stays
        // inside the string. A lone C3 needs one more byte with 0 left and fails.
        if (more > s.size() - i - 1)
            return false;
        for (size_t k = 1; k <= more; k++) {
            if (((unsigned char)s[i + k] >> 6) != 2)
                return false;
        }
        i += more + 1;
    }
    return true;
}

/* A name to look up or create in a directory. */
nfsstat4 checkName(const std::string &name) {
    // The order of these checks decides the error for a name with several faults: malformed text
    // comes before length, and length before forbidden names.
    if (name.empty() || !validUtf8(name))
        return NFS4ERR_INVAL;
    // The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are too
    // long.
    if (name.size() > 255)
        return NFS4ERR_NAMETOOLONG;
    // A name must stay one component of the current directory, which a slash or ".." would leave.
    // A NUL would cut the name short where openFile passes it on as a C string.
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return NFS4ERR_BADNAME;
    return NFS4_OK;
}

/* The current file handle as a directory to work in. */
nfsstat4 currentDirectory(Compound41 &c, struct stat &st) {
    nfsstat4 s = currentFile(c, st);
    if (s != NFS4_OK)
        return s;
    // The pseudo root passes too, as currentFile gives it a directory's mode; callers that need a
    // real directory must look at c.current.kind.
    if (S_ISDIR(st.st_mode))
        return NFS4_OK;
    return S_ISLNK(st.st_mode) ? NFS4ERR_SYMLINK : NFS4ERR_NOTDIR;
}

/* A new current file handle comes without a stateid: the current stateid
 * is the all-zero one (RFC 5661 16.2.3.1.2) until an operation returns one. */
void setCurrentFh(Compound41 &c, const Fh41 &fh) {
    c.current = fh;
    c.haveCurrentStateid = false;
    memset(&c.currentStateid, 0, sizeof c.currentStateid);
}

// For a file reached by name: the handle is made here from ref and st, so both must describe the
// same file. As in setCurrentFh, the stateid of the previous file handle must not carry over to
// this one.
void setCurrentFile(Compound41 &c, const FileRef &ref, const struct stat &st) {
    c.haveCurrentStateid = false;
    memset(&c.currentStateid, 0, sizeof c.currentStateid);
    c.current.kind = Fh41::Kind::File;
    c.current.ref = ref;
    c.current.handle = c.sim().handles->make(ref, st);
}

// Opens are tracked by device and inode, not by name, so two hard links to one file share their
// share reservations. openOp and closeOp must build the key the same way.
OpenKey41 keyOf(const struct stat &st) {
    return {st.st_dev, st.st_ino};
}

/* ---- file handles ---- */

nfsstat4 putRootFh(Compound41 &c, const nfs_argop4 &, nfs_resop4 &res) {
    Fh41 root;
    root.kind = Fh41::Kind::PseudoRoot;
    root.handle = pseudoRootHandle(c.sim());
    setCurrentFh(c, root);
    res.nfs_resop4_u.opputrootfh.status = NFS4_OK;
    return NFS4_OK;
}

std::string putFhJson(const nfs_argop4 &arg) {
    const nfs_fh4 &fh = arg.nfs_argop4_u.opputfh.object;
    return JsonObject().str("object", hexOf(fh.nfs_fh4_val, fh.nfs_fh4_len)).text();
}

// A handle that does not resolve leaves the current file handle and its stateid as they were.
nfsstat4 putFh(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    const nfs_fh4 &fh = arg.nfs_argop4_u.opputfh.object;
    struct stat st;
    Fh41 found;
    nfsstat4 status = resolveFh41(
        c.sim(), std::string(fh.nfs_fh4_val ? fh.nfs_fh4_val : "", fh.nfs_fh4_len), found, st);
    if (status == NFS4_OK)
        setCurrentFh(c, found);
    res.nfs_resop4_u.opputfh.status = status;
    return status;
}

nfsstat4 getFh(Compound41 &c, const nfs_argop4 &, nfs_resop4 &res) {
    GETFH4res &r = res.nfs_resop4_u.opgetfh;
    if (c.current.kind == Fh41::Kind::None) {
        r.status = NFS4ERR_NOFILEHANDLE;
        return r.status;
    }
    // A copy is altered for the fault, so only the client sees the mangled handle and later
    // operations of the COMPOUND still work on the real one.
    std::string h = c.current.handle;
    if (c.env.fhMangle == FhMangle::Long)
        h.resize(NFS4_FHSIZE + 1, '\x5a'); /* one byte beyond the limit */
    else if (c.env.fhMangle == FhMangle::Short && !h.empty())
        h.resize(h.size() - 1);
    else if (c.env.fhMangle == FhMangle::Zero)
        h.clear();
    r.status = NFS4_OK;
    // The result only points at the bytes, so they are held in c.keep until the reply is encoded;
    // the local h would be gone by then.
    r.GETFH4res_u.resok4.object.nfs_fh4_val = c.hold(h);
    r.GETFH4res_u.resok4.object.nfs_fh4_len = (u_int)h.size();
    if (h.size() > NFS4_FHSIZE) {
        // The XDR form of a GETFH result, written by hand: operation number, status, then the
        // handle as length, bytes and padding.
        std::string raw;
        put32(raw, OP_GETFH);
        put32(raw, NFS4_OK);
        put32(raw, (uint32_t)h.size());
        raw += h;
        // XDR pads opaque data to a multiple of four: 129 bytes get 4 - 1 = 3 zeros. The outer % 4
        // turns the 4 of an already aligned length into 0.
        raw.append((4 - h.size() % 4) % 4, '\0');
        c.rawResult = raw;
    }
    return NFS4_OK;
}

/* The saved file handle keeps the current stateid with it. */
nfsstat4 saveFh(Compound41 &c, const nfs_argop4 &, nfs_resop4 &res) {
    nfsstat4 status = c.current.kind == Fh41::Kind::None ? NFS4ERR_NOFILEHANDLE : NFS4_OK;
    if (status == NFS4_OK) {
        c.saved = c.current;
        c.haveSavedStateid = c.haveCurrentStateid;
        c.savedStateid = c.currentStateid;
    }
    res.nfs_resop4_u.opsavefh.status = status;
    return status;
}

// The fields are assigned directly because setCurrentFh would clear the stateid that belongs to
// the saved handle. The saved handle stays, so it can be restored more than once.
nfsstat4 restoreFh(Compound41 &c, const nfs_argop4 &, nfs_resop4 &res) {
    nfsstat4 status = c.saved.kind == Fh41::Kind::None ? NFS4ERR_NOFILEHANDLE : NFS4_OK;
    if (status == NFS4_OK) {
        c.current = c.saved;
        c.haveCurrentStateid = c.haveSavedStateid;
        c.currentStateid = c.savedStateid;
    }
    res.nfs_resop4_u.oprestorefh.status = status;
    return status;
}

/* ---- LOOKUP ---- */

std::string lookupJson(const nfs_argop4 &arg) {
    return JsonObject().str("name", textOf(arg.nfs_argop4_u.oplookup.objname)).text();
}

/* The export under a name of the pseudo root, or -1. */
int exportNamed(Simulator &sim, const std::string &name) {
    const std::vector<Export> &exports = sim.handles->exports();
    // For the path /ds1/data, start is 1 and end is 4, so the name compared is "ds1". If two
    // exports share a first component, the one listed first wins.
    for (size_t i = 0; i < exports.size(); i++) {
        const std::string &path = exports[i].path;
        size_t start = path.find_first_not_of('/');
        // A path of slashes alone has no first component, so such an export cannot be found by
        // name.
        if (start == std::string::npos)
            continue;
        size_t end = path.find('/', start);
        if (path.substr(start, end == std::string::npos ? end : end - start) == name)
            return (int)i;
    }
    return -1;
}

nfsstat4 lookup(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    LOOKUP4res &r = res.nfs_resop4_u.oplookup;
    std::string name = textOf(arg.nfs_argop4_u.oplookup.objname);
    struct stat dirSt;
    // The directory is checked before the name, so a bad name under a regular file gives
    // NFS4ERR_NOTDIR. The current file handle changes only at the very end, so a failed LOOKUP
    // leaves it alone.
    r.status = currentDirectory(c, dirSt);
    if (r.status == NFS4_OK)
        r.status = checkName(name);
    if (r.status != NFS4_OK)
        return r.status;
    Simulator &sim = c.sim();
    FileRef ref;
    struct stat st;
    if (c.current.kind == Fh41::Kind::PseudoRoot) {
        int e = exportNamed(sim, name);
        if (e < 0) {
            r.status = NFS4ERR_NOENT;
            return r.status;
        }
        // The export's own root directory has the empty relative path, and its attributes come
        // from the descriptor the export already holds.
        ref = FileRef{(size_t)e, ""};
        if (fstat(sim.handles->exports()[(size_t)e].rootFd, &st) != 0) {
            r.status = errnoToNfs4(errno);
            return r.status;
        }
    } else {
        // ref is built while c.current is still the directory; setCurrentFile below overwrites it.
        ref = FileRef{c.current.ref.exportIndex, joinRel(c.current.ref.rel, name)};
        if (sim.handles->statIn(c.current.ref, name, st) != 0) {
            r.status = errnoToNfs4(errno);
            return r.status;
        }
    }
    setCurrentFile(c, ref, st);
    return NFS4_OK;
}

/* ---- GETATTR ---- */

std::string bitmapJson(const bitmap4 &m) {
    // The words are shown as plain decimal numbers: a mask asking for attributes 4 and 33 reads
    // [16,2], an empty one [].
    std::string out = "[";
    for (u_int i = 0; i < m.bitmap4_len; i++)
        out += (i ? "," : "") + std::to_string(m.bitmap4_val[i]);
    return out + "]";
}

std::string getAttrJson(const nfs_argop4 &arg) {
    return JsonObject().raw("request", bitmapJson(arg.nfs_argop4_u.opgetattr.attr_request)).text();
}

/* The asked attributes this server has, in ascending order; the others
 * are left out of the result's mask (RFC 5661 18.7.3). */
nfsstat4 getAttr(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    GETATTR4res &r = res.nfs_resop4_u.opgetattr;
    struct stat st;
    if ((r.status = currentFile(c, st)) != NFS4_OK)
        return r.status;
    const bitmap4 &want = arg.nfs_argop4_u.opgetattr.attr_request;
    std::vector<uint32_t> numbers;
    for (uint32_t n : supportedAttrs41()) {
        // Attribute 33 is bit 1 of word 1. A client may send fewer words than that, and a missing
        // word asks for nothing, so the length is tested before the word is read.
        if (n / 32 < want.bitmap4_len && (want.bitmap4_val[n / 32] & (1u << (n % 32))) != 0)
            numbers.push_back(n);
    }
    std::string vals;
    AttrSource41 src{st, c.current.handle, c.state.lease()};
    // The values follow each other without any tag, and the client tells them apart by the mask
    // alone. They must therefore go in ascending order, which numbers takes over from
    // supportedAttrs41.
    for (uint32_t n : numbers)
        putAttr41(vals, n, src);
    std::vector<uint32_t> words = attrMask41(numbers);
    fattr4 &attr = r.GETATTR4res_u.resok4.obj_attributes;
    // The mask is copied as uint32_t words in host order; the XDR encoder swaps them when the
    // result is sent.
    std::string mask((const char *)words.data(), words.size() * sizeof(uint32_t));
    attr.attrmask.bitmap4_len = (u_int)words.size();
    attr.attrmask.bitmap4_val = (uint32_t *)(void *)c.hold(mask);
    attr.attr_vals.attrlist4_len = (u_int)vals.size();
    attr.attr_vals.attrlist4_val = c.hold(vals);
    return NFS4_OK;
}

/* ---- OPEN ---- */

std::string fattrJson(const fattr4 &a) {
    std::string mask = "[";
    for (u_int i = 0; i < a.attrmask.bitmap4_len; i++)
        mask += (i ? "," : "") + std::to_string(a.attrmask.bitmap4_val[i]);
    mask += "]";
    return JsonObject()
        .raw("mask", mask)
        .str("vals", hexOf(a.attr_vals.attrlist4_val, a.attr_vals.attrlist4_len))
        .text();
}

std::string openJson(const nfs_argop4 &arg) {
    const OPEN4args &a = arg.nfs_argop4_u.opopen;
    JsonObject o;
    o.num("seqid", a.seqid)
        .num("share_access", a.share_access)
        .num("share_deny", a.share_deny)
        .raw("owner", JsonObject()
                          .num("clientid", a.owner.clientid)
                          .str("owner", hexOf(a.owner.owner.owner_val, a.owner.owner.owner_len))
                          .text())
        .num("opentype", (uint32_t)wire_value(a.openhow.opentype));
    // openhow and how are unions, so an arm is read only once its discriminant is known. Creation
    // attributes exist just for UNCHECKED4 and GUARDED4; for the other modes the record shows the
    // mode alone.
    if (wire_value(a.openhow.opentype) == OPEN4_CREATE) {
        const createhow4 &how = a.openhow.openflag4_u.how;
        o.num("createmode", (uint32_t)wire_value(how.mode));
        if (wire_value(how.mode) == UNCHECKED4 || wire_value(how.mode) == GUARDED4)
            o.raw("createattrs", fattrJson(how.createhow4_u.createattrs));
    }
    o.num("claim", (uint32_t)wire_value(a.claim.claim));
    // The claim is a union as well, and a file name is in it only for CLAIM_NULL.
    if (wire_value(a.claim.claim) == CLAIM_NULL)
        o.str("file", textOf(a.claim.open_claim4_u.file));
    return o.text();
}

/* Creation attributes: size (4) and mode (33), nothing else. */
struct CreateAttrs41 {
    bool haveSize = false, haveMode = false;
    uint64_t size = 0;
    uint32_t mode = 0644;
    std::vector<uint32_t> set; /* the bitmap of what was set */
};

// On success, out.set is the mask OPEN reports back as attrset. Any attribute other than the two
// fails the whole request before a value is decoded, since the position of the values depends on
// every bit that is set.
nfsstat4 parseCreateAttrs(const fattr4 &a, CreateAttrs41 &out) {
    const bitmap4 &m = a.attrmask;
    for (u_int i = 0; i < m.bitmap4_len; i++) {
        // Word 0 may hold only bit 4 (0x10, size) and word 1 only bit 33 - 32 = 1 (0x2, mode).
        // Later words may be present but must be zero.
        uint32_t allowed = i == 0 ? 1u << FATTR4_SIZE : i == 1 ? 1u << (FATTR4_MODE - 32) : 0;
        if ((m.bitmap4_val[i] & ~allowed) != 0)
            return NFS4ERR_ATTRNOTSUPP;
    }
    out.haveSize = m.bitmap4_len > 0 && (m.bitmap4_val[0] & (1u << FATTR4_SIZE));
    out.haveMode = m.bitmap4_len > 1 && (m.bitmap4_val[1] & (1u << (FATTR4_MODE - 32)));
    XDR xdrs;
    xdrmem_create(&xdrs, a.attr_vals.attrlist4_val, a.attr_vals.attrlist4_len, XDR_DECODE);
    // Size is decoded before mode because values come in ascending attribute order. Reading past
    // the end of the values makes the decoder fail, which gives NFS4ERR_BADXDR.
    bool ok = (!out.haveSize || xdr_uint64_t(&xdrs, &out.size)) &&
              (!out.haveMode || xdr_uint32_t(&xdrs, &out.mode));
    xdr_destroy(&xdrs);
    if (!ok)
        return NFS4ERR_BADXDR;
    // Only permission, set-ID and sticky bits may be given; file type bits such as 0100000 are
    // refused.
    if (out.haveMode && (out.mode & ~07777u) != 0)
        return NFS4ERR_INVAL;
    // The length leaves no trailing zero word: size alone gives {16}, mode alone {0, 2}, both {16,
    // 2}, and neither an empty list.
    out.set.assign(out.haveMode ? 2 : out.haveSize ? 1 : 0, 0);
    if (out.haveSize)
        out.set[0] |= 1u << FATTR4_SIZE;
    if (out.haveMode)
        out.set[1] |= 1u << (FATTR4_MODE - 32);
    return NFS4_OK;
}

// The change attribute is the ctime in nanoseconds: 2 s and 5 ns give 2000000005. OPEN uses it for
// the directory's before and after values.
uint64_t changeOf(const struct stat &st) {
    return (uint64_t)st.st_ctim.tv_sec * 1000000000ull + (uint64_t)st.st_ctim.tv_nsec;
}

/* Opens (or creates) name in the current directory; on success st is the
 * file's and attrset what the creation set. */
nfsstat4 openFile(Compound41 &c, const OPEN4args &a, const std::string &name, struct stat &st,
                  const struct stat &dirSt, std::vector<uint32_t> &attrset, uint64_t &after) {
    bool create = wire_value(a.openhow.opentype) == OPEN4_CREATE;
    // -1 stands for an open without creation: it equals no create mode, so the GUARDED4 test below
    // cannot match, and the how union is not read when it holds nothing.
    int32_t mode = create ? wire_value(a.openhow.openflag4_u.how.mode) : -1;
    CreateAttrs41 attrs;
    if (create) {
        if (mode != UNCHECKED4 && mode != GUARDED4)
            return NFS4ERR_NOTSUPP; /* exclusive creation */
        // The attributes are checked before the directory is touched, so a request with bad ones
        // creates nothing.
        if (nfsstat4 s =
                parseCreateAttrs(a.openhow.openflag4_u.how.createhow4_u.createattrs, attrs))
            return s;
    }
    // The descriptor pins the directory: the check, the creation and the final fstat all work on
    // the same one, even if it is renamed meanwhile.
    int dirFd = c.sim().handles->open(c.current.ref, O_RDONLY | O_DIRECTORY);
    if (dirFd < 0)
        return errnoToNfs4(errno);
    nfsstat4 status = NFS4_OK;
    // This also fills st for an existing file, which is all the caller needs when no attribute is
    // to be set.
    bool exists = fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // ENOENT just means the name is free; any other error says nothing about whether the file
    // exists, so the open ends there. errno still comes from fstatat, as nothing runs in between.
    if (!exists && errno != ENOENT)
        status = errnoToNfs4(errno);
    else if (exists && S_ISDIR(st.st_mode))
        status = NFS4ERR_ISDIR;
    else if (exists && S_ISLNK(st.st_mode))
        status = NFS4ERR_SYMLINK;
    else if (exists && !S_ISREG(st.st_mode))
        status = NFS4ERR_WRONG_TYPE;
    else if (exists && mode == GUARDED4)
        status = NFS4ERR_EXIST;
    else if (!exists && !create)
        status = NFS4ERR_NOENT;
    // An existing file is opened here only if it has a size or mode to set. Otherwise the open is
    // purely a record in the server's state, with no descriptor kept.
    if (status == NFS4_OK && (!exists || attrs.haveSize || attrs.haveMode)) {
        // With O_NOFOLLOW, a symbolic link put there after the check above fails with ELOOP and is
        // reported as NFS4ERR_SYMLINK.
        int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        attrs.haveMode ? attrs.mode : 0644);
        if (fd < 0) {
            status = errnoToNfs4(errno);
        } else {
            if (attrs.haveSize && ftruncate(fd, (off_t)attrs.size) != 0)
                status = errnoToNfs4(errno);
            // The mode given to openat is reduced by the umask and ignored for an existing file,
            // so it is set again explicitly.
            if (status == NFS4_OK && attrs.haveMode && fchmod(fd, attrs.mode) != 0)
                status = errnoToNfs4(errno);
            // st is read last, so it describes a new file at all and shows the size, mode and
            // ctime after the changes.
            if (status == NFS4_OK && fstat(fd, &st) != 0)
                status = errnoToNfs4(errno);
            close(fd);
            attrset = attrs.set;
        }
    }
    // If the fstat fails, the earlier attributes remain, and the directory is reported with equal
    // before and after values.
    struct stat dirAfter = dirSt;
    fstat(dirFd, &dirAfter);
    after = changeOf(dirAfter);
    close(dirFd);
    return status;
}

/* OPEN of the current file itself (CLAIM_FH, CLAIM_PREVIOUS): a
 * regular file, never created. */
nfsstat4 openCurrent(Compound41 &c, const OPEN4args &a, struct stat &st) {
    if (wire_value(a.openhow.opentype) == OPEN4_CREATE)
        return NFS4ERR_INVAL; /* creation needs a name */
    // NFS4_OK is 0, so the condition holds exactly when there is an error to return.
    if (nfsstat4 s = currentFile(c, st))
        return s;
    if (c.current.kind == Fh41::Kind::PseudoRoot || S_ISDIR(st.st_mode))
        return NFS4ERR_ISDIR;
    if (S_ISLNK(st.st_mode))
        return NFS4ERR_SYMLINK;
    return S_ISREG(st.st_mode) ? NFS4_OK : NFS4ERR_WRONG_TYPE;
}

/* OPEN by name in the current directory (CLAIM_NULL). On success the
 * current file handle is the opened file's. */
nfsstat4 openNamed(Compound41 &c, const OPEN4args &a, struct stat &st, struct stat &dirSt,
                   std::vector<uint32_t> &attrset, uint64_t &after) {
    if (nfsstat4 s = currentDirectory(c, dirSt))
        return s;
    std::string name = textOf(a.claim.open_claim4_u.file);
    if (nfsstat4 s = checkName(name))
        return s;
    // The pseudo root has no real directory behind it. An export's name there is a directory; any
    // other name gets NFS4ERR_ROFS, as no file can be made there.
    if (c.current.kind == Fh41::Kind::PseudoRoot)
        return exportNamed(c.sim(), name) >= 0 ? NFS4ERR_ISDIR : NFS4ERR_ROFS;
    if (nfsstat4 s = openFile(c, a, name, st, dirSt, attrset, after))
        return s;
    return NFS4_OK;
}

/* Which claim: CLAIM_NULL by name, CLAIM_FH and (in grace) CLAIM_PREVIOUS
 * on the current file. This server grants no delegation: the claims of
 * one (current or of an earlier client instance) are not supported. */
nfsstat4 checkClaim(const open_claim4 &claim, bool &byName, bool &reclaim) {
    // CLAIM_FH leaves both flags false: the current file is opened, and it is a new open, not a
    // reclaim.
    byName = reclaim = false;
    switch (wire_value(claim.claim)) {
    case CLAIM_NULL:
        byName = true;
        return NFS4_OK;
    case CLAIM_FH:
        return NFS4_OK;
    case CLAIM_PREVIOUS:
        reclaim = true;
        // A client that reclaims a delegation cannot have got it from this server, so only a
        // reclaim without one is accepted.
        return wire_value(claim.open_claim4_u.delegate_type) == OPEN_DELEGATE_NONE
                   ? NFS4_OK
                   : NFS4ERR_RECLAIM_BAD;
    default:
        return NFS4ERR_NOTSUPP;
    }
}

nfsstat4 openOp(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    const OPEN4args &a = arg.nfs_argop4_u.opopen;
    OPEN4res &r = res.nfs_resop4_u.opopen;
    /* Access bits, then the delegation wishes of NFSv4.1 (ignored). */
    constexpr uint32_t kKnownBits = OPEN4_SHARE_ACCESS_BOTH | OPEN4_SHARE_ACCESS_WANT_DELEG_MASK |
                                    OPEN4_SHARE_ACCESS_WANT_SIGNAL_DELEG_WHEN_RESRC_AVAIL |
                                    OPEN4_SHARE_ACCESS_WANT_PUSH_DELEG_WHEN_UNCONTENDED;
    // Only the two access bits reach the state; the delegation wishes are dropped here. An open
    // with wishes alone has access 0 and is refused below.
    uint32_t access = a.share_access & OPEN4_SHARE_ACCESS_BOTH;
    bool byName = false, reclaim = false;
    if (c.current.kind == Fh41::Kind::None)
        r.status = NFS4ERR_NOFILEHANDLE;
    else if (access == 0 || (a.share_access & ~kKnownBits) != 0 ||
             a.share_deny > OPEN4_SHARE_DENY_BOTH)
        r.status = NFS4ERR_INVAL;
    else
        r.status = checkClaim(a.claim, byName, reclaim);
    if (r.status != NFS4_OK)
        return r.status;
    struct stat st, dirSt;
    std::vector<uint32_t> attrset;
    uint64_t after = 0;
    // dirSt has to be taken before a file can be created, since it supplies the "before" change
    // value; openNamed fills it first for that reason.
    if (byName) {
        r.status = openNamed(c, a, st, dirSt, attrset, after);
    } else {
        r.status = openCurrent(c, a, st);
        /* The file is not a directory's entry here: its change attribute
         * stands in for the directory's, before and after alike. */
        dirSt = st;
        after = changeOf(st);
    }
    if (r.status != NFS4_OK)
        return r.status;
    std::string owner(a.owner.owner.owner_val ? a.owner.owner.owner_val : "",
                      a.owner.owner.owner_len);
    // The client is the one of the COMPOUND's session, not the clientid field in the arguments,
    // which goes only into the call record.
    OpenOutcome out = c.state.open(c.clientId, owner, keyOf(st), access, a.share_deny, reclaim);
    if ((r.status = out.status) != NFS4_OK)
        return r.status;

    // The current file handle moves on only after the state has accepted the open, so a refused
    // OPEN leaves it on the directory. The path is joined first, while c.current is still that
    // directory.
    if (byName) {
        std::string name = textOf(a.claim.open_claim4_u.file);
        FileRef ref{c.current.ref.exportIndex, joinRel(c.current.ref.rel, name)};
        setCurrentFile(c, ref, st);
    }
    OPEN4resok &ok = r.OPEN4res_u.resok4;
    ok.stateid.seqid = out.seqid;
    memcpy(ok.stateid.other, out.other.data(), sizeof ok.stateid.other);
    // This must come after setCurrentFile, which clears the current stateid. A CLOSE later in the
    // same COMPOUND can then name this open without knowing its stateid.
    c.haveCurrentStateid = true;
    c.currentStateid = ok.stateid;
    ok.cinfo.atomic = TRUE;
    ok.cinfo.before = changeOf(dirSt);
    ok.cinfo.after = after;
    ok.rflags = OPEN4_RESULT_LOCKTYPE_POSIX;
    // When nothing was set, as in an open without creation, this is an empty string and the mask
    // has length 0.
    std::string words((const char *)attrset.data(), attrset.size() * sizeof(uint32_t));
    ok.attrset.bitmap4_len = (u_int)attrset.size();
    ok.attrset.bitmap4_val = (uint32_t *)(void *)c.hold(words);
    ok.delegation.delegation_type = OPEN_DELEGATE_NONE;
    return NFS4_OK;
}

/* ---- CLOSE ---- */

std::string closeJson(const nfs_argop4 &arg) {
    const CLOSE4args &a = arg.nfs_argop4_u.opclose;
    return JsonObject().num("seqid", a.seqid).raw("stateid", stateidJson(a.open_stateid)).text();
}

// The special value that means "the current stateid" is seqid 1 with twelve zero bytes; zeros with
// any other seqid are taken as an ordinary stateid.
bool isCurrentStateid(const stateid4 &s) {
    static const char zero[NFS4_OTHER_SIZE] = {};
    return s.seqid == 1 && memcmp(s.other, zero, sizeof zero) == 0;
}

nfsstat4 closeOp(Compound41 &c, const nfs_argop4 &arg, nfs_resop4 &res) {
    const CLOSE4args &a = arg.nfs_argop4_u.opclose;
    CLOSE4res &r = res.nfs_resop4_u.opclose;
    struct stat st;
    // The attributes are needed for the file's device and inode, which go to the state together
    // with the stateid.
    r.status = currentFile(c, st);
    if (r.status != NFS4_OK)
        return r.status;
    stateid4 sid = a.open_stateid;
    if (isCurrentStateid(sid)) {
        // There is none if no operation has returned one since the current file handle last
        // changed, for example after PUTFH directly followed by CLOSE.
        if (!c.haveCurrentStateid) {
            r.status = NFS4ERR_BAD_STATEID;
            return r.status;
        }
        // From here on both forms are alike: sid is a real stateid, whether the client sent it or
        // an earlier OPEN left it.
        sid = c.currentStateid;
    }
    StateOther41 other;
    memcpy(other.data(), sid.other, other.size());
    OpenOutcome out = c.state.close(c.clientId, sid.seqid, other, keyOf(st));
    if ((r.status = out.status) != NFS4_OK)
        return r.status;
    /* What is left of a closed open: the invalid special stateid. */
    stateid4 &gone = r.CLOSE4res_u.open_stateid;
    gone.seqid = NFS4_UINT32_MAX;
    memset(gone.other, 0, sizeof gone.other);
    // A later operation of this COMPOUND that asks for the current stateid gets the invalid one,
    // not that of the open just closed.
    c.currentStateid = gone;
    return NFS4_OK;
}

} // namespace

// The false in each row means the operation must follow a SEQUENCE. Rows with nullptr take no
// arguments, so their call record shows {}.
const OpDef41 kFileOps41[] = {
    {OP_PUTROOTFH, putRootFh, false, nullptr}, {OP_PUTFH, putFh, false, putFhJson},
    {OP_GETFH, getFh, false, nullptr},         {OP_SAVEFH, saveFh, false, nullptr},
    {OP_RESTOREFH, restoreFh, false, nullptr}, {OP_LOOKUP, lookup, false, lookupJson},
    {OP_OPEN, openOp, false, openJson},        {OP_CLOSE, closeOp, false, closeJson},
    {OP_GETATTR, getAttr, false, getAttrJson},
};
// The header declares the array without a size, so other files need this count to walk it.
const size_t kFileOpCount41 = std::size(kFileOps41);
