/*
 * Encodes programming files by hand and checks how they are read, written back and turned into
 * chain elements. HAND_FILE works from the inside out: values go into records, records into a
 * flash section's body, and sections into a file closed by its CRC, so a test can plant one wrong
 * value in an otherwise well-formed file. Parsing tests hand those bytes to from_bytes. Element
 * tests put a file on disk, set the element's path and only then create it, with a recorder
 * already listening for messages. The last test compares the PR bitstream builder with word lists.
 */
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_pr_bitstream.h"
#include "support/message_recorder.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

// A programming file encoded by hand from the format's description, independent of
// the writer under test.
class HAND_FILE {
public:
    // Appends x low byte first, so 0x83 becomes 83 00 00 00. It returns the object, not the
    // vector, so that calls can be chained; the vector is named again in the next call.
    HAND_FILE& u32le(std::vector<u8>& v, u32 x)
    {
        for (int k = 0; k < 4; ++k)
            v.push_back(static_cast<u8>(x >> (8 * k)));
        return *this;
    }
    HAND_FILE& u64le(std::vector<u8>& v, u64 x)
    {
        for (int k = 0; k < 8; ++k)
            v.push_back(static_cast<u8>(x >> (8 * k)));
        return *this;
    }
    // One record of a flash section body.
    std::vector<u8> record(u32 tag, const std::vector<u8>& value)
    {
        // A record is a four-byte tag, an eight-byte length and the value, with no padding: the
        // device record for "ASC-S64" takes 4 + 8 + 7 = 19 bytes.
        std::vector<u8> r;
        u32le(r, tag).u64le(r, value.size());
        r.insert(r.end(), value.begin(), value.end());
        return r;
    }
    // Adds neither a length nor a terminator; whatever encloses the text has to give its size.
    std::vector<u8> text(const std::string& s) { return std::vector<u8>(s.begin(), s.end()); }
    std::vector<u8> u32v(u32 x) { std::vector<u8> v; u32le(v, x); return v; }
    std::vector<u8> u64v(u64 x) { std::vector<u8> v; u64le(v, x); return v; }
    // The name has no length of its own and runs to the end of the record: a value of 20 bytes is
    // two eight-byte numbers and a four-letter name such as "boot".
    std::vector<u8> partition(u64 start, u64 n, const std::string& name)
    {
        std::vector<u8> v;
        u64le(v, start).u64le(v, n);
        v.insert(v.end(), name.begin(), name.end());
        return v;
    }
    // The bit count is not checked against the bytes, so tests can encode a count that doesn't
    // fit, such as 65 bits with eight bytes.
    std::vector<u8> data(u64 n_bits, const std::vector<u8>& bytes)
    {
        std::vector<u8> v;
        u64le(v, n_bits);
        v.insert(v.end(), bytes.begin(), bytes.end());
        return v;
    }
    // A flash section body from records.
    static std::vector<u8> body(std::initializer_list<std::vector<u8>> records)
    {
        // Records are joined in the order given, without a count, so a reader has to go by their
        // lengths until the body is used up.
        std::vector<u8> b;
        for (const auto& r : records)
            b.insert(b.end(), r.begin(), r.end());
        return b;
    }
    // The whole file: device HV5F30, operations 3, no options, the given sections.
    std::vector<u8> file(const std::vector<std::pair<u32, std::vector<u8>>>& sections)
    {
        std::vector<u8> f = text("DORVPGF1");
        u32le(f, 2);
        const std::string device = "HV5F30";
        u32le(f, static_cast<u32>(device.size()));
        f.insert(f.end(), device.begin(), device.end());
        u32le(f, 3).u32le(f, 0).u32le(f, static_cast<u32>(sections.size()));
        // The length written is the body's real size, even when a test has cut the body short.
        // Such a fault therefore lies inside the section and does not shift the sections after it.
        for (const auto& [kind, body] : sections) {
            u32le(f, kind).u64le(f, body.size());
            f.insert(f.end(), body.begin(), body.end());
        }
        // The CRC covers all the bytes so far, the leading text included, so it has to be computed
        // after the last section. Faults planted in a section are covered by it too, which leaves
        // their detection to the section checks.
        u32 crc = 0xFFFFFFFFu;
        for (u8 b : f) {
            crc ^= b;
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        // The left side of the comma appends the CRC, low byte first, before f is copied out as
        // the result.
        return u32le(f, ~crc), f;
    }
};

void write_bytes(const std::string& path, const std::vector<u8>& bytes)
{
    // The stream closes on return, so the element created next finds the whole file.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<u8> read_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

TEST(PgmioProgrammingFile, FlashSectionsReadAsEncoded)
{
    HAND_FILE h;
    const std::vector<u8> image = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // An option record is its eight-byte value followed by the name, which runs to the end of the
    // record.
    std::vector<u8> option = h.u64v(6);
    const std::string key = "pfl_ip_version";
    option.insert(option.end(), key.begin(), key.end());
    // The first section has 44 bits, so its sixth byte may use only the low four: 0x06, not 0x66.
    // Those six bytes cover 0x10000 to 0x10006 (end excluded), and the partitions fill that range
    // exactly, two bytes and then four. The second section leaves out the start and operation
    // records and names flash 1.
    const auto good = h.file({
        {8, HAND_FILE::body({h.record(1, h.text("ASC-S64")), h.record(2, h.u64v(0x10000)),
                             h.record(3, h.u32v(0x83)), h.record(5, h.partition(0x10000, 2, "boot")),
                             h.record(5, h.partition(0x10002, 4, "user")), h.record(6, option),
                             h.record(7, h.data(44, {0x11, 0x22, 0x33, 0x44, 0x55, 0x06}))})},
        {8, HAND_FILE::body({h.record(1, h.text("ASC-S64")), h.record(4, h.u32v(1)),
                             h.record(7, h.data(48, image))})},
    });
    PGMIO_PROGRAMMING_FILE f;
    std::string error;
    ASSERT_TRUE(PGMIO_PROGRAMMING_FILE::from_bytes(good.data(), good.size(), f, error)) << error;
    ASSERT_EQ(f.sections.size(), 2u);
    const auto& a = f.sections[0];
    EXPECT_EQ(a.kind, 8u);
    EXPECT_EQ(a.device_name, "ASC-S64");
    EXPECT_EQ(a.start_address, 0x10000u);
    EXPECT_EQ(a.operation_mask, 0x83u);
    // The first section has no flash index record, so the reader gives it flash 0.
    EXPECT_EQ(a.flash_index, 0u);
    EXPECT_EQ(a.n_bits, 44u);
    EXPECT_EQ(std::vector<u8>(a.data(), a.data() + 6), (std::vector<u8>{0x11, 0x22, 0x33, 0x44, 0x55, 0x06}));
    // PARTITION lists the name first, while the record has it last.
    EXPECT_EQ(a.partitions, (std::vector<PGMIO_PROGRAMMING_FILE::PARTITION>{{"boot", 0x10000, 2}, {"user", 0x10002, 4}}));
    EXPECT_EQ(a.options, (std::map<std::string, u64>{{"pfl_ip_version", 6}}));
    EXPECT_EQ(f.sections[1].flash_index, 1u);
    EXPECT_EQ(f.sections[1].start_address, 0u);

    // What the writer makes of it reads back the same.
    const std::vector<u8> again = f.to_bytes();
    PGMIO_PROGRAMMING_FILE g;
    ASSERT_TRUE(PGMIO_PROGRAMMING_FILE::from_bytes(again.data(), again.size(), g, error)) << error;
    ASSERT_EQ(g.sections.size(), 2u);
    // The comparison goes field by field, so this test does not demand that the writer keep the
    // order of the hand-made records.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto &x = f.sections[i], &y = g.sections[i];
        EXPECT_EQ(y.device_name, x.device_name);
        EXPECT_EQ(y.start_address, x.start_address);
        EXPECT_EQ(y.operation_mask, x.operation_mask);
        EXPECT_EQ(y.flash_index, x.flash_index);
        EXPECT_EQ(y.partitions, x.partitions);
        EXPECT_EQ(y.options, x.options);
        EXPECT_EQ(y.n_bits, x.n_bits);
        EXPECT_EQ(y.bytes, x.bytes);
    }
}

TEST(PgmioProgrammingFile, MalformedFlashSectionsAreRefusedWithTheReason)
{
    HAND_FILE h;
    const auto dev = h.record(1, h.text("ASC-S64"));
    // Eight bytes of data, so a section using this covers its start address and the seven after
    // it; the ranges in the expected messages follow from that.
    const auto data8 = h.record(7, h.data(64, std::vector<u8>(8, 0xA5)));
    struct CASE {
        const char* what;
        std::vector<std::pair<u32, std::vector<u8>>> sections;
        std::string reason;
    };
    // Range ends are exclusive. A partition at 0x104 with 5 bytes ends at 0x109, past 0x108.
    // Partition "b" (4 to 8) is encoded before "a" (0 to 5), yet the message names "a" first, the
    // one with the lower start. A start of ~0 - 3 leaves room for four bytes, so eight run past
    // the last address. Sections 0 to 8 and 7 to 15 share byte 7. Of the value 0x1F, bit 4 lies
    // past a count of four bits.
    const CASE cases[] = {
        {"no device", {{8, HAND_FILE::body({data8})}}, "section 0 names no flash device"},
        {"no data", {{8, HAND_FILE::body({dev})}}, "section 0 has no data record"},
        {"empty device name", {{8, HAND_FILE::body({h.record(1, {}), data8})}},
         "section 0 has a malformed device record"},
        {"two device records", {{8, HAND_FILE::body({dev, dev, data8})}},
         "section 0 has more than one record of tag 1"},
        {"unknown tag", {{8, HAND_FILE::body({dev, h.record(99, {1}), data8})}},
         "section 0 has a record of unknown tag 99"},
        {"record longer than its section", {{8, [&] {
             // The data record still claims 16 bytes, the bit count and eight of data, but only 13
             // are left in the section.
             auto b = HAND_FILE::body({dev, data8});
             b.resize(b.size() - 3);
             return b;
         }()}},
         "section 0 has a truncated record"},
        {"start of 7 bytes", {{8, HAND_FILE::body({dev, h.record(2, {1, 2, 3, 4, 5, 6, 7}), data8})}},
         "section 0 has a malformed start record"},
        {"data shorter than its bit count", {{8, HAND_FILE::body({dev, h.record(7, h.data(65, std::vector<u8>(8)))})}},
         "section 0 has a malformed data record"},
        {"bits past the count", {{8, HAND_FILE::body({dev, h.record(7, h.data(4, {0x1F}))})}},
         "section 0 has data bits past its bit count"},
        {"empty partition", {{8, HAND_FILE::body({dev, h.record(5, h.partition(0, 0, "a")), data8})}},
         "section 0 has a malformed partition record"},
        {"partition past the image",
         {{8, HAND_FILE::body({dev, h.record(2, h.u64v(0x100)), h.record(5, h.partition(0x104, 5, "a")), data8})}},
         "section 0: partition \"a\" (0x104, 5 bytes) lies outside the section (0x100..0x108)"},
        {"partition before the image",
         {{8, HAND_FILE::body({dev, h.record(2, h.u64v(0x100)), h.record(5, h.partition(0xFF, 2, "a")), data8})}},
         "section 0: partition \"a\" (0xFF, 2 bytes) lies outside the section (0x100..0x108)"},
        {"overlapping partitions",
         {{8, HAND_FILE::body({dev, h.record(5, h.partition(4, 4, "b")), h.record(5, h.partition(0, 5, "a")), data8})}},
         "section 0: partitions \"a\" and \"b\" overlap"},
        {"image past the last address", {{8, HAND_FILE::body({dev, h.record(2, h.u64v(~0ull - 3)), data8})}},
         "section 0 ends past the last flash address"},
        {"overlapping sections of one flash",
         {{8, HAND_FILE::body({dev, data8})}, {8, HAND_FILE::body({dev, h.record(2, h.u64v(7)), data8})}},
         "section 1 (0x7..0xF) overlaps an earlier section (0x0..0x8) of flash 0 (ASC-S64)"},
        {"flash order", {{8, HAND_FILE::body({dev, h.record(4, h.u32v(1)), data8})}, {8, HAND_FILE::body({dev, data8})}},
         "section 1 is for flash 0 but follows a section for flash 1"},
        {"unknown kind", {{11, {}}}, "section 0 has unknown kind 11"},
    };
    for (const auto& c : cases) {
        const auto bytes = h.file(c.sections);
        PGMIO_PROGRAMMING_FILE out;
        std::string error;
        EXPECT_FALSE(PGMIO_PROGRAMMING_FILE::from_bytes(bytes.data(), bytes.size(), out, error)) << c.what;
        // The whole message is compared, so the section number, tag and addresses in it count as
        // well.
        EXPECT_EQ(error, c.reason) << c.what;
    }

    // Adjacent sections, the same range on another flash or another device: accepted.
    const auto fine = h.file({{8, HAND_FILE::body({dev, data8})},
                              {8, HAND_FILE::body({dev, h.record(2, h.u64v(8)), data8})},
                              {8, HAND_FILE::body({h.record(1, h.text("CFI-F128")), h.record(2, h.u64v(8)), data8})},
                              {8, HAND_FILE::body({dev, h.record(4, h.u32v(1)), data8})}});
    // The first two sections touch at 8 without overlapping. The third has the second's range but
    // another device name, and the fourth repeats the first's range on flash 1. Flash numbers run
    // 0, 0, 0, 1, so they never step back.
    PGMIO_PROGRAMMING_FILE out;
    std::string error;
    EXPECT_TRUE(PGMIO_PROGRAMMING_FILE::from_bytes(fine.data(), fine.size(), out, error)) << error;
}

TEST(PgmioProgrammingFile, ElementGetsOneChildPerFlashSectionWithDataViewedInTheFile)
{
    MESSAGE_RECORDER recorder;
    TEMP_DIR dir;
    // The five extra bytes keep the size from being a round multiple of a block or a word.
    std::vector<u8> big(3 * 1024 * 1024 + 5);
    // The i * 7 part alone repeats after 256 bytes. The shifted part adds one every 2048 bytes, so
    // data displaced by 2048 would show: byte 0 is 0 and byte 2048 is 1.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<u8>(i * 7 + (i >> 11));
    PGMIO_PROGRAMMING_FILE f;
    f.device_name = "HV5F30";
    f.operation_mask = PGM_OP_PROGRAM;
    f.set_device_data({0x5A}, 8);
    // The image covers 0x20000 to 0x320005. The partitions end at 0x230000, so they need not fill
    // it. The reference is used up before the next section is added, as adding one could move the
    // sections.
    auto& first = f.add_flash_section("CFI-F128", PGM_OP_PROGRAM | PGM_OP_VERIFY, big, big.size() * 8, 0x20000, 0);
    first.partitions = {{"factory", 0x20000, 0x10000}, {"user", 0x30000, 0x200000}};
    first.options["pfl_ip_version"] = 6;
    // Address 0 lies below the first section's start, which is allowed because this section
    // belongs to flash 1.
    f.add_flash_section("CFI-F128", PGM_OP_VERIFY, {1, 2, 3}, 24, 0, 1);
    const std::string path = dir.file("flash.pgf");
    ASSERT_TRUE(f.write(path));
    // Taken before the element opens the file, so the last check can tell whether a change made
    // through the element reached the disk.
    const std::vector<u8> on_disk = read_bytes(path);

    PGM_CHAIN_ELEMENT e(nullptr);
    // create_chain_element gets no path as an argument; the element must carry it beforehand.
    e.m_file_path = path;
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&e, true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                        false, 0));
    EXPECT_TRUE(recorder.records().empty());
    // The file also holds eight bits of device data, which do not become a child: only the two
    // flash sections do. The size is asserted since the checks below index the children.
    ASSERT_EQ(e.get_n_children(), 2u);
    const PGM_DEVICE* cfi = PGM_DEVICE_INDEX::lookup_device("CFI-F128");
    for (u32 i = 0; i < 2; ++i)
        EXPECT_EQ(e.get_sec_device(i), cfi);
    EXPECT_EQ(e.get_child(0)->device_name, "CFI-F128");
    EXPECT_EQ(e.get_child_user_display_name(0), "CFI-F128");
    EXPECT_EQ(e.get_child_start_addr(0), 0x20000u);
    EXPECT_EQ(e.get_child_operation_mask(0), PGM_OP_PROGRAM | PGM_OP_VERIFY);
    EXPECT_EQ(e.get_child_bit_size(0), big.size() * 8);
    // Asserted so that a missing image ends the test here and the comparison doesn't read through
    // a null pointer.
    ASSERT_NE(e.get_child_data(0), nullptr);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), e.get_child_data(0)));
    EXPECT_EQ(e.get_child(0)->partitions.size(), 2u);
    EXPECT_EQ(e.get_child(0)->partitions[1].name, "user");
    EXPECT_EQ(e.get_child(0)->partitions[1].start_address, 0x30000u);
    EXPECT_EQ(e.get_child(0)->partitions[1].n_bytes, 0x200000u);
    EXPECT_EQ(e.get_child_operation_mask(1), PGM_OP_VERIFY);
    EXPECT_EQ(std::vector<u8>(e.get_child_data(1), e.get_child_data(1) + 3), (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(e.get_bitfield()->get_sec_pfl_ip_version(0), 6u);
    // The second section sets no such option, which reads as 0.
    EXPECT_EQ(e.get_bitfield()->get_sec_pfl_ip_version(1), 0u);
    EXPECT_EQ(e.get_bitfield()->get_qword_sec_bit_size(0), big.size() * 8);
    EXPECT_EQ(e.get_actual_flash_page_index(0), 0u);
    EXPECT_EQ(e.get_actual_flash_page_index(1), 1u);
    // One page, the section of flash 0, comes before flash 1. Flash 2 has no section, and asking
    // for it gives 0 children.
    EXPECT_EQ(e.get_n_page_before_flash_index(1), 1u);
    EXPECT_EQ(e.get_n_children_in_one_flash(0), 1u);
    EXPECT_EQ(e.get_n_children_in_one_flash(2), 0u);

    // The image is a view into the file, not a copy; writing through it leaves the file alone.
    const PGMIO_BITFIELD::SECTION* s = e.get_bitfield()->section(0);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->bytes.empty());
    ASSERT_NE(s->view, nullptr);
    // The view spans the whole file, header and both sections included, not just this section's
    // image.
    EXPECT_EQ(s->view->size(), on_disk.size());
    e.get_bitfield()->get_sec_base_address(0)[0] ^= 0xFF;
    EXPECT_EQ(read_bytes(path), on_disk);
}

