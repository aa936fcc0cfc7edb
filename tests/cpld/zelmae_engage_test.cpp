// ZELMAE CPLDs end to end: engage in mode 2 over the device models. Each case
// checks the messages in order, the result, the raw registers the devices hold
// (placed by hand from the file's words) and that nothing is left open.
#include "cpld_rig.h"

#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using TEXTS = std::vector<std::string>;

// Most tests ask for both operations, so that a run ends with a separate verification after the
// programming.
constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Matches a whole message. Use has_line() where only part of a line is known.
bool contains(const TEXTS& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Matches any part of a line, so debug lines may carry more text around the piece looked for.
bool has_line(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The three families, each with its own geometry, timing and silicon ID.
struct DEVICE_CASE {
    const char* name;
    // Eight characters, padded with a blank where the name is shorter, in the form the silicon ID
    // holds.
    const char* id_text;
    u32 id_number;
    // A pulse shorter than tprogram_us doesn't program the model. The values sit at or below what
    // the engine applies: 14000 us against 14.0 ms from code 6, and 9000 us against the 10 ms
    // default.
    u32 tprogram_us, terase_us;  // the device's own pulse times
    // The padded name, one blank and the number in hex without leading zeros.
    std::string shown_id;
    // Pieces of debug lines that must all appear; other lines may appear as well.
    std::vector<std::string> timing_lines;
};

const DEVICE_CASE DEVICES[] = {
    // Family 46, stored codes 0x46 / 0x80: program code 6 (14.0 ms), erase code 2 (30 ms), voltage code 4.
    {"ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000, "ZLE-C28  (C28046)",
     {"Using VUDEV tables", "Vpp = 12.25v (4)", "Tprogram = 14.0ms (6)", "Terase = 30.0ms (2)"}},
    // Family 47 without stored codes: 10 ms and 100 ms; the earlier of two records.
    {"ZLB-D56", "ZLB-D56A", 0x00D56047, 9000, 90000, "ZLB-D56A (D56047)",
     {"Using ISP Tprogram of 10.0ms", "Using ISP Terase of 100.0ms"}},
    // Family 44 reads no codes; its tolerant candidate takes another last word.
    {"ZLA-A32", "ZLA-A32 ", 0x01A32044, 9000, 90000, "ZLA-A32  (1A32044)",
     {"Tprogram = 2.0ms (0)", "Using ISP Tprogram of 10.0ms"}},
    // Group A rows (code 712, R 32): codes 0x46 / 0x20; the device holds its address
    // after a program pulse.
    {"ZLE-G32", "ZLE-G32 ", 0x00032046, 14000, 30000, "ZLE-G32  (32046)",
     {"Vpp = 11.50v (1)", "Tprogram = 14.0ms (6)", "Terase = 30.0ms (2)"}},
    // Group B rows (code 711, R 16, G 3): codes 0x47 / 0x60, not stored.
    {"ZLB-G16", "ZLB-G16 ", 0x00016047, 9000, 90000, "ZLB-G16  (16047)",
     {"Vpp = 12.00v (3)", "Tprogram = 16.0ms (7)", "Using ISP Tprogram of 10.0ms"}},
};

// Turns the file's words into register cells and compares them with the raw contents of the model,
// so it doesn't depend on the engine's own read-back. It starts at address 2, where the file's
// image begins; address 0 holds the program-done column. position counts from 0, while the
// messages number devices from 1.
void expect_holds_file(CPLD_RIG& rig, VB_ZELMAE_MODEL& model, u32 position)
{
    const PGMIO_ZELMAE_INFO& info = rig.zelmae_info(position);
    for (u32 a = 2; a < info.addresses; ++a)
        EXPECT_EQ(model.raw(a), rig.zelmae_register(position, rig.zelmae_file_words(position, a))) << "address " << a;
}

TEST(ZelmaeEngage, EachFamilyIsProgrammedAndVerified)
{
    for (const DEVICE_CASE& d : DEVICES) {
        SCOPED_TRACE(d.name);
        // A new rig for each family, so that erase counts, messages and sessions start from
        // nothing.
        CPLD_RIG rig;
        VB_ZELMAE_MODEL& model = rig.add_zelmae(d.name, d.id_text, d.id_number, d.tprogram_us, d.terase_us);
        rig.write_file(0, 1, PROGRAM_VERIFY);
        EXPECT_TRUE(rig.engage());
        // The complete list in order: an additional message fails the test as surely as a missing
        // one.
        EXPECT_EQ(rig.texts_between(),
                  (TEXTS{"Device 1 silicon ID is " + d.shown_id, "Programming device 1",
                         "Performing verification on device(s)", "Successfully performed operation(s)"}));
        for (const std::string& line : d.timing_lines)
            EXPECT_TRUE(has_line(rig.recorder.debug_lines(), line)) << line;
        expect_holds_file(rig, model, 0);
        // The program-done column: its words cleared, and the device left ISP mode.
        EXPECT_EQ(model.raw(0), std::vector<u8>(model.raw(0).size(), 0));
        EXPECT_EQ(model.erases(), 1u);
        EXPECT_FALSE(model.in_isp());
        EXPECT_FALSE(model.secured());
        EXPECT_EQ(rig.progress.back(), 100u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(ZelmaeEngage, PulsesShorterThanTheDeviceNeedsLeaveItUnprogrammed)
{
    CPLD_RIG rig;
    // The device needs more than the 10 ms its missing codes give.
    VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLB-D56", "ZLB-D56A", 0x00D56047, 12000, 90000);
    rig.write_file(0, 2, PROGRAM_VERIFY);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    // Only the end of the run is fixed here: the verification failure of the device comes first,
    // then the closing message for the whole run.
    EXPECT_EQ(TEXTS(texts.end() - 2, texts.end()),
              (TEXTS{"Verification failed for device number 1", "Operation failed"}));
    // The 10 ms pulses stay below the 12 ms this model needs, so they count as short pulses and
    // none as a program pulse.
    EXPECT_EQ(model.program_pulses(), 0u);
    EXPECT_GT(model.short_pulses(), 0u);
}

// A verify-only run passes on a device this engine programmed and ended, and reads
// every address it judges: a stale word at an address the file leaves blank fails it
// as one in the file's data does, and so does a device without the program-done column.
TEST(ZelmaeEngage, VerifyOnlyChecksTheProgramDoneColumnAndEveryAddress)
{
    // Larger than any address in the loop below, so no word is made stale.
    constexpr u32 NONE = ~0u;
    struct CASE {
        const char* what;
        bool done;
        u32 stale_address;  // the address where one cell the file sets reads 0
        bool result;
    };
    // One device with plain rows and one with group A rows, so both row orders are read back.
    for (const DEVICE_CASE& d : {DEVICES[0], DEVICES[3]}) {
        // Used only to learn the number of addresses, which the table of cases needs before the
        // rig of each case exists.
        CPLD_RIG probe;
        probe.add_zelmae(d.name, d.id_text, d.id_number, d.tprogram_us, d.terase_us);
        const u32 addresses = probe.zelmae_info(0).addresses;
        // The stale address is the middle one of these three, with blank addresses on both sides
        // of it.
        const u32 blank_first = addresses / 2, blank_count = 3;  // addresses the file leaves blank
        const CASE cases[] = {
            {"programmed and ended", true, NONE, true},
            {"file in place, no program-done column", false, NONE, false},
            {"a stale word where the file is blank", true, blank_first + 1, false},
            {"a stale word in the file's data", true, 3, false},
        };
        for (const CASE& c : cases) {
            SCOPED_TRACE(std::string(d.name) + ": " + c.what);
            CPLD_RIG rig;
            VB_ZELMAE_MODEL& model = rig.add_zelmae(d.name, d.id_text, d.id_number, d.tprogram_us, d.terase_us);
            rig.write_file(0, 3, PGM_OP_VERIFY);
            const PGMIO_ZELMAE_INFO& info = rig.zelmae_info(0);
            const u32 n = info.words_per_address();
            // Starts from the generated image and blanks only three addresses, so the other
            // addresses keep real data.
            std::vector<u8> bytes = rig.image(0);
            for (u32 a = blank_first; a < blank_first + blank_count; ++a)
                for (u32 w = 0; w < n; ++w)
                    for (u32 b = 0; b < 4; ++b)
                        bytes[(static_cast<size_t>(a - 2) * n + w) * 4 + b] = static_cast<u8>(info.word_mask(w) >> (8 * b));
            rig.write_image(0, bytes, info.image_bits(), PGM_OP_VERIFY);
            // Fills the model directly, as if an earlier run had programmed it. It has to follow
            // write_image(), because the words are taken from the file with its blank addresses.
            for (u32 a = 2; a < info.addresses; ++a) {
                std::vector<u32> words = rig.zelmae_file_words(0, a);
                if (a == c.stale_address) {
                    // The first cell from word 10 on that the file sets: cleared.
                    u32 w = 10;
                    // The bound is tested first, so words[w] is not read past the end when nothing
                    // is set.
                    while (w < n && words[w] == 0)
                        ++w;
                    ASSERT_LT(w, n);
                    // Clears the lowest set bit and nothing else: 0x3 becomes 0x2. One wrong cell
                    // must be enough to fail.
                    words[w] &= words[w] - 1;
                }
                model.set_raw(a, rig.zelmae_register(0, words));
            }
            if (c.done)
                model.set_raw(0, std::vector<u8>(model.raw(0).size(), 0));
            EXPECT_EQ(rig.engage(), c.result);
            const TEXTS texts = rig.texts_between();
            EXPECT_TRUE(contains(texts, "Performing verification on device 1"));
            if (c.result) {
                EXPECT_EQ(texts.back(), "Successfully performed operation(s)");
            } else {
                // The next check steps back two from the end, which needs at least two messages.
                ASSERT_GE(texts.size(), 2u);
                EXPECT_EQ(TEXTS(texts.end() - 2, texts.end()),
                          (TEXTS{"Verification failed for device number 1", "Operation failed"}));
            }
            // Holds for the passing and the failing cases: a verify-only run sends no program
            // pulse.
            EXPECT_EQ(model.program_pulses(), 0u);
            EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
        }
    }
}

TEST(ZelmaeEngage, SecuringFromAFileVerifiesFirstAndThenBlocksReads)
{
    CPLD_RIG rig;
    VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
    rig.write_file(0, 4, PGM_OP_PROGRAM);
    // Everything below needs a programmed device, so the test stops here if this run fails.
    ASSERT_TRUE(rig.engage());
    // Drops the messages of the first run, so that the checks below see only the next one.
    rig.recorder.clear();
    rig.write_file(0, 4, PGM_OP_SECURE);
    EXPECT_TRUE(rig.engage());
    // The file asked for SECURE alone; the engine added VERIFY, so a device that doesn't hold the
    // file isn't secured.
    EXPECT_EQ(rig.chain()[0]->get_operation_mask(), PGM_OP_SECURE | PGM_OP_VERIFY);
    EXPECT_TRUE(contains(rig.texts_between(), "Performing verification on device 1"));
    EXPECT_TRUE(model.secured());
    // A verify now reads zeros.
    rig.recorder.clear();
    rig.write_file(0, 4, PGM_OP_VERIFY);
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(contains(rig.texts_between(), "Verification failed for device number 1"));
    // Programming erases first, which lifts the security.
    rig.recorder.clear();
    // Another file than before, so the contents checked at the end can't be left over from the
    // first run.
    rig.write_file(0, 5, PROGRAM_VERIFY);
    EXPECT_TRUE(rig.engage());
    EXPECT_FALSE(model.secured());
    expect_holds_file(rig, model, 0);
}

TEST(ZelmaeEngage, AStuckCellFailsTheReadBackOfTheProgramStep)
{
    CPLD_RIG rig;
    VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
    rig.write_file(0, 14, PROGRAM_VERIFY);
    // A cell the file clears at address 3: the first row cell whose file bit is 0.
    const std::vector<u8> wanted = rig.zelmae_register(0, rig.zelmae_file_words(0, 3));
    u32 cell = 0;
    // Walks the register from its lowest bit and stops at the first 0. Some cell at address 3 has
    // to be 0 in the file, as the loop has no other end.
    while ((wanted[cell / 8] >> (cell % 8)) & 1u)
        ++cell;
    // An erased cell reads 1, and a stuck one stays there, so the 0 the file wants can't be
    // reached.
    model.stick_bit(3, cell);
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    // "Programming device 1" is directly followed by the failure. The message of the separate
    // verification step is absent, which shows that the program step itself read the cell back.
    EXPECT_EQ(TEXTS(texts.end() - 3, texts.end()),
              (TEXTS{"Programming device 1", "Verification failed for device number 1", "Operation failed"}));
    // No program-done column for a device that failed.
    std::vector<u8> erased(model.raw(0).size(), 0xFF);
    erased.back() = 0x07;  // 163 register bits: three in the last byte
    EXPECT_EQ(model.raw(0), erased);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(ZelmaeEngage, BlankCheckAndExamine)
{
    CPLD_RIG rig;
    VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
    // The model starts erased, so the first blank check passes without any preparation.
    rig.write_file(0, 5, PGM_OP_BLANK_CHECK);
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(contains(rig.texts_between(), "Blank-checking device 1"));

    rig.recorder.clear();
    rig.write_file(0, 5, PGM_OP_PROGRAM);
    ASSERT_TRUE(rig.engage());
    rig.recorder.clear();
    rig.write_file(0, 5, PGM_OP_EXAMINE);
    // Taken before the run, so the comparison below is between the file's contents and what
    // examining reads from the device.
    const std::vector<u8> file = rig.image(0);
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(contains(rig.texts_between(), "Examining device 1"));
    const PGMIO_BITFIELD* bitfield = rig.chain()[0]->get_bitfield();
    // The pointer is used in the next checks, so a missing bitfield has to end the test here.
    ASSERT_NE(bitfield, nullptr);
    EXPECT_EQ(bitfield->name(), "Programmer");
    // The examined bytes equal the file's image exactly, in length and in layout.
    EXPECT_EQ(std::vector<u8>(bitfield->get_base_address(), bitfield->get_base_address() + bitfield->get_byte_size()),
              file);

    rig.recorder.clear();
    rig.write_file(0, 5, PGM_OP_BLANK_CHECK);
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(contains(rig.texts_between(), "Blank-Check failed on device 1"));
    // Address 2 is the first one the file fills, so that is where the check meets programmed
    // cells.
    EXPECT_TRUE(has_line(rig.recorder.debug_lines(), "Blank-check failed at address 0002:"));
    (void)model;
}

// Only the device this run programmed gets the program-done column.
TEST(ZelmaeEngage, ANeighbourOnlyVerifiedGetsNoProgramDoneColumn)
{
    CPLD_RIG rig;
    VB_ZELMAE_MODEL& programmed = rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
    VB_ZELMAE_MODEL& blank = rig.add_zelmae("ZLB-D56", "ZLB-D56A", 0x00D56047, 9000, 90000);
    rig.write_file(0, 6, PROGRAM_VERIFY);
    rig.write_file(1, 7, PGM_OP_BLANK_CHECK);
    EXPECT_TRUE(rig.engage());
    // Device 1 is finished, verification included, before the silicon ID of device 2 is read.
    EXPECT_EQ(rig.texts_between(),
              (TEXTS{"Device 1 silicon ID is ZLE-C28  (C28046)", "Programming device 1",
                     "Performing verification on device(s)", "Device 2 silicon ID is ZLB-D56A (D56047)",
                     "Blank-checking device 2", "Successfully performed operation(s)"}));
    expect_holds_file(rig, programmed, 0);
    EXPECT_EQ(programmed.raw(0), std::vector<u8>(programmed.raw(0).size(), 0));
    // Runs from address 0, unlike expect_holds_file(), because the program-done column is the part
    // under test.
    for (u32 a = 0; a < rig.zelmae_info(1).addresses; ++a)
        EXPECT_EQ(blank.raw(a), std::vector<u8>(blank.raw(a).size(), 0xFF)) << "address " << a;
    EXPECT_FALSE(programmed.in_isp());
    EXPECT_FALSE(blank.in_isp());
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(ZelmaeEngage, KeepOpenFeatureOpensTheDeviceOnce)
{
    for (u32 features : {0u, 0x400u}) {
        SCOPED_TRACE(features);
        CPLD_RIG rig;
        rig.set_features(features);
        VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
        rig.write_file(0, 8, PROGRAM_VERIFY);
        EXPECT_TRUE(rig.engage());
        expect_holds_file(rig, model, 0);
        // With the feature bit the device is opened once and kept open; without it the same run
        // opens the device twice. Both ways must leave the same contents and no open session.
        EXPECT_EQ(rig.calls("scx_open_device"), features != 0 ? 1u : 2u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(ZelmaeEngage, FailuresWriteNothingAndCloseTheDevices)
{
    struct CASE {
        const char* what;
        const char* id_text;
        const char* fail_call;
        // Which call of that name fails, counting from 1.
        u32 nth;
        std::string message;
    };
    const std::string siid_error =
        "Can't recognize silicon ID for device 1. A device's silicon ID is different from its JTAG ID. Verify that "
        "all cables are securely connected, select a different device, or check the power on the target system. "
        "Make sure the device pins are connected and configured correctly.";
    const CASE cases[] = {
        {"silicon ID of another device", "ZLX-C28 ", nullptr, 0, siid_error},
        {"the delay after ISP enable", "ZLE-C28 ", "scx_delay", 1, "Programming error: Unable to delay"},
        {"the lock of init", "ZLE-C28 ", "scx_lock", 1, "Device not responding"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CPLD_RIG rig;
        // Takes the ID text from the case: "ZLX-C28 " makes the model answer with another device's
        // silicon ID while the chain still names ZLE-C28.
        VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLE-C28", c.id_text, 0x00C28046, 14000, 30000);
        rig.write_file(0, 9, PROGRAM_VERIFY);
        // The first case has no failing call; its fault is the wrong ID in the model.
        if (c.fail_call != nullptr)
            rig.board.faults().fail_call(c.fail_call, 2, c.nth);
        EXPECT_FALSE(rig.engage());
        const TEXTS texts = rig.texts_between();
        EXPECT_TRUE(contains(texts, c.message)) << ::testing::PrintToString(texts);
        EXPECT_EQ(texts.back(), "Operation failed");
        // The failure has to come before the erase, or the device would lose what it held.
        EXPECT_EQ(model.erases(), 0u);
        EXPECT_EQ(model.program_pulses(), 0u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST(ZelmaeEngage, AFileOfTheWrongSizeIsRefused)
{
    CPLD_RIG rig;
    VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
    // One 32-bit word more than the device holds: 15744 + 32 = 15776, the two numbers in the
    // message. The path is kept because the message names the file.
    const std::string path = rig.write_file(0, 10, PROGRAM_VERIFY, rig.zelmae_info(0).image_bits() + 32);
    EXPECT_FALSE(rig.engage());
    EXPECT_TRUE(contains(rig.texts_between(), "Programming file " + path +
                                                  " is not valid: the image holds 15776 bits, device ZLE-C28 holds "
                                                  "15744"))
        << ::testing::PrintToString(rig.texts_between());
    EXPECT_EQ(model.program_pulses(), 0u);
}

TEST(ZelmaeEngage, AStopDuringProgrammingCancels)
{
    CPLD_RIG rig;
    rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
    rig.write_file(0, 11, PROGRAM_VERIFY);
    bool stopped = false;
    rig.on_progress = [&](u32 percent) {
        // Strictly between 0 and 100, so the stop arrives while the run is under way. The flag
        // keeps later progress calls from asking again.
        if (percent > 0 && percent < 100 && !stopped) {
            stopped = true;
            // Sets the stop from another thread, as a user interface would. The join ends that
            // thread before the callback returns, so the request is in place for the next progress
            // step.
            std::thread([&] { rig.programmer.set_user_stop(true); }).join();
        }
    };
    EXPECT_FALSE(rig.engage());
    const TEXTS texts = rig.texts_between();
    EXPECT_EQ(texts.back(), "Operation canceled");
    // A canceled run closes with its own message and must not be reported as a failure too.
    EXPECT_FALSE(contains(texts, "Operation failed"));
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

}  // namespace

namespace {

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the path is returned. An existing file of that name is overwritten, and the caller has to remove
// the file.
std::string write_text_file(const std::string& name, const std::string& text)
{
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    std::ofstream(path) << text;
    return path;
}

// One character per boundary-scan cell, cell 0 first, so the text reads in the order of the IPS
// file's cell numbers: "01Z1" is cell 0 low, cell 1 high, cell 2 floating and cell 3 high.
std::string pins_of(const VB_ZELMAE_MODEL& model)
{
    std::string out;
    for (u32 c = 0; c < model.params().bsr_cells; ++c)
        out += model.pin(c);
    return out;
}

TEST(ZelmaeEngage, PinsHoldTheIpsStatesWhileTheDeviceIsProgrammed)
{
    CPLD_RIG rig;
    VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
    model.set_core_pins({0x0D});  // cells 0..3: 1 0 1 1
    // Bit 0x40 is added to the operations for the runs that use an IPS file.
    rig.write_file(0, 12, PROGRAM_VERIFY | 0x40);
    // The process ID in the name keeps test processes running side by side from sharing a file.
    const std::string ips = write_text_file("cpld_clamp_" + std::to_string(::getpid()) + ".ips",
                                            "IPS 1\n# pins of the test board\nDEVICE ZLE-C28\n0 LOW\n1 HIGH\n2 Z\n");
    rig.chain()[0]->set_ips_path(FIO_PATH(ips));
    std::vector<std::string> seen;
    rig.on_progress = [&](u32 percent) {
        // Samples in the middle of the run, while the pins are held.
        if (percent == 50)
            seen.push_back(pins_of(model));
    };
    EXPECT_EQ(pins_of(model), "1011");
    EXPECT_TRUE(rig.engage());
    // Only after the run, because the engine reads the file by its path.
    std::remove(ips.c_str());
    // Without a sample the loop below would check nothing and pass.
    ASSERT_FALSE(seen.empty());
    // Cell 3 is not named: it holds what it showed when sampled.
    for (const std::string& pins : seen)
        EXPECT_EQ(pins, "01Z1");
    // Back to the core's own values, the same as before the run.
    EXPECT_EQ(pins_of(model), "1011");
    expect_holds_file(rig, model, 0);
}

TEST(ZelmaeEngage, ABrokenIpsFileIsRefusedWithItsReason)
{
    struct CASE {
        const char* what;
        std::string text;
        std::string reason;
    };
    // The register has 4 cells, so the valid numbers are 0 to 3 and 7 is refused. A second entry
    // for a cell is an error as well, rather than the later one winning.
    const CASE cases[] = {
        {"cell past the register", "IPS 1\nDEVICE ZLE-C28\n7 HIGH\n", "line 3: 7 is not a cell of the 4 cells"},
        {"unknown state", "IPS 1\nDEVICE ZLE-C28\n1 UP\n", "line 3: unknown state UP"},
        {"another device", "IPS 1\nDEVICE ZLB-D56\n", "the file is for device ZLB-D56, not ZLE-C28"},
        {"no header", "DEVICE ZLE-C28\n", "the file does not start with \"IPS 1\""},
        {"cell named twice", "IPS 1\nDEVICE ZLE-C28\n1 HIGH\n1 LOW\n", "line 4: cell 1 is named twice"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        CPLD_RIG rig;
        VB_ZELMAE_MODEL& model = rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
        rig.write_file(0, 13, PROGRAM_VERIFY | 0x40);
        const std::string ips = write_text_file("cpld_bad_" + std::to_string(::getpid()) + ".ips", c.text);
        rig.chain()[0]->set_ips_path(FIO_PATH(ips));
        EXPECT_FALSE(rig.engage());
        std::remove(ips.c_str());
        // The message carries the path and the parser's reason, so a user can find the faulty
        // line.
        EXPECT_TRUE(contains(rig.texts_between(), "Programming error: IPS file " + ips + " is not valid: " + c.reason))
            << ::testing::PrintToString(rig.texts_between());
        // The file is judged before the device is touched for good: no erase has happened, and the
        // model isn't left in ISP mode.
        EXPECT_EQ(model.erases(), 0u);
        EXPECT_FALSE(model.in_isp());
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

}  // namespace
