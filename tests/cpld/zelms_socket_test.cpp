// A ZELMS CPLD in a programming adapter (mode 1), through engage: the adapter found,
// the socket powered, the silicon ID and the timing read from the device's factory
// rows, then the bulk erase, the rows programmed pulse by pulse, the blank check, the
// verify read and the security rows, against the pin-level device model.
#include "cpld_rig.h"
#include "support/adapter_data_file.h"
#include "support/pseudo_random_bytes.h"

#include "prog_fileio/pgmio_adapter_manager.h"
#include "virtual_board/models/socket_adapter_model.h"
#include "virtual_board/fixtures/vb_zelms_socket_fixture.h"
#include "virtual_board/models/zelms_socket_model.h"

#include <gmock/gmock.h>

#include <functional>

namespace {

using TEXTS = std::vector<std::string>;

// The device organisation from its data sheet: 96 rows with data, every eighth of 16
// words (at positions 0, 5, ..., 75), the others of 80; the top cell of word 79 is a
// parity cell and cell 3 of words 0..2 of rows 0 and 1 a security option, neither
// programmed from the file; two security rows 96 and 97; the silicon ID in columns
// 0..4 of row 130, the timing codes in columns 8 and 9 of row 131.
constexpr u32 DATA_ROWS = 96;
constexpr u32 SIID_ROW = VB_ZELMS_SIID_ROW;
constexpr u32 ADAPTER_ID = VB_ZELMS_ADAPTER_ID;
u32 words_of(u32 row) { return row % 8 == 7 ? 16 : 80; }
u32 position_of(u32 row, u32 k) { return words_of(row) == 16 ? 5 * k : k; }
size_t image_size()
{
    size_t n = 0;
    for (u32 r = 0; r < DATA_ROWS; ++r)
        n += words_of(r);
    return n;
}

struct DEVICE {
    const char* name;
    u32 number;
    u32 cells;
    std::vector<u8> siid;
    const char* shown;  // the silicon ID as the message shows it
    std::vector<u8> siid_row = {};  // the silicon-ID row's 80 words, by hand (empty: placed from siid)
};

// A silicon-ID row written out by hand: the words at positions 0, 5, ..., 35 and 40,
// 45, ..., 75 (each column's eight bits run down one cell of every fifth word, most
// significant first; the odd columns in the second half), every other word erased.
std::vector<u8> siid_row(u8 erased, const std::vector<u8>& first_half, const std::vector<u8>& second_half)
{
    std::vector<u8> row(80, erased);
    for (u32 k = 0; k < 8; ++k) {
        row[5 * k] = first_half[k];
        row[40 + 5 * k] = second_half[k];
    }
    return row;
}

// Columns 0, 2, 4 in cells 0, 1, 2 of the first half, columns 1, 3 in cells 0, 1 of
// the second; the 714 puts columns 0 and 1 in cell 4, 2 and 3 in cell 0, 4 in cell 1.
const DEVICE PLAIN{"ZLS-S32", 2111, 4, {0x5A, 0x07, 0x32, 0x11, 0xC3}, "ZLS-S32 (83F)",
                   siid_row(0xF, {0xC, 0xD, 0xA, 0xB, 0x9, 0x8, 0xF, 0xC}, {0xC, 0xC, 0xC, 0xE, 0xC, 0xD, 0xD, 0xF})};
const DEVICE D714{"ZLS-T14", 714, 8, {0x5A, 0x07, 0x14, 0x12, 0xC3}, "ZLS-T14 (2CA)",
                  siid_row(0xFF, {0xEE, 0xFE, 0xEC, 0xFD, 0xFC, 0xED, 0xFE, 0xEE},
                           {0xEE, 0xEE, 0xEE, 0xEF, 0xEE, 0xFE, 0xFF, 0xFE})};
const DEVICE D725{"ZLS-T25", 725, 4, {0x5A, 0x07, 0x25, 0x13, 0xC3}, "ZLS-T25 (2D5)",
                  siid_row(0xF, {0xC, 0xD, 0xA, 0x9, 0x9, 0xA, 0xD, 0xE}, {0xC, 0xC, 0xC, 0xE, 0xC, 0xD, 0xF, 0xF})};
// The other devices of the families, as their device data gives their silicon IDs; 726
// is of family 45. 730 has eight cells a word and the 714's bit order.
const DEVICE T26{"ZLS-T26", 726, 4, {0x5A, 0x07, 0x26, 0x14, 0xC3}, "ZLS-T26 (2D6)",
                 siid_row(0xF, {0xC, 0xD, 0xA, 0x9, 0x9, 0xA, 0xF, 0xC}, {0xC, 0xC, 0xC, 0xE, 0xC, 0xF, 0xD, 0xD})};
const DEVICE T29{"ZLS-T29", 729, 4, {0x5A, 0x07, 0x29, 0x16, 0xC3}, "ZLS-T29 (2D9)",
                 siid_row(0xF, {0xC, 0xD, 0xA, 0x9, 0xB, 0x8, 0xD, 0xE}, {0xC, 0xC, 0xC, 0xE, 0xC, 0xF, 0xF, 0xD})};
const DEVICE T30{"ZLS-T30", 730, 8, {0x5A, 0x07, 0x30, 0x17, 0xC3}, "ZLS-T30 (2DA)",
                 siid_row(0xFF, {0xEE, 0xFE, 0xED, 0xFD, 0xFC, 0xEC, 0xFE, 0xEE},
                          {0xEE, 0xEE, 0xEE, 0xEF, 0xEE, 0xFF, 0xFF, 0xFF})};
// A later revision of 727: its last column reads 0xC4 where the device data says 0xC3,
// which its records allow.
const DEVICE T27{"ZLS-T27", 727, 4, {0x5A, 0x07, 0x27, 0x15, 0xC4}, "ZLS-T27 (2D7)",
                 siid_row(0xF, {0xC, 0xD, 0xA, 0x9, 0x9, 0xE, 0xB, 0xA}, {0xC, 0xC, 0xC, 0xE, 0xC, 0xF, 0xD, 0xF})};

// Timing code A 0x25: Tprogram 12 ms, Terase 20 ms; code B 0xA0: Vpp 12.5 V.
constexpr u8 CODE_A = 0x25;
constexpr u8 CODE_B = 0xA0;
constexpr u32 TPROGRAM_US = 12000;
constexpr u32 TERASE_US = 20000;

const std::string SIID_ERROR =
    "Can't recognize silicon ID for device 1. A device's silicon ID is different from its JTAG ID. Verify that "
    "all cables are securely connected, select a different device, or check the power on the target system. "
    "Make sure the device pins are connected and configured correctly.";

// A board with the socket programmer, the ZELMS adapter and the device seated.
class ZELMS_SOCKET_RIG {
public:
    explicit ZELMS_SOCKET_RIG(const DEVICE& device, u8 code_b = CODE_B, u32 elements = 1) : m_device(device)
    {
        model = vb_seat_zelms(rig.board, adapter, {device.number, device.cells, device.siid, CODE_A, code_b,
                                                   TPROGRAM_US, TERASE_US, device.siid_row});
        for (u32 i = 0; i < elements; ++i)
            rig.add_socket_element(device.name);
        rig.set_features(SCX_FEATURE_SOCKET_PROGRAMMER);
        rig.set_mode(PGM_IN_SOCKET);
        rig.attach();
    }

