/*
 * Follows programming data from bytes on disk into a chain element. Files are built in memory,
 * written to a temporary directory and loaded through create_chain_element, which picks a reader
 * by the kind of file: our own format, SRAM bitstream or Jam program. The tests then compare
 * device, operations, data and children with what went in. For refused files they check the exact
 * message and that the element kept its earlier state. A message recorder must exist before the
 * call under test, since it collects what that call posts.
 */
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_device_file_reader.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "support/message_recorder.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace {

const PGM_DEVICE* device(const char* name) { return PGM_DEVICE_INDEX::lookup_device(name); }

// Gives repeatable test bytes modulo 256, starting 11, 48, 85. Neighbouring bytes differ, so data
// shifted by a byte would not compare equal.
std::vector<u8> pattern(std::size_t n)
{
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<u8>(i * 37 + 11);
    return v;
}

// The smallest complete file for one FPGA, used as the base that the tests extend or damage. 125
// bytes hold exactly 1000 bits, so there are no pad bits.
PGMIO_PROGRAMMING_FILE fpga_file()
{
    PGMIO_PROGRAMMING_FILE f;
    f.device_name = "HV5F30";
    f.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    f.set_device_data(pattern(125), 1000);
    return f;
}

// Shortens the call to the arguments these tests vary. The defaults take both the device and the
// operations from the file; false for use_file_device makes the element's own device the one the
// file must match.
bool fill(PGM_CHAIN_ELEMENT& e, bool use_file_device = true, bool use_file_operations = true,
          PGMIO_CONFIG_SCHEME scheme = PGMIO_CONFIG_SCHEME_DEFAULT)
{
    return PGM_CHAIN_ELEMENT::create_chain_element(&e, use_file_device, nullptr, use_file_operations, scheme, 0, false,
                                                   0);
}

