/*
 * Runs an NFSv3 session and its file requests with as few calls as possible. A session start opens
 * the NFS connection and fetches the export's root handle over a short-lived MOUNT connection.
 * Each request then walks from that root with one LOOKUP per path component and finishes with a
 * single vendor call. The requests' calls go through one dispatcher that picks library calls or
 * hand-built records, so a start must have succeeded before any of them. A failed start closes
 * what it opened.
 */
#include "direct_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mount.h"
#include "tcp_client.h"

namespace {

// Selects which one of the vendor call's three flags is set.
enum VendorOp { kClone, kEstats, kReserve };

constexpr const char *kPluginVersion = "1.2.0";
constexpr struct timeval kTimeout = {25, 0};

// The result borrows fh's bytes, so fh must stay alive and unchanged until the call has been
// encoded. The const_cast only satisfies the generated type, as encoding reads the bytes.
nfs_fh3 asFh(const DirectFh &fh) {
    nfs_fh3 out;
    out.data.data_len = fh.len;
    out.data.data_val = const_cast<char *>(fh.data);
    return out;
}

// Trailing slashes are dropped first, so "a/b//" gives "b". A path of slashes only, or a name that
// does not fit with its terminator, gives nullptr.
const char *lastComponent(const char *path, char *buffer, size_t size) {
    size_t len = strlen(path);
    while (len > 0 && path[len - 1] == '/')
        len--;
    size_t start = len;
    while (start > 0 && path[start - 1] != '/')
        start--;
    if (len == start || len - start >= size)
        return nullptr;
    memcpy(buffer, path + start, len - start);
    buffer[len - start] = '\0';
    return buffer;
}

} // namespace

std::string host_ipv4() {
    char hostname[256] = {0};
    // A truncated name may come back without a terminator; the last byte is held back and stays
    // zero.
    gethostname(hostname, sizeof hostname - 1);
    char buffer[16384];
    struct hostent entry, *found = nullptr;
    int err = 0;
    char text[INET_ADDRSTRLEN] = {0};
    // A return of 0 can still mean that no host was found, so found is tested as well. The address
    // list points into buffer, and the text is made before that goes out of scope.
    if (gethostbyname_r(hostname, &entry, buffer, sizeof buffer, &found, &err) != 0 ||
        found == nullptr || found->h_addrtype != AF_INET || found->h_addr_list[0] == nullptr ||
        inet_ntop(AF_INET, found->h_addr_list[0], text, sizeof text) == nullptr)
        return "";
    return text;
}

bool DirectClient::start(const std::string &addr, const std::string &exportPath,
                         const std::string &hostIp, std::string *error) {
    // Closes the connection of an earlier session, which would leak once clnt_ is overwritten.
    end();
    // Export "/e" and host "h" give "/e::(h, 1.2.0)".
    version_ = exportPath + "::(" + hostIp + ", " + kPluginVersion + ")";
    clnt_ = tcp_client(addr, NFS_PROGRAM, NFS_V3, &sock_);
    if (clnt_ == nullptr) {
        *error = "NFS client: " + std::string(clnt_spcreateerror(addr.c_str()));
        return false;
    }
    if (!ping()) {
        *error = "NFS NULL call failed";
        end();
        return false;
    }

    int msock = -1;
    CLIENT *mclnt = tcp_client(addr, MOUNTPROG, MOUNT_V3, &msock);
    if (mclnt == nullptr) {
        *error = "MOUNT client: " + std::string(clnt_spcreateerror(addr.c_str()));
        end();
        return false;
    }
    mountres3 res;
    // The decoder allocates where it finds null pointers, and xdr_free walks res even after a
    // failed call, so it must start zeroed. The error text then shows MOUNT status 0 when no reply
    // was decoded.
    memset(&res, 0, sizeof res);
    dirpath path = const_cast<char *>(exportPath.c_str());
    enum clnt_stat status = mountproc3_mnt_3(&path, &res, mclnt);
    // The status is tested before the handle because that part of the union exists only for
    // MNT3_OK. The length test keeps the copy within root_.data.
    bool ok = status == RPC_SUCCESS && res.fhs_status == MNT3_OK &&
              res.mountres3_u.mountinfo.fhandle.fhandle3_len <= NFS3_FHSIZE;
    if (ok) {
        root_.len = res.mountres3_u.mountinfo.fhandle.fhandle3_len;
        memcpy(root_.data, res.mountres3_u.mountinfo.fhandle.fhandle3_val, root_.len);
    } else {
        *error = "MNT " + exportPath + ": RPC status " + std::to_string((int)status) +
                 ", MOUNT status " + std::to_string((int)res.fhs_status);
    }
    /* The handle and flavour list were allocated by the decoder; released
     * without the library's per-client release and its lock. */
    xdr_free(XDRPROC(xdr_mountres3), (char *)&res);
    destroy_tcp_client(mclnt, msock);
    // Closing the NFS connection too makes started() true only after a complete start.
    if (!ok)
        end();
    return ok;
}

