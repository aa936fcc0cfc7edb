// SRAM configuration over JTAG through the road tables: a client error at each call,
// stops, and the chain placements.
#include "sram_rig.h"
#include "support/road_placements.h"
#include "support/road_stop.h"
#include "support/road_sweep.h"

namespace {

constexpr const char* DEVICE = "HV5F30";

class SRAM_ROAD_RIG final : public ROAD_RIG {
public:
    explicit SRAM_ROAD_RIG(const ROAD_PLACEMENT& p)
    {
        neighbour(p.before);
        // Devices go in chain order, so the count so far is the FPGA's index: 1 behind a TAP or a
        // described dummy, 0 behind a hidden part or nothing.
        m_position = m_count++;
        m_fpga = &rig.add_fpga(DEVICE);
        neighbour(p.after);
        // Has to follow both neighbours, because write_file() builds the host's chain from the
        // devices added by then.
        rig.write_file(m_position, 0x5A);
        rig.attach();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        // Checked before the memory, so a configuration that did not finish is reported as such
        // and not as a difference in bytes. An empty string means that all is as the file gives
        // it.
        if (!m_fpga->conf_done() || !m_fpga->user_mode())
            return "the FPGA is not configured";
        if (m_fpga->configuration_memory() != rig.payload(m_position))
            return "the configuration memory differs from the file";
        return {};
    }

    SRAM_RIG rig;

private:
    void neighbour(ROAD_NEIGHBOUR n)
    {
        switch (n) {
        case ROAD_NEIGHBOUR::NONE: return;
        case ROAD_NEIGHBOUR::TAP: rig.add_other(ROAD_NEIGHBOUR_DEVICE); ++m_count; return;
        // On the board but not counted: the host's chain has no entry for it, so later indexes do
        // not move.
        case ROAD_NEIGHBOUR::HIDDEN: rig.board.add_hidden_basic_device("DUMMY", 1, std::nullopt); return;
        case ROAD_NEIGHBOUR::DESCRIBED_DUMMY: rig.add_described_dummy(); ++m_count; return;
        }
    }

    VB_FPGA_SRAM_MODEL* m_fpga = nullptr;
    u32 m_position = 0;
    u32 m_count = 0;
};

const ROAD SRAM_ROAD = road_of<SRAM_ROAD_RIG>("SRAM configuration");

}  // namespace

TEST(SramRoad, FaultSweep) { expect_road_sweep_clean(SRAM_ROAD); }
TEST(SramRoad, Stops) { expect_road_stops_clean(SRAM_ROAD); }
TEST(SramRoad, Placements) { expect_road_placements_clean(SRAM_ROAD); }
