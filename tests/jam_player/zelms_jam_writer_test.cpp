// The ZELMS byte-code writer's programs run by the player's runners against ZELMS
// JTAG models: the models' rows against the writer's input, the messages posted and
// the runs' results.
#include "jam_board_fixture.h"
#include "support/posted_messages.h"
#include "support/pseudo_random_bytes.h"

#include "jam_player/dorv_jbi_runners.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_jam_zelms_writer.h"
#include "virtual_board/models/zelms_jtag_model.h"

#include <filesystem>
#include <fstream>

namespace {

// Writes ZELMS chains as byte-code images, runs them through the player's runners and compares the
// device models with the writer's input. build() places four devices on the board and describes
// the same four positions in the chain; a test then adjusts the models or the input, and run()
// writes the image, hands it to the element and calls the runner. The image is written anew on
// each run, so changes to the chain after build() still count. Results are read from the models'
// rows and counters, the recorded messages and, for an examination, the global filled by the
// export hook.
constexpr u32 IDCODE_A = 0x0B732DDD;
constexpr u32 IDCODE_B = 0x0B744DDD;
// The pulse times go both into the writer's input and, times 1000 as nanoseconds, into the models,
// so a pulse as written is just long enough.
constexpr u32 PROGRAM_US = 200;
constexpr u32 ERASE_US = 5000;

// The model's instruction set as its header documents it.
PGMIO_ZELMS_JAM_INSTRUCTIONS model_instructions()
{
    PGMIO_ZELMS_JAM_INSTRUCTIONS i;
    i.idcode = 0x059;
    i.isp_enable = 0x2CC;
    i.isp_exit = 0x201;
    i.address = 0x203;
    i.erase = 0x2F2;
    i.program = 0x2F4;
    i.read = 0x2A7;
    return i;
}

// Reads n words starting at byte offset first, low byte first: bytes 0x34, 0x12 give 0x1234. The
// caller must supply at least first + 2 * n bytes.
std::vector<u16> words_of(const std::vector<u8>& bytes, size_t first, size_t n)
{
    std::vector<u16> w(n);
    for (size_t k = 0; k < n; ++k)
        w[k] = static_cast<u16>(bytes[first + 2 * k] | (bytes[first + 2 * k + 1] << 8));
    return w;
}

// A device of the writer's input: rows of pseudo-random data, a verify mask that
// leaves some bits out, a blank mask of every bit.
PGMIO_ZELMS_JAM_DEVICE make_device(u32 idcode, const std::vector<u32>& row_words, u32 seed, u32 mask)
{
    PGMIO_ZELMS_JAM_DEVICE d;
    d.bypass = false;
    d.ir_length = 10;
    d.idcode = idcode;
    d.operation_mask = mask;
    d.instructions = model_instructions();
    d.program_us = PROGRAM_US;
    d.erase_us = ERASE_US;
    u32 r = 0;
    for (u32 n : row_words) {
        // The seed differs per device and row, for instance 1002 for row 2 of seed 1 and 2002 for
        // row 2 of seed 2, so data landing in a wrong row or device shows up. Only the first 2 * n
        // bytes are used.
        const std::vector<u8> bytes = pseudo_random_bytes(4 * n, seed * 1000 + r++);
        PGMIO_ZELMS_JAM_ROW row;
        row.words = words_of(bytes, 0, n);
        row.verify_mask.assign(n, 0xFFFF);
        if (n > 1)
            row.verify_mask[1] = 0x7FFF;  // a bit the device does not keep
        row.blank_mask.assign(n, 0xFFFF);
        d.rows.push_back(row);
    }
    return d;
}

// Leaves bypass at its default, which the writer takes as a device not to work on. The instruction
// register length is still needed, because the device's bits remain part of the scan path.
PGMIO_ZELMS_JAM_DEVICE placeholder(u32 ir_length)
{
    PGMIO_ZELMS_JAM_DEVICE d;
    d.ir_length = ir_length;
    return d;
}

// What a programmed row holds: the data under the verify mask, erased bits elsewhere.
std::vector<u16> expected_row(const PGMIO_ZELMS_JAM_ROW& row)
{
    std::vector<u16> w(row.words.size());
    // Bits outside the mask read as ones. With mask 0x7FFF, a word 0x1234 is expected as 0x1234 |
    // 0x8000 = 0x9234. The complement is computed as an int, hence the cast back to 16 bits.
    for (size_t k = 0; k < w.size(); ++k)
        w[k] = static_cast<u16>(row.words[k] | ~row.verify_mask[k]);
    return w;
}

VB_ZELMS_JTAG_PARAMS model_params(u32 idcode, const std::vector<u32>& row_words, u16 silicon_id = 0x5A)
{
    VB_ZELMS_JTAG_PARAMS p;
    p.idcode = idcode;
    p.row_words = row_words;
    p.silicon_id = silicon_id;
    p.program_ns = u64{PROGRAM_US} * 1000;
    p.erase_ns = u64{ERASE_US} * 1000;
    return p;
}

// The mix of 16-word and 80-word rows makes short rows pass through a register sized for the
// longest one, which matters for the checksum test.
const std::vector<u32> ROWS_A = {16, 16, 80, 16, 80, 16};
const std::vector<u32> ROWS_B = {16, 16, 16, 16};

// Copy of the last exported array, with the bits moved down so that bit 0 is the one at index
// right. The initial -1 values show that no export took place.
struct EXPORTED {
    std::string name;
    std::vector<u8> bits;
    i32 right = -1;
    i32 left = -1;
    void* user = nullptr;
};
// Global because the export hook is a plain function and has no access to the fixture; SetUp
// clears it for each test.
EXPORTED g_exported;

void record_export(const char* name, const u8* data, i32 right, i32 left, void* user)
{
    g_exported.name = name;
    g_exported.right = right;
    g_exported.left = left;
    g_exported.user = user;
    // Both bounds are inclusive, so left = 1023 needs (1023 + 8) / 8 = 128 bytes. The size ignores
    // right, which leaves spare zero bytes at the end when right is 8 or more.
    g_exported.bits.assign((static_cast<size_t>(left) + 8) / 8, 0);
    for (i32 i = right; i <= left; ++i)
        if ((data[i / 8] >> (i % 8)) & 1)
            g_exported.bits[(i - right) / 8] |= static_cast<u8>(1u << ((i - right) % 8));
}

class ZELMS_JAM_WRITER_TEST : public JAM_BOARD_TEST {
protected:
    void SetUp() override
    {
        // The base fixture is set up first; after it come the device information and the runners'
        // own state, which must not carry over from another test.
        JAM_BOARD_TEST::SetUp();
        PGMDEV_DEV_INFO_MANAGER::install();
        jam_runners_reset_for_tests();
        g_exported = {};
    }

