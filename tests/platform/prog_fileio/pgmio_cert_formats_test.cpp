// Our certificate, compact-certificate and device-information files: what the writers
// make is the layout byte for byte, and a damaged or malformed file is refused with its
// reason.
#include "support/le_words.h"
#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgmio_cert_file.h"
#include "prog_fileio/pgmio_compact_cert.h"
#include "prog_fileio/pgmio_compact_cert_writer.h"
#include "prog_fileio/pgmio_device_info_file.h"
#include "temp_dir.h"

#include <boost/crc.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

// Takes 32-bit words and gives the bytes of a file that ends in its CRC, so the tests below can
// state a layout as a list of words.
constexpr auto with_crc = &le_words_with_crc;

using ::testing::HasSubstr;

std::vector<u8> read_file(const std::string& path)
{
    // A path that can't be opened gives an empty vector, not an error, so a file the writer failed
    // to make shows up as a mismatch in the byte comparison.
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

TEST(CertFile, TheWriterMakesTheLayoutAndTheReaderTakesItBack)
{
    TEMP_DIR dir;
    const std::string path = dir.file("d.cert");
    // The arguments come as UID, challenge, word and title, but the file holds the word first,
    // then the title's byte count and text, then the UID and the challenge, both behind their word
    // counts.
    ASSERT_TRUE(PGMIO_F2P::create_cert(path, {0xA1, 0xA2}, {0xC1, 0xC2, 0xC3}, 0x1000000, "abcde"));
    // "abcde" = 61 62 63 64 | 65 00 00 00
    const std::vector<u8> expected =
        with_crc({0x54524344, 1, 0x1000000, 5, 0x64636261, 0x65, 2, 0xA1, 0xA2, 3, 0xC1, 0xC2, 0xC3});
    const std::vector<u8> bytes = read_file(path);
    EXPECT_EQ(bytes, expected);

    // Parsing has to undo the padding: the title fills two words, eight bytes, and its count of 5
    // drops the three zeros at the end.
    PGMIO_CERT_FILE cert;
    std::string error;
    ASSERT_TRUE(PGMIO_CERT_FILE::parse(bytes.data(), bytes.size(), cert, error)) << error;
    EXPECT_EQ(cert.title, "abcde");
    EXPECT_EQ(cert.uid, (std::vector<u32>{0xA1, 0xA2}));
    EXPECT_EQ(cert.challenge, (std::vector<u32>{0xC1, 0xC2, 0xC3}));

    // An empty UID or an empty challenge stops the writer, in step with the reader, which refuses
    // a count of 0 for either in the next test.
    EXPECT_FALSE(PGMIO_F2P::create_cert(dir.file("e.cert"), {}, {1}, 0, "t"));
    EXPECT_FALSE(PGMIO_F2P::create_cert(dir.file("e.cert"), {1}, {}, 0, "t"));
}

TEST(CertFile, MalformedFilesAreRefusedWithTheirReason)
{
    // Byte 8 is the low byte of the third word, so the magic and the version stay right and it is
    // left to the CRC to give the change away.
    std::vector<u8> bad_crc = with_crc({0x54524344, 1, 0, 0, 1, 5, 1, 6});
    bad_crc[8] ^= 1;
    std::vector<u8> odd = with_crc({0x54524344, 1, 0, 0, 1, 5, 1, 6});
    odd.push_back(0);
    // Rows built by with_crc carry a matching CRC, so the reader has to find the fault itself. A
    // title of 3 bytes leaves the top byte of 0xFF636261 as padding, which must be zero; a UID
    // count of 5 has only two words after it; the 7 in the last row stands after a complete
    // challenge.
    const std::vector<std::pair<std::vector<u8>, std::string>> cases = {
        {{}, "too short"},
        {{1, 2, 3}, "too short"},
        {odd, "multiple of 4"},
        {bad_crc, "CRC"},
        {with_crc({0x12345678, 1, 0, 0, 1, 5, 1, 6}), "not a certificate"},
        {with_crc({0x54524344, 2, 0, 0, 1, 5, 1, 6}), "version"},
        {with_crc({0x54524344, 1, 0, 300}), "title"},
        {with_crc({0x54524344, 1, 0, 3, 0xFF636261, 1, 5, 1, 6}), "padding"},
        {with_crc({0x54524344, 1, 0, 0, 0, 1, 6}), "UID length"},
        {with_crc({0x54524344, 1, 0, 0, 5, 1, 2}), "ends inside the UID"},
        {with_crc({0x54524344, 1, 0, 0, 1, 5, 0}), "challenge length"},
        {with_crc({0x54524344, 1, 0, 0, 1, 5, 1, 6, 7}), "follow"},
    };
    for (const auto& [bytes, reason] : cases) {
        SCOPED_TRACE(reason);
        PGMIO_CERT_FILE cert;
        std::string error;
        EXPECT_FALSE(PGMIO_CERT_FILE::parse(bytes.data(), bytes.size(), cert, error));
        EXPECT_THAT(error, HasSubstr(reason));
    }
}

// Root owned by 0x02B1A0DD (version bits ignored), then a key under it; payload "xyz".
std::vector<u32> body(u32 type = 3, u32 subtype = 7, u32 root_owner = 0x72B1A0DD, u32 second_parent = 0)
{
    // Word positions, which the tests below change by index: 0 type, 1 subtype, 2 key count, 3 to
    // 12 the root key (owner, parent, eight key words), 13 to 22 the second key in the same shape,
    // 23 the payload's byte count, 24 the payload with one zero byte of padding. The parent is the
    // index of an earlier key; the root has 0xFFFFFFFF there.
    return {type, subtype, 2, root_owner, 0xFFFFFFFF, 1, 2, 3, 4, 5, 6, 7, 8,
            0x10, second_parent, 9, 9, 9, 9, 9, 9, 9, 9, 3, 0x007A7978};
}

std::vector<u8> ccert_file(const std::vector<u32>& b)
{
    // Two words go in front, so body word n is file word n + 2.
    std::vector<u32> words{0x54524343, 1};
    words.insert(words.end(), b.begin(), b.end());
    return with_crc(words);
}

TEST(CompactCert, TheDevicesBodyBecomesTheFileAndItsKeyChainIsChecked)
{
    TEMP_DIR dir;
    const std::string path = dir.file("c.ccert");
    std::string error;
    ASSERT_TRUE(PGMIO_COMPACT_CERT_WRITER::create_compact_cert(path, {3}, {body()}, &error)) << error;
    const std::vector<u8> bytes = read_file(path);
    EXPECT_EQ(bytes, ccert_file(body()));
    EXPECT_EQ(PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(bytes.data(), bytes.size()), 3u);

    PGMIO_COMPACT_CERT cert;
    ASSERT_TRUE(PGMIO_COMPACT_CERT::parse(bytes.data(), bytes.size(), cert, error)) << error;
    EXPECT_EQ(cert.subtype, 7u);
    ASSERT_EQ(cert.keys.size(), 2u);
    EXPECT_EQ(cert.keys[1].owner, 0x10u);
    // The key is held as bytes, low byte first: the words 1 and 2 become 01 00 00 00 02 00 00 00,
    // which puts the 2 at index 4.
    EXPECT_EQ(cert.keys[0].key[0], 1u);
    EXPECT_EQ(cert.keys[0].key[4], 2u);
    EXPECT_EQ(std::string(cert.payload.begin(), cert.payload.end()), "xyz");
    EXPECT_TRUE(cert.check_key_chain(0x02B1A0DD, error)) << error;
    // This owner differs in its lowest byte, DE against DD, which the ignored version bits don't
    // cover.
    EXPECT_FALSE(cert.check_key_chain(0x02B1A0DE, error));
    EXPECT_THAT(error, HasSubstr("root key"));

    // What the device gives back must be one whole body of the type asked for.
    EXPECT_FALSE(PGMIO_COMPACT_CERT_WRITER::create_compact_cert(dir.file("x.ccert"), {}, {}, &error));
    EXPECT_THAT(error, HasSubstr("no compact certificate"));
    EXPECT_FALSE(PGMIO_COMPACT_CERT_WRITER::create_compact_cert(dir.file("x.ccert"), {4}, {body()}, &error));
    EXPECT_THAT(error, HasSubstr("type 3, not 4"));
    std::vector<u32> longer = body();
    longer.push_back(0);
    EXPECT_FALSE(PGMIO_COMPACT_CERT_WRITER::create_compact_cert(dir.file("x.ccert"), {}, {longer}, &error));
    EXPECT_THAT(error, HasSubstr("follow"));
    // The refused calls above share this path, so one check shows that none of them left a file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.ccert")));
}

TEST(CompactCert, MalformedFilesAndChainsAreRefusedWithTheirReason)
{
    std::vector<u32> no_keys = body();
    no_keys[2] = 0;
    std::vector<u32> all_zero_key = body();
    std::fill(all_zero_key.begin() + 15, all_zero_key.begin() + 23, 0u);
    std::vector<u32> bad_padding = body();
    bad_padding.back() = 0xFF7A7978;
    const std::vector<u32> whole = body();
    // Ten words end after five of the root key's eight.
    const std::vector<u32> cut(whole.begin(), whole.begin() + 10);
    std::vector<u8> damaged = ccert_file(body());
    // Byte 20 starts file word 5, which is body word 3: the low byte of the root's owner turns
    // from DD to D9, and the CRC has to catch it before the chain is looked at.
    damaged[20] ^= 4;
    // In the "earlier key" rows the second key names itself (1) or claims to be a root
    // (0xFFFFFFFF); a key after the first may do neither.
    const std::vector<std::pair<std::vector<u8>, std::string>> cases = {
        {damaged, "CRC"},
        {with_crc({0x54524344, 1, 3, 7}), "not a compact certificate"},
        {ccert_file(no_keys), "key count"},
        {ccert_file(cut), "key chain"},
        {ccert_file(bad_padding), "padding"},
        {ccert_file(body(3, 7, 0x72B1A0DD, 1)), "earlier key"},
        {ccert_file(body(3, 7, 0x72B1A0DD, 0xFFFFFFFF)), "earlier key"},
        {ccert_file(all_zero_key), "empty"},
    };
    for (const auto& [bytes, reason] : cases) {
        SCOPED_TRACE(reason);
        PGMIO_COMPACT_CERT cert;
        std::string error;
        const bool parsed = PGMIO_COMPACT_CERT::parse(bytes.data(), bytes.size(), cert, error);
        // Some faults stop parse and others only the chain check. The && skips the chain check
        // after a failed parse, so error keeps the reason of the step that refused.
        EXPECT_FALSE(parsed && cert.check_key_chain(0x02B1A0DD, error));
        EXPECT_THAT(error, HasSubstr(reason));
        if (!parsed) {
            EXPECT_EQ(PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(bytes.data(), bytes.size()), 0u);
        }
    }
}

TEST(DeviceInfoFile, TheWriterMakesTheLayoutAndRefusesNothingToWrite)
{
    TEMP_DIR dir;
    const std::string path = dir.file("i.bin");
    ASSERT_TRUE(PGMIO_F2P::create_device_information_file(path, {{7, 8}, {}, {9}}));
    const std::vector<u8> bytes = read_file(path);
    // After the packet count 3, the packets follow as a word count and their words: 2, 7, 8, then
    // 0 for the empty one, then 1, 9.
    EXPECT_EQ(bytes, with_crc({0x49564444, 1, 3, 2, 7, 8, 0, 1, 9}));
    PGMIO_DEVICE_INFO_FILE file;
    std::string error;
    ASSERT_TRUE(PGMIO_DEVICE_INFO_FILE::parse(bytes.data(), bytes.size(), file, error)) << error;
    EXPECT_EQ(file.packets, (std::vector<std::vector<u32>>{{7, 8}, {}, {9}}));

    EXPECT_FALSE(PGMIO_DEVICE_INFO_FILE::parse(bytes.data(), bytes.size() - 4, file, error));
    // The second packet claims five words and has one. The CRC matches, so the length check must
    // refuse it.
    const std::vector<u8> short_packet = with_crc({0x49564444, 1, 2, 2, 7, 8, 5, 1});
    EXPECT_FALSE(PGMIO_DEVICE_INFO_FILE::parse(short_packet.data(), short_packet.size(), file, error));
    EXPECT_THAT(error, HasSubstr("ends inside the packet"));
    EXPECT_FALSE(PGMIO_F2P::create_device_information_file(dir.file("none.bin"), {}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.bin")));
}

TEST(OutputTextFile, EachLineEndsWithALineFeed)
{
    TEMP_DIR dir;
    ASSERT_TRUE(PGMIO_F2P::create_output_text_file(dir.file("u.txt"), {"a", "", "bc"}));
    const std::vector<u8> bytes = read_file(dir.file("u.txt"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "a\n\nbc\n");
}

}  // namespace
