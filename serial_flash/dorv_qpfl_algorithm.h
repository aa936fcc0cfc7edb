#pragma once
// DORV_QPFL_ALGORITHM: programs quad-SPI flash behind flash-loader logic configured
// into an FPGA. The loader is a node of the FPGA's debug hub (node id 11, or 6 for the
// old loader); every SPI command is a node transaction: a 49-bit command word is
// loaded (instruction 2), then an execute instruction picks the kind of transfer.
// One loader drives one flash or several identical flashes in parallel; their count
// comes from the loader's grant. The engine runs it one device index at a time.
//
// Addresses of the operations are word addresses over all flashes: with n flashes a
// page is 256 * n bytes of the file and a sector is sector bytes * n.
#include "base_types/base_types.h"
#include "engine/dorv_algorithm.h"
#include "serial_flash/dorv_qpfl_flash_info.h"
#include "serial_flash/dorv_qpfl_partition_plan.h"

#include <array>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

class DORV_QPFL_ALGORITHM : public DORV_ALGORITHM {
public:
    static constexpr u32 DEFAULT_STATE = ~0u;
    static constexpr u32 QPFL_PROGRAM_PAGE_SIZE = 256;
    static constexpr u32 CHUNK_BITS = 268;
    static constexpr u32 CHUNK_BYTES = 33;
    static constexpr u32 COMMAND_BITS = 49;

    // Node instructions.
    enum NODE_IR : u32 {
        IR_CONFIGURE = 0,
        IR_SELECT = 1,
        IR_COMMAND = 2,
        IR_OPCODE_ONLY = 3,
        IR_REGISTER_16 = 4,
        IR_ADDRESS_32 = 5,
        IR_FIRST_CHUNK = 8,
        IR_GRANT = 16,
        IR_REGISTER_8 = 19,
        IR_ADDRESS_24 = 20,
        IR_JEDEC_ID = 21,
        IR_NEXT_CHUNK = 24,
        IR_DONE = 25,
        IR_RAW_LINES = 250,
        IR_RESET = 255,
    };

    // A flash partition of the element (one per flash child, UFM/CFM excluded).
    using PARTITION = DORV_QPFL_PARTITION;

    DORV_QPFL_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle);
    ~DORV_QPFL_ALGORITHM() override;

    // ---- slots ----
    u32 init(u32 device) override;
    u32 read_silicon_id(u32 device) override;
    u32 erase(u32 device) override;
    u32 program(u32 device) override;
    u32 blank_check(u32 device) override;
    u32 verify(u32 device) override;
    u32 exam(u32 device) override;
    bool end(u32 device) override;

    // ---- selection ----
    bool set_active_device(u32 address, u32 device, u32 op_mask, u32 length);
    u32 get_total_active(bool no_flash_check);
    void set_on_chip_compare(bool on) { m_on_chip = on ? 1 : 0; }

    // ---- identification ----
    // The flash name of the loader at `tap` ("" when none is recognised).
    void read_flash_name(std::string* name, u32 tap);
    const DORV_QPFL_FLASH_INFO* flash_row() const { return M_FLASH; }
    u32 device_count() const { return m_device_info.device_count; }
    u32 shift_count() const { return m_device_info.shift_count; }
    u32 last_remaining_bytes() const { return m_last_remaining; }
    bool bulk_erase_flag() const { return m_bulk_erase != 0; }
    const std::vector<PARTITION>& partitions() const { return m_device_info.child_mask_info; }

    // ---- pure helpers (also used by tests) ----
    // Reverses the order of the low `count` bits (count <= 32, whole bytes).
    static u32 reverse_bits(u32 value, u32 count);
    // The 49-bit command word: opcode reversed in bits 0..7, operand of n bits reversed from bit 8.
    static void build_command(u8* word, u32 opcode, u32 operand, u32 operand_bits);
    // The raw line-level sequence of one command (write enable first), one 5-bit entry per clock.
    static std::vector<u8> raw_line_sequence(u32 opcode, u32 bits, u32 data, u32 mode);

