#pragma once
// A board for the NAND flash loader: an FPGA of the device table whose debug hub
// carries the NAND loader node, the NAND model behind it, a programming file with NAND
// partitions, a programmer on the board's hardware and what the host sees of one
// engage call: messages, progress, result. Waits and time-outs run on board time.
#include "base_general/gen_clock.h"
#include "base_messages/msg_debug.h"
#include "base_settings/cfg_settings.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "support/posted_messages.h"
#include "support/road_rig.h"
#include "virtual_board/hub/npfl_loader_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/nand_flash_model.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_board_clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct NAND_PARTITION {
    u64 start = 0;
    std::vector<u8> data;
    u32 operations = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    std::string device;  // "" : the NAND's own size name
};

// `n` pseudo-random bytes.
std::vector<u8> nand_data(u64 n, u8 seed);
// "NAND_128Mb" for 128, "NAND_1Gb" for 1024.
std::string nand_device_name(u32 mbit);
// A value as eight upper-case hex digits, as the loader's messages give addresses.
std::string nand_hex8(u64 value);

class NAND_RIG;
// No hub, node or node lock left, no client handle open, the chain unlocked.
void expect_nothing_left_open(NAND_RIG& rig);

class NAND_RIG {
public:
    // fpga_positions: FPGAs on the chain; the loader sits on the last one.
    explicit NAND_RIG(VB_NAND_PARAMS nand, VB_NPFL_NODE_PARAMS node = {}, u32 fpga_count = 1);
    // The loader FPGA between what the placement puts before and after it on the chain.
    NAND_RIG(VB_NAND_PARAMS nand, const ROAD_PLACEMENT& placement);
    ~NAND_RIG();

    // Writes the programming file of the loader FPGA and reads it into its element.
    bool load_file(const std::vector<NAND_PARTITION>& partitions, std::optional<u64> rba_start = std::nullopt,
                   u32 file_operations = 0);
    bool engage();
    std::string nand_name();

    PGM_CHAIN_ELEMENT& element() { return *m_chain[m_position]; }
    u32 position() const { return m_position; }
    std::vector<POSTED> messages() const;  // without the start and end time lines
    std::vector<std::string> texts() const;
    bool has_text(const std::string& text) const;
    // The NAND's data bytes at `address` as the loader maps them (replacement blocks
    // of the bad-block table followed).
    std::vector<u8> logical_bytes(u64 address, u64 n, const std::vector<std::pair<u32, u32>>& remap = {}) const;

    VB_BOARD board;
    VB_BOARD_CLOCK clock{board};
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder{true};
    std::vector<u32> progress;
    std::function<void(u32)> on_progress;
    // The engine's debug lines of the rig's lifetime (printed too with NAND_RIG_DEBUG set).
    std::vector<std::string> debug_lines;
    bool has_debug(const std::string& line) const;
    std::unique_ptr<VB_NAND_FLASH> nand;
    std::unique_ptr<VB_NPFL_NODE> node;

    // Registers the board's hardware for the programmer (engage does it the first time).
    void register_hardware();

private:
    void capture_debug_lines();

    GEN_SCOPED_CLOCK m_clock_scope{clock};
    CFG_SCOPED_RESET m_settings;
    std::vector<std::unique_ptr<VB_FPGA_SRAM_MODEL>> m_fpgas;
    u32 m_position = 0;
    PGM_CHAIN m_chain;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
    std::string m_file;
    DORV_DRIVE_FAMILIES m_families;
    MSG_DEBUG_SINK m_previous_sink;
};
