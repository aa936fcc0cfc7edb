// The flash-device roads through the road tables: a client error at each call, stops
// from a second thread, and the chain placements. Family 72 on its default path (a
// device on its own TAP, and one behind its silicon's hub) and on the older path; the
// flash CPLDs; the ZELM 10 through ISP and through its speed-mode image.
#include "flash_rig.h"
#include "zelm10_rig.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "support/road_placements.h"
#include "support/road_stop.h"
#include "support/road_sweep.h"
#include "virtual_board/vb_board_clock.h"

#include <gtest/gtest.h>

namespace {

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u32 CONFIGURATION_WORD = 0x8000;
constexpr u32 WORDS_4MBIT = 262144;
const std::vector<std::pair<u32, u32>> RANGES = {{0, 300}, {CONFIGURATION_WORD - 4, 8}, {WORDS_4MBIT - 100, 100}};

// Puts a neighbour on the board and, when the host describes it, in the rig's chain;
// true when it takes a host position.
template <class RIG>
bool place_neighbour(RIG& rig, ROAD_NEIGHBOUR n)
{
    switch (n) {
    case ROAD_NEIGHBOUR::NONE: return false;
    case ROAD_NEIGHBOUR::TAP: rig.add_other(ROAD_NEIGHBOUR_DEVICE); return true;
    case ROAD_NEIGHBOUR::HIDDEN: rig.add_dummy(false); return false;
    case ROAD_NEIGHBOUR::DESCRIBED_DUMMY: rig.add_dummy(true); return true;
    }
    return false;
}

std::string differ_at(const std::vector<u16>& held, const std::vector<u16>& expected, const char* what)
{
    if (held.size() != expected.size())
        return std::string(what) + " sizes differ";
    for (size_t w = 0; w < held.size(); ++w)
        if (held[w] != expected[w])
            return std::string(what) + " differs at word " + std::to_string(w);
    return {};
}

// --- family 72 -----------------------------------------------------------------------

enum class CONFIG_ROAD { DEFAULT_OWN_TAP, DEFAULT_BEHIND_HUB, OLDER };

template <CONFIG_ROAD KIND>
class CONFIG_DEVICE_ROAD final : public ROAD_RIG {
public:
    explicit CONFIG_DEVICE_ROAD(const ROAD_PLACEMENT& p)
    {
        if (KIND == CONFIG_ROAD::OLDER)
            cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
        u32 position = place_neighbour(rig, p.before) ? 1 : 0;
        m_core = KIND == CONFIG_ROAD::DEFAULT_BEHIND_HUB ? &rig.add_vanqe("ASH-E04", 0x00A4).core()
                                                          : &rig.add_ashcombe("ASH-F04", 0x00A4).core();
        m_position = position;
        place_neighbour(rig, p.after);
        rig.write_ashcombe_file(m_position, 3, PROGRAM_VERIFY, RANGES);
        rig.attach();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        if (m_core->in_isp())
            return "the device was left in ISP";
        return differ_at(m_core->words(), rig.ashcombe_programmed(m_position), "the flash");
    }

    CFG_SCOPED_RESET reset;
    FLASH_RIG rig;

private:
    VB_ASHCOMBE_CORE* m_core = nullptr;
    u32 m_position = 0;
};

ROAD config_road(ROAD road)
{
    // A 4-Mbit device's run makes thousands of client calls: a sample in the normal run.
    road.sample = 16;
    // The stop is read between chunks of 2,048 words (and every 256 words while
    // programming); a chunk's reads are queued one call a word.
    road.calls_after_stop = 2 * 2048 + 64;
    return road;
}

const ROAD FAMILY72_DEFAULT_OWN_TAP =
    config_road(road_of<CONFIG_DEVICE_ROAD<CONFIG_ROAD::DEFAULT_OWN_TAP>>("family 72, default path, own TAP"));
const ROAD FAMILY72_DEFAULT_BEHIND_HUB =
    config_road(road_of<CONFIG_DEVICE_ROAD<CONFIG_ROAD::DEFAULT_BEHIND_HUB>>("family 72, default path, behind the hub"));
const ROAD FAMILY72_OLDER = config_road(road_of<CONFIG_DEVICE_ROAD<CONFIG_ROAD::OLDER>>("family 72, older path"));

// --- flash CPLDs -----------------------------------------------------------------------

class ZELMII_ROAD final : public ROAD_RIG {
public:
    explicit ZELMII_ROAD(const ROAD_PLACEMENT& p)
    {
        m_position = place_neighbour(rig, p.before) ? 1 : 0;
        m_device = &rig.add_zelmii("GRD-M02", 1700, "GRDM02AA", 1);
        place_neighbour(rig, p.after);
        rig.write_file(m_position, 4, PROGRAM_VERIFY);
        rig.attach();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        std::string d = differ_at(m_device->cfm(), rig.programmed_cfm(m_position), "the CFM");
        return d.empty() ? differ_at(m_device->ufm(), rig.ufm_words(m_position), "the UFM") : d;
    }

