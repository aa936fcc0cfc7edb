// The player road through the road tables (see support/road_rig.h): a byte-code program
// that programs and verifies the test memory, with a client error at each call, stops
// and the chain placements.
#include "jam_memory_road_program.h"
#include "jam_test_memory.h"

#include "support/road_placements.h"
#include "support/road_stop.h"
#include "support/road_sweep.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "jam_player/dorv_jbi_runners.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "scan_client/scan_client.h"
#include "virtual_board/vb_board_clock.h"

#include <gtest/gtest.h>

namespace {

// Puts the memory and its neighbours on a virtual board, runs the byte-code program through the
// programmer and compares the memory with the image. The constructor builds two views of the
// chain: the board gets the devices in order from TDI to TDO, the host's m_chain just the
// described ones. engage() runs m_chain, whose element for the memory holds the program, and
// contents_differ() then gives an empty string for a match. PLAYER hands the class to the three
// road tests.
class PLAYER_ROAD_RIG final : public ROAD_RIG {
public:
    explicit PLAYER_ROAD_RIG(const ROAD_PLACEMENT& p)
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        cfg_reset();
        dorv_progress_reset_for_tests();
        jam_runners_reset_for_tests();
        // The program covers the whole chain (its paddings); the host describes the one
        // element that carries it, and the dummies it knows of.
        std::vector<std::string> names;
        std::vector<std::string> undescribed;
        road_add_neighbour(m_board, p.before, p.before == ROAD_NEIGHBOUR::TAP ? undescribed : names);
        // The index counts described devices only: with a TAP before the memory, names is still
        // empty here, so the memory is element 0 of m_chain though second on the board.
        const size_t position = names.size();
        names.push_back("ZLV-V24");
        // 0x3C is neither the erased value 0xFF nor the image, whose first byte is 0xA5, so a road
        // that writes nothing shows as a difference.
        m_memory.memory().assign(MEMORY_BYTES, 0x3C);
        m_board.add_device(m_memory);
        road_add_neighbour(m_board, p.after, p.after == ROAD_NEIGHBOUR::TAP ? undescribed : names);
        m_chain = std::make_unique<PGM_CHAIN>(names);
        PGM_CHAIN_ELEMENT* element = (*m_chain)[static_cast<u32>(position)];
        const std::vector<u8> image = memory_program(paddings(p));
        auto bitfield = std::make_unique<PGMIO_BITFIELD>("design.jbc");
        bitfield->set_data(image, static_cast<u64>(image.size()) * 8);
        bitfield->set_option(PGMIO_BITFIELD::OPT_JAM_DEVICE_TYPE, 0x04);
        element->set_bitfield(std::move(bitfield));
        element->m_file_path = FIO_PATH("/tmp/design.jbc");
        element->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        // The board has to be registered before set_hardware looks for 7400. A constructor has no
        // status to return, so a refusal is thrown.
        m_registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(7400, "USB-Vextor [USB-0]", m_board);
        if (!m_programmer.set_hardware(7400))
            throw std::runtime_error("set_hardware failed");
    }
    ~PLAYER_ROAD_RIG() override
    {
        cfg_reset();
        jam_runners_reset_for_tests();
    }
    VB_BOARD& board() override { return m_board; }
    DORV_PROGRAMMER& programmer() override { return m_programmer; }
    bool engage() override { return m_programmer.engage(PGM_JTAG, m_chain->get(), false, nullptr); }
    std::string contents_differ() override
    {
        return m_memory.memory() == test_image() ? std::string() : "the memory differs from the program's image";
    }

private:
    // Instructions and bypass bits of the devices after the memory (towards TDO, "pre")
    // and before it ("post").
    static std::string paddings(const ROAD_PLACEMENT& p)
    {
        auto ir = [](ROAD_NEIGHBOUR n) -> u32 {
            return n == ROAD_NEIGHBOUR::NONE ? 0 : n == ROAD_NEIGHBOUR::TAP ? ROAD_NEIGHBOUR_IR_LENGTH : 1;
        };
        auto dr = [](ROAD_NEIGHBOUR n) -> u32 { return n == ROAD_NEIGHBOUR::NONE ? 0 : 1; };
        if (p.alone())
            return {};
        // With a TAP after the memory and nothing before it, IPR gets ROAD_NEIGHBOUR_IR_LENGTH,
        // DPR gets 1, and IPO and DPO get 0. A device in bypass adds one data bit whatever its IR
        // length.
        return "PSHL " + std::to_string(ir(p.after)) + "\nIPR\nPSHL " + std::to_string(ir(p.before)) +
               "\nIPO\nPSHL " + std::to_string(dr(p.after)) + "\nDPR\nPSHL " + std::to_string(dr(p.before)) +
               "\nDPO\n";
    }

    // Order matters: the clock takes the board and the scoped clock takes the clock. Destruction
    // runs backwards, so the programmer and the registration go while the board still exists.
    VB_BOARD m_board;
    VB_BOARD_CLOCK m_clock{m_board};
    GEN_SCOPED_CLOCK m_use_clock{m_clock};
    JAM_TEST_MEMORY m_memory{MEMORY_ID, MEMORY_BYTES, 2000, 50000};
    std::unique_ptr<PGM_CHAIN> m_chain;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_registration;
    DORV_PROGRAMMER m_programmer;
};

const ROAD PLAYER = road_of<PLAYER_ROAD_RIG>("JAM player");

}  // namespace

TEST(PlayerRoad, FaultSweep) { expect_road_sweep_clean(PLAYER); }
TEST(PlayerRoad, Stops) { expect_road_stops_clean(PLAYER); }
TEST(PlayerRoad, Placements) { expect_road_placements_clean(PLAYER); }
