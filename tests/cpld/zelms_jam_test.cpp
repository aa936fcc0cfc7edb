// ZELMS CPLDs in JTAG mode through engage: the chain's work written as byte code and
// played against ZELMS JTAG models; the models' rows against the files, the messages,
// the results, and nothing left behind (temporary files, locks).
#include "cpld_rig.h"
#include "support/pseudo_random_bytes.h"

#include "base_general/gen_directories.h"
#include "prog_fileio/pgm_device_index.h"
#include "virtual_board/models/zelms_jtag_model.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace {

using TEXTS = std::vector<std::string>;

// The device organisation from its data sheet: 96 rows with data, every eighth of 16
// words, the others of 80, four cells (bits) a word; the top cell of word 79 of an
// 80-word row is a parity cell and cell 3 of words 0..2 of rows 0 and 1 a security
// option, neither programmed from the file; then two security rows of 16 words.
constexpr u32 DATA_ROWS = 96;
constexpr u32 ROWS = 98;
constexpr u32 CELLS = 4;
// Rows 96 and 97 need the first test: 96 % 8 is 0 and 97 % 8 is 1, so the second test alone would
// give them 80 words. The short data rows are 7, 15, ..., 95.
u32 words_of(u32 row) { return row >= DATA_ROWS || row % 8 == 7 ? 16 : 80; }
// Words in a file image, which holds one byte for each: 84 rows of 80 and 12 rows of 16 make
// 6,912. The two security rows are left out.
size_t image_size()
{
    size_t n = 0;
    for (u32 r = 0; r < DATA_ROWS; ++r)
        n += words_of(r);
    return n;
}
// Mask of the cells in word k that must still read 1 whatever the file says. Word 79 of row 5 and
// word 2 of row 0 give 0x8; word 3 of row 0 gives 0, so there the file decides all four cells.
u16 cells_kept_erased(u32 row, u32 k)
{
    if (words_of(row) == 80 && k == 79)
        return 0x8;
    return row < 2 && k < 3 ? 0x8 : 0;
}

// The device's own pulse times: shorter than the longest the timing tables allow.
constexpr u64 PROGRAM_NS = 12'000'000;
constexpr u64 ERASE_NS = 20'000'000;

const char* const DEVICE = "ZLS-S32";

// Owns the board, the chain and the ZELMS models for one test. Add the devices first, since the
// order of the add calls gives the chain positions, then set files or operation masks by position,
// call run(), and check the models and the recorder. Each rig works in its own temporary
// directory, so expect_nothing_left() can demand that it is empty.
class ZELMS_JAM_RIG {
public:
    ZELMS_JAM_RIG()
    {
        // The process id separates test processes running at the same time; the serial separates
        // rigs built one after another in the same process, as the looping tests do.
        m_temp = std::filesystem::temp_directory_path() / ("zelms_jam_" + std::to_string(::getpid()) + "_" +
                                                           std::to_string(s_serial++));
        std::filesystem::create_directories(m_temp);
        gen_set_temp_directory(m_temp.string());
    }
    ~ZELMS_JAM_RIG()
    {
        gen_set_temp_directory("");
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, which must not happen in a destructor.
        std::filesystem::remove_all(m_temp, ignored);
    }

    // A ZELMS device on the board and in the chain.
    VB_ZELMS_JTAG_MODEL& add_zelms()
    {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(DEVICE);
        VB_ZELMS_JTAG_PARAMS p;
        p.part_name = DEVICE;
        p.idcode = device->jtag_info().first_idcode();
        // All 98 rows are described to the model, the two security rows included, so the model has
        // more rows than a file image covers.
        for (u32 r = 0; r < ROWS; ++r)
            p.row_words.push_back(words_of(r));
        p.program_ns = PROGRAM_NS;
        p.erase_ns = ERASE_NS;
        // Each model sits behind its own pointer, so the reference handed to the test and the one
        // given to the board stay valid when a later add_zelms() makes the vector grow.
        m_models.push_back(std::make_unique<VB_ZELMS_JTAG_MODEL>(p));
        rig.board.add_device(*m_models.back(), DEVICE);
        rig.add_socket_element(DEVICE);
        return *m_models.back();
    }

    // A random image, one byte a word.
    static std::vector<u8> image(u8 seed)
    {
        std::vector<u8> bytes = pseudo_random_bytes(image_size(), seed);
        // Keeps the low four bits, since a word has four cells: 0xA7 becomes 0x07.
        for (u8& b : bytes)
            b &= (1u << CELLS) - 1;
        return bytes;
    }

