/*
 * Checks that memory taken with the zero_fill form of new arrives cleared and goes back through
 * plain delete, and that a named memory group exists as long as initializers for it are alive.
 */
#include "base_memory/mem_initializer.h"
#include "base_memory/mem_zero_fill.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct RECORD {
    u32 set_by_constructor;
    u8 bytes[61];
    explicit RECORD(u32 v) : set_by_constructor(v), bytes{} {}
};

struct THROWS {
    THROWS() { throw std::runtime_error("no"); }
};

}  // namespace

TEST(ZeroFill, BlocksComeZeroedAndGoBackWithDelete)
{
    auto* bytes = new (zero_fill) u8[257];
    for (int i = 0; i < 257; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    delete[] bytes;

    auto* record = new (zero_fill) RECORD(7);
    EXPECT_EQ(record->set_by_constructor, 7u);
    EXPECT_EQ(record->bytes[60], 0);
    delete record;
}

TEST(ZeroFill, AThrowingConstructorReleasesTheBlock)
{
    // The exception must reach the caller unchanged; no object exists afterwards, so there is
    // nothing to delete here.
    EXPECT_THROW((void)new (zero_fill) THROWS, std::runtime_error);
}

TEST(MemoryGroups, LiveAsLongAsTheirInitializers)
{
    EXPECT_EQ(MEM_INITIALIZER::group_count("TESTGROUP"), 0u);
    {
        MEM_INITIALIZER a("TESTGROUP");
        // Same name, same group: the count is 2 until the closing brace destroys both.
        MEM_INITIALIZER b("TESTGROUP");
        EXPECT_EQ(MEM_INITIALIZER::group_count("TESTGROUP"), 2u);
    }
    EXPECT_EQ(MEM_INITIALIZER::group_count("TESTGROUP"), 0u);
}