    // A random image whose cells the file does not program (parity, security
    // option) are 1, as a programmed device reads them.
    std::vector<u8> image(u8 seed) const
    {
        const u32 cells = m_device.cells;
        std::vector<u8> bytes = pseudo_random_bytes(image_size(), seed);
        size_t at = 0;
        for (u32 r = 0; r < DATA_ROWS; ++r)
            for (u32 k = 0; k < words_of(r); ++k, ++at) {
                bytes[at] &= static_cast<u8>((1u << cells) - 1);
                if (words_of(r) == 80 && k == 79)
                    bytes[at] |= static_cast<u8>(1u << (cells - 1));
                if (r < 2 && k < 3)
                    bytes[at] |= 0x8;
            }
        return bytes;
    }

    void expect_holds(const std::vector<u8>& bytes)
    {
        const u8 erased = static_cast<u8>((1u << m_device.cells) - 1);
        size_t at = 0;
        for (u32 r = 0; r < DATA_ROWS; ++r) {
            std::vector<u8> expected(80, erased);
            for (u32 k = 0; k < words_of(r); ++k)
                expected[position_of(r, k)] = bytes[at++];
            for (u32 p = 0; p < 80; ++p)
                ASSERT_EQ(model->word(r, p), expected[p]) << "row " << r << " position " << p;
        }
    }

