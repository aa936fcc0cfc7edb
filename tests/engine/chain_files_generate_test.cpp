// The programmer's chain-file and generated-file operations: chain-description files
// read and written through it, a chain read from a file and engaged, and the SVF and
// JAM texts of a chain.
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "entry_test_board.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace {

// Reads in binary so that the bytes compared are those on disk, with no line-end translation. A
// file that can't be opened gives an empty string, which then fails the caller's content checks.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects the lines that begin with the prefix, in file order and without their line ends.
// Searching backwards from position 0 can match only at the very start, so a prefix found further
// into a line doesn't count.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

// Owns the elements that read_cdf hands back as raw pointers in the vector, and frees them at the
// end of the test, also when an ASSERT leaves it early.
struct OWNED_CHAIN {
    std::vector<PGM_CHAIN_ELEMENT*> elements;
    ~OWNED_CHAIN()
    {
        for (PGM_CHAIN_ELEMENT* e : elements)
            delete e;
    }
};

// Writes an HV5F30 configuration image into `dir` and makes it the file of the chain's
// second device (GEN-X8 beside it has none): a chain the writers describe.
bool with_sram_image(ENTRY_TEMP_DIR& dir, PGM_CHAIN& chain)
{
    // The payload length and the declared bit count both come from entry_config_bits, so the image
    // fits the device exactly; a mismatch would be refused, as the test of refused files shows.
    entry_write_sram_file(dir.file("a.dsb"), "HV5F30", entry_payload(entry_config_bits("HV5F30"), 5),
                          entry_config_bits("HV5F30"));
    // Index 1 is the second device of the chain. The path has to be set before the call below,
    // which works on the element and its file; its result tells the caller whether the chain can
    // be used.
    chain[1]->m_file_path = FIO_PATH(dir.file("a.dsb"));
    return PGM_CHAIN_ELEMENT::create_chain_element(chain[1], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                   false, 0);
}

}  // namespace