TEST(PgmioProgrammingFile, RefusedFlashSectionNamesTheFileAndTheReason)
{
    MESSAGE_RECORDER recorder;
    TEMP_DIR dir;
    HAND_FILE h;
    // Partition "a" covers bytes 0 and 1 and "b" covers 1 and 2, so they collide at byte 1.
    const auto bytes = h.file({{8, HAND_FILE::body({h.record(1, h.text("ASC-S64")),
                                                   h.record(5, h.partition(0, 2, "a")),
                                                   h.record(5, h.partition(1, 2, "b")),
                                                   h.record(7, h.data(32, {1, 2, 3, 4}))})}});
    const std::string path = dir.file("overlap.pgf");
    write_bytes(path, bytes);
    PGM_CHAIN_ELEMENT e(nullptr);
    e.m_file_path = path;
    EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(&e, true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                         false, 0));
    // Comparing the whole list also shows that the refusal is reported once, with no second
    // message from the element.
    EXPECT_EQ(recorder.texts(), std::vector<std::string>{"Programming file " + path +
                                                         " is not valid: section 0: partitions \"a\" and \"b\" overlap"});
    EXPECT_EQ(recorder.ids(), std::vector<u32>{213002});
    // A refused file must leave nothing half built: no children and no bit field.
    EXPECT_EQ(e.get_n_children(), 0u);
    EXPECT_EQ(e.get_bitfield(), nullptr);
}


