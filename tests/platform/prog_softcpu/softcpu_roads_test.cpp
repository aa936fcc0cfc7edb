// The soft-processor flash road through the road tables (see support/road_rig.h): a CFI
// and an SPI child programmed and verified behind the soft processor, with a client
// error at each call, stops and the chain placements.
#include "softcpu_rig.h"

#include "support/road_placements.h"
#include "support/road_stop.h"
#include "support/road_sweep.h"

#include <gtest/gtest.h>

namespace {

constexpr u32 OP_PROGRAM = 1, OP_VERIFY = 2;
constexpr u32 CFI_ID = 0x00898901;  // the part's manufacturer and device words
constexpr u32 VANQS16_ID = 0x14;    // its electronic signature
constexpr u64 CFI_START = 0x20000, SPI_START = 0x10000;

LUMO2_FLASH_IMAGE image(LUMO2_FLASH_KIND kind, u32 id, u64 start, std::vector<u8> data)
{
    LUMO2_FLASH_IMAGE i;
    i.kind = kind;
    i.flash_id = id;
    i.start_address = start;
    i.data = std::move(data);
    return i;
}

class SOFTCPU_ROAD_RIG final : public ROAD_RIG {
public:
    explicit SOFTCPU_ROAD_RIG(const ROAD_PLACEMENT& p) : rig(p, {}, softcpu_cfi_part(), "VANQS16")
    {
        rig.add_child(rig.write_image("a.flash", image(LUMO2_FLASH_KIND::CFI, CFI_ID, CFI_START, m_cfi_data)),
                      OP_PROGRAM | OP_VERIFY, "CFI_16Mb");
        rig.add_child(rig.write_image("b.flash", image(LUMO2_FLASH_KIND::SPI, VANQS16_ID, SPI_START, m_spi_data)),
                      OP_PROGRAM | OP_VERIFY, "VANQS16");
        rig.register_hardware();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        if (rig.cfi->bytes(CFI_START, m_cfi_data.size()) != m_cfi_data)
            return "the CFI flash differs from its file";
        if (rig.spi->read_range(SPI_START, m_spi_data.size()) != m_spi_data)
            return "the SPI flash differs from its file";
        return {};
    }

private:
    std::vector<u8> m_cfi_data = softcpu_bytes(9 * 1024 + 5, 31);
    std::vector<u8> m_spi_data = softcpu_bytes(5 * 1024 + 3, 32);

public:
    SOFTCPU_RIG rig;
};

const ROAD SOFTCPU = road_of<SOFTCPU_ROAD_RIG>("soft-processor flash");

}  // namespace

TEST(SoftCpuRoad, FaultSweep) { expect_road_sweep_clean(SOFTCPU); }
TEST(SoftCpuRoad, Stops) { expect_road_stops_clean(SOFTCPU); }
TEST(SoftCpuRoad, Placements) { expect_road_placements_clean(SOFTCPU); }
