// Which chain elements the SRAM algorithm takes, and the phase marks it writes.
#include "configuration/dorv_sram_algorithm.h"
#include "engine/dorv_jtag.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "support/message_recorder.h"

#include <gtest/gtest.h>

namespace {

// The chain mixes devices the algorithm must take with ones it must leave, so a wrong choice shows
// up at a definite index.
TEST(SramAlgorithm, ServesTheSramFamiliesOnly)
{
    MESSAGE_RECORDER recorder;
    PGMDEV_DEV_INFO_MANAGER::install();
    PGM_CHAIN chain{"HV5F30", "GEN-X8", "MG3S16", "MG3S16", "ZLA-A32", "KV2G40", "HV5F60"};
    ASSERT_TRUE(chain.all_known());
    for (u32 i = 0; i < chain.size(); ++i)
        chain[i]->set_operation_mask(PGM_OP_PROGRAM);
    chain[2]->set_flag(PGM_FLAG_SRAM_MOSSGRAVE);  // an SRAM image for the flash FPGA
    // Indexes 2 and 3 are the same device type, so only the flag decides that the first is taken
    // and the second is not.
    chain[3]->set_flag(PGM_FLAG_MOSSGRAVE);       // a flash image: another algorithm's
    chain[6]->set_operation_mask(0);              // nothing asked
    DORV_JTAG_CHAIN jtag(chain.elements());
    DORV_JTAG_SRAM_ALGORITHM sram(nullptr, &jtag, nullptr);

    // Indexes 0, 2 and 5 remain: 1 and 4 are of other families, 3 has a flash image and 6 has an
    // empty operation mask.
    EXPECT_EQ(sram.n_active_devices(~0u, false, false), 3u);
    const bool active[] = {true, false, true, false, false, true, false};
    for (u32 i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE(i);
        const DORV_ALG_OP_MASK record = sram.op_mask_at(i);
        EXPECT_EQ(record.active(), active[i]);
        // program: bits 0, 2 and 7 of the first byte
        EXPECT_EQ(record.first, active[i] ? 0x85 : 0x00);
    }

    // One device selected: the others are cleared, the paddings count the rest.
    EXPECT_TRUE(sram.set_active_device(2, ~0u));
    // Index 1 has no SRAM work, so selecting it reports false; the next call still selects index 5
    // normally.
    EXPECT_FALSE(sram.set_active_device(1, ~0u));
    EXPECT_TRUE(sram.set_active_device(5, ~0u));
    EXPECT_FALSE(sram.op_mask_at(0).active());
    EXPECT_TRUE(sram.op_mask_at(5).active());
    u32 after = 0, ir_after = 0, before = 0, ir_before = 0;
    jtag.get_padding(after, ir_after, before, ir_before);
    // With index 5 of seven selected, five devices lie before it and one after it.
    EXPECT_EQ(before, 5u);
    EXPECT_EQ(after, 1u);
    // The instruction register lengths of indexes 0 to 4 add up to 48 bits.
    EXPECT_EQ(ir_before, 10u + 8 + 10 + 10 + 10);
    // Selecting a device cleared the record of index 0; the reset has to bring it back.
    sram.reset_active_device();
    EXPECT_TRUE(sram.op_mask_at(0).active());
    EXPECT_TRUE(recorder.records().empty());
}

TEST(SramAlgorithm, OperationsItCannotDoAreInternalErrors)
{
    MESSAGE_RECORDER recorder;
    PGMDEV_DEV_INFO_MANAGER::install();
    for (u32 mask : {PGM_OP_VERIFY, PGM_OP_SECURE, PGM_OP_BLANK_CHECK, PGM_OP_EXAMINE}) {
        SCOPED_TRACE(mask);
        PGM_CHAIN chain{"HV5F30"};
        chain[0]->set_operation_mask(mask);
        DORV_JTAG_CHAIN jtag(chain.elements());
        // The constructor itself must throw, so reaching the line after it counts as a failure.
        try {
            DORV_JTAG_SRAM_ALGORITHM sram(nullptr, &jtag, nullptr);
            ADD_FAILURE() << "no internal error";
        } catch (const MSG_INTERNAL_ERROR_EXCEPTION& e) {
            EXPECT_EQ(e.expr, "Invalid operation");
        }
    }
}

}  // namespace