// Kinds 1 (PR bitstream), 2 (key) and 3 (fuse bits) read as encoded by hand.
TEST(PgmioProgrammingFile, PrKeyAndFuseSectionsReadAsEncoded)
{
    HAND_FILE h;
    const std::vector<u8> key(32, 0x3C);
    // These kinds have no tagged records; the body is the bit count and the bytes. Twenty bits end
    // in the low half of the third byte, 256 bits fill the 32 key bytes, and three bits fit in
    // 0x05.
    const auto bytes = h.file({{1, h.data(20, {0xAE, 0xFB, 0x04})}, {2, h.data(256, key)}, {3, h.data(3, {0x05})}});
    PGMIO_PROGRAMMING_FILE f;
    std::string error;
    ASSERT_TRUE(PGMIO_PROGRAMMING_FILE::from_bytes(bytes.data(), bytes.size(), f, error)) << error;
    EXPECT_TRUE(f.is_pr_file());
    ASSERT_NE(f.find_section(1), nullptr);
    EXPECT_EQ(f.find_section(1)->n_bits, 20u);
    EXPECT_EQ(f.find_section(1)->bytes, (std::vector<u8>{0xAE, 0xFB, 0x04}));
    EXPECT_EQ(f.find_section(2)->bytes, key);
    EXPECT_EQ(f.find_section(3)->n_bits, 3u);

    // The writer's bytes are the hand-encoded ones.
    EXPECT_EQ(f.to_bytes(), bytes);
}

