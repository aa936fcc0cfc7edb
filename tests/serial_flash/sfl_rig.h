#pragma once
// A board of FPGAs with serial-flash loaders and SPI NOR flashes behind them, other
// devices and dummy positions; programming files with flash images; a programmer on
// the board's hardware and what the host sees of one engage call.
#include "base_settings/cfg_settings.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/hub/vb_sfl_loader_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class SFL_RIG {
public:
    static constexpr const char* FPGA = "HV5F30";

    SFL_RIG();
    ~SFL_RIG();

    // An FPGA whose debug hub holds a loader (none: no loader node) with flashes of
    // these parts on chip selects 0, 1, ... ("" leaves a chip select empty).
    u32 add_fpga(std::optional<VB_SFL_LOADER_PARAMS> loader, const std::vector<std::string>& flash_parts);
    // A device of another family, in BYPASS.
    u32 add_other(const std::string& device_name = "GEN-X8");
    // A dummy JTAG position (on the board, not in the host's chain).
    void add_dummy();
    // A dummy position the host describes (PGM_DUMMY_PART).
    void add_described_dummy();
    // Busy times of the flashes added after this, in percent of their datasheet's.
    void set_flash_time_percent(u32 percent) { m_time_percent = percent; }
    // The FPGAs added after this keep the device's own configuration size, so a file's
    // configuration image loads (by default a short memory, for speed).
    void set_full_configuration_memory() { m_full_configuration = true; }

    VB_FPGA_SRAM_MODEL& fpga(u32 position) { return *m_fpga.at(position); }
    VB_SFL_LOADER_NODE& node(u32 position) { return *m_node.at(position); }
    VB_SPI_NOR_FLASH& flash(u32 position, u32 chip_select = 0) { return *m_flash.at(position).at(chip_select); }

    // An image of `bytes` bytes: `used` bytes of pseudo-random data from offset `at`, the rest 0xFF.
    static std::vector<u8> make_image(u64 bytes, u64 used, u8 seed, u64 at = 0);
    // The programming file of a position: the flash device, the child's operations,
    // the image and further file options.
    void set_file(u32 position, const std::string& flash_device, u32 operations, const std::vector<u8>& image,
                  std::map<std::string, u32> options = {});
    // Writes any programming file (for the malformed-file cases), names it for a
    // position and has the host read it; false when the host's read refused it.
    bool set_raw_file(u32 position, const std::vector<u8>& bytes);
    // The bytes of a programming file as set_file writes it.
    static std::vector<u8> file_bytes(const std::string& flash_device, u32 operations, const std::vector<u8>& image,
                                      std::map<std::string, u32> options = {});
    const std::vector<u8>& image(u32 position) const { return m_images.at(position); }

    // The flashes of a position read back in image order (every byte bit-reversed),
    // chip select after chip select, `bytes` in all.
    std::vector<u8> read_back(u32 position, u64 bytes);

    PGM_CHAIN& chain();
    bool engage();
    // The engine's flash-name query of a position, outside an operation.
    std::string flash_name(u32 position, u32* code = nullptr, u32* memory_info = nullptr);
    // The programmer's generic flash name of a position, on the board's clock.
    std::string jic_name(u32 position);

    VB_BOARD board;
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder{true};
    std::vector<u32> progress;
    std::function<void(u32)> on_progress;
    // The engine's clock follows the board's time during engage and queries (time-outs
    // pass in virtual time); off, the clock in force is kept (a test's manual clock).
    bool board_clock = true;

    // Checked when the rig goes: no loader node saw a protocol error (off for runs
    // whose client calls are made to fail on purpose).
    bool expect_no_protocol_errors = true;

    std::vector<std::string> texts() const;   // without the time lines
    std::vector<u32> ids() const;
    bool handles_released() const;

    // Registers the board's hardware for the programmer (engage does it the first time).
    void register_hardware();

private:
    std::vector<std::string> m_devices;  // the host's chain
    std::map<u32, VB_FPGA_SRAM_MODEL*> m_fpga;
    std::map<u32, VB_SFL_LOADER_NODE*> m_node;
    std::map<u32, std::vector<VB_SPI_NOR_FLASH*>> m_flash;
    std::map<u32, std::vector<u8>> m_images;
    std::vector<std::unique_ptr<VB_FPGA_SRAM_MODEL>> m_fpgas;
    std::vector<std::unique_ptr<VB_SFL_LOADER_NODE>> m_nodes;
    std::vector<std::unique_ptr<VB_SPI_NOR_FLASH>> m_flashes;
    std::map<u32, std::string> m_files;
    std::unique_ptr<PGM_CHAIN> m_chain;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
    u32 m_time_percent = 100;
    bool m_full_configuration = false;
};

// Tests that change settings get them back at the end.
class SFL_TEST : public testing::Test {
protected:
    CFG_SCOPED_RESET m_settings;
};
