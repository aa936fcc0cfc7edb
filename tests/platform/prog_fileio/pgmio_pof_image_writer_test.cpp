/*
 * Makes programming-file images in memory, writes them to a temporary directory and checks that
 * conversion keeps their data or refuses them with one message. The good path reads the converted
 * file back and compares its fields. The bad path starts from one valid image, breaks one thing in
 * a copy and, where the CRC would hide that fault, calls fix_crc first. A message recorder has to
 * exist before the conversion whose messages it checks.
 */
#include "prog_fileio/pgmio_pof_image_writer.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "support/message_recorder.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

namespace {

void write_bytes(const std::string& path, const std::vector<u8>& bytes)
{
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a reader opens it. Earlier contents are replaced, which lets the loop below reuse one
    // path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the trailing CRC after a deliberate change, so only the change is wrong.
void fix_crc(std::vector<u8>& bytes);

}  // namespace

TEST(PgmioPofImageWriter, ImageBecomesAProgrammingFileWithTheSameData)
{
    TEMP_DIR dir;
    MESSAGE_RECORDER recorder;
    const std::string image = dir.file("x.dpi");
    write_bytes(image, PGMIO_POF_IMAGE_WRITER::make_image("HV5F30", 0x3, {0xA5, 0x5A, 0xFF}, 20));
    EXPECT_TRUE(PGMIO_POF_IMAGE_WRITER::is_pof_image(image));
    std::string converted;
    ASSERT_TRUE(PGMIO_POF_IMAGE_WRITER::write_pof_image(image, converted));
    EXPECT_TRUE(recorder.records().empty());
    EXPECT_EQ(std::filesystem::path(converted).extension(), ".pgf");
    PGMIO_PROGRAMMING_FILE file;
    std::string error;
    ASSERT_TRUE(PGMIO_PROGRAMMING_FILE::read(FIO_PATH(converted), file, error)) << error;
    EXPECT_EQ(file.device_name, "HV5F30");
    EXPECT_EQ(file.operation_mask, 0x3u);
    ASSERT_EQ(file.sections.size(), 1u);
    EXPECT_EQ(file.sections[0].n_bits, 20u);
    // Bits 16 to 19 are the low half of the third byte, so 0xFF becomes 0x0F.
    EXPECT_EQ(file.sections[0].bytes, (std::vector<u8>{0xA5, 0x5A, 0x0F}));  // bits past 20 cleared
    // The writer picks the converted file's path, so the test removes that file itself.
    std::filesystem::remove(converted);
}

TEST(PgmioPofImageWriter, BrokenImagesAreRefusedWithTheReason)
{
    const std::vector<u8> good = PGMIO_POF_IMAGE_WRITER::make_image("HV5F30", 1, {1, 2, 3, 4}, 32);
    struct CASE {
        const char* reason;
        std::function<std::vector<u8>()> bytes;
    };
    // Byte 8 holds the name length and the eight-byte bit count starts at 22, so 14 bytes end
    // inside the name and 20 before the count. Dropping six bytes takes the four of the CRC and
    // two of the data.
    const CASE cases[] = {
        {"no image magic", [&] { auto b = good; b[0] = 'X'; return b; }},
        {"bad device name", [&] { auto b = good; b[8] = 0; fix_crc(b); return b; }},
        {"bad device name", [&] { auto b = good; b[8] = 65; fix_crc(b); return b; }},
        {"bad device name", [&] { return std::vector<u8>(good.begin(), good.begin() + 14); }},
        {"bad bit count", [] { return PGMIO_POF_IMAGE_WRITER::make_image("HV5F30", 1, {}, 0); }},
        {"bad bit count", [&] { auto b = good; b[22 + 5] = 1; fix_crc(b); return b; }},  // 2^40 bits
        {"truncated data", [&] { return std::vector<u8>(good.begin(), good.end() - 6); }},
        {"truncated header", [&] { return std::vector<u8>(good.begin(), good.begin() + 20); }},
        {"CRC mismatch", [&] { auto b = good; b[b.size() - 6] ^= 1; return b; }},
        {"bytes after the CRC", [&] { auto b = good; b.push_back(0); return b; }},
    };
    TEMP_DIR dir;
    const std::string image = dir.file("bad.dpi");
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.reason);
        write_bytes(image, c.bytes());
        MESSAGE_RECORDER recorder;
        // A refused image must leave the output path as it was; this text would show a change.
        std::string converted = "unchanged";
        EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::write_pof_image(image, converted));
        EXPECT_EQ(converted, "unchanged");
        ASSERT_EQ(recorder.records().size(), 1u);
        EXPECT_EQ(recorder.records()[0].id, 213111u);
        EXPECT_EQ(recorder.texts()[0], "Programming-file image " + image + " is not valid: " + c.reason);
    }
    MESSAGE_RECORDER recorder;
    std::string converted;
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::is_pof_image(dir.file("missing.dpi")));
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::write_pof_image(dir.file("missing.dpi"), converted));
    EXPECT_EQ(recorder.texts().at(0),
              "Programming-file image " + dir.file("missing.dpi") + " is not valid: the file can't be read");
}

namespace {
void fix_crc(std::vector<u8>& bytes)
{
    // CRC-32, reflected 0xEDB88320, as the image format gives it.
    u32 crc = 0xFFFFFFFFu;
    // The last four bytes are the CRC's own place and stay out of the sum. The image needs at
    // least four bytes.
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    // Low byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        bytes[bytes.size() - 4 + i] = static_cast<u8>(crc >> (8 * i));
}
}  // namespace