TEST(PgmioProgrammingFile, MalformedPrKeyAndFuseSectionsAreRefusedWithTheReason)
{
    HAND_FILE h;
    const auto pr = h.data(16, {1, 2});
    const auto key = h.data(256, std::vector<u8>(32, 7));
    struct CASE {
        const char* what;
        std::vector<std::pair<u32, std::vector<u8>>> sections;
        std::string reason;
    };
    // Apart from the last row, the sections here are encoded correctly on their own. What is
    // refused is their number, their size or their combination, so those messages carry no section
    // index.
    const CASE cases[] = {
        {"PR beside device data", {{0, h.data(8, {1})}, {1, pr}}, "a PR file holds a PR bitstream, not the device's data"},
        {"two PR sections", {{1, pr}, {1, pr}}, "more than one PR section"},
        {"empty PR bitstream", {{1, h.data(0, {})}}, "the PR section holds no bitstream"},
        {"short key", {{2, h.data(128, std::vector<u8>(16, 7))}}, "the key has 128 bits, 256 expected"},
        {"two keys", {{2, key}, {2, key}}, "more than one key section"},
        {"no fuse bits", {{3, h.data(0, {})}}, "the fuse section has 0 bits, 1 to 4096 expected"},
        {"truncated key", {{2, [&] {
             // The count still says 256 bits, which needs 32 bytes, and 31 are left. The size is
             // therefore refused before the key's length in bits comes into question.
             auto k = key;
             k.pop_back();
             return k;
         }()}},
         "section 0 size does not match its bit count"},
    };
    for (const auto& c : cases) {
        const auto bytes = h.file(c.sections);
        PGMIO_PROGRAMMING_FILE out;
        std::string error;
        EXPECT_FALSE(PGMIO_PROGRAMMING_FILE::from_bytes(bytes.data(), bytes.size(), out, error)) << c.what;
        EXPECT_EQ(error, c.reason) << c.what;
    }
}