    // Nothing left locked, powered or begun.
    void expect_released()
    {
        EXPECT_EQ(adapter.settings().back(), "E=0xFF");
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
        EXPECT_EQ(PGMIO_ADAPTER_MANAGER::get_instance().depth(), 0u);
    }

    bool run(const std::vector<u8>& bytes, u32 operations)
    {
        for (u32 i = 0; i < rig.chain().size(); ++i)
            rig.write_image(i, bytes, u64{bytes.size()} * 8, operations);
        rig.recorder.clear();
        rig.progress.clear();
        return rig.engage();
    }

    const DEVICE& m_device;
    CPLD_RIG rig;
    VB_SOCKET_ADAPTER adapter{rig.board, ADAPTER_ID, VB_ZELMS_SOCKET_PINS};
    std::unique_ptr<VB_ZELMS_SOCKET_MODEL> model;
};

// Each device programmed and verified in the socket from an image of the seed.
void program_and_verify_each(std::initializer_list<const DEVICE*> devices, u8 seed)
{
    for (const DEVICE* device : devices) {
        SCOPED_TRACE(device->name);
        ZELMS_SOCKET_RIG t(*device);
        const std::vector<u8> bytes = t.image(seed);
        EXPECT_TRUE(t.run(bytes, PGM_OP_PROGRAM | PGM_OP_VERIFY));
        EXPECT_EQ(t.rig.texts_between(),
                  (TEXTS{std::string("Device 1 silicon ID is ") + device->shown, "Programming device 1",
                         "Performing verification on device 1", "Successfully performed operation(s)"}));
        t.expect_holds(bytes);
        t.expect_released();
    }
}

}  // namespace

TEST(ZELMS_SOCKET, ProgramVerifyAndSecureLeaveTheFileAndTheSecurityRowsInTheDevice)
{
    ZELMS_SOCKET_RIG t(PLAIN);
    const std::vector<u8> bytes = t.image(1);
    EXPECT_TRUE(t.run(bytes, PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE));
    EXPECT_EQ(t.rig.texts_between(), (TEXTS{"Device 1 silicon ID is ZLS-S32 (83F)", "Programming device 1",
                                            "Performing verification on device 1",
                                            "Successfully performed operation(s)"}));
    t.expect_holds(bytes);
    // Security rows: cell 0 of word 0 of row 96, cells 0 and 1 of word 15 of row 97.
    EXPECT_EQ(t.model->word(96, 0), 0xE);
    EXPECT_EQ(t.model->word(97, 75), 0xC);
    EXPECT_EQ(t.model->word(97, 0), 0xF);
    EXPECT_EQ(t.model->erases(), 1u);
    EXPECT_EQ(t.model->short_pulses(), 0u);
    EXPECT_EQ(t.model->short_erases(), 0u);
    EXPECT_EQ(t.model->program_pulses(), DATA_ROWS + 2);
    ASSERT_FALSE(t.rig.progress.empty());
    EXPECT_EQ(t.rig.progress.back(), 100u);
    t.expect_released();
}

TEST(ZELMS_SOCKET, DevicesWithTheirOwnPathsProgramAndVerify)
{
    // 714: eight cells a word and its own silicon-ID bit order; 725: its own output
    // stepping and a single LPT pin for row 0.
    program_and_verify_each({&D714, &D725}, 2);
}

TEST(ZELMS_SOCKET, OtherDevicesOfTheFamiliesAreProgrammedAndVerified)
{
    program_and_verify_each({&T26, &T27, &T29, &T30}, 3);
}

// A device whose silicon-ID row is another part's is refused before anything is written.
TEST(ZELMS_SOCKET, ADeviceHoldingAnotherPartsSiliconIdIsRefused)
{
    struct CASE {
        const DEVICE* element;
        const DEVICE* seated;
    };
    for (const CASE& c : {CASE{&T29, &T26}, CASE{&T26, &T27}, CASE{&T30, &D714}, CASE{&T27, &T29}}) {
        SCOPED_TRACE(std::string(c.element->name) + " holding the row of " + c.seated->name);
        const DEVICE mixed{c.element->name, c.element->number, c.element->cells, c.element->siid, c.element->shown,
                           c.seated->siid_row};
        ZELMS_SOCKET_RIG t(mixed);
        EXPECT_FALSE(t.run(t.image(13), PGM_OP_PROGRAM | PGM_OP_VERIFY));
        EXPECT_EQ(t.rig.texts_between(), (TEXTS{SIID_ERROR, "Operation failed"}));
        EXPECT_EQ(t.model->erases(), 0u);
        EXPECT_EQ(t.model->program_pulses(), 0u);
        t.expect_released();
    }
}

