// The NFSv4.1 operation names that the simulator's record and the host's
// probe show: each number names its own operation, the ends of the range
// and the two numbers outside it included; other numbers name none.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nfs41_op_names.h"

namespace {

TEST(Nfs41OpNames, EachNumberNamesItsOperation) {
    struct Case {
        uint32_t op;
        const char *name; /* null: no operation */
    };
    const Case cases[] = {
        {OP_ACCESS, "ACCESS"},
        {OP_LOOKUP, "LOOKUP"},
        {OP_PUTROOTFH, "PUTROOTFH"},
        {OP_SAVEFH, "SAVEFH"},
        {OP_EXCHANGE_ID, "EXCHANGE_ID"},
        {OP_CREATE_SESSION, "CREATE_SESSION"},
        {OP_SEQUENCE, "SEQUENCE"},
        {OP_RECLAIM_COMPLETE, "RECLAIM_COMPLETE"},
        {OP_ALLOCATE, "ALLOCATE"},
        {OP_REMOVEXATTR, "REMOVEXATTR"},
        {OP_ILLEGAL, "ILLEGAL"},
        {OP_VAAI_EXTENSION, "VAAI_EXTENSION"},
        {0, nullptr},
        {2, nullptr},
        {(uint32_t)OP_REMOVEXATTR + 1, nullptr},
        {(uint32_t)OP_VAAI_EXTENSION + 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        const char *got = nfs41_op_name(c.op);
        if (c.name == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.name);
    }
}

TEST(Nfs41OpNames, NoNameIsGivenTwice) {
    std::set<std::string> seen;
    for (const Nfs41OpName &entry : kNfs41OpNames)
        EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
}

} // namespace
