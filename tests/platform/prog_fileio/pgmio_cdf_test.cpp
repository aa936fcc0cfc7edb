/*
 * Checks that PGMIO_CDF writes a device chain as text and reads it back, and that both directions
 * refuse what they can't handle. A read fills in the mode, the elements and the value, and can
 * also load the programming files the device lines name. When a read is refused, the elements stay
 * empty, the checked outputs keep their values and a message is recorded. The tests write a file
 * in a temporary directory, start a MESSAGE_RECORDER before the call under test and compare
 * message numbers and texts. The caller owns the elements a read returns.
 */
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_cdf.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "support/message_recorder.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

void write_text(const std::string& path, const std::string& text)
{
    // Binary mode keeps "\r\n" and zero bytes as given. The temporary stream closes at the end of
    // the statement, so the text is in the file before the reader opens it.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns what the reader hands out.
struct READ_CHAIN {
    std::vector<PGM_CHAIN_ELEMENT*> elements;
    // A failed ASSERT returns from the test at once, so the elements are freed here and not by
    // code at the test's end.
    ~READ_CHAIN()
    {
        for (PGM_CHAIN_ELEMENT* e : elements)
            delete e;
    }
};

}  // namespace

TEST(PgmioCdf, ChainRoundTripsThroughTheFile)
{
    TEMP_DIR dir;
    MESSAGE_RECORDER recorder;
    PGM_CHAIN chain{"HV5F30", "GEN-X8", "PGM_DUMMY_PART", "HV5F60"};
    chain[0]->set_operation_mask(PGM_OP_PROGRAM);
    // The space and the quotes here, and the backslash in the other path below, must be quoted and
    // escaped in the file to come back unchanged.
    chain[0]->m_file_path = FIO_PATH("/boards/a \"quoted\" dir/a.dsb");
    chain[0]->m_selected = 1;
    // The top bit shows that the mask is carried as an unsigned 32-bit number.
    chain[3]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY | 0x80000000u);
    chain[3]->m_file_path = FIO_PATH("/b\\c.pgf");
    chain[3]->set_user_display_name("Right FPGA");
    const std::string cdf = dir.file("chain.cdf");
    ASSERT_TRUE(PGMIO_CDF::write(FIO_PATH(cdf), PGM_JTAG, chain.elements(), 77));

    // Starts as a mode other than the one written, so the check below proves the reader set it.
    PGM_PROGRAMMING_MODE mode = PGM_PASSIVE_SERIAL;
    unsigned long value = 0;
    READ_CHAIN read;
    // The last argument is false, so the programming files are not opened and the made-up paths do
    // no harm.
    ASSERT_TRUE(PGMIO_CDF::read(FIO_PATH(cdf), mode, read.elements, value, nullptr, false));
    EXPECT_TRUE(recorder.records().empty());
    EXPECT_EQ(mode, PGM_JTAG);
    EXPECT_EQ(value, 77u);
    ASSERT_EQ(read.elements.size(), chain.size());
    for (u32 i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE(i);
        const PGM_CHAIN_ELEMENT& a = *chain[i];
        const PGM_CHAIN_ELEMENT& b = *read.elements[i];
        EXPECT_EQ(b.get_device(), a.get_device());
        EXPECT_EQ(b.get_operation_mask(), a.get_operation_mask());
        EXPECT_EQ(b.get_file_path().text(), a.get_file_path().text());
        EXPECT_EQ(b.m_selected, a.m_selected);
        EXPECT_EQ(b.get_user_display_name(), a.get_user_display_name());
        // The position is the element's place in the file, counted from 0.
        EXPECT_EQ(b.m_chain_position, i);
    }
    // Written again, the same text.
    const std::string again = dir.file("again.cdf");
    // Writing what was read and comparing the bytes also catches a loss in fields that the loop
    // above does not compare.
    ASSERT_TRUE(PGMIO_CDF::write(FIO_PATH(again), mode, read.elements, value));
    EXPECT_EQ(read_text(again), read_text(cdf));
}