TEST(ZELMS_SOCKET, TheDeviceTimingDecidesPulsesEraseAndVoltages)
{
    // Code A 0x25: Tprogram 120 tenths (12 ms), Terase 20 ms, the erase waiting 100
    // times that. Code B 0xE0: Vpp 13,000 mV; the erase caps it at 12,500 and writes
    // 12,500 + 7,500 / 50 on the Vpp channel (0), programming 13,000 + 8,000 / 50.
    ZELMS_SOCKET_RIG t(PLAIN, 0xE0);
    EXPECT_TRUE(t.run(t.image(4), PGM_OP_PROGRAM));
    EXPECT_GE(t.model->last_pulse_us(), 12000u);
    EXPECT_LT(t.model->last_pulse_us(), 13000u);
    EXPECT_GE(t.model->last_erase_us(), 100u * 20000u);
    EXPECT_LT(t.model->last_erase_us(), 100u * 20000u + 10000u);
    std::vector<u32> vpp;
    for (const VB_ADAPTER_EVENT& e : t.adapter.events())
        if (e.letter == "u" && !e.get && (e.value & 0xFF) == 0 && (e.value >> 8) > 10000)
            vpp.push_back(e.value >> 8);
    EXPECT_EQ(vpp, (std::vector<u32>{12650, 13160}));

    // A device that needs a longer pulse than the engine read from it is not programmed.
    ZELMS_SOCKET_RIG slow(PLAIN);
    slow.model->set_times(TPROGRAM_US + 1, TERASE_US);
    EXPECT_FALSE(slow.run(slow.image(4), PGM_OP_PROGRAM | PGM_OP_VERIFY));
    EXPECT_EQ(slow.model->program_pulses(), 0u);
    EXPECT_THAT(slow.rig.texts_between(), ::testing::Contains("Verification failed for device number 1"));
}

TEST(ZELMS_SOCKET, BlankCheckPassesOnAnErasedDeviceAndFailsOnAWrittenCell)
{
    {
        ZELMS_SOCKET_RIG t(PLAIN);
        EXPECT_TRUE(t.run(t.image(5), PGM_OP_BLANK_CHECK));
        EXPECT_EQ(posted_between_start_and_end(t.rig.recorder),
                  (std::vector<POSTED>{{209018, MSG_POST_INFO, "Device 1 silicon ID is ZLS-S32 (83F)"},
                                       {209020, MSG_POST_INFO, "Blank-checking device 1"},
                                       {209011, MSG_POST_INFO, "Successfully performed operation(s)"}}));
        EXPECT_EQ(t.model->erases(), 0u);
        t.expect_released();
    }
    {
        ZELMS_SOCKET_RIG t(PLAIN);
        t.model->set_word(40, 33, 0xB);
        EXPECT_FALSE(t.run(t.image(5), PGM_OP_BLANK_CHECK));
        const std::vector<POSTED> between = posted_between_start_and_end(t.rig.recorder);
        ASSERT_GE(between.size(), 3u);
        EXPECT_EQ(between[1], (POSTED{209020, MSG_POST_INFO, "Blank-checking device 1"}));
        EXPECT_EQ(between[2], (POSTED{209026, MSG_POST_ERROR, "Blank-Check failed on device 1"}));
        t.expect_released();
    }
    {
        // Programming erases first, so a written device passes its blank check.
        ZELMS_SOCKET_RIG t(PLAIN);
        t.model->set_word(40, 33, 0xB);
        const std::vector<u8> bytes = t.image(6);
        EXPECT_TRUE(t.run(bytes, PGM_OP_PROGRAM | PGM_OP_BLANK_CHECK | PGM_OP_VERIFY));
        EXPECT_EQ(t.rig.texts_between(),
                  (TEXTS{"Device 1 silicon ID is ZLS-S32 (83F)", "Blank-checking device 1", "Programming device 1",
                         "Performing verification on device 1", "Successfully performed operation(s)"}));
        t.expect_holds(bytes);
    }
}

