#pragma once
// A board for the soft-processor flash step: an FPGA of the device table in user
// mode whose debug hub carries a soft processor with a CFI flash and an SPI flash on
// its bus, a chain element with soft-processor flash children, files in a folder of
// the test's own, a programmer on the board's hardware, and what the host sees of
// one engage call. Busy times run on the board's virtual time.
#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "debughub_api/sld_api.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_softcpu/lumo2_flash_image.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"
#include "support/road_rig.h"
#include "virtual_board/hub/vb_soft_cpu_node.h"
#include "virtual_board/models/cfi_flash_model.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_board_clock.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A KELVO-style x16 CFI part of 2^size_log2 bytes with 128-KiB blocks and a 64-byte buffer.
VB_CFI_FLASH_PARAMS softcpu_cfi_part(u32 size_log2 = 21);
// Pseudo-random bytes.
std::vector<u8> softcpu_bytes(u64 n, u32 seed);

class SOFTCPU_RIG {
public:
    // neighbours: a bypassed device stands before the FPGA on the chain and one after it.
    explicit SOFTCPU_RIG(VB_SOFT_CPU_PARAMS cpu = {}, VB_CFI_FLASH_PARAMS cfi = softcpu_cfi_part(),
                         const char* spi_part = "VANQS16", bool neighbours = false);
    // The FPGA in a placement of the road tables.
    SOFTCPU_RIG(const ROAD_PLACEMENT& placement, VB_SOFT_CPU_PARAMS cpu, VB_CFI_FLASH_PARAMS cfi,
                const char* spi_part);
    ~SOFTCPU_RIG();

    // Writes a flash-image file into the rig's folder (or `folder` under it).
    std::string write_image(const std::string& name, const LUMO2_FLASH_IMAGE& image, const std::string& folder = "");
    std::string path(const std::string& name) const;
    // A flash child of the element.
    void add_child(const std::string& file, u32 mask, const std::string& display_name);

    bool engage();
    // Registers the board's hardware for the programmer (engage does it the first time).
    void register_hardware();

    PGM_CHAIN_ELEMENT& element() { return *(*m_chain)[m_position]; }
    std::vector<POSTED> messages() const;  // without the start and end time lines
    std::vector<std::string> debug_lines() const { return recorder.debug_lines(); }
    bool has_debug(const std::string& line) const;
    // Nothing left open or locked: hub library handles and the JTAG client's locks.
    void expect_released() const;

    VB_BOARD board;
    VB_BOARD_CLOCK clock{board};
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder{true};
    std::vector<u32> progress;
    std::function<void(u32)> on_progress;
    std::unique_ptr<VB_FPGA_SRAM_MODEL> fpga;
    std::unique_ptr<VB_CFI_FLASH> cfi;
    std::unique_ptr<VB_SPI_NOR_FLASH> spi;
    VB_SOFT_CPU_NODE* cpu = nullptr;
    std::string folder;

private:

    GEN_SCOPED_CLOCK m_clock_scope{clock};
    CFG_SCOPED_RESET m_settings;
    std::unique_ptr<VB_SOFT_CPU_NODE> m_cpu;
    u32 m_position = 0;
    std::unique_ptr<PGM_CHAIN> m_chain;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
    DORV_DRIVE_FAMILIES m_families;
};