TEST(PgmioCdf, ReadsCommentsNumbersRelativePathsAndProgrammingFiles)
{
    TEMP_DIR dir;
    MESSAGE_RECORDER recorder;
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = "HV5F30";
    file.operation_mask = PGM_OP_PROGRAM;
    file.set_device_data({0x12, 0x34}, 16);
    // Each flash section becomes a child of the element when the chain is read, so this file gives
    // two children, both named ASC-S16.
    file.add_flash_section("ASC-S16", PGM_OP_PROGRAM, {0xFF}, 8);
    file.add_flash_section("ASC-S16", PGM_OP_PROGRAM, {0xFF}, 8, 0, 1);  // the second of two cascaded flashes
    ASSERT_TRUE(file.write(FIO_PATH(dir.file("a.pgf"))));
    const std::string cdf = dir.file("chain.cdf");
    // The text mixes what the format allows: a comment, a blank line, leading spaces, a "\r\n"
    // ending, the mode as a number, a quoted name in lower case, an unquoted one, and masks in
    // decimal or hex.
    write_text(cdf,
               "# a comment\n\n  DORV-CHAIN 1\r\nmode 2\n"
               "device \"hv5f30\" file=\"a.pgf\" ops=3 children=0x2,8\n"
               "device GEN-X8 ops=0x0\n");
    PGM_PROGRAMMING_MODE mode = PGM_PASSIVE_SERIAL;
    // Starts at 9 to show that a file without a value line sets it to 0 and does not leave it
    // alone.
    unsigned long value = 9;
    READ_CHAIN read;
    ASSERT_TRUE(PGMIO_CDF::read(FIO_PATH(cdf), mode, read.elements, value, nullptr, true));
    EXPECT_TRUE(recorder.records().empty());
    EXPECT_EQ(mode, PGM_JTAG);
    EXPECT_EQ(value, 0u);  // no value line
    ASSERT_EQ(read.elements.size(), 2u);
    EXPECT_EQ(read.elements[0]->get_name(), "HV5F30");
    // A relative path is taken from the directory of the chain description, not from the working
    // directory.
    EXPECT_EQ(read.elements[0]->get_file_path().text(), dir.file("a.pgf"));
    EXPECT_EQ(read.elements[0]->get_operation_mask(), 3u);  // the line's, not the file's
    ASSERT_NE(read.elements[0]->get_bitfield(), nullptr);
    // The 16 bits are those set by set_device_data above, which shows that the programming file
    // was really loaded.
    EXPECT_EQ(read.elements[0]->get_bitfield()->get_bit_size(), 16u);
    ASSERT_EQ(read.elements[0]->get_n_children(), 2u);
    // The children list replaces the masks stored in the programming file, in the order of its
    // flash sections: 0x2 for the first and 8 for the second.
    EXPECT_EQ(read.elements[0]->get_child_operation_mask(0), 2u);
    EXPECT_EQ(read.elements[0]->get_child_operation_mask(1), 8u);
    EXPECT_EQ(read.elements[1]->get_name(), "GEN-X8");
}