private:
    struct DEVICE_INFO {
        u8 device_count = 0;
        u32 shift_count = 0;
        std::vector<PARTITION> child_mask_info;
    };

    // ---- node access ----
    bool open_node(u32 device, bool wait);
    void close_node();
    bool reset_node_ir();
    bool select_flash(u32 value);
    bool write_enable();
    bool power_command(bool wake);
    bool execute(u32 opcode, u32 operand, u32 operand_bits, u32 instruction);
    u32 read_register(u32 opcode, u32 count);
    bool write_register(u32 opcode, u32 count, u32 value);
    bool read_status(bool* needs_rewrite);
    bool loader_done();
    bool raw_line_command(u32 opcode, u32 bits, u32 data, u32 mode);
    bool wait_grant(u32 device);
    // Polls the flash until it is not busy; one still busy after `limit_seconds` is
    // reported with `step` (what it was doing).
    bool poll_status(u32 limit_seconds, bool progress, bool flag_status, const std::string& step = {});
    bool sector_execute(u32 word_address);
    bool flag_status_read();
    bool node_ok(i32 result);
    void reset_read_state();
    void check_device(u32 device);
    bool chain_has_unknown_device() const;

    // ---- identification ----
    bool read_jedec_id(u32 select, bool second);
    void read_flash_id(std::string* name, u32 device);
    bool clear_protection();
    bool set_quad_mode(bool after_identification);

    // ---- operations ----
    void build_partition_table(u32 device);
    PGM_CHAIN_ELEMENT* element(u32 device) const;
    i32 image_child(const PGM_CHAIN_ELEMENT& e) const;
    u64 file_bytes(const PGM_CHAIN_ELEMENT& e) const;
    const u8* file_data(const PGM_CHAIN_ELEMENT& e) const;
    bool page_program(u32 device, u32 word_address);
    bool verify_blank_examine(u32 device, u32 operation);
    // One page read or compared; an examine stores the page's bytes at `sink`.
    bool page_transfer(u32 device, u32 word_address, u32 operation, u8* sink, bool on_chip);
    // Whether every byte of the page at `word_address` takes part in `op`.
    bool page_wholly_takes_part(u32 word_address, u32 op) const;
    // Reads the flash's own bytes of the kept pieces of a sector before it is erased.
    bool save_kept_pieces(u32 device, const DORV_QPFL_SECTOR_PLAN& sector);
    bool kept_allows_bulk_erase(u32 device) const;
    // The byte `program` writes at file address `at`.
    u8 program_byte(const u8* data, u64 end, u64 at) const;
    bool walk_pages(u32 device, u32 op, const std::function<bool(u32)>& page);
    u32 page_span() const { return QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count; }
    u32 sector_span() const { return M_FLASH->sector_bytes * m_device_info.device_count; }

    u8 m_id_read = 0;
    u32 m_maker_id = 0;
    u32 m_device_id = 0;
    u32 m_extra_id = 0;
    u8 m_name_query = 0;
    u8 m_bulk_erase = 0;
    u8 m_on_chip = 1;
    DEVICE_INFO m_device_info;
    u8 m_line_mode = 1;
    u8 m_multi_line = 0;
    u32 m_last_remaining = 0;
    u8 m_accidentally_erased = 0;
    // The flash's own bytes of kept partitions that an erase wiped, written back by `program`.
    struct SAVED_PIECE {
        DORV_QPFL_KEPT_PIECE piece;
        std::vector<u8> bytes;
    };
    std::vector<SAVED_PIECE> m_saved;
    u8 m_node_open = 0;
    u32 m_hub = 0;
    u32 m_node = 0;
    const DORV_QPFL_FLASH_INFO* M_FLASH = nullptr;
    u32 m_device = 0;  // the device index of the node open
    static constexpr std::size_t WORD_POOL_LIMIT = 4096;
    std::deque<std::array<u8, (COMMAND_BITS + 7) / 8>> m_words;  // command words queued on the node
    std::deque<std::vector<u8>> m_on_chip_buffers;  // on-chip pages queued until the next done check
    // Buffers handed to the node's queued traffic: members, so that traffic a failed
    // step left queued never reads freed memory when the node is closed.
    std::array<u8, (COMMAND_BITS + 7) / 8> m_capture{};
    std::array<u8, (COMMAND_BITS + 7) / 8> m_poll_word{};
    std::vector<u8> m_poll_captures;
    u8 m_done_bit = 0;
    std::vector<u8> m_raw;
    std::vector<u8> m_chunks;    // a page's chunks out
    std::vector<u8> m_captured;  // a page's chunks in
    std::vector<u8> m_transfer_bytes;  // a page transfer in wire order (not queued itself)
    bool m_burst_start = false;
};
