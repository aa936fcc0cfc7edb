// The quad-SPI loader and active serial through the road tables (see
// support/road_rig.h): a client error at each call, stops and the chain placements.
// The quad-SPI road keeps a partition that holds other data than the file, so every
// case also proves the kept data untouched. (The serial flash loader's rows are in
// sfl_roads_test.cpp.)
#include "asc_rig.h"
#include "qpfl_rig.h"

#include "support/road_placements.h"
#include "support/road_stop.h"
#include "support/road_sweep.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 KB = 1024;
constexpr u64 MB = 1024 * 1024;
constexpr u32 EPV = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

class QPFL_ROAD_RIG final : public ROAD_RIG {
public:
    explicit QPFL_ROAD_RIG(const ROAD_PLACEMENT& p)
    {
        rig.expect_no_protocol_errors = false;  // a failed call may cut a transaction
        road_place_through_rig(rig, p.before);
        m_position = rig.add_fpga(VB_QPFL_LOADER_PARAMS{}, {"QNOR-C2-8"});
        road_place_through_rig(rig, p.after);
        rig.flash(m_position).set_time_scale_percent(5);
        // A updated, B kept (it shares A's last sector and holds its own data).
        m_image = QPFL_RIG::make_image(1 * MB, 0x3000, 5);
        m_kept = QPFL_RIG::make_image(1 * MB, 0x3000, 91);
        rig.preload(m_position, m_kept, 0x1800, 0x1800);
        rig.set_file(m_position, "QSPI_8Mb", 0, m_image, {{"A", 0, 0x1800, EPV}, {"B", 0x1800, 0x1800, 0}});
        rig.register_hardware();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        if (rig.read_back(m_position, 0, 0x1800) != std::vector<u8>(m_image.begin(), m_image.begin() + 0x1800))
            return "partition A differs from the file";
        if (rig.read_back(m_position, 0x1800, 0x1800) != std::vector<u8>(m_kept.begin() + 0x1800, m_kept.begin() + 0x3000))
            return "the kept partition B changed";
        if (rig.node(m_position).protocol_errors() != 0)
            return "the loader saw a protocol error";
        return {};
    }

    QPFL_RIG rig;

private:
    u32 m_position = 0;
    std::vector<u8> m_image;
    std::vector<u8> m_kept;
};

// The active-serial cable reaches one flash and no JTAG chain: no placements but alone.
class ASC_ROAD_RIG final : public ROAD_RIG {
public:
    explicit ASC_ROAD_RIG(const ROAD_PLACEMENT& p) : rig(check(p), "ASC-S4")
    {
        m_image = ASC_RIG::make_image(4 * MB / 8, 3000, 4);
        if (!rig.set_file(ASC_RIG::make_file("ASC-S4", PGM_OP_PROGRAM | PGM_OP_VERIFY, m_image)))
            throw std::runtime_error("the file was refused");
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        return rig.read_back(m_image.size()) == m_image ? std::string() : "the flash differs from the file";
    }

    ASC_RIG rig;

private:
    static const char* check(const ROAD_PLACEMENT& p)
    {
        if (!p.alone())
            throw ROAD_PLACEMENT_UNSUPPORTED("an active-serial cable has no JTAG chain");
        return "VANQS4";
    }
    std::vector<u8> m_image;
};

const ROAD QPFL = road_of<QPFL_ROAD_RIG>("quad-SPI loader");
const ROAD ASC = road_of<ASC_ROAD_RIG>("active serial");

}  // namespace

TEST(QpflRoad, FaultSweep) { expect_road_sweep_clean(QPFL); }
TEST(QpflRoad, Stops) { expect_road_stops_clean(QPFL); }
TEST(QpflRoad, Placements) { expect_road_placements_clean(QPFL); }
TEST(AscRoad, FaultSweep) { expect_road_sweep_clean(ASC); }
TEST(AscRoad, Stops) { expect_road_stops_clean(ASC); }
TEST(AscRoad, Placements) { expect_road_placements_clean(ASC); }