// A PR file moves the request to the element's PR word; key and fuse bits reach the
// bit field with the tamper request and clock of the file options.
TEST(PgmioProgrammingFile, ElementOfAPrFileAndOfAKeyFile)
{
    MESSAGE_RECORDER recorder;
    TEMP_DIR dir;
    PGMIO_PROGRAMMING_FILE pr;
    pr.device_name = "HV5F30";
    pr.operation_mask = PGM_OP_PROGRAM;
    pr.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_PR, {0x12, 0x34, 0x56}, 24);
    const std::string pr_path = dir.file("region.pgf");
    ASSERT_TRUE(pr.write(pr_path));
    PGM_CHAIN_ELEMENT e(nullptr);
    e.m_file_path = pr_path;
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&e, true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                        false, 0));
    // The request must not stay in both words, or the PR bitstream would also be taken as a
    // request to program the device's own data.
    EXPECT_EQ(e.get_operation_mask(), 0u);
    EXPECT_EQ(e.get_pr_operation_mask(), PGM_OP_PROGRAM);
    EXPECT_EQ(e.get_bitfield()->get_bit_size(), 24u);
    // The bit field's main data is the PR bitstream here: 24 bits, with 0x56 as the third byte.
    EXPECT_EQ(e.get_bitfield()->get_base_address()[2], 0x56);

    PGMIO_PROGRAMMING_FILE keys;
    keys.device_name = "KV2G40";
    keys.operation_mask = PGM_OP_PROGRAM;
    keys.options["jam_device_type"] = 0x80;
    keys.options["tck_freq"] = 10000000;
    keys.options["key_programming"] = 1;
    // The bytes run from 0xA0 to 0xBF without a repeat, so a swapped or shifted key can't pass the
    // comparison.
    std::vector<u8> key(32);
    for (u32 i = 0; i < key.size(); ++i)
        key[i] = static_cast<u8>(0xA0 + i);
    keys.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_KEY, key, 256);
    keys.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_FUSE, {0x0B}, 4);
    const std::string key_path = dir.file("key.pgf");
    ASSERT_TRUE(keys.write(key_path));
    PGM_CHAIN_ELEMENT k(nullptr);
    k.m_file_path = key_path;
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(&k, true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                        false, 0));
    // A file with a key section and no PR section keeps its request in the ordinary operation
    // word, and the PR word stays 0.
    EXPECT_TRUE(k.is_ekp());
    EXPECT_EQ(k.get_operation_mask(), PGM_OP_PROGRAM);
    EXPECT_EQ(k.get_pr_operation_mask(), 0u);
    const PGMIO_BITFIELD* b = k.get_bitfield();
    EXPECT_EQ(b->get_n_key_bits(), 256u);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), b->get_key_data_base_address()));
    EXPECT_EQ(b->get_n_fuse_bits(), 4u);
    EXPECT_EQ(b->get_fuse_data_base_address()[0], 0x0B);
    // Only this bit is compared, so other bits in the device type do not matter to the test.
    EXPECT_EQ(b->get_jam_device_type() & 0x80u, 0x80u);
    EXPECT_EQ(b->get_tck_freq(), 10000000u);
    EXPECT_TRUE(recorder.records().empty());
}

