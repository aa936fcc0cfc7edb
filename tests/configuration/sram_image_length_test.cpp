// A bitstream file whose image is not as long as the device's configuration length
// is refused before any configuration bit is shifted, with a message that names the
// file, the device and both lengths; the operation fails.
#include "sram_rig.h"

#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_device_index.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"

#include <gtest/gtest.h>

namespace {

using TEXTS = std::vector<std::string>;

constexpr u32 ID_EPGMIO_SRAM_FILE_ERROR = 211301;
// Configuration lengths of the table's devices used here.
constexpr u64 HV5F30_BITS = 2621440;
constexpr u64 HV5F60_BITS = 4718592;

class SramImageLength : public SRAM_SETTINGS_TEST {};

TEST_F(SramImageLength, AnImageOfAnotherLengthIsRefusedBeforeAnyBitIsShifted)
{
    struct CASE {
        const char* what;
        const char* file_device;
        u64 image_bits;
        std::string made_for;  // how the message names the file's own device
    };
    const CASE cases[] = {
        {"one byte short", "HV5F30", HV5F30_BITS - 8, ""},
        {"one byte long", "HV5F30", HV5F30_BITS + 8, ""},
        {"file for another device of the family", "HV5F60", HV5F60_BITS, " (made for device HV5F60)"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SRAM_RIG rig;
        VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga("HV5F30");
        ASSERT_EQ(fpga.params().config_bits, HV5F30_BITS);
        const std::string path = rig.write_file_for(0, 40, c.file_device, c.image_bits);

        EXPECT_FALSE(rig.engage());

        const std::string refusal = "Can't use programming file " + path + " for device HV5F30 -- the configuration "
                                    "image in the file" + c.made_for + " is " + std::to_string(c.image_bits) +
                                    " bits long; device HV5F30 takes " + std::to_string(HV5F30_BITS) + " bits";
        EXPECT_EQ(rig.texts_between(), (TEXTS{refusal, "Operation failed"}));
        const auto records = rig.recorder.records();
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[1].id, ID_EPGMIO_SRAM_FILE_ERROR);
        EXPECT_EQ(records[1].type, MSG_POST_ERROR);

        // The device never saw the configure instruction nor a configuration bit.
        EXPECT_EQ(fpga.program_count(), 0u);
        EXPECT_EQ(fpga.stream_bits(), 0u);
        EXPECT_EQ(fpga.images_received(), 0u);
        EXPECT_FALSE(fpga.conf_done());
        // The board shifted only the chain check's short scans, far from one image.
        for (const VB_LOG_ENTRY* e : rig.board.log().calls("scx_access_dr_multiple"))
            EXPECT_LE(e->args.at(2), 64u);
        EXPECT_LT(rig.board.counters().bits_shifted, 1024u);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// Every device the SRAM road serves has a configuration length, and a board built
// for it by the fixtures has a configuration memory of that size.
TEST(SramDeviceTable, EverySramDeviceHasItsConfigurationLength)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    u32 served = 0;
    for (const PGM_DEVICE* device : PGM_DEVICE_INDEX::table_devices()) {
        const PGMDEV_DEVICE_INFO* info = PGMDEV_DEV_INFO_MANAGER::family_info(device->family());
        // Devices with a secure device manager are configured by the unified engine.
        if (info == nullptr || info->jtag_program_initialize_microsec == 0 || device->jtag_info().n_idcodes() == 0 ||
            info->sdm)
            continue;
        SCOPED_TRACE(device->name());
        ++served;
        EXPECT_GT(device->configuration_bits(), 0u);
        EXPECT_EQ(vb_sram_fpga_params(device->name()).config_bits, device->configuration_bits());
    }
    EXPECT_GE(served, 10u);
}

}  // namespace