TEST(ChainFilesGenerate, HostReadsItsChainFromAFileAndProgramsIt)
{
    ENTRY_TEMP_DIR dir;
    PGMDEV_DEV_INFO_MANAGER::install();
    // Clears progress state kept outside the programmer object, so that an earlier test can't
    // influence this run.
    dorv_progress_reset_for_tests();
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL a(entry_fpga_params("HV5F30")), b(entry_fpga_params("HV5F60"));
    // The devices are added in the same order as the chain file lists them, with the basic device
    // between the two FPGAs. The middle one has the ID code the index knows for GEN-X8, so the
    // chain found matches the chain described.
    board.add_device(a);
    board.add_basic_device("GEN-X8", 8, PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode());
    board.add_device(b);
    // Makes the board reachable under number 7501 while this object lives; set_hardware below
    // selects it by the same number.
    SCX_HARDWARE_REGISTRATION hw(7501, "USB-Vextor [USB-0]", board);
    const std::vector<u8> payload_a = entry_payload(entry_config_bits("HV5F30"), 1), payload_b = entry_payload(entry_config_bits("HV5F60"), 2);
    entry_write_sram_file(dir.file("a.dsb"), "HV5F30", payload_a, entry_config_bits("HV5F30"));
    entry_write_sram_file(dir.file("b.dsb"), "HV5F60", payload_b, entry_config_bits("HV5F60"));
    {
        // The inner block closes the stream, and so writes the text out, before read_cdf opens the
        // file. The image names in it are relative, and the images lie in the same directory as
        // the chain file.
        std::ofstream cdf(dir.file("board.cdf"));
        cdf << "DORV-CHAIN 1\nmode JTAG\n"
               "device HV5F30 ops=0x1 file=\"a.dsb\"\n"
               "device GEN-X8\n"
               "device HV5F60 ops=0x1 file=\"b.dsb\"\n";
    }

    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder;
    OWNED_CHAIN chain;
    // Both this and the value below start with something other than what the file should give, so
    // the checks after read_cdf prove that it set them: the mode becomes JTAG, and the value
    // becomes 0 as the file names none.
    PGM_PROGRAMMING_MODE mode = PGM_PASSIVE_SERIAL;
    unsigned long value = 1;
    ASSERT_TRUE(programmer.read_cdf(FIO_PATH(dir.file("board.cdf")), mode, chain.elements, value, nullptr, true));
    EXPECT_TRUE(recorder.records().empty());
    ASSERT_EQ(mode, PGM_JTAG);
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(programmer.set_hardware(7501));
    EXPECT_TRUE(programmer.engage(mode, &chain.elements, false, nullptr));
    const std::vector<std::string> texts = recorder.texts();
    // The comparison below leaves out the first and last message. With fewer than two messages its
    // begin iterator would pass its end iterator, so the test must stop here.
    ASSERT_GE(texts.size(), 2u);
    // Device indexes count from 1 over the whole chain, so the FPGAs are 1 and 3. GEN-X8 at
    // position 2 asks for no operation and gets no line of its own.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end() - 1),
              (std::vector<std::string>{"Configuring device index 1", "Device 1 contains JTAG ID code 0x05A30EFF",
                                        "Configuring device index 3", "Device 3 contains JTAG ID code 0x05A60EFF",
                                        "Configuration succeeded -- 2 device(s) configured",
                                        "Successfully performed operation(s)"}));
    // Beyond the messages, each FPGA model must hold its own payload, which shows that the two
    // images weren't swapped and that the bypassed device between them didn't shift the data.
    EXPECT_EQ(a.configuration_memory(), payload_a);
    EXPECT_EQ(b.configuration_memory(), payload_b);

    // The chain written back and read again is the same chain.
    recorder.clear();
    ASSERT_TRUE(programmer.write_cdf(FIO_PATH(dir.file("again.cdf")), mode, chain.elements, 42));
    OWNED_CHAIN again;
    // Reads into a separate owner, so that both chains exist side by side for the comparison and
    // each frees its own elements. The value still holds 0 from the first read, so 42 can only
    // come from the file.
    ASSERT_TRUE(programmer.read_cdf(FIO_PATH(dir.file("again.cdf")), mode, again.elements, value, nullptr, false));
    EXPECT_TRUE(recorder.records().empty());
    EXPECT_EQ(value, 42u);
    // Must stop the test on a wrong count, as the loop below indexes three elements in both
    // chains.
    ASSERT_EQ(again.elements.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(again.elements[i]->get_device(), chain.elements[i]->get_device());
        EXPECT_EQ(again.elements[i]->get_file_path().text(), chain.elements[i]->get_file_path().text());
        EXPECT_EQ(again.elements[i]->get_operation_mask(), chain.elements[i]->get_operation_mask());
    }
}

TEST(ChainFilesGenerate, ChainFileErrorsAreTheLibrarysOwn)
{
    ENTRY_TEMP_DIR dir;
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder;
    OWNED_CHAIN chain;
    PGM_PROGRAMMING_MODE mode = PGM_JTAG;
    unsigned long value = 0;
    // No such file exists in the new directory. The read must return false and post one message,
    // with no second one from the programmer on top of it.
    EXPECT_FALSE(programmer.read_cdf(FIO_PATH(dir.file("none.cdf")), mode, chain.elements, value, nullptr, false));
    EXPECT_EQ(recorder.ids(), std::vector<u32>{213102});
    // Empties the recorder so that the next check sees the write's message alone.
    recorder.clear();
    EXPECT_FALSE(programmer.write_cdf(FIO_PATH(dir.file("x.cdf")), mode, chain.elements, 0));
    EXPECT_EQ(recorder.ids(), std::vector<u32>{213103});
}