// A device this engine programmed passes a later verify-only run of its file; one
// stale cell fails it.
TEST(ZELMS_SOCKET, AVerifyOnlyRunPassesOnAProgrammedDeviceAndFailsOnOneStaleCell)
{
    ZELMS_SOCKET_RIG t(PLAIN);
    const std::vector<u8> bytes = t.image(9);
    ASSERT_TRUE(t.run(bytes, PGM_OP_PROGRAM | PGM_OP_VERIFY));
    EXPECT_TRUE(t.run(bytes, PGM_OP_VERIFY));
    EXPECT_EQ(t.rig.texts_between().back(), "Successfully performed operation(s)");
    t.model->set_word(50, 20, static_cast<u8>(t.model->word(50, 20) ^ 0x2));
    EXPECT_FALSE(t.run(bytes, PGM_OP_VERIFY));
    EXPECT_THAT(t.rig.texts_between(), ::testing::Contains("Verification failed for device number 1"));
    EXPECT_EQ(t.model->erases(), 1u);  // the verify-only runs wrote nothing
    t.expect_released();
}

// Examine reads every row back and hands the element the device's cells as its
// "Programmer" image, in the file's layout; nothing is written.
TEST(ZELMS_SOCKET, ExamineHandsBackTheDevicesArrayAsTheProgrammerImage)
{
    for (const DEVICE* device : {&PLAIN, &D714}) {
        SCOPED_TRACE(device->name);
        ZELMS_SOCKET_RIG t(*device);
        const std::vector<u8> held = t.image(7);
        size_t at = 0;
        for (u32 r = 0; r < DATA_ROWS; ++r)
            for (u32 k = 0; k < words_of(r); ++k)
                t.model->set_word(r, position_of(r, k), held[at++]);

        EXPECT_TRUE(t.run(t.image(8), PGM_OP_EXAMINE));

        EXPECT_EQ(t.rig.texts_between(), (TEXTS{std::string("Device 1 silicon ID is ") + device->shown,
                                                "Examining device 1", "Successfully performed operation(s)"}));
        const PGMIO_BITFIELD* image = t.rig.chain()[0]->get_bitfield();
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->name(), "Programmer");
        ASSERT_EQ(image->get_bit_size(), u64{image_size()} * 8);
        std::vector<u8> expected;
        for (u32 r = 0; r < DATA_ROWS; ++r)
            for (u32 k = 0; k < words_of(r); ++k)
                expected.push_back(t.model->word(r, position_of(r, k)));
        EXPECT_EQ(std::vector<u8>(image->get_base_address(), image->get_base_address() + image->get_byte_size()),
                  expected);
        EXPECT_EQ(expected, held);
        EXPECT_EQ(t.model->erases(), 0u);
        EXPECT_EQ(t.model->program_pulses(), 0u);
        t.expect_released();
    }
}