// Writes bytes as they are, without a format writer, so that damaged images and Jam programs can
// be put on disk.
void write_bytes(const std::string& path, const std::vector<u8>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(PgmProgrammingFile, RoundTripKeepsEverything)
{
    PGMIO_PROGRAMMING_FILE f = fpga_file();
    f.options["sfl"] = 1;
    f.options["option_byte"] = 0x80;
    f.add_flash_section("ASC-S64", PGM_OP_PROGRAM, pattern(3), 21);
    const std::vector<u8> bytes = f.to_bytes();

    PGMIO_PROGRAMMING_FILE g;
    std::string error;
    ASSERT_TRUE(PGMIO_PROGRAMMING_FILE::from_bytes(bytes.data(), bytes.size(), g, error)) << error;
    EXPECT_EQ(g.device_name, "HV5F30");
    EXPECT_EQ(g.operation_mask, f.operation_mask);
    EXPECT_EQ(g.options, f.options);
    // The device data is section 0, so the flash section added afterwards is section 1.
    ASSERT_EQ(g.sections.size(), 2u);
    EXPECT_EQ(g.sections[0].n_bits, 1000u);
    EXPECT_EQ(g.sections[0].bytes, pattern(125));
    EXPECT_EQ(g.sections[1].device_name, "ASC-S64");
    EXPECT_EQ(g.sections[1].n_bits, 21u);
    // 21 bits fill two bytes and five bits of the third. The third pattern byte is 2 * 37 + 11 =
    // 85 = 0x55, of which 0x55 & 0x1F = 0x15 remains.
    EXPECT_EQ(g.sections[1].bytes[2], pattern(3)[2] & 0x1F);  // bits past the count are 0
}

TEST(PgmProgrammingFile, DamagedImagesAreRefusedWithAReason)
{
    const std::vector<u8> good = fpga_file().to_bytes();
    struct CASE {
        const char* what;
        std::function<std::vector<u8>()> make;
        const char* reason;
    };
    // Makes the reader get past its checksum test, so that the case fails on the structure behind
    // it. The body must end in four bytes that may be dropped.
    auto with_crc = [](std::vector<u8> body) {
        // Rewrites the trailing checksum so that only the structure is wrong.
        body.erase(body.end() - 4, body.end());
        PGMIO_PROGRAMMING_FILE dummy;
        (void)dummy;
        // Bitwise CRC-32 in its reflected form: start with all ones, invert at the end. It is
        // computed here separately from the writer, so it also checks which checksum the format
        // uses.
        u32 crc = 0xFFFFFFFFu;
        for (u8 b : body) {
            crc ^= b;
            // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the
            // polynomial is applied without a branch.
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        crc ^= 0xFFFFFFFFu;
        // The checksum is stored low byte first.
        for (int k = 0; k < 4; ++k)
            body.push_back(static_cast<u8>(crc >> (8 * k)));
        return body;
    };
    // The rows also fix the order of the tests. A wrong magic is reported although the checksum no
    // longer fits either, and plain truncation shows as a checksum error. In the row with a good
    // checksum, 20 bytes are cut and four placeholders added, which with_crc replaces; the section
    // then lacks 16 of its 125 data bytes.
    const CASE cases[] = {
        {"empty", [] { return std::vector<u8>(); }, "not a programming file"},
        {"wrong magic", [&] { auto b = good; b[0] = 'X'; return b; }, "not a programming file"},
        {"flipped data bit", [&] { auto b = good; b[b.size() - 10] ^= 1; return b; }, "checksum error"},
        {"truncated", [&] { auto b = good; b.erase(b.end() - 20, b.end()); return b; }, "checksum error"},
        {"truncated with good checksum", [&] { auto b = good; b.erase(b.end() - 20, b.end()); b.resize(b.size() + 4); return with_crc(b); },
         "truncated section 0"},
        {"version 3", [&] { auto b = good; b[8] = 3; return with_crc(b); }, "unsupported format version 3"},
        {"huge bit count", [&] {
             // The u64 bit count of the only section sits 8 bytes before its data.
             auto b = good;
             // Counted from the end: 4 checksum bytes, 125 data bytes, then the 8 bytes of the
             // count. The count is stored low byte first, so offset 7 is its top byte, and 0x7F
             // there makes a number far beyond 1000 bits.
             const std::size_t count_at = b.size() - 4 - 125 - 8;
             b[count_at + 7] = 0x7F;
             return with_crc(b);
         },
         "section 0 size does not match its bit count"},
        {"trailing bytes", [&] { auto b = good; b.insert(b.end() - 4, 0); return with_crc(b); },
         "unexpected data after the last section"},
    };
    // The exact reason is compared, so a case that is refused by some other test than the intended
    // one fails here.
    for (const auto& c : cases) {
        const std::vector<u8> bytes = c.make();
        PGMIO_PROGRAMMING_FILE out;
        std::string error;
        EXPECT_FALSE(PGMIO_PROGRAMMING_FILE::from_bytes(bytes.data(), bytes.size(), out, error)) << c.what;
        EXPECT_EQ(error, c.reason) << c.what;
    }
}

TEST(PgmCreateChainElement, FillsTheElementFromItsFile)
{
    MESSAGE_RECORDER recorder;
    TEMP_DIR dir;
    PGMIO_PROGRAMMING_FILE f = fpga_file();
    f.options["sfl"] = 1;
    f.options["key_flags"] = 1;
    f.options["option_byte"] = 0x81;
    f.options["cfi_page"] = 1;
    // A serial-flash-loader file carries the flash's whole image.
    f.add_flash_section("ASC-S64", PGM_OP_PROGRAM, pattern(8u << 20), 64u << 20);
    f.add_flash_section("CFI-F128", PGM_OP_VERIFY, pattern(4), 32);
    ASSERT_TRUE(f.write(dir.file("a.pgf")));

    // Starting without a device proves that the device found below came from the file.
    PGM_CHAIN_ELEMENT e(nullptr);
    e.m_file_path = dir.file("a.pgf");
    ASSERT_TRUE(fill(e));
    EXPECT_TRUE(recorder.records().empty());
    // Pointers are compared, so the element must refer to the index's own record and not to a
    // copy.
    EXPECT_EQ(e.get_device(), device("HV5F30"));
    EXPECT_EQ(e.instr(PGM_INSTR_IDCODE).get_data_in_dword(), device("HV5F30")->instr_code(PGM_INSTR_IDCODE));
    EXPECT_EQ(e.get_operation_mask(), PGM_OP_PROGRAM | PGM_OP_VERIFY);
    ASSERT_NE(e.get_bitfield(), nullptr);
    EXPECT_EQ(e.get_bitfield()->get_bit_size(), 1000u);
    EXPECT_EQ(e.get_bitstream_size(0, 0), 1000u);
    EXPECT_EQ(std::vector<u8>(e.get_bitfield()->get_base_address(), e.get_bitfield()->get_base_address() + 125),
              pattern(125));
    EXPECT_TRUE(e.is_sfl());
    EXPECT_EQ(e.get_key_flags(), 1);
    EXPECT_EQ(e.get_option_byte(), 0x81);
    EXPECT_EQ(e.get_n_children(), 2u);
    EXPECT_EQ(e.get_child_operation_mask(0), PGM_OP_PROGRAM);
    EXPECT_EQ(e.get_child_operation_mask(1), PGM_OP_VERIFY);
    // Secondary devices follow the order of the flash sections and count from 0, without the
    // device data section. Index 2 is therefore past the end in the check for a null address
    // below.
    EXPECT_EQ(e.get_sec_device(0), device("ASC-S64"));
    EXPECT_EQ(e.get_sec_device(1), device("CFI-F128"));
    EXPECT_EQ(e.find_cfi_device_page(), 1);
    EXPECT_EQ(e.get_bitfield()->get_sec_device_name(1), "CFI-F128");
    EXPECT_EQ(e.get_bitfield()->get_qword_sec_bit_size(0), 64u << 20);
    EXPECT_EQ(e.get_bitfield()->get_sec_base_address(2), nullptr);

    // Read again without taking the operations: the element keeps its own.
    e.set_operation_mask(PGM_OP_EXAMINE);
    ASSERT_TRUE(fill(e, false, false));
    EXPECT_EQ(e.get_operation_mask(), PGM_OP_EXAMINE);
    EXPECT_EQ(e.get_n_children(), 2u);  // refilled, not doubled
}

TEST(PgmCreateChainElement, SoftProcessorValuesComeFromTheFileOptions)
{
    TEMP_DIR dir;
    PGMIO_PROGRAMMING_FILE f = fpga_file();
    // Values 1 and 3 are left out on purpose, since an option missing from the file must read as
    // 0.
    f.options["ufp_child"] = 1;
    f.options["ufp_value_0"] = 2;
    f.options["ufp_value_2"] = 0x1234;
    ASSERT_TRUE(f.write(dir.file("u.pgf")));
    PGM_CHAIN_ELEMENT e(nullptr);
    e.m_file_path = dir.file("u.pgf");
    ASSERT_TRUE(fill(e));
    EXPECT_TRUE(e.has_ufp_child());
    EXPECT_EQ(e.get_ufp_value(0), 2u);
    EXPECT_EQ(e.get_ufp_value(1), 0u);
    EXPECT_EQ(e.get_ufp_value(2), 0x1234u);
    EXPECT_EQ(e.get_ufp_value(3), 0u);
}

TEST(PgmCreateChainElement, RefusedFilesPostAMessageAndLeaveTheElementAlone)
{
    TEMP_DIR dir;
    PGMIO_PROGRAMMING_FILE unknown = fpga_file();
    unknown.device_name = "NO-SUCH-FPGA";
    ASSERT_TRUE(unknown.write(dir.file("unknown.pgf")));
    PGMIO_PROGRAMMING_FILE other = fpga_file();
    other.device_name = "HV5F60";
    ASSERT_TRUE(other.write(dir.file("other.pgf")));
    PGMIO_PROGRAMMING_FILE bad_flash = fpga_file();
    bad_flash.add_flash_section("NO-SUCH-FLASH", PGM_OP_PROGRAM, {}, 0);
    ASSERT_TRUE(bad_flash.write(dir.file("flash.pgf")));
    auto damaged = fpga_file().to_bytes();
    // One bit is changed without renewing the checksum, which gives the "checksum error" text
    // expected below.
    damaged[20] ^= 0x40;
    write_bytes(dir.file("damaged.pgf"), damaged);

    struct CASE {
        const char* what;
        std::string path;
        const PGM_DEVICE* start_device;
        bool use_file_device;
        PGMIO_CONFIG_SCHEME scheme;
        u32 id;
        std::string text;
    };
    // The paths are held as strings because the expected messages repeat them word for word.
    const std::string p_unknown = dir.file("unknown.pgf"), p_other = dir.file("other.pgf"),
                      p_flash = dir.file("flash.pgf"), p_damaged = dir.file("damaged.pgf"),
                      p_missing = dir.file("missing.pgf");
    // other.pgf serves two rows. With use_file_device false, its HV5F60 clashes with the element's
    // HV5F30; with true, the device is accepted and the load stops at the scheme instead. The last
    // row has neither file nor device, so there is nothing to build from.
    const CASE cases[] = {
        {"missing file", p_missing, device("HV5F30"), true, PGMIO_CONFIG_SCHEME_DEFAULT, 213001,
         "Can't open programming file " + p_missing},
        {"damaged file", p_damaged, device("HV5F30"), true, PGMIO_CONFIG_SCHEME_DEFAULT, 213002,
         "Programming file " + p_damaged + " is not valid: checksum error"},
        {"unknown device", p_unknown, device("HV5F30"), true, PGMIO_CONFIG_SCHEME_DEFAULT, 213003,
         "Programming file " + p_unknown + " is for device NO-SUCH-FPGA, which the device database does not hold"},
        {"other device", p_other, device("HV5F30"), false, PGMIO_CONFIG_SCHEME_DEFAULT, 213004,
         "Programming file " + p_other + " is for device HV5F60, but device 3 of the chain is HV5F30"},
        {"unknown flash", p_flash, device("HV5F30"), true, PGMIO_CONFIG_SCHEME_DEFAULT, 213007,
         "Programming file " + p_flash +
             " names flash device NO-SUCH-FLASH, which the device database does not hold"},
        {"scheme", p_other, device("HV5F30"), true, PGMIO_SLST_X8, 213006,
         "Configuration scheme 20 is not supported for programming file " + p_other},
        {"no file, no device", "", nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 213005, "No device is given for device 3"},
    };
    for (const auto& c : cases) {
        // A new recorder for each row lets the test demand exactly one record.
        MESSAGE_RECORDER recorder;
        PGM_CHAIN_ELEMENT e(c.start_device);
        // Positions count from 0 but messages count from 1, so position 2 appears as "device 3" in
        // the texts.
        e.m_chain_position = 2;
        e.m_file_path = c.path;
        // A mask that none of the files carry serves as a marker: if a refused load had already
        // copied the file's operations, the check below would show it.
        e.set_operation_mask(PGM_OP_EXAMINE);
        EXPECT_FALSE(fill(e, c.use_file_device, true, c.scheme)) << c.what;
        const auto records = recorder.records();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].id, c.id) << c.what;
        EXPECT_EQ(records[0].type, MSG_POST_ERROR) << c.what;
        EXPECT_EQ(records[0].text, c.text) << c.what;
        EXPECT_EQ(e.get_device(), c.start_device) << c.what;
        EXPECT_EQ(e.get_operation_mask(), PGM_OP_EXAMINE) << c.what;
        // The file with the unknown flash has valid device data in front, yet none of it may stay
        // attached after the refusal.
        EXPECT_EQ(e.get_bitfield(), nullptr) << c.what;
    }
}

