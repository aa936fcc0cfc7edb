// A flash configuration device in every placement of a chain, on both paths: alone,
// behind or before another TAP, behind or before a dummy position the server leaves out,
// and beside a dummy the host describes. The device is programmed and verified, and
// nothing else of the chain is touched.
#include "flash_rig.h"

#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u32 CONFIGURATION_WORD = 0x8000;
constexpr u32 WORDS_4MBIT = 262144;
const std::vector<std::pair<u32, u32>> RANGES = {{0, 300}, {CONFIGURATION_WORD - 4, 8}, {WORDS_4MBIT - 100, 100}};

enum class KIND { OWN_TAP, BEHIND_HUB };

// 'C' the configuration device, 'O' another device of the chain, 'D' a dummy position
// the host does not describe, 'P' a dummy the host describes.
struct PLACEMENT {
    const char* what;
    const char* layout;
};

const PLACEMENT PLACEMENTS[] = {
    {"alone", "C"},
    {"another TAP before it", "OC"},
    {"another TAP after it", "CO"},
    {"a dummy before it", "DC"},
    {"a dummy after it", "CD"},
    {"a described dummy before it", "PC"},
    {"a described dummy after it", "CP"},
    {"dummies and devices on both sides", "ODCPO"},
};

struct PLACED {
    PLACED(const PLACEMENT& p, KIND kind, bool older_path)
    {
        if (older_path)
            cfg_set_value("DORV_REVERT_ASHCOMBE_ALGO", "on");
        u32 host = 0;
        for (const char* c = p.layout; *c != '\0'; ++c) {
            switch (*c) {
            case 'C':
                position = host++;
                if (kind == KIND::OWN_TAP)
                    ashcombe = &rig.add_ashcombe("ASH-F04", 0x00A4);
                else
                    vanqe = &rig.add_vanqe("ASH-E04", 0x00A4);
                break;
            case 'O':
                ++host;
                others.push_back(&rig.add_other("GEN-X8"));
                break;
            case 'P':
                ++host;
                rig.add_dummy(true);
                break;
            default:
                rig.add_dummy(false);
                break;
            }
        }
        rig.write_ashcombe_file(position, 5, PROGRAM_VERIFY, RANGES);
    }
    const VB_ASHCOMBE_CORE& core() const { return ashcombe != nullptr ? ashcombe->core() : vanqe->core(); }

    CFG_SCOPED_RESET reset;
    FLASH_RIG rig;
    u32 position = 0;
    VB_ASHCOMBE_MODEL* ashcombe = nullptr;
    VB_VANQE_MODEL* vanqe = nullptr;
    std::vector<VB_BASIC_DEVICE*> others;
};

TEST(AshcombePlacement, EveryPlacementIsProgrammedAndVerifiedOnBothPathsAndBothKinds)
{
    for (const bool older_path : {false, true}) {
        for (const KIND kind : {KIND::OWN_TAP, KIND::BEHIND_HUB}) {
            for (const PLACEMENT& p : PLACEMENTS) {
                SCOPED_TRACE(std::string(p.what) + (older_path ? ", older path" : ", default path") +
                             (kind == KIND::OWN_TAP ? ", own TAP" : ", behind the hub"));
                PLACED t(p, kind, older_path);
                const bool result = t.rig.engage();
                if (older_path && kind == KIND::BEHIND_HUB) {
                    // The older path cannot reach a device behind a hub: refused, untouched.
                    EXPECT_FALSE(result);
                    EXPECT_TRUE(t.core().instruction_history().empty());
                } else {
                    EXPECT_TRUE(result) << ::testing::PrintToString(t.rig.texts_between());
                    EXPECT_TRUE(t.core().words() == t.rig.ashcombe_programmed(t.position));
                    EXPECT_FALSE(t.core().in_isp());
                }
                for (const VB_BASIC_DEVICE* other : t.others)
                    for (u64 instruction : other->instruction_history())
                        EXPECT_EQ(instruction, 0xFFu);
                EXPECT_TRUE(t.rig.board.sessions().idle()) << t.rig.board.sessions().describe();
            }
        }
    }
}

}  // namespace