    // Chain: ZELMS A, a placeholder ZELMS (not worked on), a device of another kind, ZELMS B.
    void build(u32 mask_a, u32 mask_b)
    {
        board.add_device(a, "A");
        board.add_device(idle, "IDLE");
        board.add_basic_device("OTHER", 8, 0x12345093u);
        board.add_device(b, "B");
        // The entries follow the order in which the devices were added to the board. Index 0 is
        // reported as device 1 and index 3 as device 4.
        chain.devices = {make_device(IDCODE_A, ROWS_A, 1, mask_a), placeholder(10), placeholder(8),
                         make_device(IDCODE_B, ROWS_B, 2, mask_b)};
        // Comes last, once the board holds all four devices.
        open();
    }

    PGMIO_ZELMS_JAM_DEVICE& in_a() { return chain.devices[0]; }
    PGMIO_ZELMS_JAM_DEVICE& in_b() { return chain.devices[3]; }

    // Writes the chain, hands it to the element and runs a runner on it.
    template <typename RUNNER>
    bool run(RUNNER runner, u32 mask)
    {
        std::vector<u8> image;
        std::string error;
        EXPECT_TRUE(PGMIO_JAM_ZELMS_WRITER::to_image(chain, &image, &error)) << error;
        auto bitfield = std::make_unique<PGMIO_BITFIELD>("zelms.jbc");
        // set_data takes its length in bits, hence the factor 8.
        bitfield->set_data(image, static_cast<u64>(image.size()) * 8);
        element()->set_bitfield(std::move(bitfield));
        element()->set_operation_mask(mask);
        // Cleared right before the runner, so the messages checked afterwards belong to this run
        // alone, even when a test runs several.
        messages.clear();
        return runner(context.get(), element());
    }

    PGM_CHAIN_ELEMENT* element() { return elements[0]; }

    static void expect_programmed(const VB_ZELMS_JTAG_MODEL& model, const PGMIO_ZELMS_JAM_DEVICE& input)
    {
        // The row counts must agree first, as the loop indexes the input's rows by the model's
        // count.
        ASSERT_EQ(model.row_count(), input.rows.size());
        for (u32 r = 0; r < model.row_count(); ++r)
            EXPECT_EQ(model.row(r), expected_row(input.rows[r])) << "row " << r;
    }
    static void expect_erased(const VB_ZELMS_JTAG_MODEL& model)
    {
        for (u32 r = 0; r < model.row_count(); ++r)
            EXPECT_EQ(model.row(r), std::vector<u16>(model.row(r).size(), 0xFFFF)) << "row " << r;
    }