TEST(PgmCreateChainElement, ElementWithoutFileKeepsItsDevice)
{
    MESSAGE_RECORDER recorder;
    PGM_CHAIN_ELEMENT e(device("GEN-X8"));
    EXPECT_TRUE(fill(e));
    EXPECT_TRUE(recorder.records().empty());
    // A null element is refused by the return value, without being dereferenced.
    EXPECT_FALSE(PGM_CHAIN_ELEMENT::create_chain_element(nullptr, true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                         false, 0));
}

TEST(PgmCreateChainElement, JamProgramsAreTakenAsTheyAre)
{
    MESSAGE_RECORDER recorder;
    TEMP_DIR dir;
    const std::vector<u8> program = pattern(77);
    // The upper-case extension must be recognised too. The content is an arbitrary pattern, so
    // loading cannot depend on the bytes forming a real program.
    write_bytes(dir.file("p.JBC"), program);

    PGM_CHAIN_ELEMENT e(device("ZLB-D56"));
    e.m_file_path = dir.file("p.JBC");
    // The device and the operations must be set by the caller, because loading a Jam program
    // leaves both as they were.
    e.set_operation_mask(PGM_OP_PROGRAM);
    ASSERT_TRUE(fill(e));
    ASSERT_NE(e.get_bitfield(), nullptr);
    EXPECT_EQ(e.get_bitfield()->get_byte_size(), 77u);
    EXPECT_EQ(std::vector<u8>(e.get_bitfield()->get_jam_buffer(), e.get_bitfield()->get_jam_buffer() + 77), program);
    EXPECT_EQ(e.get_device(), device("ZLB-D56"));
    EXPECT_EQ(e.get_operation_mask(), PGM_OP_PROGRAM);

    PGM_CHAIN_ELEMENT no_device(nullptr);
    no_device.m_file_path = dir.file("p.JBC");
    EXPECT_FALSE(fill(no_device));
    // The recorder has run since the start of the test, so a list with this one ID also shows that
    // the first load posted nothing.
    ASSERT_EQ(recorder.ids(), std::vector<u32>{213005});
}