    // The file's cells, the cells it does not program still erased, and the bits above
    // the cells erased.
    static void expect_holds(const VB_ZELMS_JTAG_MODEL& model, const std::vector<u8>& bytes)
    {
        // Runs on across rows without padding, because the file image is packed: row 7 starts at
        // byte 560 and, being short, is followed by row 8 at byte 576.
        size_t at = 0;
        for (u32 r = 0; r < DATA_ROWS; ++r)
            for (u32 k = 0; k < words_of(r); ++k, ++at) {
                // For example, byte 0x05 gives 0xFFF5 in an ordinary word but 0xFFFD in word 79 of
                // an 80-word row, where cell 3 stays erased.
                const u16 expected = static_cast<u16>(0xFFF0 | bytes[at] | cells_kept_erased(r, k));
                // A failed ASSERT leaves only this helper; the calling test carries on with its
                // next check.
                ASSERT_EQ(model.row(r)[k], expected) << "row " << r << " word " << k;
            }
    }

    static void expect_erased(const VB_ZELMS_JTAG_MODEL& model)
    {
        for (u32 r = 0; r < ROWS; ++r)
            ASSERT_EQ(model.row(r), std::vector<u16>(words_of(r), 0xFFFF)) << "row " << r;
    }

    // Gives the device old contents in all 98 rows, so that a missing erase or an unwanted write
    // shows up. It uses all 16 bits of a word, not just the four cells.
    static void fill(VB_ZELMS_JTAG_MODEL& model, u8 seed)
    {
        for (u32 r = 0; r < ROWS; ++r) {
            // Rows number fewer than 131, so no two pairs of seed and row yield the same sum: seed
            // 9 covers 1179 to 1276 and seed 10 starts at 1310.
            const std::vector<u8> bytes = pseudo_random_bytes(words_of(r) * 2, seed * 131 + r);
            std::vector<u16> words(words_of(r));
            for (u32 k = 0; k < words.size(); ++k)
                words[k] = static_cast<u16>(bytes[2 * k] | bytes[2 * k + 1] << 8);
            // The row is replaced as a whole, so the vector has exactly the row's word count.
            model.set_row(r, words);
        }
    }

    // Positions count from 0, while the messages count devices from 1: a fault at position 0 is
    // reported for device 1.
    void file(u32 position, const std::vector<u8>& bytes, u32 operations)
    {
        rig.write_image(position, bytes, u64{bytes.size()} * 8, operations);
    }
    // Asks for operations that need no file, such as a blank check or an examine.
    void mask(u32 position, u32 operations) { rig.chain()[position]->set_operation_mask(operations); }

    bool run()
    {
        // Without clearing, a second run in the same test would be judged with the messages and
        // progress of the first.
        rig.recorder.clear();
        rig.progress.clear();
        return rig.engage();
    }

    // The player runs in order, by the time lines each successful runner writes.
    TEXTS runs() const
    {
        TEXTS out;
        for (const std::string& line : rig.recorder.debug_lines())
            for (const char* action : {"Blank Check", "Programming", "Verifying"})
                if (line.rfind(std::string(action) + " time", 0) == 0)
                    out.push_back(action);
        return out;
    }

    void expect_nothing_left()
    {
        EXPECT_TRUE(std::filesystem::is_empty(m_temp)) << "a temporary file was left in " << m_temp;
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
        for (const auto& m : m_models)
            EXPECT_FALSE(m->in_isp());
    }

    CPLD_RIG rig;

private:
    inline static u32 s_serial = 0;
    std::filesystem::path m_temp;
    std::vector<std::unique_ptr<VB_ZELMS_JTAG_MODEL>> m_models;
};

const std::string SUCCEEDED = "Successfully performed operation(s)";