TEST(PgmioCdf, MalformedFilesAreRefusedWithTheLineAndNothingIsAdded)
{
    struct CASE {
        const char* text;
        const char* message;  // text after "Chain description file <path> is not valid: "
    };
    // The line number is where the fault is noticed. A missing mode shows at the device line that
    // needs it, a missing device line only at the end of the file. Numbers must fit in 32 bits, so
    // 4294967296, which is 2 to the power 32, is refused. In the NOPE-1 case a good device comes
    // first, and it must not be handed out either.
    const CASE cases[] = {
        {"", "line 0: the file is empty"},
        {"# only a comment\n", "line 1: the file is empty"},
        {"CHAIN 1\n", "line 1: the file does not begin with \"DORV-CHAIN 1\""},
        {"DORV-CHAIN 2\n", "line 1: format version 2 is not supported"},
        {"DORV-CHAIN 1\ndevice GEN-X8\n", "line 2: no mode line"},
        {"DORV-CHAIN 1\nmode JTAG\n", "line 2: no device line"},
        {"DORV-CHAIN 1\nmode JTAG\nmode JTAG\n", "line 3: mode given twice"},
        {"DORV-CHAIN 1\nmode 4\n", "line 2: unknown mode 4"},
        {"DORV-CHAIN 1\nmode -1\n", "line 2: unknown mode -1"},
        {"DORV-CHAIN 1\nmode JTAG\nvalue 4294967296\n", "line 3: value takes one unsigned 32-bit number"},
        {"DORV-CHAIN 1\nmode JTAG\nvalue -1\n", "line 3: value takes one unsigned 32-bit number"},
        {"DORV-CHAIN 1\nmode JTAG\nspeed 3\n", "line 3: unknown statement speed"},
        {"DORV-CHAIN 1\nmode JTAG\ndevice\n", "line 3: a device line begins with the device name"},
        {"DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8 ops=0x100000000\n",
         "line 3: operation mask \"0x100000000\" is not a 32-bit number"},
        {"DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8 ops=12abc\n", "line 3: operation mask \"12abc\" is not a 32-bit number"},
        {"DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8 ops=1 ops=2\n", "line 3: field ops given twice"},
        {"DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8 colour=red\n", "line 3: unknown field colour"},
        {"DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8 file=\"a.pgf\n", "line 3: unterminated quoted text"},
        {"DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8 file=\"a\\q\"\n", "line 3: unknown escape \\q"},
        {"DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8 selected=2\n", "line 3: selected must be 0 or 1"},
        {"DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8\ndevice NOPE-1\n", "line 4: device NOPE-1 is not in the device database"},
        {"DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8 stray\n", "line 3: \"stray\" is not a key=value field"},
    };
    TEMP_DIR dir;
    const std::string cdf = dir.file("bad.cdf");
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(cdf, c.text);
        // Made anew for each case, so that the count of one message below belongs to this case
        // alone.
        MESSAGE_RECORDER recorder;
        // The mode and the value start at settings the cases do not write, so the checks below
        // show that a refused read leaves both alone.
        PGM_PROGRAMMING_MODE mode = PGM_ACTIVE_SERIAL;
        unsigned long value = 5;
        READ_CHAIN read;
        EXPECT_FALSE(PGMIO_CDF::read(FIO_PATH(cdf), mode, read.elements, value, nullptr, false));
        EXPECT_TRUE(read.elements.empty());
        EXPECT_EQ(mode, PGM_ACTIVE_SERIAL);
        EXPECT_EQ(value, 5u);
        ASSERT_EQ(recorder.records().size(), 1u);
        // Message 213101 is for a file whose content is refused; one that can't be opened gets
        // 213102, and a failed write gets 213103.
        EXPECT_EQ(recorder.records()[0].id, 213101u);
        EXPECT_EQ(recorder.texts()[0], "Chain description file " + cdf + " is not valid: " + c.message);
    }
}

TEST(PgmioCdf, OverlongLinesBinaryDataAndMissingFilesAreRefused)
{
    TEMP_DIR dir;
    const std::string cdf = dir.file("x.cdf");
    {
        MESSAGE_RECORDER recorder;
        // The 5000 characters of the display name alone take the line past the limit of 4096.
        write_text(cdf, "DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8 display=\"" + std::string(5000, 'x') + "\"\n");
        PGM_PROGRAMMING_MODE mode = PGM_JTAG;
        unsigned long value = 0;
        READ_CHAIN read;
        EXPECT_FALSE(PGMIO_CDF::read(FIO_PATH(cdf), mode, read.elements, value, nullptr, false));
        EXPECT_EQ(recorder.texts().at(0),
                  "Chain description file " + cdf + " is not valid: line 3: line longer than 4096 characters");
    }
    {
        MESSAGE_RECORDER recorder;
        // The length is given because a string built from the literal alone would end at the zero
        // byte inside it.
        write_text(cdf, std::string("DORV-CHAIN 1\nmode JTAG\0\n", 25));
        PGM_PROGRAMMING_MODE mode = PGM_JTAG;
        unsigned long value = 0;
        READ_CHAIN read;
        EXPECT_FALSE(PGMIO_CDF::read(FIO_PATH(cdf), mode, read.elements, value, nullptr, false));
        EXPECT_EQ(recorder.texts().at(0),
                  "Chain description file " + cdf + " is not valid: line 2: line holds a zero byte");
    }
    {
        MESSAGE_RECORDER recorder;
        PGM_PROGRAMMING_MODE mode = PGM_JTAG;
        unsigned long value = 0;
        READ_CHAIN read;
        // Nothing was written to this path, so the failure comes from opening the file and its
        // message has no line number.
        EXPECT_FALSE(PGMIO_CDF::read(FIO_PATH(dir.file("none.cdf")), mode, read.elements, value, nullptr, false));
        ASSERT_EQ(recorder.records().size(), 1u);
        EXPECT_EQ(recorder.records()[0].id, 213102u);
        EXPECT_EQ(recorder.texts()[0], "Can't open chain description file " + dir.file("none.cdf"));
    }
}

