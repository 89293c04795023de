/* NFSv4.1 attribute sets (fattr4): the walk over the bitmap that steps
 * over every value of the table below and keeps the size and the space
 * used. An attribute outside the table ends the walk: the length of its
 * value cannot be told. */
#include <stdlib.h>

#include "compound41.h"
#include "host_identity.h"
#include "nfs41_ops.h"

namespace {

enum class AttrKind { Enum32, U32, U64, Fsid, Text, Time };

struct AttrInfo {
    uint32_t number;
    AttrKind kind;
};

const AttrInfo kAttributes[] = {
    {FATTR4_TYPE, AttrKind::Enum32},        {FATTR4_CHANGE, AttrKind::U64},
    {FATTR4_SIZE, AttrKind::U64},           {FATTR4_FSID, AttrKind::Fsid},
    {FATTR4_FILEID, AttrKind::U64},         {FATTR4_MODE, AttrKind::U32},
    {FATTR4_NUMLINKS, AttrKind::U32},       {FATTR4_OWNER, AttrKind::Text},
    {FATTR4_OWNER_GROUP, AttrKind::Text},   {FATTR4_SPACE_USED, AttrKind::U64},
    {FATTR4_TIME_ACCESS, AttrKind::Time},   {FATTR4_TIME_CREATE, AttrKind::Time},
    {FATTR4_TIME_METADATA, AttrKind::Time}, {FATTR4_TIME_MODIFY, AttrKind::Time},
};

const AttrInfo *find_attribute(uint32_t number) {
    for (const AttrInfo &a : kAttributes) {
        if (a.number == number)
            return &a;
    }
    return nullptr;
}

/* A UTF-8 string value, read into a text that is released at once. Its
 * length is bounded by the capacity of an attribute list, so that a lying
 * length is refused before anything is allocated for it. */
bool skip_text(XDR *xdrs) {
    utf8str_mixed text = {0, nullptr};
    bool ok = xdr_bytes(xdrs, &text.utf8string_val, &text.utf8string_len, NFS41_ATTRLIST_MAX);
    free(text.utf8string_val);
    return ok;
}

bool decode_value(XDR *xdrs, AttrKind kind, uint64_t *u64) {
    switch (kind) {
    case AttrKind::Enum32: {
        fattr4_type type = NF4REG;
        return xdr_fattr4_type(xdrs, &type);
    }
    case AttrKind::U32: {
        uint32_t value = 0;
        return xdr_uint32_t(xdrs, &value);
    }
    case AttrKind::U64:
        return xdr_uint64_t(xdrs, u64);
    case AttrKind::Fsid: {
        fattr4_fsid fsid = {0, 0};
        return xdr_fattr4_fsid(xdrs, &fsid);
    }
    case AttrKind::Text:
        return skip_text(xdrs);
    case AttrKind::Time: {
        nfstime4 time = {0, 0};
        return xdr_nfstime4(xdrs, &time);
    }
    }
    return false;
}

} // namespace

nfsstat4 decode_attributes_41(XDR *xdrs, uint32_t theAttrType, uint64_t *size, uint64_t *used) {
    const AttrInfo *info = find_attribute(theAttrType);
    if (info == nullptr)
        return NFS4ERR_INVAL;
    uint64_t value = 0;
    if (!decode_value(xdrs, info->kind, &value))
        return NFS4ERR_INVAL;
    if (theAttrType == FATTR4_SIZE)
        *size = value;
    else if (theAttrType == FATTR4_SPACE_USED)
        *used = value;
    return NFS4_OK;
}

bool fattr4_has_attribute(const fattr4 &attr, uint32_t number) {
    uint32_t word = number / 32;
    return word < attr.attrmask.bitmap4_len && word < NFS41_BITMAP_WORDS &&
           (attr.attrmask.bitmap4_val[word] & (1u << (number % 32))) != 0;
}

nfsstat4 read_attributes_41(const fattr4 &attr, uint64_t *size, uint64_t *used) {
    /* Within the buffers whatever the lengths say. */
    u_int words = attr.attrmask.bitmap4_len;
    if (words > NFS41_BITMAP_WORDS)
        words = NFS41_BITMAP_WORDS;
    u_int bytes = attr.attr_vals.attrlist4_len;
    if (bytes > NFS41_ATTRLIST_MAX)
        bytes = NFS41_ATTRLIST_MAX;

    XDR xdrs;
    xdrmem_create(&xdrs, (char *)attr.attr_vals.attrlist4_val, bytes, XDR_DECODE);
    for (u_int i = 0; i < words; i++) {
        for (uint32_t b = 0; b < 32; b++) {
            if ((attr.attrmask.bitmap4_val[i] & (1u << b)) == 0)
                continue;
            uint32_t n = 32 * i + b;
            nfsstat4 status = decode_attributes_41(&xdrs, n, size, used);
            if (status != NFS4_OK) {
                Log("VeltraQZNasPlugin: Invalid value @ bit # %d", (int)n);
                xdr_destroy(&xdrs);
                return status;
            }
        }
    }
    xdr_destroy(&xdrs);
    return NFS4_OK;
}