TEST(ZELMS_JAM, ProgramAndVerifyLeaveTheFileInTheDeviceAndABypassedNeighbourAlone)
{
    ZELMS_JAM_RIG t;
    VB_ZELMS_JTAG_MODEL& a = t.add_zelms();
    t.rig.add_other("GEN-X8");
    VB_ZELMS_JTAG_MODEL& b = t.add_zelms();
    const std::vector<u8> bytes = ZELMS_JAM_RIG::image(1);
    t.file(0, bytes, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    // Both devices start with random contents: a has to be erased before the file can fit, and any
    // change to b can be seen against the copy taken below.
    ZELMS_JAM_RIG::fill(a, 9);
    ZELMS_JAM_RIG::fill(b, 10);
    const std::vector<u8> b_before = b.array_bits();

    EXPECT_TRUE(t.run());

    // The run's outcome, then the operation's.
    EXPECT_EQ(t.rig.texts_between(), (TEXTS{SUCCEEDED, SUCCEEDED}));
    ZELMS_JAM_RIG::expect_holds(a, bytes);
    EXPECT_EQ(a.erases(), 1u);
    EXPECT_EQ(a.short_pulses(), 0u);
    EXPECT_EQ(b.array_bits(), b_before);
    EXPECT_EQ(b.isp_entries(), 0u);
    // Guards the back() below, which is undefined on an empty container.
    ASSERT_FALSE(t.rig.progress.empty());
    EXPECT_EQ(t.rig.progress.back(), 100u);
    t.expect_nothing_left();
}

TEST(ZELMS_JAM, ABlankCheckAloneAndAProgramRunAsTwoPlayerRuns)
{
    ZELMS_JAM_RIG t;
    VB_ZELMS_JTAG_MODEL& a = t.add_zelms();
    VB_ZELMS_JTAG_MODEL& b = t.add_zelms();
    t.mask(0, PGM_OP_BLANK_CHECK);
    const std::vector<u8> bytes = ZELMS_JAM_RIG::image(2);
    t.file(1, bytes, PGM_OP_PROGRAM);

    EXPECT_TRUE(t.run());

    EXPECT_EQ(t.runs(), (TEXTS{"Blank Check", "Programming"}));
    // One message for each of the two player runs, then one for the whole operation.
    EXPECT_EQ(t.rig.texts_between(), (TEXTS{SUCCEEDED, SUCCEEDED, SUCCEEDED}));
    ZELMS_JAM_RIG::expect_erased(a);
    EXPECT_EQ(a.isp_entries(), 1u);  // the blank check only
    EXPECT_EQ(a.erases(), 0u);
    ZELMS_JAM_RIG::expect_holds(b, bytes);
    t.expect_nothing_left();
}

TEST(ZELMS_JAM, AFailedBlankCheckFailsTheRunAndNothingIsProgrammed)
{
    // Alone (no second pass) and before another device's programming.
    for (bool with_program : {false, true}) {
        SCOPED_TRACE(with_program ? "with a program pass asked" : "alone");
        ZELMS_JAM_RIG t;
        VB_ZELMS_JTAG_MODEL& a = t.add_zelms();
        VB_ZELMS_JTAG_MODEL& b = t.add_zelms();
        t.mask(0, PGM_OP_BLANK_CHECK);
        std::vector<u16> row = a.row(40);
        // A single cell, cell 0 of word 17, reads 0; row 40 is an 80-word row, so the word exists.
        row[17] = 0xFFFE;
        a.set_row(40, row);
        if (with_program)
            t.file(1, ZELMS_JAM_RIG::image(3), PGM_OP_PROGRAM);

        EXPECT_FALSE(t.run());

        EXPECT_EQ(t.rig.texts_between(),
                  (TEXTS{"Blank check failed on device 1 at row 40", "Blank-Check failed on device",
                         "Operation failed"}));
        // No second pass: device 2 stayed a bypassed placeholder.
        EXPECT_EQ(b.isp_entries(), 0u);
        EXPECT_EQ(b.erases(), 0u);
        ZELMS_JAM_RIG::expect_erased(b);
        t.expect_nothing_left();
    }
}

TEST(ZELMS_JAM, TwoDevicesToExamineAreRefusedBeforeAnyRun)
{
    ZELMS_JAM_RIG t;
    VB_ZELMS_JTAG_MODEL& a = t.add_zelms();
    VB_ZELMS_JTAG_MODEL& b = t.add_zelms();
    t.mask(0, PGM_OP_EXAMINE);
    t.mask(1, PGM_OP_EXAMINE);

    EXPECT_FALSE(t.run());

    const std::vector<POSTED> got = posted_between_start_and_end(t.rig.recorder);
    ASSERT_FALSE(got.empty());
    // Code, kind and text must all match, and the refusal must be the first message after the
    // start.
    EXPECT_EQ(got.front(), (POSTED{209057, MSG_POST_ERROR, "Can't examine more than one device in Chain Description File"}));
    EXPECT_EQ(a.isp_entries() + b.isp_entries(), 0u);
    // No sequence was sent at all, which says more than that neither device entered ISP.
    EXPECT_EQ(t.rig.calls("scx_any_sequence"), 0u);
    t.expect_nothing_left();
}

TEST(ZELMS_JAM, ExamineHandsBackTheDevicesArrayAsTheProgrammerImage)
{
    ZELMS_JAM_RIG t;
    t.rig.add_other("GEN-X8");
    VB_ZELMS_JTAG_MODEL& a = t.add_zelms();
    ZELMS_JAM_RIG::fill(a, 4);
    t.mask(1, PGM_OP_EXAMINE);

    EXPECT_TRUE(t.run());

    const PGMIO_BITFIELD* image = t.rig.chain()[1]->get_bitfield();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->name(), "Programmer");
    // Unlike a file image, this one gives each of the 98 rows a full 80 words of 16 bits, short
    // and security rows included: 125,440 bits, or 15,680 bytes.
    EXPECT_EQ(image->get_bit_size(), u64{ROWS} * 80 * 16);
    const std::vector<u8> expected = a.array_bits();
    EXPECT_EQ(std::vector<u8>(image->get_base_address(), image->get_base_address() + image->get_byte_size()),
              expected);
    t.expect_nothing_left();
}

