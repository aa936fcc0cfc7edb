#pragma once
// A board for the parallel flash loader: an FPGA of the device table whose debug hub
// carries a loader node, the CFI flash models behind it, a programming file for the
// FPGA's flash, a programmer on the board's hardware and what the host sees of one
// engage call: messages, progress, result. Waits and time-outs run on the board's
// virtual time.
#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"
#include "support/road_rig.h"
#include "virtual_board/hub/pfl_loader_node.h"
#include "virtual_board/models/cfi_flash_model.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_board_clock.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Flash parts of the tests (their IDs are rows of the flash database).
VB_CFI_FLASH_PARAMS kelvo_x16(u32 mbit);          // KELVO-style, 128-KiB blocks, 64-byte buffer
VB_CFI_FLASH_PARAMS amd_x16(u32 mbit);            // AMD-style, 64-KiB sectors, 64-byte buffer
VB_CFI_FLASH_PARAMS kelvo_x8(u32 mbit, bool packed);
// Mbit of a part, as 2^n bytes.
u32 size_log2_of_mbit(u32 mbit);
// AMD-style 64 Mbit with eight 8-KiB boot sectors at the top (primary table 1.3, boot type 3).
VB_CFI_FLASH_PARAMS amd_top_boot_x16();
// KELVO-style parts of primary command set 0x0200 (512 Mbit, 1-KiB buffer) and of
// command set 3 from maker 0x20 (128 Mbit, top boot, device 0x8838).
VB_CFI_FLASH_PARAMS area_x16();
VB_CFI_FLASH_PARAMS maker20_x16();
// A 32-bit part of maker 0x20 (interface code 3, command set 3): devices 0x8837 (bottom)
// and 0x8838 (top) of 32 Mbit, 0x8839 and 0x883A of 16 Mbit. Its query describes one
// region of 64-KiB blocks; the blocks are in fact those of the database's special rule.
VB_CFI_FLASH_PARAMS maker20_x32(u16 device);
// AMD-style 64 Mbit of maker 0x89, device 0x227E, 8-KiB sectors (two of them make a
// virtual pair).
VB_CFI_FLASH_PARAMS amd_maker89_x16();
// AMD-style 64 Mbit with an old primary table (1.0): top boot told by bit 7 of its
// device code (0x22C4); eight 8-KiB sectors at the top.
VB_CFI_FLASH_PARAMS amd_old_top_boot_x16();
// KELVO-style 16 Mbit on an 8-bit bus, packed query, primary table at query address 0x90.
VB_CFI_FLASH_PARAMS kelvo_x8_late_pri();

// A flash image of `mbit`: `data_bytes` pseudo-random bytes from the start, the rest blank.
std::vector<u8> flash_image(u32 mbit, u64 data_bytes, u8 seed);

struct PFL_FLASH_SECTION {
    std::string device = "CFI_16Mb";
    u32 operations = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    std::vector<u8> data;
    u32 flash_index = 0;
    u32 pfl_ip_version = 0;  // 0: no option
    std::vector<PGMIO_PROGRAMMING_FILE::PARTITION> partitions;
};

inline PFL_FLASH_SECTION flash_section(std::string device, u32 operations, std::vector<u8> data, u32 pfl_ip_version = 0)
{
    PFL_FLASH_SECTION s;
    s.device = std::move(device);
    s.operations = operations;
    s.data = std::move(data);
    s.pfl_ip_version = pfl_ip_version;
    return s;
}

inline VB_PFL_NODE_PARAMS loader(u32 version, u32 bus_width, u32 address_bits)
{
    VB_PFL_NODE_PARAMS p;
    p.version = version;
    p.bus_width = bus_width;
    p.address_bits = address_bits;
    return p;
}

class PFL_RIG {
public:
    // leading_device: a device of another family stands before the FPGA on the chain.
    explicit PFL_RIG(std::string fpga = "HV5F30", bool leading_device = false);
    // The FPGA between what the placement puts before and after it on the chain.
    explicit PFL_RIG(const ROAD_PLACEMENT& placement, std::string fpga = "HV5F30");
    ~PFL_RIG();

    VB_CFI_FLASH& add_flash(VB_CFI_FLASH_PARAMS params);
    // The loader node over the flashes added (one slot each, or pairs when `pairs`).
    VB_PFL_NODE& add_loader(VB_PFL_NODE_PARAMS params, bool pairs = false);
    // Writes the programming file of the FPGA and reads it into its chain element.
    bool load_file(const std::vector<PFL_FLASH_SECTION>& sections, bool initiate_configuration = false);

    bool engage();
    std::string cfi_name();
    std::vector<std::string> cfi_names(u32 n);
    u32 n_cfi_flash();

    PGM_CHAIN_ELEMENT& element() { return *m_chain[m_position]; }
    u32 position() const { return m_position; }
    std::vector<POSTED> messages() const;  // without the start and end time lines
    std::vector<std::string> texts() const;
    bool has_text(const std::string& text) const;

    VB_BOARD board;
    VB_BOARD_CLOCK clock{board};
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder{true};
    std::vector<u32> progress;
    std::function<void(u32)> on_progress;
    std::vector<std::unique_ptr<VB_CFI_FLASH>> flashes;
    VB_FPGA_SRAM_MODEL* fpga = nullptr;
    VB_PFL_NODE* node = nullptr;

    // Registers the board's hardware for the programmer (engage does it the first time).
    void register_hardware();

private:

    GEN_SCOPED_CLOCK m_clock_scope{clock};
    CFG_SCOPED_RESET m_settings;
    std::unique_ptr<VB_FPGA_SRAM_MODEL> m_fpga;
    std::unique_ptr<VB_PFL_NODE> m_node;
    u32 m_position = 0;
    PGM_CHAIN m_chain;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
    std::string m_file;
    DORV_DRIVE_FAMILIES m_families;
};