    static POSTED succeeded() { return {209011, MSG_POST_INFO, "Successfully performed operation(s)"}; }
    static POSTED status(const std::string& text) { return {209005, MSG_POST_INFO, "Programming status: " + text}; }

    VB_ZELMS_JTAG_MODEL a{model_params(IDCODE_A, ROWS_A)};
    // Has the same ID code and rows as the first device, so it could be programmed if the writer
    // addressed it by mistake.
    VB_ZELMS_JTAG_MODEL idle{model_params(IDCODE_A, ROWS_A)};
    VB_ZELMS_JTAG_MODEL b{model_params(IDCODE_B, ROWS_B)};
    PGMIO_ZELMS_JAM_CHAIN chain;
    PGM_CHAIN elements{"ZLS-S32"};
};

TEST_F(ZELMS_JAM_WRITER_TEST, ProgramWithVerifyLeavesEveryRowAsTheFileAndThePlaceholderUntouched)
{
    // Only device 1 asks for verification, so the two active devices run with different masks in
    // one file.
    build(PGM_OP_PROGRAM | PGM_OP_VERIFY, PGM_OP_PROGRAM);
    // Programming starts from whatever the devices held.
    a.set_row(2, std::vector<u16>(80, 0x1234));
    // Programming has to erase first: these old zeros, and the 0x1234 words above, would otherwise
    // be left under the new data. The erase counts below confirm one erase per device.
    b.set_row(0, std::vector<u16>(16, 0));
    idle.set_row(1, std::vector<u16>(16, 0xABCD));

    EXPECT_TRUE(run(jam_program, PGM_OP_PROGRAM | PGM_OP_VERIFY));

    EXPECT_EQ(posted(messages), std::vector<POSTED>{succeeded()});
    expect_programmed(a, in_a());
    expect_programmed(b, in_b());
    EXPECT_EQ(a.erases(), 1u);
    EXPECT_EQ(b.erases(), 1u);
    EXPECT_EQ(a.short_pulses() + b.short_pulses(), 0u);
    EXPECT_FALSE(a.in_isp());
    EXPECT_FALSE(b.in_isp());
    EXPECT_FALSE(a.secured());
    // The placeholder never left BYPASS.
    EXPECT_EQ(idle.isp_entries(), 0u);
    EXPECT_EQ(idle.row(1), std::vector<u16>(16, 0xABCD));
}

TEST_F(ZELMS_JAM_WRITER_TEST, ProgramWithSecurityLocksTheDeviceAfterwards)
{
    build(PGM_OP_PROGRAM | PGM_OP_SECURE, 0);
    // Turns the second device's entry into a placeholder while its model stays on the board, so
    // the chain keeps its length.
    in_b().bypass = true;

    EXPECT_TRUE(run(jam_program, PGM_OP_PROGRAM | PGM_OP_SECURE));

    expect_programmed(a, in_a());
    EXPECT_TRUE(a.secured());
    EXPECT_EQ(b.isp_entries(), 0u);
}

// The status counts devices from 1 and rows from 0. Device 1 is intact in both cases, so the run
// has to get past it and report device 4. After the failure both devices must still have left ISP.
TEST_F(ZELMS_JAM_WRITER_TEST, VerifyAndBlankCheckNameTheDeviceAndRowOfAMismatch)
{
    struct CASE {
        const char* what;
        u32 mask;
        bool (*runner)(DORV_JBI_CONTEXT*, PGM_CHAIN_ELEMENT*);
        bool program_first;
        POSTED status;
        POSTED error;
    };
    const CASE cases[] = {
        {"verify", PGM_OP_VERIFY, jam_verify, true, status("Verify failed on device 4 at row 2"),
         {209000, MSG_POST_ERROR, "Can't verify device"}},
        {"blank check", PGM_OP_BLANK_CHECK, jam_blank_check, false, status("Blank check failed on device 4 at row 2"),
         {209002, MSG_POST_ERROR, "Blank-Check failed on device"}},
    };
    // Done once for both cases, so the masks already include every operation that the loop runs.
    build(PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_BLANK_CHECK, PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_BLANK_CHECK);
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.program_first) {
            ASSERT_TRUE(run(jam_program, PGM_OP_PROGRAM));
            // One bit of device 4's row 2 lost after programming.
            std::vector<u16> row = b.row(2);
            // Flipping the bit guarantees a difference whatever the data is. Word 3 is fully
            // covered by the verify mask; only bit 15 of word 1 is left out.
            row[3] ^= 0x0010;
            b.set_row(2, row);
        } else {
            for (VB_ZELMS_JTAG_MODEL* m : {&a, &b})
                for (u32 r = 0; r < m->row_count(); ++r)
                    m->set_row(r, std::vector<u16>(m->row(r).size(), 0xFFFF));
            std::vector<u16> row = b.row(2);
            // All ones except bit 4, so a single programmed bit is enough to fail the blank check.
            row[3] = 0xFFEF;
            b.set_row(2, row);
        }
        EXPECT_FALSE(run(c.runner, c.mask));
        EXPECT_EQ(posted(messages), (std::vector<POSTED>{c.status, c.error}));
        EXPECT_FALSE(a.in_isp());
        EXPECT_FALSE(b.in_isp());
    }
}

