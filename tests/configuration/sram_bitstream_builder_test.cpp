// The configuration stream built from an element's programming data: layout of
// pad, sync, length, options, payload, CRC and the trailing ones; refusals.
#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

// Describes a device by hand, so these tests need no installed device table. The ID mask
// 0x0FFFFFFF leaves out the top four bits, which hold the version in a JTAG ID code.
PGM_DEVICE make_device(const char* name, u32 family, u32 idcode)
{
    PGM_DEVICE_DESCRIPTION d;
    d.name = name;
    d.family = family;
    d.base_family = family;
    d.jtag_info = PGM_JTAG_INFO(10, {{idcode, 0x0FFFFFFF}});
    return PGM_DEVICE(d);
}

// Collects 32 bits with the lowest bit first, one at a time, so a field can be read at an offset
// that is not on a byte boundary, as after a 5-bit pre-pad.
u32 word_at(const PGMIO_BIT_VECTOR& v, u64 first)
{
    u32 w = 0;
    for (u32 i = 0; i < 32; ++i)
        w |= static_cast<u32>(v.get_bit(first + i)) << i;
    return w;
}

TEST(SramBitstreamBuilder, UnalignedCopiesEqualBitByBitCopies)
{
    // 37 bytes are 296 bits, enough for the longest copy of 290. The fill starts 11, 48, 85, so
    // neighbouring bytes differ and a copy that is off by a byte is noticed.
    std::vector<u8> src(37);
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<u8>(i * 37 + 11);
    // Offsets 0 and 8 are on byte boundaries and 1, 3 and 13 are not; the lengths run from a
    // single bit over one whole byte to many bytes with a partial last one.
    for (u32 first : {0u, 1u, 3u, 8u, 13u}) {
        for (u32 n : {1u, 8u, 29u, 290u}) {
            // Five spare bits after the copied range must stay zero, which shows a copy that
            // writes too far.
            PGMIO_BIT_VECTOR v(first + n + 5);
            v.put_bits(first, src.data(), n);
            // Reads 32 bits past the end as well. With offset 3 and length 8 the vector has 16
            // bits: 0 to 2 are zero, 3 to 10 come from the source, 11 to 15 are zero and 16 to 47
            // read as ones.
            for (u32 i = 0; i < first + n + 5 + 32; ++i) {
                bool expected = i >= first + n + 5;  // trailing ones
                if (i >= first && i < first + n)
                    expected = (src[(i - first) / 8] >> ((i - first) % 8)) & 1;
                ASSERT_EQ(v.get_bit(i), expected) << "first " << first << " n " << n << " bit " << i;
            }
        }
    }
}

TEST(SramBitstreamBuilder, StreamHoldsPadSyncLengthOptionsPayloadCrcAndTrailingOnes)
{
    MESSAGE_RECORDER recorder;
    const PGM_DEVICE device = make_device("HV5F30", 19, 0x05A30EFF);
    // 37 bits fill four bytes and five bits of the fifth, so the CRC after the payload starts in
    // the middle of a byte.
    const PGMIO_SRAM_IMAGE image =
        PGMIO_SRAM_IMAGE::make("HV5F30", 19, 0x05A30EFF, std::vector<u8>{0xA5, 0x01, 0xFF, 0x3C, 0x55}, 37);

    // No pre-pad, one that moves every field off its byte boundary, and one of a whole word.
    for (u32 prepad : {0u, 5u, 32u}) {
        for (u32 second_pass : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "prepad " << prepad << " pass option " << second_pass);
            PGM_CHAIN_ELEMENT element(&device);
            auto data = std::make_unique<PGMIO_BITFIELD>();
            image.store_in(*data);
            element.set_bitfield(std::move(data));
            u32 n = 0;
            const u8 value = static_cast<u8>(second_pass);
            // Changes a single option bit; it must come back as bit 0 of the options word, which
            // is therefore 0 or 1.
            ASSERT_TRUE(element.modify_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED, &value, 1, n));

            bool ok = false;
            auto v = PGMIO_F2P::create_concatenated_bitstream(&element, &ok, true, true, prepad, 0, false, nullptr);
            ASSERT_TRUE(ok);
            ASSERT_NE(v, nullptr);
            // 96 bits are the three words for sync, length and options, and the last 32 are the
            // CRC. A pre-pad of 5 gives 170 bits. The trailing ones are not part of this count.
            EXPECT_EQ(v->get_bit_count(), prepad + 96 + 37 + 32);
            for (u32 i = 0; i < prepad; ++i)
                EXPECT_FALSE(v->get_bit(i));
            EXPECT_EQ(word_at(*v, prepad), PGMIO_SRAM_SYNC_WORD);
            EXPECT_EQ(word_at(*v, prepad + 32), 37u);
            EXPECT_EQ(word_at(*v, prepad + 64), second_pass);
            for (u32 i = 0; i < 37; ++i)
                EXPECT_EQ(v->get_bit(prepad + 96 + i), ((image.payload[i / 8] >> (i % 8)) & 1) != 0) << i;
            EXPECT_EQ(word_at(*v, prepad + 96 + 37), image.image_crc);
            // Reading starts right at the bit count, so all 32 bits lie behind the stored data.
            EXPECT_EQ(word_at(*v, v->get_bit_count()), 0xFFFFFFFFu);
        }
    }
    EXPECT_TRUE(recorder.records().empty());
}

