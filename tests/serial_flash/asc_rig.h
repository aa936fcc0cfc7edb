#pragma once
// A cable whose active-serial pins carry an SPI NOR flash, with an FPGA wired to the
// same flash; programming files of a serial configuration device; a programmer on
// the cable's hardware and what the host sees of one engage call.
#include "base_settings/cfg_settings.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/models/as_flash_port.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ASC_RIG {
public:
    static constexpr const char* FPGA = "HV5F30";
    static constexpr u32 FPGA_CONFIG_BITS = 1024;

    // flash_part: a row of the board's SPI NOR table; device: the serial configuration
    // device the host's chain names.
    // features: of the cable's hardware record (a socket programmer, ...).
    ASC_RIG(const std::string& flash_part, const std::string& device, u32 features = 0);
    ~ASC_RIG();

    // A programming file for the device: the image (flash bytes bit-reversed, as files
    // hold them), the operations and partitions (start, bytes, operations).
    struct PARTITION {
        u64 start = 0;
        u64 bytes = 0;
        u32 operations = 0;
    };
    static PGMIO_PROGRAMMING_FILE make_file(const std::string& device, u32 operations, const std::vector<u8>& image,
                                            const std::vector<PARTITION>& partitions = {},
                                            std::map<std::string, u32> options = {});
    // Writes the file, names it for the chain's element and has the host read it; false
    // when the host refused it.
    bool set_file(const PGMIO_PROGRAMMING_FILE& file);
    bool set_raw_file(const std::vector<u8>& bytes);
    // No file: only the operations.
    void set_operations(u32 operations);
    // An image of `bytes` bytes: `used` bytes of pseudo-random data from `at`, the rest 0xFF.
    static std::vector<u8> make_image(u64 bytes, u64 used, u8 seed, u64 at = 0);
    static u8 reverse8(u8 b);

    // The flash read back in image order (each byte bit-reversed).
    std::vector<u8> read_back(u64 bytes) const;

    bool engage(PGM_PROGRAMMING_MODE mode = PGM_ACTIVE_SERIAL);
    PGM_CHAIN& chain() { return *m_chain; }
    SCX_CHAIN* chain_handle() const { return m_hardware->chain(); }

    std::vector<std::string> texts() const;  // without the time lines
    std::vector<u32> ids() const { return recorder.ids(); }
    // Pins released, no lock or handle left, nothing unbalanced.
    bool cable_released() const;

    VB_BOARD board;
    std::unique_ptr<VB_SPI_NOR_FLASH> flash;
    std::unique_ptr<VB_FPGA_SRAM_MODEL> fpga;
    std::unique_ptr<VB_AS_FLASH_PORT> port;
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder{true};
    std::vector<u32> progress;
    std::function<void(u32)> on_progress;

private:
    std::unique_ptr<PGM_CHAIN> m_chain;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
    std::string m_file;
};

// Tests that change settings get them back at the end.
class ASC_TEST : public testing::Test {
protected:
    CFG_SCOPED_RESET m_settings;
};