TEST(ChainFilesGenerate, SvfTextCarriesTheConfigurationStepsInOrder)
{
    ENTRY_TEMP_DIR dir;
    PGMDEV_DEV_INFO_MANAGER::install();
    PGM_CHAIN chain{"GEN-X8", "HV5F30"};
    ASSERT_TRUE(with_sram_image(dir, chain));
    struct CASE {
        bool check;
        int end_in_reset;
    };
    // The two settings change together: the first pass has the compare values and no final reset,
    // the second has the reset and no compare values. Each check below depends on only one of
    // them.
    for (const CASE c : {CASE{true, 0}, CASE{false, 1}}) {
        SCOPED_TRACE(c.check);
        DORV_PROGRAMMER programmer;
        MESSAGE_RECORDER recorder;
        const std::string svf = dir.file("x.svf");
        ASSERT_TRUE(programmer.generate_svf_files(chain.get(), FIO_PATH(svf), -1, c.check, "line one\nline two",
                                                  c.end_in_reset));
        EXPECT_TRUE(recorder.records().empty());
        const std::string text = read_text(svf);
        // The description is split at its line break and each part becomes a comment line of its
        // own, at the very top of the file.
        EXPECT_EQ(text.rfind("// line one\n// line two\n", 0), 0u);
        // HV5F30 next to TDO (its code in the low bits), GEN-X8's BYPASS (8 ones) above it.
        EXPECT_EQ(lines_starting(text, "SIR"),
                  (std::vector<std::string>{"SIR 18 TDI (3FC59);", "SIR 18 TDI (3FCC2);", "SIR 18 TDI (3FCD4);",
                                            "SIR 18 TDI (3FCE3);", "SIR 18 TDI (3FC59);"}));
        const auto sdr = lines_starting(text, "SDR");
        ASSERT_EQ(sdr.size(), 4u);
        if (c.check) {
            // 33 bits are the 32-bit ID code plus one bypass bit of GEN-X8, written as nine hex
            // digits. The mask covers the low 28 bits, so the top four bits of the code, its
            // version field, are not compared.
            EXPECT_EQ(sdr[0], "SDR 33 TDI (000000000) TDO (005A30EFF) MASK (00FFFFFFF);");
            EXPECT_NE(sdr[2].find(" TDO ("), std::string::npos);
        } else {
            // Without checks the same scan is still written, but with nothing to compare, so the
            // number and order of scans don't depend on the check setting.
            EXPECT_EQ(sdr[0], "SDR 33 TDI (000000000);");
            EXPECT_EQ(sdr[2].find(" TDO ("), std::string::npos);
        }
        // The leading 1 is the bypass bit of GEN-X8, which lengthens every data scan; the image
        // bits and the fixed extra lengths follow. Only the start of the line is compared, as the
        // data itself is very long.
        EXPECT_EQ(sdr[1].rfind("SDR " + std::to_string(1 + entry_config_bits("HV5F30") + 96 + 32 + 32) + " TDI (", 0), 0u);
        // The clearing time of 2,000 us becomes 20,000 clocks at 10 MHz.
        EXPECT_NE(text.find("RUNTEST IDLE 20000 TCK ENDSTATE IDLE;\nRUNTEST IDLE 8192 TCK"), std::string::npos);
        // "STATE RESET;" with its line end is 13 characters, so the difference is 13 only when
        // that line is the last in the file. If the line is missing, rfind gives npos, the
        // subtraction wraps to the size plus one, and the comparison is false for a text of this
        // length.
        EXPECT_EQ(text.size() - text.rfind("STATE RESET;\n") == 13, c.end_in_reset != 0);
    }
}

