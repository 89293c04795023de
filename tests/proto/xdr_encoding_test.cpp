// Wire encodings of the vendor procedure and the file handle, checked
// byte for byte against hand-assembled XDR.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "vaai_utils.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the most significant byte first, as XDR requires: 438 is appended as 00 00 01 B6.
void put32(Bytes &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back((uint8_t)(v >> shift));
}

// Padding is counted from the size of the whole buffer, which is right only while everything
// already in it fills whole four-byte words. A 39-byte handle in an empty buffer takes 4 + 39
// bytes and one zero, 44 in all.
void putOpaque(Bytes &b, const std::string &data) {
    put32(b, (uint32_t)data.size());
    b.insert(b.end(), data.begin(), data.end());
    while (b.size() % 4 != 0)
        b.push_back(0);
}

// Whatever is encoded must fit in 4096 bytes. The buffer is cut to the stream position, so the
// comparison also catches surplus or absent bytes; after a failure it holds only what was written
// before it.
Bytes encode(xdrproc_t proc, void *obj, bool *ok) {
    Bytes buf(4096);
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)buf.data(), (u_int)buf.size(), XDR_ENCODE);
    *ok = proc(&xdrs, obj);
    buf.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return buf;
}

// Filled by captureLog and shared by the whole file, so a test clears it before each step whose
// messages it counts.
std::vector<std::string> gLogLines;
void captureLog(const char *fmt, va_list args) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, args);
    gLogLines.emplace_back(line);
}

// The handle borrows the string's storage and owns nothing: the string must outlive it and keep
// its size. The non-const reference gives a writable pointer and keeps temporaries out.
nfs_fh3 handle(std::string &bytes) {
    nfs_fh3 fh;
    fh.data.data_len = (u_int)bytes.size();
    fh.data.data_val = bytes.data();
    return fh;
}