// The PR bitstream of one plain frame, encoded by hand from the format.
TEST(PgmioPrBitstream, FramesAsTheFormatLaysThemOut)
{
    PGMIO_PR_BITSTREAM::FRAME f;
    f.region = 3;
    f.payload = {0x1234, 0x1234, 0x1234, 0xBEEF};
    // CRC-32 of 34 12 34 12 34 12 EF BE.
    const u8 bytes[] = {0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0xEF, 0xBE};
    // Computed over the payload's bytes, low byte of a word first. The result is used in both
    // expected lists, since compression does not change the CRC: it belongs to the unpacked
    // payload.
    u32 crc = 0xFFFFFFFFu;
    for (u8 b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    // After the four leading words come the region 3, the words 4 and 0, the payload as it is, and
    // the CRC with its low half first.
    std::vector<u16> plain = {0xFFFF, 0xFFFF, 0x56D2, 0xA37C, 3, 4, 0, 0x1234, 0x1234, 0x1234, 0xBEEF,
                              static_cast<u16>(crc), static_cast<u16>(crc >> 16),
                              0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(PGMIO_PR_BITSTREAM::build({f}), plain);

    f.compressed = true;
    // The payload is now pairs of run length and value: three times 0x1234, then once 0xBEEF. With
    // only one run to gain from, it still takes four words. The fifth word, 0x56D2 in the plain
    // frame, has its lowest bit set here, and two words stand before the leading 0xFFFF pair.
    std::vector<u16> compressed = {0x0200, 1, 0xFFFF, 0xFFFF, 0x56D3, 0xA37C, 3, 4, 0, 3, 0x1234, 1, 0xBEEF,
                                   static_cast<u16>(crc), static_cast<u16>(crc >> 16),
                                   0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0, 0x000E, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(PGMIO_PR_BITSTREAM::build({f}, true, true), compressed);
}

}  // namespace
