#pragma once
// A board of FPGAs with quad-SPI flash loaders and parallel SPI NOR flashes behind
// them, other devices; programming files with a whole-flash image and partitions; a
// programmer on the board's hardware and what the host sees of one engage call.
#include "base_settings/cfg_settings.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/hub/vb_qpfl_loader_node.h"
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

struct QPFL_PARTITION {
    std::string name;
    u64 start = 0;
    u64 bytes = 0;
    u32 operations = 0;
};

class QPFL_RIG {
public:
    static constexpr const char* FPGA = "HV5F30";

    QPFL_RIG();
    ~QPFL_RIG();

    // An FPGA whose debug hub holds a loader (none: no loader node) with flashes of
    // these parts in parallel.
    u32 add_fpga_parts(std::optional<VB_QPFL_LOADER_PARAMS> loader, const std::vector<VB_SPI_NOR_VARIANT>& flashes);
    u32 add_fpga(std::optional<VB_QPFL_LOADER_PARAMS> loader, const std::vector<std::string>& flash_parts);
    // A device of another family, in BYPASS.
    u32 add_other(const std::string& device_name = "GEN-X8");
    // A dummy JTAG position: hidden from the host, or described as PGM_DUMMY_PART.
    void add_dummy();
    void add_described_dummy();

    VB_FPGA_SRAM_MODEL& fpga(u32 position) { return *m_fpga.at(position); }
    VB_QPFL_LOADER_NODE& node(u32 position) { return *m_node.at(position); }
    VB_SPI_NOR_FLASH& flash(u32 position, u32 i = 0) { return *m_flash.at(position).at(i); }
    // The flashes behind a position's loader.
    u32 node_count(u32 position) const
    {
        return m_flash.count(position) != 0 ? static_cast<u32>(m_flash.at(position).size()) : 0u;
    }

    // An image of `bytes` bytes: `used` bytes of pseudo-random data from offset `at`, the rest 0xFF.
    static std::vector<u8> make_image(u64 bytes, u64 used, u8 seed, u64 at = 0);
    // The file of a position: the whole-flash image for `flash_device` with its
    // operations, then the partitions, and further file options.
    void set_file(u32 position, const std::string& flash_device, u32 operations, const std::vector<u8>& image,
                  const std::vector<QPFL_PARTITION>& partitions = {}, std::map<std::string, u32> options = {});
    static std::vector<u8> file_bytes(const std::string& flash_device, u32 operations, const std::vector<u8>& image,
                                      const std::vector<QPFL_PARTITION>& partitions = {},
                                      std::map<std::string, u32> options = {});
    // Any programming file; false when the host's read refused it.
    bool set_raw_file(u32 position, const std::vector<u8>& bytes);
    const std::vector<u8>& image(u32 position) const { return m_images.at(position); }

    // The flashes of a position read back in file order: file byte i from flash
    // i mod n at i div n, each byte bit-reversed.
    std::vector<u8> read_back(u32 position, u64 first, u64 bytes);
    // Writes file bytes into the flashes the same way (a flash programmed before).
    void preload(u32 position, const std::vector<u8>& bytes, u64 first, u64 n);

    PGM_CHAIN& chain();
    bool engage();
    std::string flash_name(u32 position);

    VB_BOARD board;
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder{true};
    std::vector<u32> progress;
    std::function<void(u32)> on_progress;

    // Checked when the rig goes: no loader node saw a protocol error (off for runs
    // whose client calls are made to fail on purpose).
    bool expect_no_protocol_errors = true;

    std::vector<std::string> texts() const;  // without the time lines
    std::vector<u32> ids() const;
    std::vector<std::string> debug_lines() const { return recorder.debug_lines(); }
    bool has_debug(const std::string& text) const;
    bool handles_released() const;

    // Registers the board's hardware for the programmer (engage does it the first time).
    void register_hardware();

private:
    std::vector<std::string> m_devices;
    std::map<u32, VB_FPGA_SRAM_MODEL*> m_fpga;
    std::map<u32, VB_QPFL_LOADER_NODE*> m_node;
    std::map<u32, std::vector<VB_SPI_NOR_FLASH*>> m_flash;
    std::map<u32, std::vector<u8>> m_images;
    std::vector<std::unique_ptr<VB_FPGA_SRAM_MODEL>> m_fpgas;
    std::vector<std::unique_ptr<VB_QPFL_LOADER_NODE>> m_nodes;
    std::vector<std::unique_ptr<VB_SPI_NOR_FLASH>> m_flashes;
    std::map<u32, std::string> m_files;
    std::unique_ptr<PGM_CHAIN> m_chain;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
};

// Tests that change settings get them back at the end.
class QPFL_TEST : public testing::Test {
protected:
    CFG_SCOPED_RESET m_settings;
};
