// The per-family device-information table: what the SRAM configuration and the
// chain check rely on holds for every row.
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_device.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceInfoTable, RowsAreConsistent)
{
    const PGMDEV_DEV_INFO_MANAGER manager(false, 0);
    ASSERT_EQ(manager.get_n_records(), 84u);
    EXPECT_EQ(manager.get_record(84), nullptr);
    for (u32 i = 0; i < manager.get_n_records(); ++i) {
        const PGMDEV_DEVICE_INFO* info = manager.get_record(i);
        ASSERT_NE(info, nullptr);
        SCOPED_TRACE(i);
        EXPECT_LT(info->family, 77u);
        // Blank check and examine that the chain check lets through must be legal here too.
        if (info->extra_operations) {
            EXPECT_TRUE(info->read_operations);
        }
        if (info->jtag_program_initialize_microsec > 0) {
            const PGMDEV_STATUS_REGISTER_INFO* status = info->conf_done_status();
            ASSERT_NE(status, nullptr);
            EXPECT_LT(status->conf_done_bit, status->length_bits);
            EXPECT_GT(info->jtag_program_startup_tck, 0u);
        }
        if (info->has_special_treatment(PGMDEV_TREAT_IOCSR_RELOAD)) {
            EXPECT_GT(info->iocsr_bits, 0u);
        }
    }
}

TEST(DeviceInfoTable, DevicesFindTheirFamilyRecord)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    PGM_DEVICE_DESCRIPTION d;
    d.name = "TEST_FPGA";
    d.family = 69;
    const PGM_DEVICE fpga(d);
    ASSERT_NE(fpga.get_info(), nullptr);
    EXPECT_EQ(fpga.get_info()->family, 69u);
    EXPECT_GT(fpga.get_info()->jtag_program_initialize_microsec, 0u);
    d.family = 0;
    EXPECT_EQ(PGM_DEVICE(d).get_info(), nullptr);
    EXPECT_EQ(PGMDEV_DEV_INFO_MANAGER::family_info(77), nullptr);
}

}  // namespace