TEST(PgmioCdf, RefusedProgrammingFileRefusesTheChain)
{
    TEMP_DIR dir;
    const std::string cdf = dir.file("x.cdf");
    // The first device is good and has no file. It must still not be returned when the second
    // one's programming file can't be loaded.
    write_text(cdf, "DORV-CHAIN 1\nmode JTAG\ndevice GEN-X8\ndevice HV5F30 file=\"missing.pgf\" ops=1\n");
    MESSAGE_RECORDER recorder;
    PGM_PROGRAMMING_MODE mode = PGM_PASSIVE_SERIAL;
    unsigned long value = 0;
    READ_CHAIN read;
    // True as the last argument makes the reader open the programming file, which is what fails
    // here.
    EXPECT_FALSE(PGMIO_CDF::read(FIO_PATH(cdf), mode, read.elements, value, nullptr, true));
    EXPECT_TRUE(read.elements.empty());
    EXPECT_EQ(mode, PGM_PASSIVE_SERIAL);
    ASSERT_FALSE(recorder.records().empty());
    // Only the last message is checked: the chain reader adds none of its own after the library's.
    EXPECT_EQ(recorder.records().back().id, 213001u);  // the programming-file library's own message
}

namespace {
// The callback gets three strings and no context pointer, so it counts its calls in a global that
// the test resets before it checks the count.
int g_update_calls = 0;
PGM_UPDATE_DEVICE_CODE rename_old_part(std::string* name, std::string* file, std::string* display)
{
    ++g_update_calls;
    // Any result other than PGM_UPDATE_DEVICE_KEEP leaves the device unknown, and the read is then
    // refused. On KEEP the reader goes on with the strings as the callback has changed them.
    if (*name != "OLD-PART")
        return static_cast<PGM_UPDATE_DEVICE_CODE>(1);
    *name = "GEN-X8";
    *file = "/new/file.pgf";
    *display = "renamed";
    return PGM_UPDATE_DEVICE_KEEP;
}
}  // namespace

TEST(PgmioCdf, UnknownDevicesAreOfferedToTheHostsUpdateCallback)
{
    TEMP_DIR dir;
    const std::string cdf = dir.file("x.cdf");
    // The device line has neither a file nor a display name, so those found after the read can
    // only come from the callback.
    write_text(cdf, "DORV-CHAIN 1\nmode JTAG\nvalue 3\ndevice OLD-PART ops=1\n");
    {
        MESSAGE_RECORDER recorder;
        g_update_calls = 0;
        PGM_PROGRAMMING_MODE mode = PGM_PASSIVE_SERIAL;
        unsigned long value = 0;
        READ_CHAIN read;
        ASSERT_TRUE(PGMIO_CDF::read(FIO_PATH(cdf), mode, read.elements, value, &rename_old_part, false));
        EXPECT_EQ(g_update_calls, 1);
        // The changed name is looked up in the device database in place of OLD-PART.
        EXPECT_EQ(read.elements.at(0)->get_name(), "GEN-X8");
        EXPECT_EQ(read.elements.at(0)->get_file_path().text(), "/new/file.pgf");
        EXPECT_EQ(read.elements.at(0)->get_user_display_name(), "renamed");
        EXPECT_EQ(value, 3u);
    }
    write_text(cdf, "DORV-CHAIN 1\nmode JTAG\ndevice OTHER-PART\n");
    {
        MESSAGE_RECORDER recorder;
        PGM_PROGRAMMING_MODE mode = PGM_PASSIVE_SERIAL;
        unsigned long value = 0;
        READ_CHAIN read;
        EXPECT_FALSE(PGMIO_CDF::read(FIO_PATH(cdf), mode, read.elements, value, &rename_old_part, false));
        // When the callback declines, the message is the same as in a read without a callback, and
        // it names the device as written in the file.
        EXPECT_EQ(recorder.texts().at(0),
                  "Chain description file " + cdf + " is not valid: line 3: device OTHER-PART is not in the device database");
    }
}