TEST_F(ZELMS_JAM_WRITER_TEST, ExamineExportsTheExaminedDevicesRowsAsOneArray)
{
    build(0, PGM_OP_EXAMINE);
    in_a().bypass = true;
    chain.examine = true;
    // The position counts from 0, so 3 is the second active device.
    chain.examined_position = 3;
    // Four rows of 16 words take 4 * 32 = 128 bytes, and row r starts at byte r * 32. The exported
    // array must therefore be the rows joined in order, without gaps.
    const std::vector<u8> contents = pseudo_random_bytes(ROWS_B.size() * 32, 77);
    for (u32 r = 0; r < ROWS_B.size(); ++r)
        b.set_row(r, words_of(contents, r * 32, 16));
    state()->export_hook = &record_export;
    // Only the address matters: the hook must receive the same pointer that was passed to
    // jam_examine.
    int user = 0;

    EXPECT_TRUE(run([&](DORV_JBI_CONTEXT* c, PGM_CHAIN_ELEMENT* e) { return jam_examine(c, e, &user); },
                    PGM_OP_EXAMINE));

    EXPECT_EQ(posted(messages), std::vector<POSTED>{succeeded()});
    EXPECT_EQ(g_exported.name, "EXAMINED");
    EXPECT_EQ(g_exported.user, &user);
    EXPECT_EQ(g_exported.right, 0);
    EXPECT_EQ(g_exported.bits, contents);
    EXPECT_EQ(g_exported.bits, b.array_bits());
    EXPECT_EQ(a.isp_entries(), 0u);
}

TEST_F(ZELMS_JAM_WRITER_TEST, ChecksumIsTheSumOfTheWordsTheDeviceHolds)
{
    build(0x20, 0);
    in_b().bypass = true;
    u32 sum = 0;
    for (u32 r = 0; r < ROWS_A.size(); ++r) {
        // These rows differ from the data in the writer's input, so a checksum computed from the
        // file instead of the device would not match.
        const std::vector<u8> bytes = pseudo_random_bytes(ROWS_A[r] * 2, 300 + r);
        a.set_row(r, words_of(bytes, 0, ROWS_A[r]));
        // The row register is as wide as the longest row: a short row reads its missing words as ones.
        for (u32 k = 0; k < 80; ++k)
            sum += k < ROWS_A[r] ? a.row(r)[k] : 0xFFFFu;
    }

    EXPECT_TRUE(run(jam_checksum, 0x20));

    EXPECT_EQ(posted(messages), (std::vector<POSTED>{status("Checksum of device 1: " + std::to_string(static_cast<i32>(sum))),
                                                     succeeded()}));
}

TEST_F(ZELMS_JAM_WRITER_TEST, AWrongIdCodeStopsBeforeAnyDeviceEntersIsp)
{
    build(PGM_OP_PROGRAM, PGM_OP_PROGRAM);
    // The input now expects the first device's ID code where the board has another. Device 1
    // matches, so the zero counts below show that the whole chain is checked before any device
    // enters ISP or is erased.
    in_b().idcode = IDCODE_A;

    EXPECT_FALSE(run(jam_program, PGM_OP_PROGRAM));

    const std::vector<POSTED> got = posted(messages);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], status("Unexpected ID code on device 4"));
    EXPECT_EQ(got[1].id, 209001u);
    EXPECT_EQ(a.isp_entries() + b.isp_entries(), 0u);
    EXPECT_EQ(a.erases() + b.erases(), 0u);
}

