// Programming files of a serial configuration device: its image with partitions
// (kind-9 sections) written, read back as the element's children, and the files the
// host refuses with the file's name and the reason.
#include "asc_rig.h"

#include "prog_fileio/pgm_chain_element.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

// Each test builds a programming file and checks either what the host makes of it or the exact
// reason for a refusal. The first two go through `ASC_RIG::set_file`, which serializes the file to
// disk and has the host read it into the single chain element. Results come from that element on
// success and from the rig's recorder on refusal. The last test edits serialized bytes and calls
// `from_bytes` directly, so its reason arrives in `error` without a file name.
constexpr u64 MBIT = 1024 * 1024 / 8;

// A kind-9 section body by hand: records of (tag, value bytes).
std::vector<u8> le(u64 v, int n)
{
    // Least significant byte first: `le(0x100, 8)` gives 00 01 followed by six zero bytes. `n`
    // must not exceed 8, as a shift by 64 or more on a `u64` is undefined.
    std::vector<u8> out;
    for (int k = 0; k < n; ++k)
        out.push_back(static_cast<u8>(v >> (8 * k)));
    return out;
}

}  // namespace

TEST_F(ASC_TEST, PartitionsBecomeChildrenOfTheElement)
{
    ASC_RIG rig("VANQS16", "ASC-S16");
    const std::vector<u8> image = ASC_RIG::make_image(16 * MBIT, 100, 1);
    ASSERT_TRUE(rig.set_file(ASC_RIG::make_file("ASC-S16", 0, image, {{0x1000, 0x2000, 3}, {0x10000, 0x100, 8}})));
    const PGM_CHAIN_ELEMENT& e = *rig.chain()[0];
    // The count is asserted because the lines below index children 0 and 1.
    ASSERT_EQ(e.get_n_children(), 2u);
    EXPECT_EQ(e.get_child_start_addr(0), 0x1000u);
    // Partitions are given in bytes but children report bits: 0x2000 bytes become 0x10000 bits.
    EXPECT_EQ(e.get_child_bit_size(0), 0x2000u * 8);
    EXPECT_EQ(e.get_child_operation_mask(0), 3u);
    EXPECT_EQ(e.get_child_start_addr(1), 0x10000u);
    EXPECT_EQ(e.get_child_operation_mask(1), 8u);
    EXPECT_EQ(e.get_child_data(0), nullptr) << "a partition's data is the device image";
    ASSERT_NE(e.get_bitfield(), nullptr);
    EXPECT_EQ(e.get_bitfield()->get_byte_size(), image.size());
}

TEST_F(ASC_TEST, MalformedFilesAreRefusedWithTheReason)
{
    struct CASE {
        const char* name;
        std::string device;
        u64 image_bytes;
        std::vector<ASC_RIG::PARTITION> partitions;
        std::string reason;
    };
    // The arithmetic behind the reasons: 0x1000 lies inside the first partition's 0 to 0x1FFF. 16
    // * MBIT is 2097152 or 0x200000, so a partition at 0x1FFF00 of 0x200 bytes ends at 0x200100,
    // 0x100 past the image.
    const std::vector<CASE> cases = {
        {"overlapping partitions", "ASC-S16", 16 * MBIT, {{0, 0x2000, 1}, {0x1000, 0x2000, 1}},
         "partitions \"partition\" and \"partition\" overlap"},
        {"partition past the image", "ASC-S16", 16 * MBIT, {{16 * MBIT - 0x100, 0x200, 1}},
         "partition \"partition\" (0x1FFF00, 512 bytes) reaches past the 2097152-byte image"},
        {"image larger than its device", "ASC-S16", 32 * MBIT, {},
         "the image of 4194304 bytes is larger than the 2097152-byte device ASC-S16"},
    };
    {
        // This case stands apart from the table because `make_file` derives the bit count from
        // whole bytes. Here 12 bits are declared over a 2-byte buffer by hand.
        SCOPED_TRACE("image not whole bytes");
        ASC_RIG rig("VANQS16", "ASC-S16");
        PGMIO_PROGRAMMING_FILE file;
        file.device_name = "ASC-S16";
        file.operation_mask = 1;
        file.set_device_data(std::vector<u8>(2, 0x00), 12);
        EXPECT_FALSE(rig.set_file(file));
        ASSERT_EQ(rig.recorder.texts().size(), 1u);
        EXPECT_THAT(rig.recorder.texts()[0], HasSubstr("the image of ASC-S16 holds 12 bits, not whole bytes"));
    }
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case starts with an empty recorder, so exactly one message can be
        // demanded below.
        ASC_RIG rig("VANQS16", "ASC-S16");
        EXPECT_FALSE(
            rig.set_file(ASC_RIG::make_file(c.device, 1, ASC_RIG::make_image(c.image_bytes, 10, 1), c.partitions)));
        ASSERT_EQ(rig.recorder.texts().size(), 1u);
        // `asc_rig_` is the start of the temporary file's name, which shows that the message says
        // which file was refused.
        EXPECT_THAT(rig.recorder.texts()[0], HasSubstr("asc_rig_"));
        EXPECT_THAT(rig.recorder.texts()[0], HasSubstr(c.reason));
    }
}

