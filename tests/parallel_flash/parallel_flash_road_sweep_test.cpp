// The parallel flash loader and the NAND flash loader through the road tables (see
// support/road_rig.h): a CFI flash and a NAND programmed and verified through the
// loader in the FPGA, with a client error at each call, stops and the chain placements.
#include "nand_rig.h"
#include "pfl_rig.h"

#include "support/road_placements.h"
#include "support/road_stop.h"
#include "support/road_sweep.h"

#include <gtest/gtest.h>

namespace {

// ---- parallel flash: a 16-Mbit part, one partition of 0x20000 bytes ---------------------

constexpr u64 PFL_START = 0x20000;
constexpr u64 PFL_LENGTH = 0x20000;
constexpr u64 PFL_DATA = 3000;

class PFL_ROAD_RIG final : public ROAD_RIG {
public:
    explicit PFL_ROAD_RIG(const ROAD_PLACEMENT& p) : rig(p)
    {
        flash = &rig.add_flash(kelvo_x16(16));
        rig.add_loader(loader(6, 16, 20));
        m_image.assign(u64(16) << 17, 0xFF);
        const std::vector<u8> data = flash_image(16, PFL_DATA, 51);
        std::copy(data.begin(), data.begin() + PFL_DATA, m_image.begin() + PFL_START);
        PFL_FLASH_SECTION s = flash_section("CFI_16Mb", PGM_OP_PROGRAM | PGM_OP_VERIFY, m_image);
        s.partitions.push_back({"p", PFL_START, PFL_LENGTH});
        if (!rig.load_file({s}))
            throw std::runtime_error("the parallel flash road's file was not read");
        rig.register_hardware();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        const std::vector<u8> expected(m_image.begin() + PFL_START, m_image.begin() + PFL_START + PFL_LENGTH);
        return flash->bytes(PFL_START, PFL_LENGTH) == expected ? std::string() : "the flash differs from the file";
    }

    PFL_RIG rig;
    VB_CFI_FLASH* flash = nullptr;

private:
    std::vector<u8> m_image;
};

// ---- NAND: a 128-Mbit small-page part, a partition over a block and a half -------------

constexpr u64 NAND_BLOCK = 16 * 1024;
constexpr u64 NAND_RBA = 0x780000;

class NAND_ROAD_RIG final : public ROAD_RIG {
public:
    explicit NAND_ROAD_RIG(const ROAD_PLACEMENT& p) : rig(VB_NAND_PARAMS::small(128), p)
    {
        m_data = nand_data(NAND_BLOCK + NAND_BLOCK / 2, 52);
        if (!rig.load_file({NAND_PARTITION{2 * NAND_BLOCK, m_data, PGM_OP_PROGRAM | PGM_OP_VERIFY, ""}}, NAND_RBA))
            throw std::runtime_error("the NAND road's file was not read");
        rig.register_hardware();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        return rig.nand->read_bytes(2 * NAND_BLOCK, m_data.size()) == m_data ? std::string()
                                                                              : "the NAND differs from the file";
    }

    NAND_RIG rig;

private:
    std::vector<u8> m_data;
};

const ROAD PFL = road_of<PFL_ROAD_RIG>("parallel flash loader");
const ROAD NAND = road_of<NAND_ROAD_RIG>("NAND flash loader");

}  // namespace

TEST(PflRoad, FaultSweep) { expect_road_sweep_clean(PFL); }
TEST(PflRoad, Stops) { expect_road_stops_clean(PFL); }
TEST(PflRoad, Placements) { expect_road_placements_clean(PFL); }

TEST(NandRoad, FaultSweep) { expect_road_sweep_clean(NAND); }
TEST(NandRoad, Stops) { expect_road_stops_clean(NAND); }
TEST(NandRoad, Placements) { expect_road_placements_clean(NAND); }
