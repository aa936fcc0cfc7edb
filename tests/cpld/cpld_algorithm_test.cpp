// The CPLD algorithm driven step by step over the board, for what the drive never
// asks: steps on one device of the chain. And its pure pieces: the silicon-ID text
// and the operation records of set_active_device.
#include "cpld_rig.h"

#include "cpld/dorv_cpld_algorithm.h"
#include "engine/dorv_jtag.h"
#include "prog_fileio/pgm_chain_element.h"

#include <gtest/gtest.h>

namespace {

using TEXTS = std::vector<std::string>;

TEST(CpldAlgorithm, SiliconIdTextIsThreeCharactersAndAHexByte)
{
    EXPECT_EQ(DORV_CPLD_ALGORITHM::silicon_id_text(0x56514301), "VQC01");
    EXPECT_EQ(DORV_CPLD_ALGORITHM::silicon_id_text(0x414243AF), "ABCAF");
}

TEST(CpldAlgorithm, OperationRecordsFollowTheAskedOperations)
{
    MESSAGE_RECORDER recorder;
    PGM_CHAIN chain{"VQ2-C64", "GEN-X8", "VQ2-C64L", "VQ2-C64"};
    chain[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    chain[1]->set_operation_mask(PGM_OP_PROGRAM);  // another family
    chain[2]->set_operation_mask(PGM_OP_VERIFY | PGM_OP_BLANK_CHECK);
    chain[3]->set_operation_mask(0);
    DORV_JTAG_CHAIN jtag(chain.elements());
    DORV_CPLD_ALGORITHM cpld(nullptr, &jtag, nullptr);

    EXPECT_EQ(cpld.n_active_devices(~0u, false, false), 2u);
    // program + verify: bits 0, 1, 2, 4, 7 of the first byte; verify after program
    // marks bits 0 and 2 of the second.
    EXPECT_EQ(cpld.op_mask_at(0).first, 0x97);
    EXPECT_EQ(cpld.op_mask_at(0).second, 0x05);
    EXPECT_EQ(cpld.op_mask_at(1).first, 0x00);
    // blank check without program: bit 6; verify without program: bits 1 and 3.
    EXPECT_EQ(cpld.op_mask_at(2).first, 0x47);
    EXPECT_EQ(cpld.op_mask_at(2).second, 0x0A);
    EXPECT_EQ(cpld.op_mask_at(3).first, 0x00);

    // One device for one operation: the other keeps its marks but is not active.
    EXPECT_TRUE(cpld.set_active_device(0, PGM_OP_PROGRAM));
    EXPECT_FALSE(cpld.op_mask_at(2).active());
    EXPECT_FALSE(cpld.set_active_device(2, PGM_OP_PROGRAM));
}

TEST(CpldAlgorithm, OneDeviceIsErasedAndProgrammedAlone)
{
    CPLD_RIG rig;
    VB_VANQ2_MODEL& first = rig.add_vanq2("VQ2-C64");
    VB_VANQ2_MODEL& second = rig.add_vanq2("VQ2-C64L");
    rig.write_file(0, 1, PGM_OP_PROGRAM);
    rig.write_file(1, 2, PGM_OP_PROGRAM);
    second.set_word(7, 0);
    SCX_CHAIN* handle = rig.attach();
    ASSERT_TRUE(rig.load_files());
    DORV_JTAG_CHAIN jtag(rig.chain().elements());
    DORV_CPLD_ALGORITHM cpld(&rig.programmer, &jtag, handle);
    rig.run_progress(true);

    ASSERT_EQ(cpld.init(), 1u);
    rig.recorder.clear();
    EXPECT_EQ(cpld.erase(0), 1u);
    EXPECT_EQ(cpld.program(0), 1u);
    EXPECT_TRUE(cpld.end(0));
    rig.run_progress(false);

    EXPECT_EQ(rig.recorder.texts(), (TEXTS{"Erasing device 1", "Programming device 1"}));
    EXPECT_EQ(first.image(), rig.programmed_image(0));
    EXPECT_EQ(second.word(7), 0u);
    EXPECT_EQ(second.erases(), 0u);
    EXPECT_EQ(second.words_programmed(), 0u);
    EXPECT_EQ(rig.progress.back(), 100u);
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

}  // namespace