TEST(ZELMS_SOCKET, FailuresEndCleanlyAndTheNextRunFindsTheSocketFree)
{
    struct CASE {
        const char* what;
        u32 operations;
        std::function<void(ZELMS_SOCKET_RIG&)> arrange;
        TEXTS expected;
        u32 pulses;  // program pulses the device saw (SOME: some rows, not all)
    };
    constexpr u32 SOME = ~0u;
    const std::string id = "Device 1 silicon ID is ZLS-S32 (83F)";
    const std::string no_hardware = "JTAG Server can't access selected programming hardware";
    const std::vector<CASE> cases = {
        {"wrong silicon ID", PGM_OP_PROGRAM | PGM_OP_VERIFY,
         [](ZELMS_SOCKET_RIG& t) { t.model->place_column(SIID_ROW, 2, 0x33); }, {SIID_ERROR, "Operation failed"}, 0},
        {"a stuck cell", PGM_OP_PROGRAM | PGM_OP_VERIFY,
         [](ZELMS_SOCKET_RIG& t) {
             for (u32 cell = 0; cell < 4; ++cell)
                 t.model->stick_cell(20, 41, cell, cell % 2);
         },
         {id, "Programming device 1", "Performing verification on device 1",
          "Verification failed for device number 1", "Operation failed"},
         DATA_ROWS},
        // Identification reads "b" first, init a second time.
        {"client error at b", PGM_OP_PROGRAM,
         [](ZELMS_SOCKET_RIG& t) { t.rig.board.faults().fail_call("scx_get_parameter", 86, 2, {}, -1, "b"); },
         {no_hardware, "Operation failed"}, 0},
        {"client error at a batch while programming", PGM_OP_PROGRAM | PGM_OP_VERIFY,
         [](ZELMS_SOCKET_RIG& t) { t.rig.board.faults().fail_call("scx_get_parameter", 86, 200); },
         {id, "Programming device 1", no_hardware, "Operation failed"}, SOME},
        // The verify's read pass fails: verify fails with it.
        {"client error at a batch while verifying", PGM_OP_VERIFY,
         [](ZELMS_SOCKET_RIG& t) { t.rig.board.faults().fail_call("scx_get_parameter", 86, 100); },
         {id, "Performing verification on device 1", no_hardware, "Operation failed"}, 0},
        {"client error at a voltage", PGM_OP_PROGRAM,
         [](ZELMS_SOCKET_RIG& t) { t.rig.board.faults().fail_call("scx_set_parameter", 86, 10, {}, -1, "u"); },
         {id, no_hardware, "Operation failed"}, 0},
        {"an open lead", PGM_OP_PROGRAM, [](ZELMS_SOCKET_RIG& t) { t.adapter.open_pin(25); },
         {"Device has pin continuity failure", "Operation failed"}, 0},
        {"an empty socket", PGM_OP_PROGRAM, [](ZELMS_SOCKET_RIG& t) { t.adapter.empty_socket(); },
         {"Socket must contain device", "Operation failed"}, 0},
        {"an unknown adapter", PGM_OP_PROGRAM, [](ZELMS_SOCKET_RIG& t) { t.adapter.set_adapter_id(99); },
         {"Adapter not recognized", "Operation failed"}, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        ZELMS_SOCKET_RIG t(PLAIN);
        c.arrange(t);
        const std::vector<u8> bytes = t.image(7);
        EXPECT_FALSE(t.run(bytes, c.operations));
        EXPECT_EQ(t.rig.texts_between(), c.expected);
        if (c.pulses == SOME) {
            EXPECT_GT(t.model->program_pulses(), 0u);
            EXPECT_LT(t.model->program_pulses(), DATA_ROWS);
        } else {
            EXPECT_EQ(t.model->program_pulses(), c.pulses);
        }
        t.expect_released();

        // The next run programs the device.
        t.rig.board.faults().clear_call_errors();
        t.adapter.mend_pins();
        t.adapter.empty_socket();
        t.adapter.seat(vb_zelms_adapter_leads(PLAIN.cells));
        t.adapter.set_adapter_id(ADAPTER_ID);
        t.model->place_column(SIID_ROW, 2, PLAIN.siid[2]);
        EXPECT_TRUE(t.run(bytes, PGM_OP_PROGRAM));
        EXPECT_THAT(t.rig.texts_between(), ::testing::Not(::testing::Contains(::testing::HasSubstr("in use"))));
    }
}

TEST(ZELMS_SOCKET, AStopInTheRowLoopCancelsAndLeavesTheSocketIdle)
{
    ZELMS_SOCKET_RIG t(PLAIN);
    t.rig.on_progress = [&](u32 percent) {
        if (percent >= 10)
            t.rig.programmer.set_user_stop(true);
    };
    EXPECT_FALSE(t.run(t.image(8), PGM_OP_PROGRAM | PGM_OP_VERIFY));
    EXPECT_EQ(t.rig.texts_between(),
              (TEXTS{"Device 1 silicon ID is ZLS-S32 (83F)", "Programming device 1", "Operation canceled"}));
    EXPECT_LT(t.model->program_pulses(), DATA_ROWS);
    EXPECT_GT(t.model->program_pulses(), 0u);
    // Programming puts the progress back to 0 on its way out, whatever the outcome.
    ASSERT_FALSE(t.rig.progress.empty());
    EXPECT_EQ(t.rig.progress.back(), 0u);
    t.expect_released();
}

TEST(ZELMS_SOCKET, SecureTriesEveryRowAndFailsWhenOneFails)
{
    ZELMS_SOCKET_RIG t(PLAIN);
    t.model->refuse_pulses_on_row(96);
    EXPECT_FALSE(t.run(t.image(9), PGM_OP_SECURE));
    // The adapter refuses the batch; the client answers that the parameter failed.
    EXPECT_EQ(t.rig.texts_between(), (TEXTS{"Device 1 silicon ID is ZLS-S32 (83F)",
                                            "Unexpected error in JTAG server -- error code 84",
                                            "Operation failed"}));
    EXPECT_EQ(t.model->word(96, 0), 0xF);   // refused
    EXPECT_EQ(t.model->word(97, 75), 0xC);  // still written
    t.expect_released();
}

TEST(ZELMS_SOCKET, TwoZelmsDevicesInTheSocketModeAreRefusedWithAMessage)
{
    ZELMS_SOCKET_RIG t(PLAIN, CODE_B, 2);
    EXPECT_FALSE(t.run(t.image(10), PGM_OP_PROGRAM));
    EXPECT_EQ(t.rig.texts_between(),
              (TEXTS{"Programming error: only one ZELMS device can be programmed in the socket at a time",
                     "Operation failed"}));
    EXPECT_EQ(t.model->program_pulses(), 0u);
    EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
    EXPECT_EQ(PGMIO_ADAPTER_MANAGER::get_instance().depth(), 0u);
}

TEST(ZELMS_SOCKET, AnAdapterWithoutTheDevicesPinsIsRefused)
{
    // The adapter takes the device but wires none of its pins.
    ADAPTER_DATA_FILE data(R"(adapter 6 ZELMS-BARE
groups 12
pin NTPW 8 0
device 2111
end
)");
    ZELMS_SOCKET_RIG t(PLAIN);
    EXPECT_FALSE(t.run(t.image(11), PGM_OP_PROGRAM));
    EXPECT_EQ(t.rig.texts_between(),
              (TEXTS{"Current adapter cannot be used with device ZLS-S32", "Operation failed"}));
    t.expect_released();
}

TEST(ZELMS_SOCKET, AnImageOfAnotherSizeIsRefusedBeforeTheSocketIsTouched)
{
    ZELMS_SOCKET_RIG t(PLAIN);
    std::vector<u8> bytes = t.image(12);
    bytes.pop_back();
    EXPECT_FALSE(t.run(bytes, PGM_OP_PROGRAM));
    EXPECT_THAT(t.rig.texts_between(),
                ::testing::Contains("Programming error: the image holds 55288 bits, device ZLS-S32 holds 55296"));
    // Only the closing reset reaches the adapter.
    EXPECT_EQ(t.adapter.settings(), (TEXTS{"E=0xFF"}));
}

TEST(ZELMS_SOCKET, TheFactoryLayoutRunsAColumnDownOneCellOfEveryFifthWord)
{
    // Written out by hand from the device's layout: column c of a row of n-cell words
    // sits in cell (c / 2) mod n of words c / (2n) (+ 40 for odd c), +5, ..., +35,
    // most significant bit first; on devices 714 and 730 the cell is (c >> 2) | 4
    // when bits 1 and 2 of c agree, else c >> 2.
    VB_BOARD board;
    VB_ZELMS_SOCKET_MODEL plain(board, 2111, 4, vb_zelms_adapter_pins(4));
    plain.place_column(130, 3, 0xA5);  // words 40, 45, ..., 75, cell 1
    const u8 bits[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (u32 k = 0; k < 8; ++k)
        EXPECT_EQ((plain.stored(130, 40 + 5 * k) >> 1) & 1, bits[k]) << k;
    EXPECT_EQ(plain.stored(130, 0), 0xF);  // even columns untouched

    VB_ZELMS_SOCKET_MODEL wide(board, 714, 8, vb_zelms_adapter_pins(8));
    wide.place_column(130, 6, 0x0F);  // bits 1 and 2 of 6 agree: cell 5, words 0, 5, ..., 35
    wide.place_column(130, 4, 0xF0);  // they differ: cell 1
    for (u32 k = 0; k < 8; ++k) {
        EXPECT_EQ((wide.stored(130, 5 * k) >> 5) & 1, k < 4 ? 0u : 1u) << k;
        EXPECT_EQ((wide.stored(130, 5 * k) >> 1) & 1, k < 4 ? 1u : 0u) << k;
    }
    // The silicon-ID rows written out by hand are what the layout places.
    for (const DEVICE* device : {&PLAIN, &D714, &D725, &T26, &T27, &T29, &T30}) {
        SCOPED_TRACE(device->name);
        VB_ZELMS_SOCKET_MODEL placed(board, device->number, device->cells, vb_zelms_adapter_pins(device->cells));
        for (u32 c = 0; c < device->siid.size(); ++c)
            placed.place_column(130, c, device->siid[c]);
        for (u32 p = 0; p < 80; ++p)
            EXPECT_EQ(placed.stored(130, p), device->siid_row[p]) << p;
    }
}
