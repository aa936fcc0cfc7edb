// engage with the families this library builds: a JTAG chain with an SRAM FPGA and
// a device of another family is configured end to end on the board.
#include "support/message_recorder.h"

#include "engine/dorv_family_drive.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "prog_fileio/pgmio_sram_image.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using ::testing::ElementsAre;

namespace {

// The model of a device of the table, with its configuration length.
VB_FPGA_SRAM_PARAMS fpga_params(const char* name) { return vb_sram_fpga_params(name); }

std::vector<unsigned int> g_percents;
void on_percent(unsigned int percent) { g_percents.push_back(percent); }

}  // namespace

TEST(EngageBuiltin, JtagModeConfiguresAnSramFpgaThroughTheBuiltInFamilies)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL fpga(fpga_params("HV5F30"));
    board.add_device(fpga);
    board.add_basic_device("GEN-X8", 8, PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode());
    SCX_HARDWARE_REGISTRATION hardware(7, "USB-Vextor [USB-0]", board);

    const u64 config_bits = fpga.params().config_bits;
    std::vector<u8> payload(config_bits / 8);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<u8>(i * 29 + 3);
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("HV5F30");
    const std::string file = (std::filesystem::temp_directory_path() / "driver_builtin_hv5f30.dsb").string();
    std::string error;
    ASSERT_TRUE(PGMIO_SRAM_FILE_WRITER::write(
        file, PGMIO_SRAM_IMAGE::make("HV5F30", device->family(), device->jtag_info().first_idcode(), payload,
                                     static_cast<u32>(config_bits)),
        error))
        << error;

    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(7));
    g_percents.clear();
    programmer.set_progress_func(&on_percent);
    PGM_CHAIN chain{"HV5F30", "GEN-X8"};
    chain[0]->set_operation_mask(PGM_OP_PROGRAM);
    chain[0]->m_file_path = FIO_PATH(file);

    EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    const auto texts = recorder.texts();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[texts.size() - 3], "Configuration succeeded -- 1 device(s) configured");
    EXPECT_EQ(texts[texts.size() - 2], "Successfully performed operation(s)");
    EXPECT_TRUE(fpga.user_mode());
    EXPECT_EQ(fpga.configuration_memory(), payload);
    ASSERT_FALSE(g_percents.empty());
    EXPECT_EQ(g_percents.back(), 100u);
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    std::filesystem::remove(file);
}

// An element asking for work that no family of this build takes is refused with the
// device and its position, and nothing on the board is touched; the operation is never
// reported as done.
TEST(EngageBuiltin, WorkNoBuiltFamilyTakesIsRefusedBeforeAnyDeviceIsTouched)
{
    struct CASE {
        const char* what;
        std::vector<std::string> devices;
        std::vector<u32> masks;
        std::string refusal;
    };
    const CASE cases[] = {
        {"cpld alone", {"ZLS-S32"}, {PGM_OP_PROGRAM | PGM_OP_VERIFY},
         "Programming error: ZLS-S32 device at position 1 has no programming algorithm"},
        {"beside an fpga to configure", {"HV5F30", "ZLS-S32"}, {PGM_OP_PROGRAM, PGM_OP_ERASE},
         "Programming error: ZLS-S32 device at position 2 has no programming algorithm"},
    };
    for (const CASE& c : cases) {
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
        VB_BOARD board;
        VB_FPGA_SRAM_MODEL fpga(fpga_params("HV5F30"));
        for (const std::string& name : c.devices) {
            if (name == "HV5F30")
                board.add_device(fpga);
            else
                board.add_basic_device(name.c_str(), 10, PGM_DEVICE_INDEX::lookup_device(name)->jtag_info().first_idcode());
        }
        SCX_HARDWARE_REGISTRATION hardware(7, "USB-Vextor [USB-0]", board);
        MESSAGE_RECORDER recorder;
        DORV_PROGRAMMER programmer;
        ASSERT_TRUE(programmer.set_hardware(7));
        // A build without the ZELMS family: the chain check admits the CPLD in JTAG
        // mode, no family takes it.
        DORV_DRIVE_FAMILIES families = DORV_DRIVE_FAMILIES::builtin();
        families.set<DORV_ZELMS_PORT>(nullptr, nullptr);
        programmer.set_drive_families(&families);
        PGM_CHAIN chain(c.devices);
        for (u32 i = 0; i < chain.size(); ++i)
            chain[i]->set_operation_mask(c.masks[i]);

        EXPECT_FALSE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr)) << c.what;

        const auto records = recorder.records();
        ASSERT_EQ(records.size(), 4u) << c.what;
        EXPECT_EQ(records[1].id, dorv_msg_id::EDORV_PROCESSING_ERROR) << c.what;
        EXPECT_EQ(records[1].type, MSG_POST_ERROR) << c.what;
        EXPECT_EQ(records[1].text, c.refusal) << c.what;
        EXPECT_EQ(records[2].text, "Operation failed") << c.what;
        EXPECT_FALSE(fpga.user_mode()) << c.what;
        EXPECT_EQ(board.log().count("scx_open_device"), 0u) << c.what;
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
}

