// Partial reconfiguration, key programming and the SDM (its flash and its card)
// through the road tables: a client error at each call, stops, and the chain
// placements.
#include "ekp_rig.h"
#include "pr_rig.h"
#include "unified_rig.h"

#include "support/road_placements.h"
#include "support/road_stop.h"
#include "support/road_sweep.h"
#include "virtual_board/models/sdmmc_card.h"
#include "virtual_board/vb_bits.h"

namespace {

// Puts a placement's neighbour on a rig's board and names it in its chain.
std::function<void(VB_BOARD&, std::vector<std::string>&)> neighbour(ROAD_NEIGHBOUR n)
{
    // The neighbour is captured by value, so the function may be kept and called after the
    // placement it came from is gone.
    return [n](VB_BOARD& board, std::vector<std::string>& names) { road_add_neighbour(board, n, names); };
}

// ---- partial reconfiguration ----

class PR_ROAD_RIG final : public ROAD_RIG {
public:
    static constexpr const char* DEVICE = "HV5F30";

    // Devices are added in chain order: the neighbour before, the FPGA, then the neighbour after.
    // The file is written last because it needs the FPGA's position.
    explicit PR_ROAD_RIG(const ROAD_PLACEMENT& p)
    {
        rig.add_neighbour(neighbour(p.before));
        // Taken between the first neighbour and the FPGA, so it is the FPGA's index: 0 with
        // nothing before it, 1 with one device before it.
        m_position = rig.n_devices();
        m_fpga = &rig.add_fpga(DEVICE);
        rig.add_neighbour(neighbour(p.after));
        PGMIO_PR_BITSTREAM::FRAME frame;
        // The payload is declared further down, but its initializer has run before this body
        // starts, so the file and the later comparison use the same words.
        frame.payload = m_payload;
        rig.write_pr_file(m_position, PGMIO_PR_BITSTREAM::build({frame}));
        rig.attach_hardware();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    // An empty string means the contents match; otherwise the text says what differs.
    std::string contents_differ() override
    {
        // Word i starts 16 * i bits into the region, so word 3 is at bit 48 from its offset. The
        // 16ull makes the sum 64 bits wide.
        for (u32 i = 0; i < m_payload.size(); ++i)
            if (vb_get_bits(m_fpga->configuration_memory().data(), PR_RIG::REGION_OFFSET + 16ull * i, 16) !=
                m_payload[i])
                return "the region differs from the file at word " + std::to_string(i);
        return {};
    }

    PR_RIG rig;

private:
    std::vector<u16> m_payload = PR_RIG::payload(5);
    VB_FPGA_SRAM_MODEL* m_fpga = nullptr;
    u32 m_position = 0;
};

// ---- key programming ----

class KEY_ROAD_RIG final : public ROAD_RIG {
public:
    static constexpr const char* DEVICE = "BX1A10";

    // This rig takes its neighbours as functions in its constructor, and the chain is made from
    // them in the body before the file is written.
    explicit KEY_ROAD_RIG(const ROAD_PLACEMENT& p) : rig(DEVICE, neighbour(p.before), neighbour(p.after))
    {
        rig.make_chain_with_neighbours();
        KEY_FILE k;
        // Selects the non-volatile key, the one contents_differ() reads back from the store.
        k.volatile_key = false;
        rig.write_file(k);
        rig.attach_hardware();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        // The key is an optional value, so its presence is checked before it is dereferenced. A
        // missing key and a wrong key give different texts.
        if (!rig.store->nv_key().has_value())
            return "the store holds no key";
        return *rig.store->nv_key() == EKP_RIG::key_of(1) ? "" : "the store holds another key";
    }

