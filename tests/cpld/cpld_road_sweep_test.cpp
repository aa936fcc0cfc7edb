// The CPLD and configuration-EPROM roads through the road tables: a client error at
// each call, stops from a second thread, and the chain placements. The VANQ2
// configuration device and the ZELMAE CPLDs over JTAG; the VANQ1 EPROM and a ZELMS CPLD
// in a programming adapter's socket, which has no chain around the device: their
// placements other than alone are listed as skipped.
#include "cpld_rig.h"
#include "support/adapter_data_file.h"
#include "support/pseudo_random_bytes.h"
#include "support/road_placements.h"
#include "support/road_stop.h"
#include "support/road_sweep.h"

#include "virtual_board/fixtures/vb_zelms_socket_fixture.h"
#include "virtual_board/models/socket_adapter_model.h"
#include "virtual_board/models/vanq1_model.h"
#include "virtual_board/models/zelms_socket_model.h"

#include <gtest/gtest.h>

namespace {

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Puts a neighbour on the board and, when the host describes it, in the rig's chain;
// true when it takes a host position.
bool place_neighbour(CPLD_RIG& rig, ROAD_NEIGHBOUR n)
{
    switch (n) {
    case ROAD_NEIGHBOUR::NONE: return false;
    case ROAD_NEIGHBOUR::TAP: rig.add_other(ROAD_NEIGHBOUR_DEVICE); return true;
    case ROAD_NEIGHBOUR::HIDDEN: rig.add_dummy(false); return false;
    case ROAD_NEIGHBOUR::DESCRIBED_DUMMY: rig.add_dummy(true); return true;
    }
    return false;
}

void only_alone(const ROAD_PLACEMENT& p)
{
    if (!p.alone())
        throw ROAD_PLACEMENT_UNSUPPORTED("a device in a socket has no chain around it");
}

// --- JTAG: VANQ2 and ZELMAE ---------------------------------------------------------------

class VANQ2_ROAD final : public ROAD_RIG {
public:
    explicit VANQ2_ROAD(const ROAD_PLACEMENT& p)
    {
        m_position = place_neighbour(rig, p.before) ? 1 : 0;
        m_device = &rig.add_vanq2();
        place_neighbour(rig, p.after);
        rig.write_file(m_position, 2, PROGRAM_VERIFY);
        rig.attach();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        return m_device->image() == rig.programmed_image(m_position) ? "" : "the device differs from the file";
    }
    CPLD_RIG rig;

private:
    VB_VANQ2_MODEL* m_device = nullptr;
    u32 m_position = 0;
};

class ZELMAE_ROAD final : public ROAD_RIG {
public:
    explicit ZELMAE_ROAD(const ROAD_PLACEMENT& p)
    {
        m_position = place_neighbour(rig, p.before) ? 1 : 0;
        m_device = &rig.add_zelmae("ZLE-C28", "ZLE-C28 ", 0x00C28046, 14000, 30000);
        place_neighbour(rig, p.after);
        rig.write_file(m_position, 3, PROGRAM_VERIFY);
        rig.attach();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        if (m_device->in_isp())
            return "the device was left in ISP";
        const PGMIO_ZELMAE_INFO& info = rig.zelmae_info(m_position);
        for (u32 a = 2; a < info.addresses; ++a)
            if (m_device->raw(a) != rig.zelmae_register(m_position, rig.zelmae_file_words(m_position, a)))
                return "address " + std::to_string(a) + " differs from the file";
        return {};
    }
    CPLD_RIG rig;

private:
    VB_ZELMAE_MODEL* m_device = nullptr;
    u32 m_position = 0;
};

// --- in the socket: VANQ1 and ZELMS ------------------------------------------------------

// The VANQ1 adapter's data, and the EPROM's geometry from its data sheet (as the VANQ1
// socket tests have them).
const char* const VANQ1_ADAPTER = R"(adapter 1 EPROM-8
groups 8
pin tck 3 0
pin tdi 4 1
pin tdo 5 2
pin tms 6 3
device 322
device 323
p2c 322 VCC=7 GND=8
p2c 323 VCC=7 GND=8
end
)";
constexpr u32 VANQ1_ADDRESSES = 1040, VANQ1_DATA_ADDRESSES = 1032, VANQ1_WORDS = 16, VANQ1_FIRST_INDEX = 2;

class VANQ1_ROAD final : public ROAD_RIG {
public:
    explicit VANQ1_ROAD(const ROAD_PLACEMENT& p)
    {
        only_alone(p);
        adapter.set_device(&model);
        adapter.seat({3, 4, 5, 6, 7, 8, 16});
        adapter.jtag_pins_unconnected();
        model.set_id_words(0x51, {'V', 'Q', '1', '-', 'C', '1', '6', ' ', 0x16, 0x01, 0x00, 0x00});
        rig.add_socket_element("VQ1-C16");
        rig.set_features(SCX_FEATURE_SOCKET_PROGRAMMER);
        rig.set_mode(PGM_IN_SOCKET);
        rig.attach();
        // Address 0 left erased: no erased-words adjustment.
        m_image = pseudo_random_bytes(size_t{VANQ1_DATA_ADDRESSES} * VANQ1_WORDS * 2, 4);
        std::fill(m_image.begin(), m_image.begin() + VANQ1_WORDS * 2, 0xFF);
        rig.write_image(0, m_image, u64{m_image.size()} * 8, PROGRAM_VERIFY);
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        for (u32 a = 0; a < VANQ1_DATA_ADDRESSES; ++a)
            for (u32 w = 0; w < VANQ1_WORDS; ++w) {
                const size_t at = (size_t{a} * VANQ1_WORDS + w) * 2;
                if (model.word(a, w) != static_cast<u16>(m_image[at] | m_image[at + 1] << 8))
                    return "address " + std::to_string(a) + " differs from the file";
            }
        return {};
    }