// Work that a family may take by its device family but that no built family counts
// is refused the same way: a flash FPGA asking for its flash to be programmed (the
// SRAM algorithm takes only its SRAM image), and an SRAM FPGA whose serial-flash child
// asks to be programmed (nothing of this build programs the flash). Neither may end in
// "Successfully performed operation(s)".
TEST(EngageBuiltin, WorkNoBuiltFamilyCountsIsRefusedBeforeAnyDeviceIsTouched)
{
    struct CASE {
        const char* what;
        const char* device;
        u32 mask;
        u32 child_mask;  // 0: no child
        bool serial_flash_child;
        std::string refusal;
    };
    const CASE cases[] = {
        {"flash fpga programmed", "MG3S16", PGM_OP_PROGRAM, 0, false,
         "Programming error: MG3S16 device at position 1 has no programming algorithm"},
        // A serial-flash child is the built-in loader's: tests/serial_flash covers its refusals.
    };
    for (const CASE& c : cases) {
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
        VB_BOARD board;
        VB_FPGA_SRAM_MODEL fpga(fpga_params("HV5F30"));
        if (std::string(c.device) == "HV5F30")
            board.add_device(fpga);
        else
            board.add_basic_device(c.device, PGM_DEVICE_INDEX::lookup_device(c.device)->ir_length(),
                                   PGM_DEVICE_INDEX::lookup_device(c.device)->jtag_info().first_idcode());
        SCX_HARDWARE_REGISTRATION hardware(7, "USB-Vextor [USB-0]", board);
        MESSAGE_RECORDER recorder;
        DORV_PROGRAMMER programmer;
        ASSERT_TRUE(programmer.set_hardware(7));
        PGM_CHAIN chain{c.device};
        chain[0]->set_operation_mask(c.mask);
        if (c.child_mask != 0) {
            PGM_CHILD_ELEMENT child;
            child.operation_mask = c.child_mask;
            chain[0]->add_child(child);
        }
        chain[0]->set_sfl(c.serial_flash_child);

        EXPECT_FALSE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr)) << c.what;

        const auto records = recorder.records();
        ASSERT_EQ(records.size(), 4u) << c.what;
        EXPECT_EQ(records[1].id, dorv_msg_id::EDORV_PROCESSING_ERROR) << c.what;
        EXPECT_EQ(records[1].type, MSG_POST_ERROR) << c.what;
        EXPECT_EQ(records[1].text, c.refusal) << c.what;
        EXPECT_EQ(records[2].id, dorv_msg_id::EDORV_OPERATION_FAILED) << c.what;
        EXPECT_EQ(records[2].text, "Operation failed") << c.what;
        EXPECT_FALSE(fpga.user_mode()) << c.what;
        EXPECT_EQ(board.log().count("scx_open_device"), 0u) << c.what;
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
}

