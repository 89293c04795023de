#include "direct_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "mount.h"

#define XDRPROC(routine) ((xdrproc_t)(void (*)(void))(routine))

namespace {

enum VendorOp { kClone, kEstats, kReserve };

constexpr const char *kPluginVersion = "1.2.0";

} // namespace

std::string host_ipv4() {
    char hostname[256] = {0};
    gethostname(hostname, sizeof hostname - 1);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo *result = nullptr;
    std::string ip;
    if (getaddrinfo(hostname, nullptr, &hints, &result) == 0 && result != nullptr) {
        char text[INET_ADDRSTRLEN] = {0};
        const struct sockaddr_in *sin = (const struct sockaddr_in *)result->ai_addr;
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr)
            ip = text;
    }
    if (result != nullptr)
        freeaddrinfo(result);
    return ip;
}

namespace {

CLIENT *tcpClient(const std::string &addr, uint16_t port, unsigned long prog, unsigned long vers) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1)
        return nullptr;
    int sock = RPC_ANYSOCK; /* the client makes the socket and closes it */
    CLIENT *clnt = clnttcp_create(&sin, prog, vers, &sock, 0, 0);
    if (clnt == nullptr)
        return nullptr;
    auth_destroy(clnt->cl_auth);
    clnt->cl_auth = authunix_create_default();
    if (clnt->cl_auth == nullptr) {
        clnt_destroy(clnt);
        return nullptr;
    }
    return clnt;
}

void destroyClient(CLIENT *clnt) {
    if (clnt->cl_auth != nullptr)
        auth_destroy(clnt->cl_auth);
    clnt_destroy(clnt);
}

void copyFh(DirectFh *to, const nfs_fh3 &from) {
    to->len = from.data.data_len <= NFS3_FHSIZE ? from.data.data_len : 0;
    memcpy(to->data, from.data.data_val, to->len);
}

nfs_fh3 asFh(const DirectFh &fh) {
    nfs_fh3 out;
    out.data.data_len = fh.len;
    out.data.data_val = const_cast<char *>(fh.data);
    return out;
}

} // namespace

DirectClient::~DirectClient() {
    if (clnt_ != nullptr)
        destroyClient(clnt_);
}

bool DirectClient::connect(const std::string &addr, uint16_t mountPort, uint16_t nfsPort,
                           const std::string &exportPath, std::string *error) {
    exportPath_ = exportPath;
    hostIp_ = host_ipv4();

    CLIENT *mclnt = tcpClient(addr, mountPort, MOUNTPROG, MOUNT_V3);
    if (mclnt == nullptr) {
        *error = "MOUNT client: " + std::string(clnt_spcreateerror(addr.c_str()));
        return false;
    }
    mountres3 res;
    memset(&res, 0, sizeof res);
    dirpath path = const_cast<char *>(exportPath.c_str());
    enum clnt_stat status = mountproc3_mnt_3(&path, &res, mclnt);
    bool ok = status == RPC_SUCCESS && res.fhs_status == MNT3_OK &&
              res.mountres3_u.mountinfo.fhandle.fhandle3_len <= NFS3_FHSIZE;
    if (ok) {
        root_.len = res.mountres3_u.mountinfo.fhandle.fhandle3_len;
        memcpy(root_.data, res.mountres3_u.mountinfo.fhandle.fhandle3_val, root_.len);
    } else {
        *error = "MNT " + exportPath + ": RPC status " + std::to_string((int)status) +
                 ", MOUNT status " + std::to_string((int)res.fhs_status);
    }
    clnt_freeres(mclnt, XDRPROC(xdr_mountres3), (caddr_t)&res);
    destroyClient(mclnt);
    if (!ok)
        return false;

    clnt_ = tcpClient(addr, nfsPort, NFS_PROGRAM, NFS_V3);
    if (clnt_ == nullptr) {
        *error = "NFS client: " + std::string(clnt_spcreateerror(addr.c_str()));
        return false;
    }
    return true;
}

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
        while (*p == '/')
            p++;
        bool last = *p == '\0';

        lookup3args args;
        args.what.dir = asFh(*fh);
        args.what.name = name;
        lookup3res res;
        memset(&res, 0, sizeof res);
        enum clnt_stat status = nfsproc3_lookup_3(&args, &res, clnt_);
        bool ok = status == RPC_SUCCESS;
        if (ok) {
            *lastStatus = res.status;
            ok = res.status == NFS3_OK;
        }
        if (ok) {
            if (!(guarded && last))
                copyFh(fh, res.lookup3res_u.resok.object);
            if (attrs != nullptr && res.lookup3res_u.resok.obj_attributes.attributes_follow)
                *attrs = res.lookup3res_u.resok.obj_attributes.post_op_attr_u.attributes;
        }
        clnt_freeres(clnt_, XDRPROC(xdr_lookup3res), (caddr_t)&res);
        if (!ok)
            return status == RPC_SUCCESS && last;
    }
}

bool DirectClient::vendor(const DirectFh &dir, const char *name, const DirectFh &src, int op,
                          const sattr3 *createAttrs, uint32_t *allocType) {
    char version[512];
    snprintf(version, sizeof version, "%s::(%s, %s)", exportPath_.c_str(), hostIp_.c_str(),
             kPluginVersion);

    vaaiextension3v2args args;
    memset(&args, 0, sizeof args);
    args.file.where.dir = asFh(dir);
    args.file.where.name = const_cast<char *>(name);
    args.file.how.mode = UNCHECKED;
    if (createAttrs != nullptr)
        args.file.how.createhow3_u.obj_attributes = *createAttrs;
    args.src_file = asFh(src);
    args.clone = op == kClone;
    args.estats = op == kEstats;
    args.reserve_space = op == kReserve;
    args.versioninfo = version;

    vaaiextension3v2res res;
    memset(&res, 0, sizeof res);
    enum clnt_stat status = nfsproc3_vaaiextension_3(&args, &res, clnt_);
    bool ok = status == RPC_SUCCESS && res.status == NFS3_OK;
    if (ok && allocType != nullptr)
        *allocType = res.vaaiextension3v2res_u.resok.allocation_type;
    clnt_freeres(clnt_, XDRPROC(xdr_vaaiextension3v2res), (caddr_t)&res);
    return ok;
}

bool DirectClient::statx(const char *path, uint32_t *allocType) {
    DirectFh fh;
    nfsstat3 last;
    fattr3 attrs;
    if (!walk(path, false, &fh, &attrs, &last) || last != NFS3_OK)
        return false;
    return vendor(fh, path, fh, kEstats, nullptr, allocType);
}

static const char *lastComponent(const char *path, char *buffer, size_t size) {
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
    memset(&srcAttrs, 0, sizeof srcAttrs);
    nfsstat3 last;
    if (name == nullptr || !walk(srcPath, false, &srcFh, &srcAttrs, &last) || last != NFS3_OK)
        return false;
    if (!walk(dstPath, true, &dirFh, nullptr, &last) || last != NFS3ERR_NOENT)
        return false;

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
