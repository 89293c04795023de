/*
 * Packs each file request into a single NFSv4.1 COMPOUND: a path walk from the server's root
 * through the export, then the vendor operation on the file reached. Operations and names are
 * gathered in two growing vectors, and the pointers between them are set only once both are
 * complete. The session client fills in the leading SEQUENCE and sends the whole. Success requires
 * every operation to have answered.
 */
#include "direct_offload41.h"

#include <string.h>

#include <vector>

#include "nfs41_prot.h"

namespace {

/* The operations of one request, ops[0] left for the SEQUENCE; the texts
 * they point at live as long as the request. */
struct Ops {
    // The single zeroed element is the SEQUENCE's place, so added operations start at index 1.
    std::vector<nfs_argop4> ops = std::vector<nfs_argop4>(1);
    std::vector<std::string> names;

    // The reference is valid only until the next add, which may move the vector.
    nfs_argop4 &add(nfs_opnum4 op) {
        ops.emplace_back();
        memset(&ops.back(), 0, sizeof ops.back());
        ops.back().argop = op;
        return ops.back();
    }
    void lookup(const std::string &name) {
        names.push_back(name);
        add(OP_LOOKUP);
    }
    /* PUTROOTFH, the export, a LOOKUP per component of path; with keepLast
     * the last component gets none and is returned. */
    std::string walk(const Offload41Target &t, const char *path, bool keepLast) {
        add(OP_PUTROOTFH);
        lookup(t.exportName);
        std::vector<std::string> parts;
        for (const char *p = path; *p != '\0';) {
            size_t n = strcspn(p, "/");
            if (n > 0)
                parts.emplace_back(p, n);
            // Steps over the slash but not over the terminator. Empty parts are dropped, so
            // "/a//b" gives a and b.
            p += n + (p[n] == '/');
        }
        std::string last;
        if (keepLast && !parts.empty()) {
            last = parts.back();
            parts.pop_back();
        }
        for (const std::string &part : parts)
            lookup(part);
        return last;
    }
    void vaai(const Offload41Target &t, bool clone, bool estats, bool reserve) {
        VAAI_EXTENSION4args &v = add(OP_VAAI_EXTENSION).nfs_argop4_u.opvaai_extension;
        v.clone = clone;
        v.estats = estats;
        v.reserve_space = reserve;
        // Borrowed from t, which must outlive the send.
        v.versioninfo.utf8string_len = (u_int)t.version.size();
        v.versioninfo.utf8string_val = const_cast<char *>(t.version.data());
    }
    /* Points the LOOKUPs at their names (the vector no longer moves). */
    void settle() {
        // The nth LOOKUP takes names[n]. This waits until the end because a growing vector moves
        // its strings, and short ones keep their bytes inside the object. Running it twice sets
        // the same pointers.
        size_t n = 0;
        for (nfs_argop4 &op : ops)
            if (op.argop == OP_LOOKUP) {
                op.nfs_argop4_u.oplookup.objname.utf8string_len = (u_int)names[n].size();
                op.nfs_argop4_u.oplookup.objname.utf8string_val = names[n].data();
                n++;
            }
    }
};

/* Sends the request: true when the whole COMPOUND succeeded with a result
 * per operation; read sees the reply first. */
template <typename Read> bool send(DirectClient41 &c, Ops &o, Read read) {
    o.settle();
    COMPOUND4res res;
    int32_t status = c.sequenced(o.ops.data(), (unsigned)o.ops.size(), &res);
    // The count test lets read index the last result; read must copy what it wants before the
    // release.
    bool ok = status == NFS4_OK && res.resarray.resarray_len == o.ops.size();
    if (ok)
        read(res);
    DirectClient41::releaseReply(&res);
    return ok;
}

} // namespace

bool direct41_statx(DirectClient41 &c, const Offload41Target &t, const char *path,
                    uint32_t *allocType) {
    Ops o;
    o.walk(t, path, false);
    o.vaai(t, false, true, false);
    return send(c, o, [&](const COMPOUND4res &res) {
        *allocType = res.resarray.resarray_val[o.ops.size() - 1]
                         .nfs_resop4_u.opvaai_extension.allocation_type;
    });
}

bool direct41_reserve(DirectClient41 &c, const Offload41Target &t, const char *path) {
    Ops o;
    o.walk(t, path, false);
    o.vaai(t, false, false, true);
    return send(c, o, [](const COMPOUND4res &) {});
}

bool direct41_clone(DirectClient41 &c, const Offload41Target &t, const char *src, const char *dst) {
    Ops o;
    o.walk(t, src, false);
    // Keeps the source as the saved filehandle, since the second walk replaces the current one
    // with the target's directory. OPEN then makes the new file current for the vendor operation.
    o.add(OP_SAVEFH);
    std::string name = o.walk(t, dst, true);
    o.names.push_back(name); /* the OPEN's name, after the LOOKUPs' */
    OPEN4args &open = o.add(OP_OPEN).nfs_argop4_u.opopen;
    open.share_access = OPEN4_SHARE_ACCESS_WRITE;
    open.share_deny = OPEN4_SHARE_DENY_BOTH;
    open.openhow.opentype = OPEN4_CREATE;
    // An existing target does not make the OPEN fail.
    open.openhow.openflag4_u.how.mode = UNCHECKED4;
    open.claim.claim = CLAIM_NULL;
    // An index, because the operations added below may move the one that open refers to.
    size_t openAt = o.ops.size() - 1;
    o.add(OP_GETFH);
    o.vaai(t, true, false, false);
    CLOSE4args &close = o.add(OP_CLOSE).nfs_argop4_u.opclose;
    // With the rest zero, this stands for the stateid OPEN returns within the same COMPOUND, which
    // is unknown while the request is built.
    close.open_stateid.seqid = 1; /* the current stateid */
    o.settle();
    // names is final by now, so the pointer holds. The settle in send touches LOOKUPs only and
    // leaves this one alone.
    utf8string &file = o.ops[openAt].nfs_argop4_u.opopen.claim.open_claim4_u.file;
    file.utf8string_len = (u_int)o.names.back().size();
    file.utf8string_val = o.names.back().data();
    return send(c, o, [](const COMPOUND4res &) {});
}

// Asks for the statistics of the export's root and drops the answer; only success counts.
bool direct41_support(DirectClient41 &c, const Offload41Target &t) {
    Ops o;
    o.add(OP_PUTROOTFH);
    o.lookup(t.exportName);
    o.vaai(t, false, true, false);
    return send(c, o, [](const COMPOUND4res &) {});
}