// Stores the value high byte first, so 0x4A414D01 becomes 4A 41 4D 01. The four bytes from at
// onwards must already exist, as the vector is not grown.
void put_be32(std::vector<u8>& v, std::size_t at, u32 value)
{
    for (int k = 0; k < 4; ++k)
        v[at + k] = static_cast<u8>(value >> (24 - 8 * k));
}

// A byte-code image of format 2 whose action table names the given actions.
std::vector<u8> jbc_with_actions(const std::vector<std::string>& actions)
{
    // The layout is header, then strings, then action table. For VERIFY and BLANKCHECK the strings
    // take 7 + 11 = 18 bytes with their ending zeros, so the table starts at 68 + 18 = 86 and the
    // image ends at 86 + 2 * 12 = 110.
    constexpr u32 HEADER = 68;
    std::string strings;
    std::vector<u32> offsets;
    for (const auto& a : actions) {
        // The offset is taken before the name is appended, so it points to the name's first
        // character, counted from the start of the string table.
        offsets.push_back(static_cast<u32>(strings.size()));
        strings += a;
        strings += '\0';
    }
    const u32 action_table = HEADER + static_cast<u32>(strings.size());
    const u32 size = action_table + 12 * static_cast<u32>(actions.size());
    std::vector<u8> v(size, 0);
    put_be32(v, 0, 0x4A414D01);
    put_be32(v, 4, action_table);
    put_be32(v, 12, HEADER);  // string table
    // The data section, the code section and the end of code all point to the end of the image,
    // which leaves both sections empty.
    put_be32(v, 28, size);    // data section
    put_be32(v, 32, size);    // code section
    put_be32(v, 36, size);    // end of code
    put_be32(v, 48, static_cast<u32>(actions.size()));
    std::copy(strings.begin(), strings.end(), v.begin() + HEADER);
    // An action entry is 12 bytes long. Its first four hold the name offset, and the other eight
    // stay 0.
    for (std::size_t i = 0; i < actions.size(); ++i)
        put_be32(v, action_table + 12 * i, offsets[i]);
    return v;
}