    EKP_RIG rig;
};

// ---- the flash and the card behind the SDM ----

UNIFIED_RIG::OPTIONS sdm_options(const ROAD_PLACEMENT& p, const char* flash_variant, const char* flash_name)
{
    // Shared by the flash and the card rig, which differ in the flash variant and name they pass.
    UNIFIED_RIG::OPTIONS o;
    o.classic = false;
    o.bypassed = false;
    o.flash_variant = flash_variant;
    o.flash_name = flash_name;
    o.before = neighbour(p.before);
    o.after = neighbour(p.after);
    return o;
}

class SDM_FLASH_ROAD_RIG final : public ROAD_RIG {
public:
    explicit SDM_FLASH_ROAD_RIG(const ROAD_PLACEMENT& p) : rig(sdm_options(p, "VANQH8", "QSPI8MB"))
    {
        // The same start address is used when the flash is read back. 70000 is 4464 bytes past 64
        // KiB, so the image does not begin on a 64-KB boundary.
        rig.flash_start = 70000;
        rig.write_sdm_file(0, 20000, PGM_OP_PROGRAM | PGM_OP_VERIFY);
        rig.attach_hardware();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        // The run has two results, a configured FPGA and a written flash, and both must hold. The
        // FPGA is looked at first.
        if (!rig.sdm->user_mode())
            return "the SDM FPGA is not configured";
        return rig.flash->read_range(rig.flash_start, rig.flash_image.size()) == rig.flash_image
                   ? ""
                   : "the flash differs from the file";
    }

    UNIFIED_RIG rig;
};

class SDM_CARD_ROAD_RIG final : public ROAD_RIG {
public:
    explicit SDM_CARD_ROAD_RIG(const ROAD_PLACEMENT& p)
        : rig(sdm_options(p, UNIFIED_RIG::FLASH_VARIANT, "SDMMC_4MB")), card(8192, 200'000)
    {
        // The SDM gets a pointer to the card, so the card is a member here and lives through the
        // run.
        rig.sdm->attach_card(&card);
        rig.sdm->boot_firmware();
        // Two partitions with a gap between them, 1000 to 3999 and 70000 to 74999. The read-back
        // below repeats these starts and sizes and must be changed together with them.
        rig.write_sdm_file_with_sections({{1000, 3000, PGM_OP_PROGRAM | PGM_OP_VERIFY},
                                          {70000, 5000, PGM_OP_PROGRAM | PGM_OP_VERIFY}},
                                         0);
        rig.attach_hardware();
    }
    VB_BOARD& board() override { return rig.board; }
    DORV_PROGRAMMER& programmer() override { return rig.programmer; }
    bool engage() override { return rig.engage(); }
    std::string contents_differ() override
    {
        // at() throws if the rig made no image for the partition, where an index would read past
        // the end.
        if (card.read_range(1000, 3000) != rig.section_images.at(0))
            return "the card's first partition differs from the file";
        if (card.read_range(70000, 5000) != rig.section_images.at(1))
            return "the card's second partition differs from the file";
        return {};
    }

    UNIFIED_RIG rig;
    VB_SDMMC_CARD card;
};

// Each road pairs a rig type with the name it goes by. The rig types share a constructor from a
// placement, which lets the same helpers run all four.
const ROAD PR_ROAD = road_of<PR_ROAD_RIG>("partial reconfiguration");
const ROAD KEY_ROAD = road_of<KEY_ROAD_RIG>("key programming");
const ROAD SDM_FLASH_ROAD = road_of<SDM_FLASH_ROAD_RIG>("SDM flash");
const ROAD SDM_CARD_ROAD = road_of<SDM_CARD_ROAD_RIG>("SDM card");

}  // namespace

// The three tests of a road put the same rig through a client error at each call, through stops
// and through the chain placements, so a new road needs just its rig type and three such lines.
TEST(PrRoad, FaultSweep) { expect_road_sweep_clean(PR_ROAD); }
TEST(PrRoad, Stops) { expect_road_stops_clean(PR_ROAD); }
TEST(PrRoad, Placements) { expect_road_placements_clean(PR_ROAD); }

TEST(KeyRoad, FaultSweep) { expect_road_sweep_clean(KEY_ROAD); }
TEST(KeyRoad, Stops) { expect_road_stops_clean(KEY_ROAD); }
TEST(KeyRoad, Placements) { expect_road_placements_clean(KEY_ROAD); }

TEST(SdmFlashRoad, FaultSweep) { expect_road_sweep_clean(SDM_FLASH_ROAD); }
TEST(SdmFlashRoad, Stops) { expect_road_stops_clean(SDM_FLASH_ROAD); }
TEST(SdmFlashRoad, Placements) { expect_road_placements_clean(SDM_FLASH_ROAD); }

TEST(SdmCardRoad, FaultSweep) { expect_road_sweep_clean(SDM_CARD_ROAD); }
TEST(SdmCardRoad, Stops) { expect_road_stops_clean(SDM_CARD_ROAD); }
TEST(SdmCardRoad, Placements) { expect_road_placements_clean(SDM_CARD_ROAD); }