// The flash FPGA's SRAM image is work the SRAM family counts: it is not refused.
TEST(EngageBuiltin, AFlashFpgaWithItsSramImageIsNotRefused)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    VB_BOARD board;
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("MG3S16");
    board.add_basic_device("MG3S16", device->ir_length(), device->jtag_info().first_idcode());
    SCX_HARDWARE_REGISTRATION hardware(7, "USB-Vextor [USB-0]", board);
    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;
    ASSERT_TRUE(programmer.set_hardware(7));
    PGM_CHAIN chain{"MG3S16"};
    chain[0]->set_operation_mask(PGM_OP_PROGRAM);
    chain[0]->set_flag(PGM_FLAG_SRAM_MOSSGRAVE);

    programmer.engage(PGM_JTAG, chain.get(), false, nullptr);

    for (const std::string& text : recorder.texts())
        EXPECT_EQ(text.find("has no programming algorithm"), std::string::npos) << text;
    EXPECT_GT(board.log().count("scx_open_device"), 0u);  // the SRAM family went to work on it
}

// A device of the table whose family the chain check refuses work for (ZL9-N80, an
// EEPROM CPLD of family 49, in both modes that reach a chain) is refused with the
// device, its position, the operations and the mode: never a false result with
// nothing said.
TEST(EngageBuiltin, WorkTheChainCheckRefusesIsRefusedWithItsReason)
{
    struct CASE {
        PGM_PROGRAMMING_MODE mode;
        std::vector<std::string> devices;
        std::vector<u32> masks;
        std::string refusal;
    };
    const CASE cases[] = {
        {PGM_JTAG, {"ZL9-N80"}, {PGM_OP_PROGRAM},
         "Programming error: ZL9-N80 device at position 1 can't take operations 0x1 in JTAG mode"},
        {PGM_JTAG, {"HV5F30", "ZL9-N80"}, {PGM_OP_PROGRAM, PGM_OP_PROGRAM | PGM_OP_VERIFY},
         "Programming error: ZL9-N80 device at position 2 can't take operations 0x3 in JTAG mode"},
        {PGM_IN_SOCKET, {"ZL9-N80"}, {PGM_OP_ERASE},
         "Programming error: ZL9-N80 device at position 1 can't take operations 0x80 in in-socket mode"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.refusal);
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
        VB_BOARD board;
        VB_FPGA_SRAM_MODEL fpga(fpga_params("HV5F30"));
        for (const std::string& name : c.devices) {
            const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
            if (name == "HV5F30")
                board.add_device(fpga);
            else
                board.add_basic_device(name.c_str(), device->ir_length(), device->jtag_info().first_idcode());
        }
        SCX_HARDWARE_REGISTRATION hardware(7, "USB-Vextor [USB-0]", board);
        MESSAGE_RECORDER recorder;
        DORV_PROGRAMMER programmer;
        ASSERT_TRUE(programmer.set_hardware(7));
        PGM_CHAIN chain(c.devices);
        for (u32 i = 0; i < chain.size(); ++i)
            chain[i]->set_operation_mask(c.masks[i]);

        EXPECT_FALSE(programmer.engage(c.mode, chain.get(), false, nullptr));

        const auto records = recorder.records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].id, dorv_msg_id::IDORV_PROG_START_TIME);
        EXPECT_EQ(records[1].id, dorv_msg_id::EDORV_PROCESSING_ERROR);
        EXPECT_EQ(records[1].type, MSG_POST_ERROR);
        EXPECT_EQ(records[1].text, c.refusal);
        EXPECT_EQ(records[2].id, dorv_msg_id::IDORV_PROG_END_TIME);
        EXPECT_FALSE(fpga.user_mode());
        EXPECT_EQ(board.log().count("scx_open_device"), 0u);
        EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    }
}