bool DirectClient::useBareRecords() {
    return clnt_ != nullptr && bare_.attach(sock_, clnt_, NFS_PROGRAM, NFS_V3);
}

bool DirectClient::rpc(uint32_t proc, xdrproc_t encodeArgs, void *args, xdrproc_t decodeRes,
                       void *res) {
    // Either way, success means only that a reply was received and decoded; the NFS status inside
    // it is left to the caller.
    if (bare_.attached())
        return bare_.call(proc, encodeArgs, args, decodeRes, res);
    return clnt_call(clnt_, proc, encodeArgs, (caddr_t)args, decodeRes, (caddr_t)res, kTimeout) ==
           RPC_SUCCESS;
}

void DirectClient::end() {
    // The bare records use the connection's socket, so they are detached before it is destroyed.
    // Calling end again is harmless, which start and the destructor rely on.
    bare_.detach();
    if (clnt_ != nullptr)
        destroy_tcp_client(clnt_, sock_);
    clnt_ = nullptr;
    sock_ = -1;
}

// Goes through the library even while bare records are attached, and needs an open connection.
bool DirectClient::ping() {
    return clnt_call(clnt_, NFSPROC3_NULL, XDRPROC(xdr_void), nullptr, XDRPROC(xdr_void), nullptr,
                     kTimeout) == RPC_SUCCESS;
}

// For "/a/b" this looks up a in the root and b in a: fh ends on b, or on a when guarded. A path
// without components yields the root and NFS3_OK without sending anything.
bool DirectClient::walk(const char *path, bool guarded, DirectFh *fh, fattr3 *attrs,
                        nfsstat3 *lastStatus) {
    *fh = root_;
    *lastStatus = NFS3_OK;
    char name[256];
    const char *p = path;
    for (;;) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            return true;
        size_t len = strcspn(p, "/");
        if (len >= sizeof name)
            return false;
        memcpy(name, p, len);
        name[len] = '\0';
        p += len;
        // Skipping the slashes before testing for the end makes b the last component of "a/b/"
        // too.
        while (*p == '/')
            p++;
        bool last = *p == '\0';

        lookup3args args;
        args.what.dir = asFh(*fh);
        args.what.name = name;
        /* The reply's handle is decoded into this buffer (the decoder
         * allocates only for a null pointer); attributes carry no pointer,
         * so the reply holds nothing to release. */
        DirectFh object;
        lookup3res res;
        memset(&res, 0, sizeof res);
        res.lookup3res_u.resok.object.data.data_val = object.data;
        if (!rpc(NFSPROC3_LOOKUP, XDRPROC(xdr_lookup3args), &args, XDRPROC(xdr_lookup3res), &res))
            return false;
        *lastStatus = res.status;
        // A refused last component still returns true, with the reason in *lastStatus. A refused
        // directory on the way returns false, so clone can tell a missing target from a missing
        // parent.
        if (res.status != NFS3_OK)
            return last;
        lookup3resok &ok = res.lookup3res_u.resok;
        if (!(guarded && last)) {
            // *fh may change only now: args.what.dir pointed into it while the call was being
            // encoded.
            fh->len = ok.object.data.data_len;
            memcpy(fh->data, object.data, fh->len);
        }
        // Overwritten at each step, so the caller ends up with the attributes of the latest reply
        // that carried some.
        if (attrs != nullptr && ok.obj_attributes.attributes_follow)
            *attrs = ok.obj_attributes.post_op_attr_u.attributes;
    }
}

