// The serial flash loader through the road tables (see support/road_rig.h): an SPI NOR
// flash programmed and verified through the loader in the FPGA, with a client error at
// each call, stops and the chain placements.
#include "sfl_rig.h"

#include "support/road_placements.h"
#include "support/road_stop.h"
#include "support/road_sweep.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 FLASH_BYTES = 4 * 1024 * 1024 / 8;  // a 4-Mbit part
constexpr u64 USED_BYTES = 3000;

class SFL_ROAD_RIG final : public ROAD_RIG {
public:
    explicit SFL_ROAD_RIG(const ROAD_PLACEMENT& p)
    {
        rig.set_flash_time_percent(2);
        rig.expect_no_protocol_errors = false;  // a failed call may cut a transaction
        road_place_through_rig(rig, p.before);
        VB_SFL_LOADER_PARAMS loader;
        loader.version = 2;  // the speed-mode loader: a page per scan
        m_position = rig.add_fpga(loader, {"VANQS4"});
        road_place_through_rig(rig, p.after);
        rig.set_file(m_position, "ASC-S4", PGM_OP_PROGRAM | PGM_OP_VERIFY,
                     SFL_RIG::make_image(FLASH_BYTES, USED_BYTES, 11));
        cfg_set_user_ini_int_value(81, 1);  // verify by CRC
        rig.register_hardware();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        return rig.read_back(m_position, FLASH_BYTES) == rig.image(m_position) ? std::string()
                                                                                 : "the flash differs from the file";
    }

    CFG_SCOPED_RESET settings;
    SFL_RIG rig;

private:
    u32 m_position = 0;
};

const ROAD SFL = road_of<SFL_ROAD_RIG>("serial flash loader");

}  // namespace

TEST(SflRoad, FaultSweep) { expect_road_sweep_clean(SFL); }
TEST(SflRoad, Stops) { expect_road_stops_clean(SFL); }
TEST(SflRoad, Placements) { expect_road_placements_clean(SFL); }
