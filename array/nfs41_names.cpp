#include "nfs41_names.h"

#include <ctype.h>
#include <stdlib.h>

#include "nfs41_prot.h"

namespace {

/* Operations 3 to 75 in order. */
const char *const kNames[] = {
    "ACCESS",
    "CLOSE",
    "COMMIT",
    "CREATE",
    "DELEGPURGE",
    "DELEGRETURN",
    "GETATTR",
    "GETFH",
    "LINK",
    "LOCK",
    "LOCKT",
    "LOCKU",
    "LOOKUP",
    "LOOKUPP",
    "NVERIFY",
    "OPEN",
    "OPENATTR",
    "OPEN_CONFIRM",
    "OPEN_DOWNGRADE",
    "PUTFH",
    "PUTPUBFH",
    "PUTROOTFH",
    "READ",
    "READDIR",
    "READLINK",
    "REMOVE",
    "RENAME",
    "RENEW",
    "RESTOREFH",
    "SAVEFH",
    "SECINFO",
    "SETATTR",
    "SETCLIENTID",
    "SETCLIENTID_CONFIRM",
    "VERIFY",
    "WRITE",
    "RELEASE_LOCKOWNER",
    "BACKCHANNEL_CTL",
    "BIND_CONN_TO_SESSION",
    "EXCHANGE_ID",
    "CREATE_SESSION",
    "DESTROY_SESSION",
    "FREE_STATEID",
    "GET_DIR_DELEGATION",
    "GETDEVICEINFO",
    "GETDEVICELIST",
    "LAYOUTCOMMIT",
    "LAYOUTGET",
    "LAYOUTRETURN",
    "SECINFO_NO_NAME",
    "SEQUENCE",
    "SET_SSV",
    "TEST_STATEID",
    "WANT_DELEGATION",
    "DESTROY_CLIENTID",
    "RECLAIM_COMPLETE",
    "ALLOCATE",
    "COPY",
    "COPY_NOTIFY",
    "DEALLOCATE",
    "IO_ADVISE",
    "LAYOUTERROR",
    "LAYOUTSTATS",
    "OFFLOAD_CANCEL",
    "OFFLOAD_STATUS",
    "READ_PLUS",
    "SEEK",
    "WRITE_SAME",
    "CLONE",
    "GETXATTR",
    "SETXATTR",
    "LISTXATTRS",
    "REMOVEXATTR",
};

constexpr uint32_t kFirst = OP_ACCESS;
constexpr uint32_t kLast = OP_REMOVEXATTR;
static_assert(sizeof kNames / sizeof kNames[0] == kLast - kFirst + 1);

} // namespace

const char *nfs41OpName(uint32_t op) {
    if (op >= kFirst && op <= kLast)
        return kNames[op - kFirst];
    if (op == OP_ILLEGAL)
        return "ILLEGAL";
    if (op == OP_VAAI_EXTENSION)
        return "VAAI_EXTENSION";
    return nullptr;
}

bool nfs41OpNumber(const std::string &text, uint32_t &op) {
    if (!text.empty() && isdigit((unsigned char)text[0])) {
        char *end = nullptr;
        unsigned long v = strtoul(text.c_str(), &end, 10);
        if (*end != '\0' || nfs41OpName((uint32_t)v) == nullptr)
            return false;
        op = (uint32_t)v;
        return true;
    }
    std::string upper;
    for (char ch : text)
        upper += (char)toupper((unsigned char)ch);
    for (uint32_t n : {(uint32_t)OP_ILLEGAL, (uint32_t)OP_VAAI_EXTENSION}) {
        if (upper == nfs41OpName(n)) {
            op = n;
            return true;
        }
    }
    for (uint32_t n = kFirst; n <= kLast; n++) {
        if (upper == kNames[n - kFirst]) {
            op = n;
            return true;
        }
    }
    return false;
}