TEST(SramBitstreamBuilder, ReadsTheElementsFileWhenItHasNoDataYet)
{
    MESSAGE_RECORDER recorder;
    const PGM_DEVICE device = make_device("HV5F30", 19, 0x05A30EFF);
    const auto path = (std::filesystem::temp_directory_path() / "sram_builder_test.dsb").string();
    const PGMIO_SRAM_IMAGE image = PGMIO_SRAM_IMAGE::make("HV5F30", 19, 0x05A30EFF, std::vector<u8>(8, 0x5A), 64);
    std::string error;
    ASSERT_TRUE(PGMIO_SRAM_FILE_WRITER::write(path, image, error));

    PGM_CHAIN_ELEMENT element(&device);
    // Only the path is set here; building the stream has to load the file and leave its data in
    // the element, as the checks after the call show.
    element.set_file_path(path);
    bool ok = false;
    auto v = PGMIO_F2P::create_concatenated_bitstream(&element, &ok, true, true, 0, 0, false, nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(v->get_bit_count(), 96u + 64 + 32);
    ASSERT_NE(element.get_bitfield(), nullptr);
    EXPECT_EQ(element.get_bitfield()->get_bit_size(), 64u);
    std::remove(path.c_str());
}

// A refusal returns null, clears the result flag and posts exactly one error that names the file,
// the device and the reason.
TEST(SramBitstreamBuilder, RefusesMissingOrForeignData)
{
    const PGM_DEVICE device = make_device("HV5F30", 19, 0x05A30EFF);
    const auto dir = std::filesystem::temp_directory_path();
    const auto other_family = (dir / "sram_builder_family.dsb").string();
    const auto other_id = (dir / "sram_builder_id.dsb").string();
    const auto damaged = (dir / "sram_builder_damaged.dsb").string();
    std::string error;
    ASSERT_TRUE(PGMIO_SRAM_FILE_WRITER::write(
        other_family, PGMIO_SRAM_IMAGE::make("KV2G40", 64, 0x05E40EFF, std::vector<u8>(4), 32), error));
    ASSERT_TRUE(PGMIO_SRAM_FILE_WRITER::write(
        other_id, PGMIO_SRAM_IMAGE::make("HV5F60", 19, 0x05A60EFF, std::vector<u8>(4), 32), error));
    {
        std::vector<u8> bytes =
            PGMIO_SRAM_FILE_WRITER::serialize(PGMIO_SRAM_IMAGE::make("HV5F30", 19, 0x05A30EFF, std::vector<u8>(4), 32));
        // The bit is flipped after serialize() has put the checksum in, so the file keeps its
        // length but its content no longer matches.
        bytes[66] ^= 1;
        std::FILE* f = std::fopen(damaged.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    struct CASE {
        std::string path;
        std::string text;
    };
    // The KV2G40 file differs from the device in both family and ID code, yet the family is what
    // gets reported; the ID code case therefore needs a file of the same family 19.
    const CASE cases[] = {
        {"", "Can't use programming file (none) for device HV5F30 -- no programming file"},
        {(dir / "no_such_file.dsb").string(),
         "Can't use programming file " + (dir / "no_such_file.dsb").string() + " for device HV5F30 -- cannot open " +
             (dir / "no_such_file.dsb").string()},
        {other_family, "Can't use programming file " + other_family +
                           " for device HV5F30 -- the file is for device KV2G40 of family 64"},
        {other_id, "Can't use programming file " + other_id +
                       " for device HV5F30 -- the file is for device HV5F60 with JTAG ID code 0x05A60EFF"},
        {damaged, "Can't use programming file " + damaged + " for device HV5F30 -- file CRC mismatch"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.path);
        MESSAGE_RECORDER recorder;
        PGM_CHAIN_ELEMENT element(&device);
        element.set_file_path(c.path);
        // Starts as true, so the refusal has to clear it actively.
        bool ok = true;
        EXPECT_EQ(PGMIO_F2P::create_concatenated_bitstream(&element, &ok, true, true, 0, 0, false, nullptr), nullptr);
        EXPECT_FALSE(ok);
        ASSERT_EQ(recorder.records().size(), 1u);
        EXPECT_EQ(recorder.records()[0].type, MSG_POST_ERROR);
        // rfind with position 0 is a prefix test, so text that follows the expected words is
        // accepted.
        EXPECT_EQ(recorder.records()[0].text.rfind(c.text, 0), 0u) << recorder.records()[0].text;
    }
    for (const auto& p : {other_family, other_id, damaged})
        std::remove(p.c_str());
}

}  // namespace

namespace {

// This overload takes a list of elements and joins their raw data, without sync, length, options
// or CRC words.
TEST(SramBitstreamBuilder, ChainFormPutsEveryElementsDataBackToBack)
{
    MESSAGE_RECORDER recorder;
    const PGM_DEVICE device = make_device("HV5F30", 19, 0x05A30EFF);
    PGM_CHAIN_ELEMENT a(&device), b(&device);
    auto da = std::make_unique<PGMIO_BITFIELD>();
    // Nine ones, ending one bit into the second byte, so the next element's data starts at bit 9
    // and has to be shifted into place.
    da->set_data({0xFF, 0x01}, 9);
    a.set_bitfield(std::move(da));
    auto db = std::make_unique<PGMIO_BITFIELD>();
    // 0x06 in the second byte sets bits 9 and 10, which gives nine zeros followed by two ones.
    db->set_data({0x00, 0x06}, 11);
    b.set_bitfield(std::move(db));
    std::vector<PGM_CHAIN_ELEMENT*> chain{&a, &b};
    bool ok = false;
    auto v = PGMIO_F2P::create_concatenated_bitstream(&chain, &ok, 0, true, 0, 0, nullptr);
    ASSERT_TRUE(ok);
    ASSERT_EQ(v->get_bit_count(), 20u);
    const std::string expected = "111111111" "00000000011";  // bit 0 first
    for (u32 i = 0; i < 20; ++i)
        EXPECT_EQ(v->get_bit(i), expected[i] == '1') << i;
    EXPECT_TRUE(v->get_bit(20));  // the trailing ones

    // This element has neither data nor a file path. It is third in the list, and the message
    // counts from one, hence device 3.
    PGM_CHAIN_ELEMENT empty(&device);
    chain.push_back(&empty);
    EXPECT_EQ(PGMIO_F2P::create_concatenated_bitstream(&chain, &ok, 0, true, 0, 0, nullptr), nullptr);
    EXPECT_FALSE(ok);
    // The recorder covers the whole test, so a single text also shows that the successful call
    // before posted nothing.
    ASSERT_EQ(recorder.texts().size(), 1u);
    EXPECT_EQ(recorder.texts()[0],
              "Can't use programming file (none) for device HV5F30 (device 3) -- no configuration data");
}

}  // namespace
