#pragma once
// Boards with FPGA models for the entry-function and chain-file tests: model
// parameters from the device data, SRAM bitstream files, a private temporary folder.
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_devices/pgmdev_device_info.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/fpga_sram_model.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

// The model of a device of the table, with its configuration length.
inline VB_FPGA_SRAM_PARAMS entry_fpga_params(const std::string& name) { return vb_sram_fpga_params(name); }

// The configuration length of a device of the table: what its files hold.
inline u32 entry_config_bits(const std::string& name)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
    if (device == nullptr || device->configuration_bits() == 0)
        throw std::runtime_error("no configuration length for " + name);
    return device->configuration_bits();
}

inline std::vector<u8> entry_payload(u64 bits, u8 seed)
{
    std::vector<u8> payload((bits + 7) / 8);
    for (size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<u8>(k * 131 + seed);
    return payload;
}

// Writes an SRAM bitstream file for a device of the table.
inline void entry_write_sram_file(const std::string& path, const std::string& name, const std::vector<u8>& payload,
                                  u32 bits)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
    std::string error;
    if (!PGMIO_SRAM_FILE_WRITER::write(
            path, PGMIO_SRAM_IMAGE::make(name, device->family(), device->jtag_info().first_idcode(), payload, bits),
            error))
        throw std::runtime_error(error);
}

class ENTRY_TEMP_DIR {
public:
    ENTRY_TEMP_DIR()
    {
        static std::atomic<int> counter{0};
        m_path = std::filesystem::temp_directory_path() /
                 ("entry_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(m_path);
    }
    ~ENTRY_TEMP_DIR()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ENTRY_TEMP_DIR(const ENTRY_TEMP_DIR&) = delete;
    ENTRY_TEMP_DIR& operator=(const ENTRY_TEMP_DIR&) = delete;
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};