TEST(ChainFilesGenerate, ChainsTheWritersCannotDescribeAreRefusedWithTheReason)
{
    ENTRY_TEMP_DIR dir;
    PGMDEV_DEV_INFO_MANAGER::install();
    entry_write_sram_file(dir.file("a.dsb"), "HV5F30", entry_payload(entry_config_bits("HV5F30"), 5), entry_config_bits("HV5F30"));
    struct CASE {
        const char* reason;
        // Spoils one thing in a chain that was complete until then, so the reason reported can
        // come from nothing else.
        std::function<void(PGM_CHAIN&)> arrange;
        std::string path;
    };
    const CASE cases[] = {
        {"device 2 (HV5F30): operations 0x2 can't be written as vectors (only SRAM configuration can)",
         [](PGM_CHAIN& c) { c[1]->set_operation_mask(PGM_OP_VERIFY); }, "x"},
        {"device 1 (GEN-X8): operations 0x1 can't be written as vectors (only SRAM configuration can)",
         [](PGM_CHAIN& c) { c[0]->set_operation_mask(PGM_OP_PROGRAM); }, "x"},
        {"device 2 (HV5F30) has no configuration data",
         [](PGM_CHAIN& c) {
             // Both sources have to go: the writers can also load the data from the element's
             // file, so dropping the bitfield alone would not leave the device without
             // configuration data.
             c[1]->set_bitfield(std::unique_ptr<PGMIO_BITFIELD>());
             c[1]->m_file_path = FIO_PATH();
         },
         "x"},
        {"the file can't be created", [](PGM_CHAIN&) {}, "no/such/dir/x"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.reason);
        PGM_CHAIN chain{"GEN-X8", "HV5F30"};
        chain[1]->m_file_path = FIO_PATH(dir.file("a.dsb"));
        // Runs before arrange, so each case starts from a chain the writers would accept. The last
        // case changes nothing in it and fails only because the directory in its path doesn't
        // exist.
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain[1], false, nullptr, true,
                                                            PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0));
        c.arrange(chain);
        DORV_PROGRAMMER programmer;
        // Both writers must refuse the same chain with the same reason; just the kind and the path
        // in the message differ. The first letter of the kind selects the extension and the call.
        for (const char* kind : {"SVF", "JAM"}) {
            MESSAGE_RECORDER recorder;
            const std::string path = dir.file(c.path + (kind[0] == 'S' ? ".svf" : ".jam"));
            const bool ok = kind[0] == 'S'
                                ? programmer.generate_svf_files(chain.get(), FIO_PATH(path), -1, true, "", 0)
                                : programmer.generate_jam_files(chain.get(), FIO_PATH(path));
            EXPECT_FALSE(ok) << kind;
            ASSERT_FALSE(recorder.records().empty()) << kind;
            // Looks at the last message, so that others posted before it don't matter here; the
            // test of refused files below checks the full list.
            EXPECT_EQ(recorder.records().back().id, 213121u);
            EXPECT_EQ(recorder.records().back().text,
                      std::string("Can't generate ") + kind + " file " + path + ": " + c.reason);
        }
    }
    // A chain that asks for nothing, or a call that takes no operation, would give a file
    // without scans: refused with the reason, no file written.
    PGM_CHAIN idle{"GEN-X8"};
    PGMDEV_DEV_INFO_MANAGER::install();
    entry_write_sram_file(dir.file("n.dsb"), "HV5F30", entry_payload(entry_config_bits("HV5F30"), 5),
                          entry_config_bits("HV5F30"));
    PGM_CHAIN sram{"GEN-X8", "HV5F30"};
    sram[1]->m_file_path = FIO_PATH(dir.file("n.dsb"));
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(sram[1], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                        false, 0));
    // An operation is written only if both the element and the call ask for it. The two cases
    // remove one side each: the idle chain asks for nothing while -1 allows everything, and the
    // SRAM chain asks to program while the call allows 0. The message prints the call's value as
    // unsigned hex, so -1 reads 0xFFFFFFFF.
    struct NOTHING {
        std::vector<PGM_CHAIN_ELEMENT*>* chain;
        int operations;
        const char* asked;
    };
    for (const NOTHING& c : {NOTHING{idle.get(), -1, "0xFFFFFFFF"}, NOTHING{sram.get(), 0, "0x0"}}) {
        DORV_PROGRAMMER programmer;
        MESSAGE_RECORDER recorder;
        const std::string path = dir.file(std::string("nothing") + c.asked + ".svf");
        EXPECT_FALSE(programmer.generate_svf_files(c.chain, FIO_PATH(path), c.operations, true, "", 0));
        ASSERT_FALSE(recorder.records().empty());
        EXPECT_EQ(recorder.records().back().text,
                  "Can't generate SVF file " + path + ": no device has an operation to write (operations asked: " +
                      c.asked + "; an SRAM device's element needs the program operation in its mask)");
        // The refusal must come before the output is created, otherwise an empty or partial file
        // would be left behind.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// A programming file the bitstream builder refuses is reported once with the builder's
// reason; the writer's line then says only that the data can't be used, never that
// there is none.
TEST(ChainFilesGenerate, AFileTheBuilderRefusesIsReportedWithItsReasonOnly)
{
    ENTRY_TEMP_DIR dir;
    PGMDEV_DEV_INFO_MANAGER::install();
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("HV5F30");
    const u32 family = device->family();
    const u32 idcode = device->jtag_info().first_idcode();
    const u32 bits = entry_config_bits("HV5F30");
    const std::vector<u8> payload = entry_payload(bits, 7);
    struct CASE {
        const char* what;
        u32 family;
        u32 idcode;
        u32 bits;
        std::string reason;
    };
    // Each case departs from the real device in one property and keeps the others right, so one
    // reason applies. The short image declares 8 bits fewer than the device takes, and the message
    // must give both lengths.
    const CASE cases[] = {
        {"short", family, idcode, bits - 8,
         "the configuration image in the file is " + std::to_string(bits - 8) + " bits long; device HV5F30 takes " +
             std::to_string(bits) + " bits"},
        {"family", family + 1, idcode, bits, "the file is for device HV5F30 of family " + std::to_string(family + 1)},
        {"idcode", family, 0x0EEEE0DDu, bits, "the file is for device HV5F30 with JTAG ID code 0x0EEEE0DD"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file(std::string(c.what) + ".dsb");
        std::string error;
        // The file writer accepts these images, since it doesn't compare them with the device; the
        // mismatch has to be found later, when the file is used for the chain.
        ASSERT_TRUE(PGMIO_SRAM_FILE_WRITER::write(
            file, PGMIO_SRAM_IMAGE::make("HV5F30", c.family, c.idcode, payload, c.bits), error))
            << error;
        PGM_CHAIN chain{"GEN-X8", "HV5F30"};
        // The mask is set by hand and create_chain_element isn't called, so the file is first
        // opened while the SVF or JAM text is being generated. That is the path on which the
        // builder's refusal has to reach the user.
        chain[1]->set_operation_mask(PGM_OP_PROGRAM);
        chain[1]->m_file_path = FIO_PATH(file);
        DORV_PROGRAMMER programmer;
        for (const char* kind : {"SVF", "JAM"}) {
            MESSAGE_RECORDER recorder;
            const std::string path = dir.file(std::string(c.what) + (kind[0] == 'S' ? ".svf" : ".jam"));
            const bool ok = kind[0] == 'S'
                                ? programmer.generate_svf_files(chain.get(), FIO_PATH(path), -1, true, "", 0)
                                : programmer.generate_jam_files(chain.get(), FIO_PATH(path));
            EXPECT_FALSE(ok) << kind;
            const auto records = recorder.records();
            // Exactly two messages, the builder's reason first and the writer's line second. As
            // the same chain serves both kinds, this also shows that a failure in the SVF pass
            // doesn't keep the JAM pass from reporting it again.
            ASSERT_EQ(records.size(), 2u) << kind;
            EXPECT_EQ(records[0].id, 211301u);
            EXPECT_EQ(records[0].type, MSG_POST_ERROR);
            EXPECT_EQ(records[0].text, "Can't use programming file " + file + " for device HV5F30 -- " + c.reason);
            EXPECT_EQ(records[1].id, 213121u);
            EXPECT_EQ(records[1].text, std::string("Can't generate ") + kind + " file " + path +
                                           ": device 2 (HV5F30): its configuration data can't be used");
            for (const auto& r : records)
                EXPECT_EQ(r.text.find("no configuration data"), std::string::npos) << r.text;
            EXPECT_FALSE(std::filesystem::exists(path)) << kind;
        }
    }
}

TEST(ChainFilesGenerate, JamSourceCarriesTheSameScansAndChecks)
{
    ENTRY_TEMP_DIR dir;
    PGMDEV_DEV_INFO_MANAGER::install();
    PGM_CHAIN chain{"GEN-X8", "HV5F30"};
    ASSERT_TRUE(with_sram_image(dir, chain));
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder;
    ASSERT_TRUE(programmer.generate_jam_files(chain.get(), FIO_PATH(dir.file("x.jam"))));
    EXPECT_TRUE(recorder.records().empty());
    const std::string text = read_text(dir.file("x.jam"));
    EXPECT_NE(text.find("ACTION CONFIGURE = DO_CONFIGURE;"), std::string::npos);
    // Five instruction scans and four data scans, the same counts as in the SVF text of the same
    // chain.
    EXPECT_EQ(lines_starting(text, "\tIRSCAN").size(), 5u);
    EXPECT_EQ(lines_starting(text, "\tDRSCAN").size(), 4u);
    // The vectors are numbered in scan order: V1 is the first instruction scan with the 18-bit
    // value known from the SVF text, and V2 is the first data scan, whose expected value holds the
    // ID code.
    EXPECT_NE(text.find("\tBOOLEAN V1_TDI[18] = HEX 3FC59;"), std::string::npos);
    EXPECT_NE(text.find("\tBOOLEAN V2_TDO[33] = HEX 005A30EFF;"), std::string::npos);
    EXPECT_EQ(lines_starting(text, "\tIF (!OK) THEN EXIT 6;").size(), 2u);   // the two ID-code checks
    EXPECT_EQ(lines_starting(text, "\tIF (!OK) THEN EXIT 10;").size(), 1u);  // CONF_DONE
    // Here the clearing time stays in microseconds, where the SVF text turns it into clocks; the
    // 8192 clocks after it are the same in both.
    EXPECT_NE(text.find("\tWAIT IDLE, 2000 USEC, IDLE;\n\tWAIT IDLE, 8192 CYCLES, IDLE;"), std::string::npos);
    // The closing lines are 18 characters with the tab and both line ends, so this compares the
    // very end of the text and shows that it was written to the last line.
    EXPECT_EQ(text.substr(text.size() - 18), "\tEXIT 0;\nENDPROC;\n");
}

// A file already there is replaced whole, however long it was.
TEST(ChainFilesGenerate, AnOlderLongerFileIsReplacedWhole)
{
    ENTRY_TEMP_DIR dir;
    PGMDEV_DEV_INFO_MANAGER::install();
    PGM_CHAIN chain{"GEN-X8", "HV5F30"};
    ASSERT_TRUE(with_sram_image(dir, chain));
    // The stream is a temporary and closes at the end of this statement, so the two million
    // characters are on disk before the generator opens the file.
    std::ofstream(dir.file("old.jam"), std::ios::binary) << std::string(2000000, 'x');
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.generate_jam_files(chain.get(), FIO_PATH(dir.file("fresh.jam"))));
    ASSERT_TRUE(programmer.generate_jam_files(chain.get(), FIO_PATH(dir.file("old.jam"))));
    const std::string fresh = read_text(dir.file("fresh.jam"));
    // The old content must be longer than the new text, or the test would prove nothing: only then
    // could a tail of 'x' characters survive an overwrite that doesn't cut the file.
    ASSERT_LT(fresh.size(), 2000000u);
    // The same chain written to a new path and over the old file must give identical bytes, which
    // rules out both leftovers and anything in the text that depends on the path.
    EXPECT_EQ(read_text(dir.file("old.jam")), fresh);
    EXPECT_EQ(fresh.substr(fresh.size() - 18), "\tEXIT 0;\nENDPROC;\n");
}
