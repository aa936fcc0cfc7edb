// Flash CPLDs end to end: a host chain, engage in mode 2, the device models on the
// board. Each case checks the messages in order, the result, what the devices hold
// afterwards and that nothing is left open or in ISP.
#include "flash_rig.h"

#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using TEXTS = std::vector<std::string>;

constexpr u32 PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u32 SMALL_WORDS = 1700;   // GRD-M02
constexpr u32 LARGE_WORDS = 14000;  // GRD-M11


// A small and a large flash CPLD around a device in bypass.
struct TWO_DEVICES {
    explicit TWO_DEVICES(u32 operations = PROGRAM_VERIFY)
        : small(rig.add_zelmii("GRD-M02", SMALL_WORDS, "GRDM02AA", 1)),
          other(rig.add_other("GEN-X8")),
          large(rig.add_zelmii("GRD-M11", LARGE_WORDS, "GRDM11AA", 1))
    {
        rig.write_file(0, 1, operations);
        rig.write_file(2, 2, operations);
    }
    FLASH_RIG rig;
    VB_ZELMII_MODEL& small;
    VB_BASIC_DEVICE& other;
    VB_ZELMII_MODEL& large;
};

void expect_released(FLASH_RIG& rig, std::initializer_list<const VB_ZELMII_MODEL*> models)
{
    for (const VB_ZELMII_MODEL* model : models)
        EXPECT_FALSE(model->in_isp()) << model->part_name();
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

TEST(ZelmiiEngage, TwoDevicesOfDifferentSizesAndABypassedOneAreProgrammedAndVerified)
{
    TWO_DEVICES t;
    EXPECT_TRUE(t.rig.engage());
    EXPECT_EQ(t.rig.texts_between(),
              (TEXTS{"Device 1 contains JTAG ID code 0x0A602EFF", "Device 3 contains JTAG ID code 0x0A611EFF",
                     "Device 1 silicon ID is GRDM02AA-1", "Device 3 silicon ID is GRDM11AA-1",
                     "Erasing ZELMII/ZELMV configuration device(s)", "Programming device(s)",
                     "Performing verification on device(s)", "Successfully performed operation(s)"}));
    // The arrays hold the files; end cleared the programmed marker, the security bits stay 1.
    EXPECT_EQ(t.small.cfm(), t.rig.programmed_cfm(0));
    EXPECT_EQ(t.large.cfm(), t.rig.programmed_cfm(2));
    EXPECT_EQ(t.small.ufm(), t.rig.ufm_words(0));
    EXPECT_EQ(t.large.ufm(), t.rig.ufm_words(2));
    EXPECT_FALSE(t.large.secured());
    // Each array erased once, with pulses long enough; no word sent while the device was busy.
    for (const VB_ZELMII_MODEL* m : {&t.small, &t.large}) {
        EXPECT_EQ(m->cfm_erases(), 1u);
        EXPECT_EQ(m->ufm_erases(0), 1u);
        EXPECT_EQ(m->ufm_erases(1), 1u);
        EXPECT_EQ(m->incomplete_erases(), 0u);
        EXPECT_EQ(m->lost_words(), 0u);
        EXPECT_EQ(m->reads_past_end(), 0u);
    }
    // The large device's address is shifted again where the small one ends.
    const auto& loads = t.large.address_loads();
    EXPECT_NE(std::find(loads.begin(), loads.end(), SMALL_WORDS), loads.end());
    for (u64 instruction : t.other.instruction_history())
        EXPECT_EQ(instruction, 0xFFu);
    ASSERT_FALSE(t.rig.progress.empty());
    EXPECT_EQ(t.rig.progress.back(), 100u);
    expect_released(t.rig, {&t.small, &t.large});
}

}  // namespace
