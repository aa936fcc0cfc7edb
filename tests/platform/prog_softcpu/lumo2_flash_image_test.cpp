// The flash-image file: a hand-encoded file read back, the writer's bytes, and every
// refusal with its reason.
#include "prog_softcpu/lumo2_flash_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>

namespace {

// Only builds the path; the process id keeps concurrent runs apart, and each test passes its own
// name and removes the file.
std::string temp_file(const char* name)
{
    return (std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()))).string();
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be read straight away. Opening it also truncates, which lets the refusal test reuse one path for
// files of different lengths.
void write_bytes(const std::string& path, const std::vector<u8>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Stream buffer iterators copy raw bytes without skipping whitespace. A file that can't be opened
// gives an empty vector.
std::vector<u8> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A CFI image of the three bytes 01 02 03 at 0x20000 for flash 0x00898901, by hand.
// CRC-32 of 01 02 03 is 0x55BC801D (the standard's check on those bytes).
std::vector<u8> hand_encoded()
{
    // Numbers are little-endian. The fields start at offsets 0 (tag), 8, 12, 16, 20, 24 (start)
    // and 32 (length); the data begins at 40 and the CRC at 43, for 47 bytes in all. The refusal
    // cases change bytes by these offsets, so a layout change must be carried over to them.
    return {'D', 'O', 'R', 'V', 'U', 'F', 'P', 'I',
            1, 0, 0, 0,                // version
            1, 0, 0, 0,                // CFI
            0x01, 0x89, 0x89, 0x00,    // flash ID
            0, 0, 0, 0,                // reserved
            0, 0, 2, 0, 0, 0, 0, 0,    // start 0x20000
            3, 0, 0, 0, 0, 0, 0, 0,    // length 3
            1, 2, 3,
            0x1D, 0x80, 0xBC, 0x55};
}

}  // namespace

TEST(Lumo2FlashImage, ReadsAHandEncodedFile)
{
    const std::string path = temp_file("ufpi_hand");
    write_bytes(path, hand_encoded());
    LUMO2_FLASH_IMAGE image;
    std::string error;
    ASSERT_TRUE(lumo2_read_flash_image(path, &image, &error)) << error;
    EXPECT_EQ(image.kind, LUMO2_FLASH_KIND::CFI);
    EXPECT_EQ(image.flash_id, 0x00898901u);
    EXPECT_EQ(image.start_address, 0x20000u);
    EXPECT_EQ(image.data, (std::vector<u8>{1, 2, 3}));
    std::remove(path.c_str());
}

// The output is compared with the hand-made bytes rather than read back, so a mistake shared by
// reader and writer would still show.
TEST(Lumo2FlashImage, WriterGivesTheFormatsBytes)
{
    const std::string path = temp_file("ufpi_write");
    LUMO2_FLASH_IMAGE image;
    image.kind = LUMO2_FLASH_KIND::CFI;
    image.flash_id = 0x00898901;
    image.start_address = 0x20000;
    image.data = {1, 2, 3};
    std::string error;
    ASSERT_TRUE(lumo2_write_flash_image(path, image, &error)) << error;
    EXPECT_EQ(read_bytes(path), hand_encoded());
    std::remove(path.c_str());
}

TEST(Lumo2FlashImage, RefusesMalformedFilesWithTheReason)
{
    struct CASE {
        const char* what;
        std::function<void(std::vector<u8>&)> change;
        const char* reason;
    };
    // Most cases break one rule, and the reason must match exactly. The sizes come from 40 header
    // bytes, the data length and 4 CRC bytes: a length of 200 asks for 244. With length 0 the
    // header would ask for 44 of the 47 bytes, so the expected reason also fixes that the zero
    // check comes before the size check. A start of all 0xFF bytes plus 3 bytes of data wraps past
    // 2^64.
    const std::vector<CASE> cases = {
        {"empty", [](std::vector<u8>& f) { f.clear(); }, "the file is shorter than its header"},
        {"header cut", [](std::vector<u8>& f) { f.resize(39); }, "the file is shorter than its header"},
        {"tag", [](std::vector<u8>& f) { f[0] = 'X'; }, "the file is not a flash image (tag)"},
        {"version", [](std::vector<u8>& f) { f[8] = 2; }, "format version 2 is not known"},
        {"kind", [](std::vector<u8>& f) { f[12] = 3; }, "flash kind 3 is not known"},
        {"reserved", [](std::vector<u8>& f) { f[20] = 1; }, "reserved word is not 0"},
        {"zero length", [](std::vector<u8>& f) { f[32] = 0; }, "the data length is 0"},
        {"truncated data", [](std::vector<u8>& f) { f.resize(f.size() - 2); }, "the file has 45 bytes, its header asks for 47"},
        {"bytes after the CRC", [](std::vector<u8>& f) { f.push_back(0); }, "the file has 48 bytes, its header asks for 47"},
        {"length past the file", [](std::vector<u8>& f) { f[32] = 200; }, "the file has 47 bytes, its header asks for 244"},
        {"range past 2^64", [](std::vector<u8>& f) { for (int i = 24; i < 32; ++i) f[i] = 0xFF; }, "the range runs past the end of the address space"},
        {"data changed", [](std::vector<u8>& f) { f[41] ^= 0x10; }, "the CRC of the data does not hold"},
    };
    const std::string path = temp_file("ufpi_bad");
    for (const CASE& c : cases) {
        // A new copy each round keeps one case's damage out of the next.
        std::vector<u8> bytes = hand_encoded();
        c.change(bytes);
        write_bytes(path, bytes);
        LUMO2_FLASH_IMAGE image;
        std::string error;
        EXPECT_FALSE(lumo2_read_flash_image(path, &image, &error)) << c.what;
        EXPECT_EQ(error, c.reason) << c.what;
    }
    std::remove(path.c_str());
    // The file is gone by now, so this is the missing-file case. Only the beginning of the message
    // is compared.
    LUMO2_FLASH_IMAGE image;
    std::string error;
    EXPECT_FALSE(lumo2_read_flash_image(path, &image, &error));
    EXPECT_EQ(error.rfind("can't open the file", 0), 0u) << error;
}