TEST_F(ASC_TEST, MalformedPartitionSectionsAreRefused)
{
    // A record is a 4-byte tag, an 8-byte value length and the value, so `record(3, le(1, 4))` is
    // 16 bytes long.
    const auto record = [](u32 tag, const std::vector<u8>& value) {
        std::vector<u8> out = le(tag, 4);
        const std::vector<u8> length = le(value.size(), 8);
        out.insert(out.end(), length.begin(), length.end());
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    std::vector<u8> partition = le(0, 8);
    const std::vector<u8> length = le(0x100, 8);
    partition.insert(partition.end(), length.begin(), length.end());
    partition.push_back('p');
    struct CASE {
        const char* name;
        std::vector<u8> body;
        std::string reason;
    };
    // The 17 zero bytes are an 8-byte start, an 8-byte length and one name byte, so the record is
    // long enough and only its values are at issue. The truncated body has 3 bytes, too few even
    // for a tag.
    const std::vector<CASE> cases = {
        {"no partition record", record(3, le(1, 4)), "section 1 is a device partition without its partition record"},
        {"data record", record(7, le(0, 8)), "section 1 has a record of tag 7 a device partition does not take here"},
        {"zero length", record(5, std::vector<u8>(17, 0)), "section 1 has a malformed partition record"},
        {"truncated", std::vector<u8>{5, 0, 0}, "section 1 has a truncated record"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        PGMIO_PROGRAMMING_FILE file = ASC_RIG::make_file("ASC-S16", 1, ASC_RIG::make_image(16 * MBIT, 10, 1));
        file.add_device_partition(0, 0x100, 1);
        std::vector<u8> bytes = file.to_bytes();
        // Replace the partition section's body: find it as the last section before the CRC.
        PGMIO_PROGRAMMING_FILE parsed;
        std::string error;
        ASSERT_TRUE(PGMIO_PROGRAMMING_FILE::from_bytes(bytes.data(), bytes.size(), parsed, error)) << error;
        PGMIO_PROGRAMMING_FILE without = ASC_RIG::make_file("ASC-S16", 1, ASC_RIG::make_image(16 * MBIT, 10, 1));
        // Starting from a file without partitions leaves the image as section 0, so the appended
        // section is the "section 1" of the expected reasons.
        std::vector<u8> head = without.to_bytes();
        head.erase(head.end() - 4, head.end());  // drop the CRC
        // One more section: patch the section count (after magic, version, name, mask, options).
        const std::size_t count_at = 8 + 4 + 4 + 7 + 4 + 4;
        head[count_at] = 2;
        const std::vector<u8> kind = le(10, 4), size = le(c.body.size(), 8);
        head.insert(head.end(), kind.begin(), kind.end());
        // The size field matches the body even in the truncated case, where it is 3. The error
        // therefore lies inside the section and not in its framing.
        head.insert(head.end(), size.begin(), size.end());
        head.insert(head.end(), c.body.begin(), c.body.end());
        // CRC-32 in its bit-reflected form, starting from all ones and inverted at the end. It has
        // to run after the count is patched and the section appended, since it covers all those
        // bytes; a stale value could get the file refused for its checksum instead of its records.
        u32 crc = 0xFFFFFFFFu;
        for (u8 b : head) {
            crc ^= b;
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        const std::vector<u8> tail = le(crc ^ 0xFFFFFFFFu, 4);
        head.insert(head.end(), tail.begin(), tail.end());
        EXPECT_FALSE(PGMIO_PROGRAMMING_FILE::from_bytes(head.data(), head.size(), parsed, error));
        EXPECT_EQ(error, c.reason);
    }
}