TEST_F(ZELMS_JAM_WRITER_TEST, PulsesShorterThanTheDeviceNeedsProgramNothingAndVerifyFails)
{
    build(PGM_OP_PROGRAM | PGM_OP_VERIFY, 0);
    in_b().bypass = true;
    // The file asks for 100 microseconds while the model still needs 200. The erase time is
    // unchanged, so the rows end up as all ones.
    in_a().program_us = PROGRAM_US / 2;

    EXPECT_FALSE(run(jam_program, PGM_OP_PROGRAM | PGM_OP_VERIFY));

    EXPECT_EQ(a.program_pulses(), 0u);
    EXPECT_GT(a.short_pulses(), 0u);
    // Only the last message is compared; a status naming the mismatch may come before it.
    EXPECT_EQ(posted(messages).back(), (POSTED{209000, MSG_POST_ERROR, "Can't verify device"}));
    expect_erased(a);
}

TEST_F(ZELMS_JAM_WRITER_TEST, TheFileAsAnElementReadsItIsARunnableProgramOfTypeProgram)
{
    chain.devices = {make_device(IDCODE_A, ROWS_A, 1, PGM_OP_PROGRAM), placeholder(10)};
    // The device type must be the same for a programming file and an examining one. No board is
    // needed, as the file is read but not run.
    for (bool examine : {false, true}) {
        chain.examine = examine;
        std::vector<u8> image;
        std::string error;
        ASSERT_TRUE(PGMIO_JAM_ZELMS_WRITER::to_image(chain, &image, &error)) << error;
        // The process ID keeps test processes running at the same time from sharing one file.
        const std::string path =
            (std::filesystem::temp_directory_path() / ("zelms_type_" + std::to_string(::getpid()) + ".jbc")).string();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the element reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
        element()->m_file_path = FIO_PATH(path);
        ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element(), false, nullptr, false,
                                                            PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0));
        std::filesystem::remove(path);
        EXPECT_EQ(element()->get_bitfield()->get_jam_device_type(), 0x04u);
    }
}

// The reasons count devices and examined positions from 1 but rows from 0: examined_position = 1
// is reported as position 2, while rows[2] is reported as row 2.
TEST_F(ZELMS_JAM_WRITER_TEST, AChainItCantWriteIsRefusedWithTheReason)
{
    struct CASE {
        const char* what;
        void (*spoil)(PGMIO_ZELMS_JAM_CHAIN&);
        const char* reason;
    };
    const CASE cases[] = {
        {"only placeholders", [](PGMIO_ZELMS_JAM_CHAIN& c) { c.devices[0].bypass = true; },
         "the chain has no ZELMS device to work on"},
        {"a mask shorter than its row", [](PGMIO_ZELMS_JAM_CHAIN& c) { c.devices[0].rows[2].verify_mask.resize(3); },
         "row 2 of device 1 has masks of another length than its data"},
        {"examining a placeholder",
         [](PGMIO_ZELMS_JAM_CHAIN& c) {
             c.examine = true;
             c.examined_position = 1;
         },
         "the examined position 2 holds no ZELMS device"},
        {"examining past the chain",
         [](PGMIO_ZELMS_JAM_CHAIN& c) {
             c.examine = true;
             // The chain has two devices, so index 2 is the first one past its end.
             c.examined_position = 2;
         },
         "the examined position 3 holds no ZELMS device"},
        {"no instruction register", [](PGMIO_ZELMS_JAM_CHAIN& c) { c.devices[1].ir_length = 0; },
         "device 2 has an instruction register of 0 bits"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case spoils a fresh chain that differs from a writable one in a single point, so
        // the reason can only come from that point.
        PGMIO_ZELMS_JAM_CHAIN spoilt;
        spoilt.devices = {make_device(IDCODE_A, ROWS_A, 1, PGM_OP_PROGRAM), placeholder(10)};
        c.spoil(spoilt);
        std::vector<u8> image;
        std::string error;
        EXPECT_FALSE(PGMIO_JAM_ZELMS_WRITER::to_image(spoilt, &image, &error));
        EXPECT_EQ(error, c.reason);
    }
}

TEST_F(ZELMS_JAM_WRITER_TEST, ABlankCheckFileChecksEveryActiveDeviceWhateverItsMask)
{
    // Device 1 asks for verification only, so the first run passes although its row 0 is all
    // zeros. Setting blank_check then makes the rewritten file check that device too, and the run
    // fails there.
    build(PGM_OP_VERIFY, PGM_OP_BLANK_CHECK);
    // Device 1 is not blank: only a file written for a blank check looks at it.
    a.set_row(0, std::vector<u16>(16, 0));
    EXPECT_TRUE(run(jam_blank_check, PGM_OP_BLANK_CHECK));
    chain.blank_check = true;
    EXPECT_FALSE(run(jam_blank_check, PGM_OP_BLANK_CHECK));
    EXPECT_EQ(posted(messages).front(), status("Blank check failed on device 1 at row 0"));
}

}  // namespace