    FLASH_RIG rig;

private:
    VB_ZELMII_MODEL* m_device = nullptr;
    u32 m_position = 0;
};
ROAD chunked_road(ROAD road, u32 chunk_calls)
{
    // The stop is read between read chunks, whose reads are queued one call a word.
    road.calls_after_stop = 2 * chunk_calls + 64;
    return road;
}
const ROAD ZELMII = chunked_road(road_of<ZELMII_ROAD>("ZELMII"), 512);

// --- ZELM 10 ---------------------------------------------------------------------------

template <bool SPEED_MODE>
class ZELM10_ROAD final : public ROAD_RIG {
public:
    explicit ZELM10_ROAD(const ROAD_PLACEMENT& p)
    {
        m_position = place_neighbour(rig, p.before) ? 1 : 0;
        m_device = &rig.add_zelm10("ZL10-M08");
        place_neighbour(rig, p.after);
        if (SPEED_MODE)
            rig.write_speedmode_file(m_position, 6, PROGRAM_VERIFY);
        else
            rig.write_file(m_position, 6, PROGRAM_VERIFY);
        rig.attach();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        if (m_device->in_isp())
            return "the device was left in ISP";
        return m_device->flash() == rig.programmed(m_position) ? "" : "the flash differs from the file";
    }

    struct CLOCKED_RIG : ZELM10_RIG {
        // The engine's clock on the board's time, so the flash's busy times pass however slow the host is.
        VB_BOARD_CLOCK clock{board};
        GEN_SCOPED_CLOCK scoped{clock};
    };
    CLOCKED_RIG rig;

private:
    VB_ZELM10_MODEL* m_device = nullptr;
    u32 m_position = 0;
};
const ROAD ZELM10_ISP = chunked_road(road_of<ZELM10_ROAD<false>>("ZELM 10, ISP"), 512);
ROAD speed_mode_road(ROAD road)
{
    // A stop is read between the bursts of the flash IP; after it the device is taken
    // back through ISP, a half-programmed one cleared, and the engine's devices closed.
    road.calls_after_stop = 160;
    return road;
}
const ROAD ZELM10_SPEED_MODE = speed_mode_road(road_of<ZELM10_ROAD<true>>("ZELM 10, speed mode"));

}  // namespace

TEST(Family72DefaultOwnTapRoad, FaultSweep) { expect_road_sweep_clean(FAMILY72_DEFAULT_OWN_TAP); }
TEST(Family72DefaultOwnTapRoad, Stops) { expect_road_stops_clean(FAMILY72_DEFAULT_OWN_TAP); }
TEST(Family72DefaultOwnTapRoad, Placements) { expect_road_placements_clean(FAMILY72_DEFAULT_OWN_TAP); }
TEST(Family72DefaultBehindHubRoad, FaultSweep) { expect_road_sweep_clean(FAMILY72_DEFAULT_BEHIND_HUB); }
TEST(Family72DefaultBehindHubRoad, Stops) { expect_road_stops_clean(FAMILY72_DEFAULT_BEHIND_HUB); }
TEST(Family72DefaultBehindHubRoad, Placements) { expect_road_placements_clean(FAMILY72_DEFAULT_BEHIND_HUB); }
TEST(Family72OlderRoad, FaultSweep) { expect_road_sweep_clean(FAMILY72_OLDER); }
TEST(Family72OlderRoad, Stops) { expect_road_stops_clean(FAMILY72_OLDER); }
TEST(Family72OlderRoad, Placements) { expect_road_placements_clean(FAMILY72_OLDER); }

TEST(ZelmiiRoad, FaultSweep) { expect_road_sweep_clean(ZELMII); }
TEST(ZelmiiRoad, Stops) { expect_road_stops_clean(ZELMII); }
TEST(ZelmiiRoad, Placements) { expect_road_placements_clean(ZELMII); }

TEST(Zelm10IspRoad, FaultSweep) { expect_road_sweep_clean(ZELM10_ISP); }
TEST(Zelm10IspRoad, Stops) { expect_road_stops_clean(ZELM10_ISP); }
TEST(Zelm10IspRoad, Placements) { expect_road_placements_clean(ZELM10_ISP); }
TEST(Zelm10SpeedModeRoad, FaultSweep) { expect_road_sweep_clean(ZELM10_SPEED_MODE); }
TEST(Zelm10SpeedModeRoad, Stops) { expect_road_stops_clean(ZELM10_SPEED_MODE); }
TEST(Zelm10SpeedModeRoad, Placements) { expect_road_placements_clean(ZELM10_SPEED_MODE); }
