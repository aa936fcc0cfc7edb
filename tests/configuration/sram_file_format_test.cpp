// The SRAM bitstream file: writer and reader round trip, and every refusal of a
// damaged file names what is wrong.
#include "prog_fileio/pgmio_sram_file_reader.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <numeric>

namespace {

// Checks the SRAM bitstream file in memory first and then through a file on disk. The tests build
// an image with PGMIO_SRAM_IMAGE::make, turn it into bytes with the writer and hand those bytes to
// the reader, so both sides must agree on one layout. Payloads come from counting_bytes, which
// counts up from 7, so neighbouring bytes differ and a shifted or swapped byte shows up. The
// refusal cases start from one good file and damage a copy of it.
std::vector<u8> counting_bytes(std::size_t n)
{
    std::vector<u8> v(n);
    std::iota(v.begin(), v.end(), u8{7});
    return v;
}

TEST(SramFileFormat, WriteThenReadGivesTheSameImage)
{
    struct CASE {
        std::string name;
        u32 n_bits;
    };
    // The lengths cover less than one byte, exactly one byte, and a long image with a partly used
    // last byte: 1001 bits take (1001 + 7) / 8 = 126 bytes, of which the last carries one bit.
    for (const CASE& c : {CASE{"HV5F30", 1}, CASE{"HV5F30", 7}, CASE{"KV2G40", 8}, CASE{"BX1A10", 1001},
                          CASE{"A_NAME_LONGER_THAN_THIRTY_ONE_CHARACTERS", 64}}) {
        SCOPED_TRACE(c.n_bits);
        const PGMIO_SRAM_IMAGE written =
            PGMIO_SRAM_IMAGE::make(c.name, 19, 0x05A30EFF, counting_bytes((c.n_bits + 7) / 8), c.n_bits);
        const std::vector<u8> bytes = PGMIO_SRAM_FILE_WRITER::serialize(written);
        // A 64-byte header, the payload rounded up to whole bytes and a 4-byte file CRC; 1001 bits
        // give 64 + 126 + 4 = 194.
        EXPECT_EQ(bytes.size(), 64 + (c.n_bits + 7) / 8 + 4);

        PGMIO_SRAM_IMAGE read;
        std::string error;
        ASSERT_TRUE(PGMIO_SRAM_FILE_READER::parse(bytes.data(), bytes.size(), read, error)) << error;
        // The name comes back cut to 31 characters, so two longer names that differ only after
        // that point can't be told apart once read.
        EXPECT_EQ(read.device_name, c.name.substr(0, 31));
        EXPECT_EQ(read.family, 19u);
        EXPECT_EQ(read.idcode, 0x05A30EFFu);
        EXPECT_EQ(read.n_bits, c.n_bits);
        EXPECT_EQ(read.image_crc, written.image_crc);
        EXPECT_EQ(read.payload, written.payload);
    }
}

TEST(SramFileFormat, ImageCrcIsTheCrcOfThePayloadBits)
{
    // CRC-32 check value of "123456789".
    const std::string text = "123456789";
    EXPECT_EQ(pgmio_sram_crc32(reinterpret_cast<const u8*>(text.data()), text.size()), 0xCBF43926u);
    // Bits past the length do not count.
    const std::vector<u8> a{0xFF, 0x0F}, b{0xFF, 0xFF};
    // Twelve bits are the first byte and the low half of the second, where 0x0F and 0xFF agree.
    // The thirteenth bit is 0 in one and 1 in the other, so the CRCs must part there.
    EXPECT_EQ(pgmio_sram_crc32_bits(a.data(), 12), pgmio_sram_crc32_bits(b.data(), 12));
    EXPECT_NE(pgmio_sram_crc32_bits(a.data(), 13), pgmio_sram_crc32_bits(b.data(), 13));
}

TEST(SramFileFormat, DamagedFilesAreRefusedWithTheReason)
{
    // The good file is 64 + 100 + 4 = 168 bytes, so index 70 below lies in the payload and index
    // 17 in the header.
    const std::vector<u8> good =
        PGMIO_SRAM_FILE_WRITER::serialize(PGMIO_SRAM_IMAGE::make("HV5F30", 19, 1, counting_bytes(100), 800));
    struct CASE {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
        const char* reason;
    };
    // No case recomputes the file CRC. A damaged magic, version, header size or length must still
    // be reported by its own reason, which means the reader has to judge those fields before it
    // compares the CRC. A flipped name or payload bit breaks no such field and is left for the CRC
    // to catch.
    const CASE cases[] = {
        {"empty", [](std::vector<u8>& f) { f.clear(); }, "file too short"},
        {"header cut", [](std::vector<u8>& f) { f.resize(40); }, "file too short"},
        {"payload cut", [](std::vector<u8>& f) { f.erase(f.end() - 10, f.end()); }, "does not match a payload of 800 bits"},
        {"extra bytes", [](std::vector<u8>& f) { f.push_back(0); }, "does not match a payload"},
        {"magic", [](std::vector<u8>& f) { f[0] = 'X'; }, "bad magic"},
        {"version", [](std::vector<u8>& f) { f[4] = 9; }, "unsupported SRAM bitstream format version 9"},
        {"header size", [](std::vector<u8>& f) { f[6] = 60; }, "bad header size 60"},
        {"zero length", [](std::vector<u8>& f) { f[48] = f[49] = f[50] = f[51] = 0; }, "empty payload"},
        {"flipped payload bit", [](std::vector<u8>& f) { f[70] ^= 0x10; }, "file CRC mismatch"},
        {"flipped name", [](std::vector<u8>& f) { f[17] ^= 1; }, "file CRC mismatch"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> file = good;
        c.damage(file);
        PGMIO_SRAM_IMAGE image;
        std::string error;
        EXPECT_FALSE(PGMIO_SRAM_FILE_READER::parse(file.data(), file.size(), image, error));
        // Looks for a fragment, so the wording around the reason may change without breaking the
        // test.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(SramFileFormat, FilesOnDiskFillAChainElementsProgrammingData)
{
    const auto path = (std::filesystem::temp_directory_path() / "sram_format_test.dsb").string();
    const PGMIO_SRAM_IMAGE image = PGMIO_SRAM_IMAGE::make("KV2G40", 64, 0x05E40EFF, counting_bytes(16), 128);
    std::string error;
    ASSERT_TRUE(PGMIO_SRAM_FILE_WRITER::write(path, image, error)) << error;

    PGMIO_BITFIELD bitfield(path);
    ASSERT_TRUE(PGMIO_SRAM_FILE_READER::read(path, bitfield, error)) << error;
    EXPECT_EQ(bitfield.device_name(), "KV2G40");
    EXPECT_EQ(bitfield.get_bit_size(), 128u);
    EXPECT_EQ(std::vector<u8>(bitfield.get_base_address(), bitfield.get_base_address() + 16), image.payload);
    EXPECT_EQ(bitfield.get_option(PGMIO_SRAM_OPT_IMAGE_CRC), image.image_crc);
    // Removing the file sets up the next check: the same path must now fail to open.
    std::remove(path.c_str());

    EXPECT_FALSE(PGMIO_SRAM_FILE_READER::read(path, bitfield, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    // The extension is matched without regard to case.
    EXPECT_TRUE(PGMIO_SRAM_FILE_READER::has_sram_extension("a/b/design.DSB"));
    EXPECT_FALSE(PGMIO_SRAM_FILE_READER::has_sram_extension("design.jam"));
}

}  // namespace