    ADAPTER_DATA_FILE data{VANQ1_ADAPTER};
    CPLD_RIG rig;
    VB_SOCKET_ADAPTER adapter{rig.board, 1, 34};
    VB_VANQ1_MODEL model{VANQ1_ADDRESSES, VANQ1_FIRST_INDEX, VANQ1_WORDS};

private:
    std::vector<u8> m_image;
};

// A ZLS-S32 from its data sheet: 96 rows with data, every eighth of 16 words (at
// positions 0, 5, ..., 75), the others of 80; four cells a word; the top cell of word
// 79 a parity cell and cell 3 of words 0..2 of rows 0 and 1 a security option.
constexpr u32 ZELMS_ROWS = 96, ZELMS_CELLS = 4;
u32 zelms_words_of(u32 row) { return row % 8 == 7 ? 16 : 80; }
u32 zelms_position_of(u32 row, u32 k) { return zelms_words_of(row) == 16 ? 5 * k : k; }

class ZELMS_ROAD final : public ROAD_RIG {
public:
    explicit ZELMS_ROAD(const ROAD_PLACEMENT& p)
    {
        only_alone(p);
        VB_ZELMS_SOCKET_DEVICE device;
        device.number = 2111;
        device.cells = ZELMS_CELLS;
        device.silicon_id = {0x5A, 0x07, 0x32, 0x11, 0xC3};
        model = vb_seat_zelms(rig.board, adapter, device);
        rig.add_socket_element("ZLS-S32");
        rig.set_features(SCX_FEATURE_SOCKET_PROGRAMMER);
        rig.set_mode(PGM_IN_SOCKET);
        rig.attach();
        size_t n = 0;
        for (u32 r = 0; r < ZELMS_ROWS; ++r)
            n += zelms_words_of(r);
        m_bytes = pseudo_random_bytes(n, 5);
        size_t at = 0;
        for (u32 r = 0; r < ZELMS_ROWS; ++r)
            for (u32 k = 0; k < zelms_words_of(r); ++k, ++at) {
                m_bytes[at] &= (1u << ZELMS_CELLS) - 1;
                if (zelms_words_of(r) == 80 && k == 79)
                    m_bytes[at] |= 1u << (ZELMS_CELLS - 1);
                if (r < 2 && k < 3)
                    m_bytes[at] |= 0x8;
            }
        rig.write_image(0, m_bytes, u64{m_bytes.size()} * 8, PROGRAM_VERIFY);
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        size_t at = 0;
        for (u32 r = 0; r < ZELMS_ROWS; ++r)
            for (u32 k = 0; k < zelms_words_of(r); ++k, ++at)
                if (model->word(r, zelms_position_of(r, k)) != m_bytes[at])
                    return "row " + std::to_string(r) + " differs from the file";
        return {};
    }

    CPLD_RIG rig;
    VB_SOCKET_ADAPTER adapter{rig.board, VB_ZELMS_ADAPTER_ID, VB_ZELMS_SOCKET_PINS};
    std::unique_ptr<VB_ZELMS_SOCKET_MODEL> model;

private:
    std::vector<u8> m_bytes;
};

// The steps read the stop only where their devices let them: the VANQ2 between words
// and read blocks (its bulk erase waits for the device, polling, without it), the
// ZELMAE and ZELMS between addresses and rows, the VANQ1 between its programming-status
// reads (every address is handed to the adapter first). A stop early in a run lets the
// step in course finish that much.
ROAD with_calls_after_stop(ROAD road, u32 calls)
{
    road.calls_after_stop = calls;
    return road;
}
const ROAD VANQ2 = with_calls_after_stop(road_of<VANQ2_ROAD>("configuration device VANQ2"), 2048);
const ROAD ZELMAE = with_calls_after_stop(road_of<ZELMAE_ROAD>("ZELMAE"), 256);
const ROAD VANQ1_SOCKET = with_calls_after_stop(road_of<VANQ1_ROAD>("socket, VANQ1"), 2048);
const ROAD ZELMS_SOCKET = with_calls_after_stop(road_of<ZELMS_ROAD>("socket, ZELMS"), 256);

}  // namespace

TEST(Vanq2Road, FaultSweep) { expect_road_sweep_clean(VANQ2); }
TEST(Vanq2Road, Stops) { expect_road_stops_clean(VANQ2); }
TEST(Vanq2Road, Placements) { expect_road_placements_clean(VANQ2); }

TEST(ZelmaeRoad, FaultSweep) { expect_road_sweep_clean(ZELMAE); }
TEST(ZelmaeRoad, Stops) { expect_road_stops_clean(ZELMAE); }
TEST(ZelmaeRoad, Placements) { expect_road_placements_clean(ZELMAE); }

TEST(Vanq1SocketRoad, FaultSweep) { expect_road_sweep_clean(VANQ1_SOCKET); }
TEST(Vanq1SocketRoad, Stops) { expect_road_stops_clean(VANQ1_SOCKET); }
TEST(Vanq1SocketRoad, Placements) { expect_road_placements_clean(VANQ1_SOCKET); }

TEST(ZelmsSocketRoad, FaultSweep) { expect_road_sweep_clean(ZELMS_SOCKET); }
TEST(ZelmsSocketRoad, Stops) { expect_road_stops_clean(ZELMS_SOCKET); }
TEST(ZelmsSocketRoad, Placements) { expect_road_placements_clean(ZELMS_SOCKET); }
