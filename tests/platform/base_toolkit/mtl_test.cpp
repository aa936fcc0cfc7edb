/*
 * Checks an output stream that XORs what it writes with a key and the byte's position, and a
 * profiler that sums time and calls per tag. The stream tests write a file, read the raw bytes
 * back and compare or decode them; the profiler test moves a manual clock inside each profiler's
 * scope.
 */
#include "base_general/gen_clock.h"
#include "base_toolkit/mtl_profiler.h"
#include "base_toolkit/mtl_zofstream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The bytes all differ, so using the wrong key byte would show in the stored data.
const u8 k_key[MTL_ZKEY_SIZE] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};

std::vector<u8> read_bytes(const std::string& path)
{
    // Binary mode, so the bytes come back exactly as stored.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string temp_path(const char* name)
{
    return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()))).string();
}

}  // namespace

TEST(KeyedStream, StoresTheDocumentedTransform)
{
    std::string path = temp_path("zof_");
    {
        MTL_ZOFSTREAM out(path, std::ios::out, k_key);
        ASSERT_TRUE(out.good());
        out << "AB" << '\n';
        out.close();
        EXPECT_TRUE(out.good());
    }
    std::vector<u8> stored = read_bytes(path);
    ASSERT_EQ(stored.size(), 3u);
    // Worked through: 0x41 ^ 0x11 ^ 0 = 0x50, 0x42 ^ 0x22 ^ 1 = 0x61, 0x0A ^ 0x33 ^ 2 = 0x3B.
    EXPECT_EQ(stored[0], 'A' ^ 0x11 ^ 0);
    EXPECT_EQ(stored[1], 'B' ^ 0x22 ^ 1);
    EXPECT_EQ(stored[2], '\n' ^ 0x33 ^ 2);
    std::filesystem::remove(path);
}

TEST(KeyedStream, LongTextAndAppendDecodeBack)
{
    std::string path = temp_path("zof_long_");
    // 700 bytes take the position well past 255, the largest value one byte holds.
    std::string text(700, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    {
        MTL_ZOFSTREAM out(path, std::ios::out, k_key);
        out << text.substr(0, 300);
    }
    {
        // Appending must carry on the transform at position 300. Starting again at 0 would break
        // the single decoding pass below.
        MTL_ZOFSTREAM out(path, std::ios::out | std::ios::app, k_key);
        out << text.substr(300);
    }
    std::vector<u8> stored = read_bytes(path);
    ASSERT_EQ(stored.size(), text.size());
    EXPECT_NE(std::string(stored.begin(), stored.end()), text);
    // The transform is its own inverse, so the same call decodes.
    mtl_keyed_transform(stored.data(), stored.size(), k_key, 0);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), text);
    std::filesystem::remove(path);
}

TEST(KeyedStream, OpeningAnImpossiblePathFails)
{
    MTL_ZOFSTREAM out(temp_path("no_such_dir_") + "/file", std::ios::out, k_key);
    EXPECT_FALSE(out.good());
    EXPECT_FALSE(out.is_open());
    out << "ignored";
    EXPECT_FALSE(out.good());
}

TEST(Profiler, SumsTimeAndCallsPerTag)
{
    // Totals are process-wide, so earlier ones are cleared first.
    MTL_PROFILER::reset();
    GEN_MANUAL_CLOCK clock;
    GEN_SCOPED_CLOCK use(clock);
    {
        // The time is booked when the profiler goes out of scope; two scopes with one tag add up
        // to 2 s + 3 s.
        MTL_PROFILER p("\"DORV_SFL_ALGORITHM::erase\"");
        clock.advance(2s);
    }
    {
        MTL_PROFILER p("\"DORV_SFL_ALGORITHM::erase\"");
        clock.advance(3s);
    }
    auto totals = MTL_PROFILER::totals("\"DORV_SFL_ALGORITHM::erase\"");
    EXPECT_EQ(totals.calls, 2u);
    EXPECT_EQ(totals.time, 5s);
    EXPECT_EQ(MTL_PROFILER::totals("other").calls, 0u);
}
