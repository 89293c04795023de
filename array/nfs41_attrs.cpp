/*
 * Turns a file's stat data into NFSv4.1 attribute values, appended as XDR words to a growing
 * string. putAttr41() writes one attribute per call, chosen by number, and the small put helpers
 * keep each value a multiple of four bytes long. The list from supportedAttrs41() passes through
 * attrMask41() to become the bitmap a client reads to learn what it may ask for. The protocol
 * wants values in ascending attribute number, and nothing here sorts them, so that order rests
 * with the caller.
 */
#include "nfs41_attrs.h"

#include "nfs41_prot.h"
#include "xdr_io.h"

namespace {

// High word first, as XDR lays out a 64-bit integer.
void put64(std::string &out, uint64_t v) {
    put32(out, (uint32_t)(v >> 32));
    put32(out, (uint32_t)v);
}

void putText(std::string &out, const std::string &text) {
    put32(out, (uint32_t)text.size());
    out += text;
    // Zero padding to a four-byte boundary: 5 bytes get 3 zeros. The outer % 4 keeps a length such
    // as 8 from getting 4 needless ones.
    out.append((4 - text.size() % 4) % 4, '\0');
}

void putTime(std::string &out, const struct timespec &ts) {
    // Widened as signed first, so a time before 1970 keeps its sign in the 64 bits.
    put64(out, (uint64_t)(int64_t)ts.tv_sec);
    put32(out, (uint32_t)ts.tv_nsec);
}

void putBitmap(std::string &out, const std::vector<uint32_t> &words) {
    put32(out, (uint32_t)words.size());
    for (uint32_t w : words)
        put32(out, w);
}

} // namespace

// Each number listed needs a case in putAttr41(), or clients would be told of an attribute that
// cannot be encoded. The list is built once, so the returned reference stays valid between calls.
const std::vector<uint32_t> &supportedAttrs41() {
    static const std::vector<uint32_t> kSupported = {FATTR4_SUPPORTED_ATTRS,
                                                     FATTR4_TYPE,
                                                     FATTR4_FH_EXPIRE_TYPE,
                                                     FATTR4_CHANGE,
                                                     FATTR4_SIZE,
                                                     FATTR4_LINK_SUPPORT,
                                                     FATTR4_SYMLINK_SUPPORT,
                                                     FATTR4_NAMED_ATTR,
                                                     FATTR4_FSID,
                                                     FATTR4_UNIQUE_HANDLES,
                                                     FATTR4_LEASE_TIME,
                                                     FATTR4_RDATTR_ERROR,
                                                     FATTR4_FILEHANDLE,
                                                     FATTR4_FILEID,
                                                     FATTR4_MODE,
                                                     FATTR4_NUMLINKS,
                                                     FATTR4_OWNER,
                                                     FATTR4_OWNER_GROUP,
                                                     FATTR4_SPACE_USED,
                                                     FATTR4_TIME_ACCESS,
                                                     FATTR4_TIME_METADATA,
                                                     FATTR4_TIME_MODIFY,
                                                     FATTR4_SUPPATTR_EXCLCREAT};
    return kSupported;
}

uint32_t fileType41(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return NF4DIR;
    case S_IFLNK:
        return NF4LNK;
    case S_IFBLK:
        return NF4BLK;
    case S_IFCHR:
        return NF4CHR;
    case S_IFSOCK:
        return NF4SOCK;
    case S_IFIFO:
        return NF4FIFO;
    // A type without a case above is reported as a regular file.
    default:
        return NF4REG;
    }
}

// Attribute n is bit n % 32 of word n / 32, so {1, 33} gives {0x2, 0x2}. The vector grows only to
// the highest number's word; input order and duplicates do not matter, and no numbers give no
// words.
std::vector<uint32_t> attrMask41(const std::vector<uint32_t> &numbers) {
    std::vector<uint32_t> words;
    for (uint32_t n : numbers) {
        if (words.size() <= n / 32)
            words.resize(n / 32 + 1, 0);
        words[n / 32] |= 1u << (n % 32);
    }
    return words;
}

// Returns false, with vals untouched, for a number that has no case.
bool putAttr41(std::string &vals, uint32_t n, const AttrSource41 &src) {
    const struct stat &st = src.st;
    switch (n) {
    case FATTR4_SUPPORTED_ATTRS:
        putBitmap(vals, attrMask41(supportedAttrs41()));
        return true;
    case FATTR4_TYPE:
        put32(vals, fileType41(st.st_mode));
        return true;
    case FATTR4_FH_EXPIRE_TYPE:
        put32(vals, FH4_PERSISTENT); /* handles name the inode of a kept export */
        return true;
    case FATTR4_CHANGE:
        // The inode change time in nanoseconds, so changes to metadata move it too: 2 s and 5 ns
        // give 2000000005.
        put64(vals, (uint64_t)st.st_ctim.tv_sec * 1000000000ull + (uint64_t)st.st_ctim.tv_nsec);
        return true;
    case FATTR4_SIZE:
        put64(vals, (uint64_t)st.st_size);
        return true;
    case FATTR4_LINK_SUPPORT:
    case FATTR4_SYMLINK_SUPPORT:
    case FATTR4_UNIQUE_HANDLES:
        put32(vals, TRUE);
        return true;
    case FATTR4_NAMED_ATTR:
        put32(vals, FALSE);
        return true;
    case FATTR4_FSID:
        // An fsid is two 64-bit numbers, major and minor; the device number fills the first.
        put64(vals, (uint64_t)st.st_dev);
        put64(vals, 0);
        return true;
    case FATTR4_LEASE_TIME:
        put32(vals, src.lease);
        return true;
    case FATTR4_RDATTR_ERROR:
        put32(vals, NFS4_OK);
        return true;
    case FATTR4_FILEHANDLE:
        putText(vals, src.handle);
        return true;
    case FATTR4_FILEID:
        put64(vals, (uint64_t)st.st_ino);
        return true;
    case FATTR4_MODE:
        // Drops the file type bits, which FATTR4_TYPE reports: 0100644 becomes 0644.
        put32(vals, (uint32_t)(st.st_mode & 07777));
        return true;
    case FATTR4_NUMLINKS:
        put32(vals, (uint32_t)st.st_nlink);
        return true;
    case FATTR4_OWNER:
        // Owners travel as strings, here the decimal ID: uid 1000 is sent as "1000".
        putText(vals, std::to_string(st.st_uid));
        return true;
    case FATTR4_OWNER_GROUP:
        putText(vals, std::to_string(st.st_gid));
        return true;
    case FATTR4_QUOTA_AVAIL_HARD:
        // A constant 1 TiB, whatever the file.
        put64(vals, 1ull << 40);
        return true;
    case FATTR4_SPACE_USED:
        // st_blocks counts 512-byte units whatever st_blksize says: 8 blocks are 4096 bytes.
        put64(vals, (uint64_t)st.st_blocks * 512);
        return true;
    case FATTR4_TIME_ACCESS:
        putTime(vals, st.st_atim);
        return true;
    case FATTR4_TIME_METADATA:
        putTime(vals, st.st_ctim);
        return true;
    case FATTR4_TIME_MODIFY:
        putTime(vals, st.st_mtim);
        return true;
    case FATTR4_SUPPATTR_EXCLCREAT:
        // An empty bitmap is a single zero word, its count.
        putBitmap(vals, {}); /* no exclusive creation */
        return true;
    }
    return false;
}