TEST(PgmCreateChainElement, JamDeviceTypeComesFromTheProgramsActions)
{
    std::vector<u8> format1(60, 0);
    put_be32(format1, 0, 0x4A414D00);
    // One line is a comment and one starts with XACTION, so neither may count as an ACTION
    // statement. Counting the commented KEY_PROGRAM would add 0x20 to the expected type.
    const std::string source = "NOTE \"DEVICE\" \"X\";\nACTION PROGRAM = DO_PROGRAM;\nACTION CONFIGURE = A;\n"
                               "'ACTION KEY_PROGRAM in a comment is not a statement start\nXACTION VERIFY = V;\n";
    struct CASE {
        const char* what;
        const char* file;
        std::vector<u8> bytes;
        u32 type;
    };
    // The type is a set of bits: PROGRAM gives 0x04, CONFIGURE 0x08, KEY_PROGRAM 0x20 and
    // KEY_CONFIGURE 0x40, so the first row is 0x04 | 0x40 = 0x44. Names match in either case and
    // as a whole, since KEY_PROGRAM does not set 0x04. Format 1 gives 0x04 without any action
    // names, and bytes that are no program give 0 but still load.
    const CASE cases[] = {
        {"format 2, program and key configure", "a.jbc", jbc_with_actions({"PROGRAM", "VERIFY", "key_configure"}), 0x44},
        {"format 2, configure and key program", "b.jbc", jbc_with_actions({"CONFIGURE", "KEY_PROGRAM"}), 0x28},
        {"format 2, no program action", "c.jbc", jbc_with_actions({"VERIFY", "BLANKCHECK"}), 0},
        {"format 1", "d.jbc", format1, 0x04},
        {"source text", "e.jam", std::vector<u8>(source.begin(), source.end()), 0x0C},
        {"not a program", "f.jbc", std::vector<u8>(10, 0xAB), 0},
    };
    TEMP_DIR dir;
    for (const auto& c : cases) {
        MESSAGE_RECORDER recorder;
        write_bytes(dir.file(c.file), c.bytes);
        PGM_CHAIN_ELEMENT e(device("ZLB-D56"));
        e.m_file_path = dir.file(c.file);
        ASSERT_TRUE(fill(e)) << c.what;
        EXPECT_EQ(e.get_bitfield()->get_jam_device_type(), c.type) << c.what;
    }
}

