// NFSv4.1 attribute sets: the walk over the bitmap, the size and space
// used it keeps, and where it stops.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "../proto/heap_in_use.h"
#include "../proto/wire_bytes.h"
#include "fixed_log.h"
#include "vaai_utils.h"

namespace {

/* An attribute set from attribute numbers and their encoded values. */
std::unique_ptr<fattr4> attributeSet(const std::vector<uint32_t> &numbers, const Bytes &values) {
    // Turns attribute numbers into bitmap words of 32 bits: 45 sets bit 13 of word 1 and 61 sets
    // bit 29 of the same word. The words are built by OR, so they must start at zero, and an empty
    // list leaves the bitmap length 0.
    auto attr = std::make_unique<fattr4>();
    memset(attr.get(), 0, sizeof *attr);
    for (uint32_t n : numbers) {
        // The length must reach the highest word used, whatever the order of the numbers, so {4,
        // 61} gives 2.
        uint32_t word = n / 32;
        if (attr->attrmask.bitmap4_len <= word)
            attr->attrmask.bitmap4_len = word + 1;
        attr->attrmask.bitmap4_val[word] |= 1u << (n % 32);
    }
    attr->attr_vals.attrlist4_len = (u_int)values.size();
    if (!values.empty())
        memcpy(attr->attr_vals.attrlist4_val, values.data(), values.size());
    return attr;
}

Bytes u64s(std::initializer_list<uint64_t> values) {
    Bytes b;
    for (uint64_t v : values)
        put64(b, v);
    return b;
}

/* Every attribute of the table in ascending order, with these size and space used. */
Bytes fullTable(uint64_t size, uint64_t used, const std::string &owner) {
    // Encoded values carry no attribute number, so their order here must match kTable exactly; one
    // value missing or swapped shifts how everything after it is read.
    Bytes b;
    put32(b, NF4REG);             // 1 type
    put64(b, 77);                 // 3 change
    put64(b, size);               // 4 size
    put64(b, 1), put64(b, 2);     // 8 fsid
    put64(b, 12345);              // 20 fileid
    put32(b, 0644);               // 33 mode
    put32(b, 1);                  // 35 numlinks
    putOpaque(b, owner);          // 36 owner
    putOpaque(b, "staff");        // 37 owner_group
    put64(b, used);               // 45 space_used
    for (int t = 0; t < 4; t++) { // 47, 50, 52, 53 times
        // Negative seconds with the largest valid nanosecond count, so the times are decoded at
        // their edges.
        put64(b, (uint64_t)-5);
        put32(b, 999999999);
    }
    return b;
}

// Serves as the bitmap for full sets and, in the last test, as the list of numbers to skip.
const std::vector<uint32_t> kTable = {1, 3, 4, 8, 20, 33, 35, 36, 37, 45, 47, 50, 52, 53};

TEST(AttributeDecoding, WalksTheBitmapAndKeepsSizeAndSpaceUsed) {
    start_fixed_log();
    Bytes sizeOnly;
    // Four bytes where the size attribute needs eight.
    put32(sizeOnly, 7);
    // The owner is empty, so its four-byte length word sits at offset 52 and can be overwritten in
    // place.
    Bytes hugeOwner = fullTable(1, 2, "");
    /* owner (36) starts after type, change, size, fsid, fileid, mode, numlinks */
    size_t ownerAt = 4 + 8 + 8 + 16 + 8 + 4 + 4;
    // The length becomes 0xFFFFFFF0. Size comes before the owner and is already stored as 1, while
    // space used comes after it and stays 111.
    hugeOwner[ownerAt] = 0xFF, hugeOwner[ownerAt + 1] = 0xFF;
    hugeOwner[ownerAt + 2] = 0xFF, hugeOwner[ownerAt + 3] = 0xF0;
    struct Case {
        const char *what;
        std::vector<uint32_t> numbers;
        Bytes values;
        nfsstat4 status;
        uint64_t size, used; /* the outputs afterwards (both start at 111) */
        const char *line;    /* the Log line, or nullptr */
    } cases[] = {
        {"no bitmap", {}, {}, NFS4_OK, 111, 111, nullptr},
        {"size and space used", {4, 45}, u64s({1u << 20, 4096}), NFS4_OK, 1u << 20, 4096, nullptr},
        {"attribute 0 is outside the table",
         {0, 4},
         u64s({5}),
         NFS4ERR_INVAL,
         111,
         111,
         "VeltraQZNasPlugin: Invalid value @ bit # 0"},
        {"size kept before an unknown attribute",
         {4, 61},
         u64s({5, 6}),
         NFS4ERR_INVAL,
         5,
         111,
         "VeltraQZNasPlugin: Invalid value @ bit # 61"},
        {"size cut short",
         {4},
         sizeOnly,
         NFS4ERR_INVAL,
         111,
         111,
         "VeltraQZNasPlugin: Invalid value @ bit # 4"},
        {"the whole table", kTable, fullTable(1u << 30, 1u << 29, "root"), NFS4_OK, 1u << 30,
         1u << 29, nullptr},
        {"bytes after the last value are ignored", {4}, u64s({9, 10}), NFS4_OK, 9, 111, nullptr},
        {"an owner claiming 4 GiB", kTable, hugeOwner, NFS4ERR_INVAL, 1, 111,
         "VeltraQZNasPlugin: Invalid value @ bit # 36"},
        {"an owner longer than what is left",
         {36, 45},
         [] {
             Bytes b;
             // Claims 64 bytes of owner but supplies far fewer, so the walk ends at 36 and never
             // reaches 45.
             put32(b, 64);
             putFixed(b, "short");
             return b;
         }(),
         NFS4ERR_INVAL,
         111,
         111,
         "VeltraQZNasPlugin: Invalid value @ bit # 36"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_fixed_log();
        std::unique_ptr<fattr4> attr = attributeSet(c.numbers, c.values);
        // 111 appears in no encoded value, so finding it afterwards shows that the output was not
        // written.
        uint64_t size = 111, used = 111;
        // Taken after the attribute set is allocated and compared before the log lines are
        // collected, so neither of those allocations counts against the decoder.
        size_t before = heapInUse();
        EXPECT_EQ(read_attributes_41(*attr, &size, &used), c.status);
        EXPECT_EQ(heapInUse(), before) << "owner texts released";
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(used, c.used);
        std::vector<std::string> lines = fixed_log_lines(FixedLogLevel::Log);
        if (c.line == nullptr)
            EXPECT_TRUE(lines.empty());
        else
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    stop_fixed_log();
}

// All rejected numbers share one stream, so a single consumed byte would show up in every later
// position check.
TEST(AttributeDecoding, EachNumberOutsideTheTableLeavesTheStreamWhereItWas) {
    Bytes values = u64s({1, 2, 3});
    XDR xdrs;
    // The stream reads straight from the buffer of values, which must outlive it.
    xdrmem_create(&xdrs, (char *)values.data(), (u_int)values.size(), XDR_DECODE);
    uint64_t size = 0, used = 0;
    for (uint32_t n = 0; n < 80; n++) {
        bool inTable = std::find(kTable.begin(), kTable.end(), n) != kTable.end();
        if (inTable)
            continue;
        EXPECT_EQ(decode_attributes_41(&xdrs, n, &size, &used), NFS4ERR_INVAL) << n;
        EXPECT_EQ(xdr_getpos(&xdrs), 0u) << n;
    }
    // The stream is still usable after the rejections: this reads the first value, 1, and moves to
    // 8. Had a rejected number eaten eight bytes, it would read 2.
    EXPECT_EQ(decode_attributes_41(&xdrs, FATTR4_SPACE_USED, &size, &used), NFS4_OK);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(xdr_getpos(&xdrs), 8u);
    xdr_destroy(&xdrs);
}

} // namespace