bool DirectClient::vendor(const DirectFh &dir, const char *name, const DirectFh &src, int op,
                          const sattr3 *createAttrs, uint32_t *allocType) {
    vaaiextension3v2args args;
    memset(&args, 0, sizeof args);
    args.file.where.dir = asFh(dir);
    args.file.where.name = const_cast<char *>(name);
    args.file.how.mode = UNCHECKED;
    // Without createAttrs the zeroed arguments leave every set_it off, so no attribute is
    // requested.
    if (createAttrs != nullptr)
        args.file.how.createhow3_u.obj_attributes = *createAttrs;
    args.src_file = asFh(src);
    args.clone = op == kClone;
    args.estats = op == kEstats;
    args.reserve_space = op == kReserve;
    args.versioninfo = const_cast<char *>(version_.c_str());

    /* Attributes and counts only: nothing in the reply to release. */
    vaaiextension3v2res res;
    memset(&res, 0, sizeof res);
    bool ok = rpc(NFSPROC3_VAAIEXTENSION, XDRPROC(xdr_vaaiextension3v2args), &args,
                  XDRPROC(xdr_vaaiextension3v2res), &res) &&
              res.status == NFS3_OK;
    // *allocType keeps its old value on failure.
    if (ok && allocType != nullptr)
        *allocType = res.vaaiextension3v2res_u.resok.allocation_type;
    return ok;
}

bool DirectClient::statx(const char *path, uint32_t *allocType) {
    DirectFh fh;
    nfsstat3 last;
    if (!walk(path, false, &fh, nullptr, &last) || last != NFS3_OK)
        return false;
    // The file's own handle serves as both directory and source, and the name field carries the
    // whole path, where reserve sends the last component.
    return vendor(fh, path, fh, kEstats, nullptr, allocType);
}

bool DirectClient::reserve(const char *path) {
    char buffer[256];
    const char *name = lastComponent(path, buffer, sizeof buffer);
    DirectFh fh;
    nfsstat3 last;
    if (name == nullptr || !walk(path, false, &fh, nullptr, &last) || last != NFS3_OK)
        return false;
    return vendor(fh, name, fh, kReserve, nullptr, nullptr);
}

bool DirectClient::clone(const char *srcPath, const char *dstPath) {
    char buffer[256];
    const char *name = lastComponent(dstPath, buffer, sizeof buffer);
    DirectFh srcFh, dirFh;
    fattr3 srcAttrs;
    // walk fills this only from replies that carry attributes, hence the zeroing.
    memset(&srcAttrs, 0, sizeof srcAttrs);
    nfsstat3 last;
    if (name == nullptr || !walk(srcPath, false, &srcFh, &srcAttrs, &last) || last != NFS3_OK)
        return false;
    // The target must not exist yet: an NFS3_OK here fails the clone before the vendor call. The
    // guarded walk leaves dirFh on the directory that will receive the file.
    if (!walk(dstPath, true, &dirFh, nullptr, &last) || last != NFS3ERR_NOENT)
        return false;

    // The new file asks for the source's owner, group and size, but a fixed mode.
    sattr3 attrs;
    memset(&attrs, 0, sizeof attrs);
    attrs.mode.set_it = TRUE;
    attrs.mode.set_mode3_u.mode = 0666;
    attrs.uid.set_it = TRUE;
    attrs.uid.set_uid3_u.uid = srcAttrs.uid;
    attrs.gid.set_it = TRUE;
    attrs.gid.set_gid3_u.gid = srcAttrs.gid;
    attrs.size.set_it = TRUE;
    attrs.size.set_size3_u.size = srcAttrs.size;
    attrs.atime.set_it = DONT_CHANGE;
    attrs.mtime.set_it = DONT_CHANGE;
    return vendor(dirFh, name, srcFh, kClone, &attrs, nullptr);
}