TEST(PgmioDeviceFileReader, ReadsDeviceAndDataWithoutCompanionFile)
{
    MESSAGE_RECORDER recorder;
    TEMP_DIR dir;
    ASSERT_TRUE(fpga_file().write(dir.file("a.pgf")));
    const PGM_DEVICE* d = nullptr;
    std::unique_ptr<PGMIO_BITFIELD> bf;
    // The name "none" stands for no companion file.
    ASSERT_TRUE(PGMIO_DEVICE_FILE_READER::read_file(dir.file("a.pgf"), "none", d, bf));
    EXPECT_EQ(d, device("HV5F30"));
    ASSERT_NE(bf, nullptr);
    EXPECT_EQ(bf->get_bit_size(), 1000u);
    EXPECT_TRUE(recorder.records().empty());

    // Both results are cleared first, so that the null check after the refusal says something
    // about the second call.
    d = nullptr;
    bf.reset();
    // The main file is valid, so it is the companion name alone that causes the refusal, and the
    // message names b.pgf.
    EXPECT_FALSE(PGMIO_DEVICE_FILE_READER::read_file(dir.file("a.pgf"), "b.pgf", d, bf));
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(recorder.texts(), std::vector<std::string>{"Programming file b.pgf is not valid: companion files are not supported"});
}

TEST(PgmCreateChainElement, SramBitstreamFilesGiveDeviceDataAndProgram)
{
    MESSAGE_RECORDER recorder;
    TEMP_DIR dir;
    const PGM_DEVICE* fpga = device("HV5F60");
    // Family and IDCODE come from the device record, so the image agrees with the device it names.
    // 317 bits take 40 bytes, and the size read back must be 317 and not the 320 that those bytes
    // could hold.
    const auto image = PGMIO_SRAM_IMAGE::make("HV5F60", fpga->family(), fpga->jtag_info().first_idcode(), pattern(40), 317);
    std::string error;
    ASSERT_TRUE(PGMIO_SRAM_FILE_WRITER::write(dir.file("c.DSB"), image, error)) << error;

    PGM_CHAIN_ELEMENT e(nullptr);
    e.m_file_path = dir.file("c.DSB");
    ASSERT_TRUE(fill(e));
    EXPECT_EQ(e.get_device(), fpga);
    EXPECT_EQ(e.get_operation_mask(), PGM_OP_PROGRAM);
    EXPECT_EQ(e.get_bitstream_size(0, 0), 317u);
    EXPECT_TRUE(recorder.records().empty());

    // The same file for an element that holds another device.
    PGM_CHAIN_ELEMENT other(device("HV5F30"));
    other.m_file_path = dir.file("c.DSB");
    // With use_file_device false the HV5F60 image must not replace the element's HV5F30, so it is
    // refused with the same message ID as a programming file for another device.
    EXPECT_FALSE(fill(other, false));
    EXPECT_EQ(recorder.ids(), std::vector<u32>{213004});
    EXPECT_EQ(other.get_bitfield(), nullptr);
}

}  // namespace
