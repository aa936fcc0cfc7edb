#pragma once
// A board with an FPGA whose secure device manager (SDM) has SPI NOR flash behind it,
// a companion TAP its designs may switch in, a classic FPGA and a bypassed device; a
// host chain the rig owns (the engine may add or remove elements of it), the files,
// and what the host sees of one engage call.
#include "base_settings/cfg_settings.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_sdm_bitstream.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/sdm_fpga_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class UNIFIED_RIG {
public:
    static constexpr const char* SDM_DEVICE = "SA7M40";
    static constexpr const char* COMPANION_DEVICE = "SA7-HPS";
    static constexpr const char* CLASSIC_DEVICE = "HL1P25";
    static constexpr const char* BYPASSED_DEVICE = "GEN-X8";
    static constexpr const char* FLASH_NAME = "QSPI64MB";
    static constexpr const char* FLASH_VARIANT = "GENQ64";
    static constexpr u32 SUBDEVICE_ID = 0x51A0;
    static constexpr u64 FABRIC_BITS = 64 * 1024;

    struct OPTIONS {
        bool classic = true;
        bool bypassed = true;
        u32 flash_chip_select = 0;
        u32 companion_idcode = 0;       // 0: the table's SA7-HPS code
        bool companion_on_chain = false;  // in front of the SDM device from the start
        const char* flash_variant = FLASH_VARIANT;
        const char* flash_name = FLASH_NAME;
        // Devices beside the SDM FPGA: each puts its devices on the board and names the
        // ones the host describes (chain order).
        std::function<void(VB_BOARD&, std::vector<std::string>&)> before, after;
    };
    // Chain order: [the companion,] the SDM FPGA, the classic FPGA, the bypassed device.
    explicit UNIFIED_RIG(bool classic = true, bool bypassed = true, u32 flash_chip_select = 0);
    explicit UNIFIED_RIG(const OPTIONS& options);
    ~UNIFIED_RIG();

    // The SDM element's file: its stream (design flags), and a flash image of
    // flash_bytes when not 0, with the operations asked of the flash.
    std::string write_sdm_file(u32 design_flags = 0, u64 flash_bytes = 0, u32 flash_ops = PGM_OP_PROGRAM,
                               u32 subdevice_id = SUBDEVICE_ID, u64 fabric_bits = FABRIC_BITS, u32 element_ops = PGM_OP_PROGRAM);
    // The same with several flash sections, each its own bytes (section_images[k],
    // pseudo-random) and operations.
    struct FLASH_SECTION {
        u64 start = 0;
        u64 bytes = 0;
        u32 ops = PGM_OP_PROGRAM;
    };
    std::string write_sdm_file_with_sections(const std::vector<FLASH_SECTION>& sections, u32 element_ops,
                                             u32 design_flags = 0);
    std::string write_classic_file();

    // Registers the board as the programmer's hardware (engage does it first).
    void attach_hardware();
    bool engage();

    std::vector<std::string> texts_between() const;

    VB_BOARD board;
    std::unique_ptr<VB_SDM_FPGA_MODEL> sdm;
    std::unique_ptr<VB_SPI_NOR_FLASH> flash;
    std::unique_ptr<VB_FPGA_SRAM_MODEL> classic;
    std::unique_ptr<VB_BASIC_DEVICE> companion;
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder;
    std::vector<PGM_CHAIN_ELEMENT*> host;  // owned by the rig
    std::vector<u32> progress;
    std::function<void(u32)> on_progress;

    PGMIO_SDM_BITSTREAM stream;          // what write_sdm_file wrote
    std::vector<u8> flash_image;          // the flash bytes the file stands for
    std::vector<std::vector<u8>> section_images;  // each flash section's bytes
    std::vector<u8> classic_payload;
    std::string flash_name = FLASH_NAME;
    u64 flash_start = 0;                  // where write_sdm_file puts the flash image
    u32 sdm_position = 0;
    u32 classic_position = ~0u;

private:
    std::string write_sdm_file_with_sections(const std::vector<FLASH_SECTION>& sections, u32 element_ops,
                                             u32 design_flags, u32 subdevice_id, u64 fabric_bits);
    std::string temp_path(const char* extension);
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
    std::vector<std::string> m_files;
};

void unified_rig_progress(unsigned int percent);