TEST(PgmioCdf, WriterRefusesWhatItCannotDescribe)
{
    TEMP_DIR dir;
    PGM_CHAIN good{"GEN-X8"};
    PGM_CHAIN no_device;
    // The cast selects the overload of add that takes a device; the element then exists but has no
    // device to name in the file.
    no_device.add(static_cast<const PGM_DEVICE*>(nullptr));
    PGM_CHAIN long_path{"GEN-X8"};
    // The path has 5001 characters. The writer keeps to the reader's limit of 4096 a line, so it
    // does not produce a file the reader would refuse.
    long_path[0]->m_file_path = FIO_PATH("/" + std::string(5000, 'p'));
    std::vector<PGM_CHAIN_ELEMENT*> empty;
    // The cases point at the chains above, which must outlive the table.
    struct CASE {
        std::vector<PGM_CHAIN_ELEMENT*>* chain;
        PGM_PROGRAMMING_MODE mode;
        std::string path;
        std::string reason;
    };
    // Messages count devices from 1, so the element at index 0 is "device 1". Mode 7 is cast in to
    // pass a number that names no mode.
    const CASE cases[] = {
        {&no_device.elements(), PGM_JTAG, dir.file("a.cdf"), "device 1 of the chain has no device"},
        {&empty, PGM_JTAG, dir.file("a.cdf"), "a chain holds 1 to 4096 devices"},
        {&good.elements(), static_cast<PGM_PROGRAMMING_MODE>(7), dir.file("a.cdf"), "unknown programming mode 7"},
        {&long_path.elements(), PGM_JTAG, dir.file("a.cdf"), "a device line would be longer than 4096 characters"},
        {&good.elements(), PGM_JTAG, dir.file("no/such/dir/a.cdf"), "the file can't be created"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.reason);
        MESSAGE_RECORDER recorder;
        EXPECT_FALSE(PGMIO_CDF::write(FIO_PATH(c.path), c.mode, *c.chain, 0));
        // Each refusal gives one message with the path and the reason, whether the chain, the mode
        // or the file itself is the cause.
        ASSERT_EQ(recorder.records().size(), 1u);
        EXPECT_EQ(recorder.records()[0].id, 213103u);
        EXPECT_EQ(recorder.texts()[0], "Can't write chain description file " + c.path + ": " + c.reason);
    }
}

TEST(PgmioCdf, WriterQuotesNamesAndTextsAndKeepsRelativePathsPointingAtTheirFiles)
{
    TEMP_DIR dir;
    MESSAGE_RECORDER recorder;
    PGM_CHAIN chain{"GEN-X8", "HV5F30"};
    chain[1]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    // Relative to the working directory, as a host that was given "boards/a.dsb" holds it.
    chain[1]->m_file_path = FIO_PATH("boards/a.dsb");
    chain[1]->set_user_display_name("Left \"A\"");
    const std::string cdf = dir.file("chain.cdf");
    ASSERT_TRUE(PGMIO_CDF::write(FIO_PATH(cdf), PGM_JTAG, chain.elements(), 5));
    EXPECT_TRUE(recorder.records().empty());

    // The writer turns the relative path into an absolute one from the working directory. Left as
    // it was, the reader would take it from the directory of the chain description and name
    // another file.
    const std::string file = (std::filesystem::current_path() / "boards/a.dsb").string();
    // The whole text is compared, so a change of order or spacing shows up. The ops field is
    // written even when it is 0, while file and display are left out for GEN-X8, which has
    // neither. The two operation flags together give 0x3.
    EXPECT_EQ(read_text(cdf), "# Chain description\n"
                              "DORV-CHAIN 1\n"
                              "mode JTAG\n"
                              "value 5\n"
                              "device \"GEN-X8\" ops=0x0\n"
                              "device \"HV5F30\" ops=0x3 file=\"" +
                                  file + "\" display=\"Left \\\"A\\\"\"\n");

    // Read back, the element names the same file (not one beside the chain-description file).
    PGM_PROGRAMMING_MODE mode = PGM_PASSIVE_SERIAL;
    unsigned long value = 0;
    READ_CHAIN read;
    ASSERT_TRUE(PGMIO_CDF::read(FIO_PATH(cdf), mode, read.elements, value, nullptr, false));
    ASSERT_EQ(read.elements.size(), 2u);
    EXPECT_EQ(read.elements[1]->get_file_path().text(), file);
    EXPECT_EQ(read.elements[1]->get_user_display_name(), "Left \"A\"");
}