TEST(VendorProcedureEncoding, ExtendedStatRequestMatchesTheWire) {
    // Bytes 1 to 39 are all different, so a shifted or reordered handle can't pass as equal.
    std::string fhBytes(39, '\0');
    for (size_t i = 0; i < fhBytes.size(); i++)
        fhBytes[i] = (char)(i + 1);
    char name[] = "vm1/disk.vmdk";
    char version[] = "/ds1::(10.1.1.5, 1.2.0)";

    vaaiextension3v2args args;
    // Zeroing leaves each sattr3 discriminant at its "not set" value, so the six attributes encode
    // as one zero word apiece, and the flags not assigned below stay FALSE.
    memset(&args, 0, sizeof args);
    args.file.where.dir = handle(fhBytes);
    args.file.where.name = name;
    args.file.how.mode = UNCHECKED;
    args.src_file = handle(fhBytes);
    args.estats = TRUE;
    args.versioninfo = version;

    Bytes expected;
    putOpaque(expected, fhBytes); // where.dir
    putOpaque(expected, name);    // where.name
    put32(expected, 0);           // how.mode UNCHECKED
    for (int i = 0; i < 6; i++)
        put32(expected, 0);       // sattr3: nothing set, times DONT_CHANGE
    putOpaque(expected, fhBytes); // src_file
    put32(expected, 0);           // clone
    put32(expected, 1);           // estats
    put32(expected, 0);           // reserve_space
    putOpaque(expected, version); // 23 bytes and one byte of padding

    bool ok = false;
    Bytes wire = encode(XDRPROC(xdr_vaaiextension3v2args), &args, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(wire, expected);
    // Keeps the sample at a length that needs padding. With 24 characters the last wire byte would
    // be the closing parenthesis and the next check would no longer look at padding.
    EXPECT_EQ(strlen(version), 23u);
    EXPECT_EQ(wire.back(), 0);
}

TEST(VendorProcedureEncoding, CloneCreationAttributesFollowTheirDiscriminants) {
    std::string fhBytes(39, '\x07');
    char name[] = "disk.vmdk";
    char version[] = "v";
    vaaiextension3v2args args;
    memset(&args, 0, sizeof args);
    args.file.where.dir = handle(fhBytes);
    args.file.where.name = name;
    args.file.how.mode = UNCHECKED;
    // UNCHECKED selects the union arm that holds plain attributes, so the values set through this
    // reference are the ones encoded.
    sattr3 &attrs = args.file.how.createhow3_u.obj_attributes;
    attrs.mode.set_it = TRUE;
    attrs.mode.set_mode3_u.mode = 0666;
    attrs.uid.set_it = TRUE;
    attrs.uid.set_uid3_u.uid = 1000;
    attrs.gid.set_it = TRUE;
    attrs.gid.set_gid3_u.gid = 100;
    attrs.size.set_it = TRUE;
    // Just above 32 bits: the high word is 1 and the low word 0, so swapped or truncated halves
    // would show.
    attrs.size.set_size3_u.size = 0x100000000ULL;
    args.src_file = handle(fhBytes);
    args.clone = TRUE;
    args.versioninfo = version;

    Bytes expected;
    putOpaque(expected, fhBytes);
    putOpaque(expected, name);
    put32(expected, 0);
    // A set attribute is its discriminant followed by the value; 438 is octal 0666 in decimal.
    put32(expected, 1), put32(expected, 438);
    put32(expected, 1), put32(expected, 1000);
    put32(expected, 1), put32(expected, 100);
    put32(expected, 1), put32(expected, 1), put32(expected, 0); // size, 64-bit
    put32(expected, 0), put32(expected, 0);                     // atime, mtime
    putOpaque(expected, fhBytes);
    // The three flags in wire order: clone is set, estats and reserve_space are not.
    put32(expected, 1), put32(expected, 0), put32(expected, 0);
    putOpaque(expected, version);

    bool ok = false;
    EXPECT_EQ(encode(XDRPROC(xdr_vaaiextension3v2args), &args, &ok), expected);
    EXPECT_TRUE(ok);
}

// When decodes is false, status and allocationType are not looked at; for a non-zero status
// allocationType is ignored too.
struct ReplyCase {
    const char *what;
    Bytes wire;
    bool decodes;
    int status;
    uint32_t allocationType;
};

// A reply of 24 words, or 96 bytes: status, attribute flag, 21 words of fattr3 and the allocation
// type last.
Bytes okReply(uint32_t allocationType) {
    Bytes b;
    put32(b, 0); // NFS3_OK
    put32(b, 1); // attributes follow
    for (int i = 0; i < 21; i++)
        put32(b, i == 0 ? 1 : 0); // fattr3: type NF3REG, the rest zero
    put32(b, allocationType);
    return b;
}

// The six nines are a 64-bit size and two times of two words each. The size therefore reads back
// as 0x0000000900000009, which the test checks to prove that the failure arm was decoded.
Bytes failReply() {
    Bytes b;
    put32(b, 2); // NFS3ERR_NOENT
    put32(b, 1); // pre_op_attr follows: size, mtime, ctime
    for (int i = 0; i < 6; i++)
        put32(b, 9);
    put32(b, 0); // post_op_attr absent
    return b;
}

TEST(VendorProcedureEncoding, RepliesDecodeByTheirStatus) {
    Bytes truncated = okReply(1);
    // Removes exactly the last word, leaving 92 bytes, so decoding runs well until it reaches the
    // allocation type.
    truncated.resize(truncated.size() - 4);
    const ReplyCase cases[] = {
        {"success carries the allocation type", okReply(2), true, 0, 2},
        {"unknown allocation type", okReply(0xFFFFFFFF), true, 0, 0xFFFFFFFF},
        {"failure carries wcc_data and no allocation type", failReply(), true, 2, 0},
        {"reply cut before the allocation type", truncated, false, 0, 0},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes wire = c.wire;
        vaaiextension3v2res res;
        // The result must start zeroed because xdr_free walks it at the end of each case, even
        // when decoding stopped half way and left later fields untouched.
        memset(&res, 0, sizeof res);
        XDR xdrs;
        xdrmem_create(&xdrs, (char *)wire.data(), (u_int)wire.size(), XDR_DECODE);
        bool ok = xdr_vaaiextension3v2res(&xdrs, &res);
        EXPECT_EQ(ok, c.decodes);
        // After a failed decode the result is only partly filled, so its fields are compared on
        // success alone.
        if (ok) {
            EXPECT_EQ(xdr_getpos(&xdrs), wire.size()); // nothing left over
            EXPECT_EQ((int)res.status, c.status);
            if (c.status == 0)
                EXPECT_EQ(res.vaaiextension3v2res_u.resok.allocation_type, c.allocationType);
            else
                EXPECT_EQ(res.vaaiextension3v2res_u.resfail.before.pre_op_attr_u.attributes.size,
                          0x0000000900000009ULL);
        }
        xdr_destroy(&xdrs);
        xdr_free(XDRPROC(xdr_vaaiextension3v2res), (char *)&res);
    }
    // The host sees 0xFFFFFFFF as the unknown allocation type.
    EXPECT_EQ((VixDiskLibNasPluginAllocType)(int32_t)0xFFFFFFFFu,
              VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN);
}

// Sizes on both sides of the 64-byte limit, plus the empty handle, which encodes as a lone zero
// length word. Refusal must both fail the encoding and log one message with the size.
TEST(FileHandleEncoding, SixtyFourBytesEncodeAndSixtyFiveAreRefused) {
    pluginLog = captureLog;
    for (size_t size : {0u, 39u, 64u, 65u}) {
        SCOPED_TRACE(size);
        gLogLines.clear();
        std::string bytes(size, '\x5a');
        nfs_fh3 fh = handle(bytes);
        bool ok = false;
        Bytes wire = encode(XDRPROC(xdr_nfs_fh3), &fh, &ok);
        if (size <= 64) {
            Bytes expected;
            putOpaque(expected, bytes);
            EXPECT_TRUE(ok);
            EXPECT_EQ(wire, expected);
            EXPECT_TRUE(gLogLines.empty());
        } else {
            EXPECT_FALSE(ok);
            // Fatal on purpose: the next line indexes the first entry, which must exist.
            ASSERT_EQ(gLogLines.size(), 1u);
            EXPECT_EQ(gLogLines[0], "VeltraQZNasPlugin:Failed building fh of size 65");
        }
    }

    // A decoded length beyond 64 fails the same way, naming the length read.
    gLogLines.clear();
    Bytes wire;
    put32(wire, 100);
    // The 100 body bytes are really there, as zeros, so the decoder can't fail for lack of data
    // and only the length can be the reason.
    wire.resize(4 + 100);
    nfs_fh3 fh;
    memset(&fh, 0, sizeof fh);
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)wire.data(), (u_int)wire.size(), XDR_DECODE);
    EXPECT_FALSE(xdr_nfs_fh3(&xdrs, &fh));
    xdr_destroy(&xdrs);
    // Still null, so the length was refused before a buffer was attached, and there is nothing to
    // free.
    EXPECT_EQ(fh.data.data_val, nullptr);
    ASSERT_EQ(gLogLines.size(), 1u);
    EXPECT_EQ(gLogLines[0], "VeltraQZNasPlugin:Failed building fh of size 100");
    pluginLog = nullptr;
}

TEST(VersionText, NamesExportHostAndPluginVersion) {
    // The expected text is built from the address of the machine running the test, so the check
    // holds on any host. Both strings are released with free.
    char *ip = get_IP();
    char *text = make_version_info("/ds1");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string("/ds1::(") + ip + ", 1.2.0)");
    free(text);
    free(ip);
}

} // namespace
