// The engine through the remote_bitbang cable, over a real socket on 127.0.0.1 to the
// board's remote_bitbang server on a thread of its own: an FPGA configured from its
// file (JTAG SRAM), a byte-code program writing a memory, and a server that closes in
// the middle of a scan.
#include "support/message_recorder.h"

#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/jbi_assembler.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_cable.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/jam_test_memory.h"
#include "virtual_board/models/jam_test_memory_program.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_remote_bitbang_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr u32 HARDWARE = 6161;
constexpr const char* FPGA = "HV5F30";
constexpr const char* BYPASSED = "GEN-X8";

u32 idcode_of(const char* name) { return PGM_DEVICE_INDEX::lookup_device(name)->jtag_info().first_idcode(); }

std::vector<u8> pattern(size_t bytes, u32 seed)
{
    std::vector<u8> out(bytes);
    for (u8& b : out) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        b = static_cast<u8>(seed);
    }
    return out;
}

class ScxRemoteBitbangEngage : public ::testing::Test {
protected:
    void SetUp() override
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
        dir = std::filesystem::temp_directory_path() /
              ("scx_rbb_engage_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        scx_unregister_hardware(HARDWARE);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Starts the board's server and registers the cable to it by name.
    bool connect()
    {
        server.set_real_time_floor(true);  // the engine's delays pass on the board
        if (!server.start()) return false;
        const std::string name = "remote_bitbang 127.0.0.1:" + std::to_string(server.port());
        return scx_register_hardware(HARDWARE, name.c_str(), nullptr) == SCX_OK && programmer.set_hardware(HARDWARE);
    }

    // An SRAM file of `bits` bits for the FPGA; returns its payload.
    std::vector<u8> write_sram_file(const std::string& path, u64 bits)
    {
        std::vector<u8> payload = pattern(bits / 8, 0x13572468u);
        std::string error;
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(FPGA);
        EXPECT_TRUE(PGMIO_SRAM_FILE_WRITER::write(
            path, PGMIO_SRAM_IMAGE::make(FPGA, device->family(), idcode_of(FPGA), payload, static_cast<u32>(bits)),
            error))
            << error;
        return payload;
    }

    // The FPGA (TDI side) asked to take its file, then the bypassed device.
    PGM_CHAIN sram_chain(const std::string& file)
    {
        PGM_CHAIN chain{FPGA, BYPASSED};
        chain[0]->m_file_path = FIO_PATH(file);
        chain[0]->m_selected = 1;
        chain[0]->set_operation_mask(PGM_OP_PROGRAM);
        PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false,
                                                0);
        return chain;
    }

    std::string cable_log() const
    {
        const SCX_CABLE* cable = scx_cable_of(HARDWARE);
        return cable ? const_cast<SCX_CABLE*>(cable)->log().to_string() : std::string();
    }

    std::filesystem::path dir;
    VB_BOARD board;
    VB_REMOTE_BITBANG_SERVER server{board};
    MESSAGE_RECORDER messages;
    DORV_PROGRAMMER programmer;
};

TEST_F(ScxRemoteBitbangEngage, TheFpgaTakesItsFileThroughTheCable)
{
    constexpr u64 BITS = 1u << 16;
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params(FPGA, BITS));
    board.add_device(fpga);
    board.add_basic_device(BYPASSED, 8, idcode_of(BYPASSED));
    const std::string file = (dir / "fpga.dsb").string();
    const std::vector<u8> payload = write_sram_file(file, BITS);
    ASSERT_TRUE(connect());
    PGM_CHAIN chain = sram_chain(file);

    EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    const std::vector<std::string> texts = messages.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Configuration succeeded -- 1 device(s) configured"), texts.end())
        << ::testing::PrintToString(texts);
    ASSERT_NE(scx_cable_of(HARDWARE), nullptr);
    EXPECT_TRUE(scx_cable_of(HARDWARE)->sessions().idle()) << scx_cable_of(HARDWARE)->sessions().describe();
    EXPECT_GT(scx_cable_of(HARDWARE)->client_counters().round_trips, 0u);
    scx_unregister_hardware(HARDWARE);  // the server has carried out everything once the cable quit
    server.stop();
    EXPECT_TRUE(fpga.user_mode());
    EXPECT_EQ(fpga.configuration_memory(), payload);
}

}  // namespace
