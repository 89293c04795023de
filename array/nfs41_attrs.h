/* NFSv4.1 file attributes as this server encodes them (RFC 5661 5.6-5.8):
 * the REQUIRED ones and those of a file's metadata a client checks, for
 * GETATTR and the vendor operation's result. */
#ifndef VELTRA_ARRAY_NFS41_ATTRS_H
#define VELTRA_ARRAY_NFS41_ATTRS_H

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <vector>

/* What an attribute's value comes from. */
struct AttrSource41 {
    const struct stat &st;
    const std::string &handle; /* the filehandle attribute */
    uint32_t lease;            /* seconds */
};

/* The attribute numbers GETATTR answers, ascending. */
const std::vector<uint32_t> &supportedAttrs41();

/* Appends attribute n's value; false for one not encoded here. The
 * vendor operation's quota_avail_hard (a fault's) is among them. */
bool putAttr41(std::string &vals, uint32_t n, const AttrSource41 &src);

/* A bitmap4's words for attribute numbers (no trailing zero words). */
std::vector<uint32_t> attrMask41(const std::vector<uint32_t> &numbers);

/* The NFSv4 type of a file mode. */
uint32_t fileType41(mode_t mode);

#endif