TEST(ZELMS_JAM, ADeviceExaminedBesideAProgrammedOneIsStillExamined)
{
    ZELMS_JAM_RIG t;
    VB_ZELMS_JTAG_MODEL& a = t.add_zelms();
    VB_ZELMS_JTAG_MODEL& b = t.add_zelms();
    const std::vector<u8> bytes = ZELMS_JAM_RIG::image(5);
    t.file(0, bytes, PGM_OP_PROGRAM);
    t.mask(1, PGM_OP_EXAMINE);
    ZELMS_JAM_RIG::fill(b, 6);
    // Taken before the run and used twice: b must still hold it, and the examined image must equal
    // it, though a is programmed in the same operation.
    const std::vector<u8> b_before = b.array_bits();

    EXPECT_TRUE(t.run());

    ZELMS_JAM_RIG::expect_holds(a, bytes);
    EXPECT_EQ(b.array_bits(), b_before);
    const PGMIO_BITFIELD* image = t.rig.chain()[1]->get_bitfield();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->name(), "Programmer");
    EXPECT_EQ(std::vector<u8>(image->get_base_address(), image->get_base_address() + image->get_byte_size()),
              b_before);
    t.expect_nothing_left();
}

TEST(ZELMS_JAM, AVerifyAgainstAnotherFileFailsNamingTheRow)
{
    ZELMS_JAM_RIG t;
    VB_ZELMS_JTAG_MODEL& a = t.add_zelms();
    const std::vector<u8> bytes = ZELMS_JAM_RIG::image(7);
    t.file(0, bytes, PGM_OP_PROGRAM);
    ASSERT_TRUE(t.run());
    std::vector<u16> row = a.row(3);
    // Flips cell 1, so the word differs from the file whatever the random byte was. Row 3 word 5
    // has no parity or security cell, so the file covers every cell of it.
    row[5] ^= 0x2;
    a.set_row(3, row);
    // Replaces the earlier request with verify alone; programming again would erase the changed
    // cell and hide the mismatch.
    t.file(0, bytes, PGM_OP_VERIFY);

    EXPECT_FALSE(t.run());

    EXPECT_EQ(t.rig.texts_between(), (TEXTS{"Verify failed on device 1 at row 3", "Can't verify device", "Operation failed"}));
    t.expect_nothing_left();
}

TEST(ZELMS_JAM, AClientErrorMidRunFailsCleanly)
{
    struct CASE {
        const char* call;
        u32 nth;
    };
    for (const CASE& c : {CASE{"scx_any_sequence", 2}, CASE{"scx_lock", 1}}) {
        SCOPED_TRACE(c.call);
        ZELMS_JAM_RIG t;
        VB_ZELMS_JTAG_MODEL& a = t.add_zelms();
        t.file(0, ZELMS_JAM_RIG::image(8), PGM_OP_PROGRAM | PGM_OP_VERIFY);
        // Attaching comes before the fault is armed, so the error cannot strike the attach itself.
        t.rig.attach();
        t.rig.board.faults().fail_call(c.call, 89, c.nth);

        EXPECT_FALSE(t.run());

        EXPECT_FALSE(t.rig.texts_between().empty());
        // Proves that the planned error was really met and the run did not fail for some other
        // reason.
        EXPECT_EQ(t.rig.board.faults().pending(), 0u);
        (void)a;
        t.rig.board.faults().clear();
        t.expect_nothing_left();
    }
}

TEST(ZELMS_JAM, AFileThatDoesNotFitTheDeviceIsRefusedWithItsReason)
{
    ZELMS_JAM_RIG t;
    VB_ZELMS_JTAG_MODEL& a = t.add_zelms();
    std::vector<u8> bytes = ZELMS_JAM_RIG::image(9);
    // One word short: 6,911 bytes, or 55,288 bits, against the device's 55,296.
    bytes.pop_back();
    t.file(0, bytes, PGM_OP_PROGRAM);

    EXPECT_FALSE(t.run());

    const TEXTS texts = t.rig.texts_between();
    ASSERT_FALSE(texts.empty());
    EXPECT_THAT(texts.front(), ::testing::StartsWith("Can't generate JAM file"));
    // The reason must name the device and its part; the figures after it are left open.
    EXPECT_THAT(texts.front(), ::testing::HasSubstr("device 1 (ZLS-S32): the image holds"));
    EXPECT_EQ(a.isp_entries(), 0u);
    t.expect_nothing_left();
}

}  // namespace
