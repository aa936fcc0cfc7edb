#pragma once
// The serial flash loader node behind an FPGA's debug hub (maker 0x6E, node id 4): a
// hardware block that drives up to three SPI NOR flashes (chip selects 0..2) over
// their wires, never through their storage.
//
// Versions: 0 and 4 or more speak the legacy protocol, 1 the enhanced one, 2 and 3
// the enhanced speed mode (data register 2100 / 2108 bits). The node starts
// ungranted, on chip select 0, with 24-bit addresses.
//
// Legacy protocol: instructions 2 and 4 load 27-bit window counters (start, end);
// under 8 the node's data path is a one-bit stage: during the clocks start..end of the
// shift the flash sees TDI with nCS low and the stage takes MISO, otherwise the stage
// passes TDI. nCS rises at the end of the shift. Instruction 2 is also the access
// request; status bit 3 says granted.
//
// Enhanced protocol (status bit 11 granted, bit 10 wide I/O, bits 6..9 chip-select
// count; 0xFFF is the access request):
//  - Command path. A load-type instruction latches its frame at Update-DR: a read
//    command (first byte 0x03, 0x0B, 0x05, 0x70, 0x9F, 0xAB, 0xB5, 0x85, 0x65, 0x35)
//    runs at once over the frame's length and its response is kept (response bit k =
//    MISO at clock k - 1); any other frame becomes the pending write. An
//    execute-type instruction returns the kept response at Capture-DR and, at
//    Update-DR, runs the pending write once; its own frame is then latched as a load
//    would latch it. A load/execute pair of the same frame so runs it once and leaves
//    a copy pending, which the next load replaces; a streamed run of words executes
//    one frame behind, and one more shift runs its last frame.
//  - Page stream (0x041): each data-register-length frame runs the pending page
//    frame (write enable when byte 0 is 0x06, page program when byte 2 is 0x02) and
//    becomes pending itself; an all-zero frame is a no-op; an 8-bit 0xA5 separator
//    discards the pending frame.
//  - Read stream (0x009 request, 0x081 request and return): a read runs when its
//    request is latched; its data come back at the next Capture-DR under 0x081, and
//    then a CRC unit takes the page (CRC-16/XMODEM of 256 bytes after the header)
//    into the next of 512 slots (wrapping); 0x089 returns the slots (word j at bits
//    16j..) and starts over.
//  - 0x111: 1-bit address mode (1 = 32-bit addresses); 0xA00: 8-bit chip select
//    (0 = chip select 0, 0xA5 = all, otherwise one-hot); 0xAAA: raw lines, one SPI
//    clock per 5-bit DR (bit 4 = nCS high, bits 0..3 = IO3..IO0), 0xFFF ends it.
// A frame the node cannot place (a length its instruction does not take, an execute
// without anything latched) is counted as a protocol error.
#include "base_types/base_types.h"
#include "virtual_board/hub/vb_hub_node.h"
#include "virtual_board/models/spi_nor_flash.h"

#include <array>
#include <functional>
#include <optional>
#include <vector>

// What the node does with a scan under each instruction.
enum class VB_SFL_ROLE : u8 {
    LOAD,          // command frame latched at Update-DR
    EXECUTE,       // runs the pending write; returns the kept response
    PAGE_STREAM,   // 0x041
    READ_REQUEST,  // 0x009
    READ_STREAM,   // 0x081
    CRC_RETURN,    // 0x089
    ADDRESS_MODE,  // 0x111
    SELECT,        // 0xA00
    RAW_LINES,     // 0xAAA
    WINDOW_START,  // legacy 2
    WINDOW_END,    // legacy 4
    DATA_STREAM,   // legacy 8
};

// How long the node's register is under an instruction.
enum class VB_SFL_LENGTH : u8 {
    FIXED,           // `bits`
    ADDRESS_FRAME,   // opcode + 24- or 32-bit address (by the address mode)
    DATA_REGISTER,   // the speed-mode data register (2100 / 2108)
    LATCHED,         // the latched frame's length; one more (captured) when it was a read
    STREAM,          // a one-bit stage
};

// Every (node instruction, frame length, layout, capture) the engine's sequences use.
struct VB_SFL_INSTRUCTION {
    u32 code;
    VB_SFL_ROLE role;
    VB_SFL_LENGTH length;
    u32 bits;
    const char* use;
};

inline constexpr VB_SFL_INSTRUCTION VB_SFL_ENHANCED_INSTRUCTIONS[] = {
    {0x001, VB_SFL_ROLE::LOAD, VB_SFL_LENGTH::FIXED, 8, "one-byte command, chain layout"},
    {0x002, VB_SFL_ROLE::LOAD, VB_SFL_LENGTH::FIXED, 40, "silicon-ID read 0xAB and three dummy bytes"},
    {0x004, VB_SFL_ROLE::LOAD, VB_SFL_LENGTH::FIXED, 2080, "page program 0x02, 24-bit address, 256 bytes"},
    {0x008, VB_SFL_ROLE::LOAD, VB_SFL_LENGTH::FIXED, 2080, "read 0x03, 24-bit address, 256 bytes"},
    {0x00A, VB_SFL_ROLE::LOAD, VB_SFL_LENGTH::FIXED, 48, "first word program 0xAD, address, two bytes"},
    {0x00B, VB_SFL_ROLE::LOAD, VB_SFL_LENGTH::FIXED, 24, "16-bit register write or read, next word program"},
    {0x100, VB_SFL_ROLE::LOAD, VB_SFL_LENGTH::FIXED, 16, "8-bit register write or read, status reads"},
    {0x400, VB_SFL_ROLE::LOAD, VB_SFL_LENGTH::ADDRESS_FRAME, 0, "read ID 0x9F, sector erase 0xD8 and address"},
    {0x010, VB_SFL_ROLE::EXECUTE, VB_SFL_LENGTH::LATCHED, 0, "after 0x001"},
    {0x020, VB_SFL_ROLE::EXECUTE, VB_SFL_LENGTH::LATCHED, 0, "after 0x002: 41 bits, stream layout, captured"},
    {0x040, VB_SFL_ROLE::EXECUTE, VB_SFL_LENGTH::LATCHED, 0, "after 0x004"},
    {0x080, VB_SFL_ROLE::EXECUTE, VB_SFL_LENGTH::LATCHED, 0, "after 0x008: 2081 bits, stream layout, captured"},
    {0x01A, VB_SFL_ROLE::EXECUTE, VB_SFL_LENGTH::LATCHED, 0, "after 0x00A; later words"},
    {0x01B, VB_SFL_ROLE::EXECUTE, VB_SFL_LENGTH::LATCHED, 0, "after 0x00B: 24 bits, or 25 captured after a read"},
    {0x200, VB_SFL_ROLE::EXECUTE, VB_SFL_LENGTH::LATCHED, 0, "after 0x100: 16 bits, or 17 captured after a read"},
    {0x800, VB_SFL_ROLE::EXECUTE, VB_SFL_LENGTH::LATCHED, 0, "after 0x400: 33 bits captured after 0x9F, else the erase frame"},
    {0x041, VB_SFL_ROLE::PAGE_STREAM, VB_SFL_LENGTH::DATA_REGISTER, 0, "speed-mode page frames; 8-bit 0xA5 separator"},
    {0x009, VB_SFL_ROLE::READ_REQUEST, VB_SFL_LENGTH::DATA_REGISTER, 0, "first read request of a stream"},
    {0x081, VB_SFL_ROLE::READ_STREAM, VB_SFL_LENGTH::DATA_REGISTER, 0, "read request, previous page captured"},
    {0x089, VB_SFL_ROLE::CRC_RETURN, VB_SFL_LENGTH::FIXED, 8192, "512 CRC words, captured"},
    {0x111, VB_SFL_ROLE::ADDRESS_MODE, VB_SFL_LENGTH::FIXED, 1, "address mode"},
    {0xA00, VB_SFL_ROLE::SELECT, VB_SFL_LENGTH::FIXED, 8, "chip select"},
    {0xAAA, VB_SFL_ROLE::RAW_LINES, VB_SFL_LENGTH::FIXED, 5, "one SPI clock of raw lines"},
};

inline constexpr VB_SFL_INSTRUCTION VB_SFL_LEGACY_INSTRUCTIONS[] = {
    {2, VB_SFL_ROLE::WINDOW_START, VB_SFL_LENGTH::FIXED, 27, "window start counter; access request"},
    {4, VB_SFL_ROLE::WINDOW_END, VB_SFL_LENGTH::FIXED, 27, "window end counter"},
    {8, VB_SFL_ROLE::DATA_STREAM, VB_SFL_LENGTH::STREAM, 0, "data stream through a one-bit stage"},
};

struct VB_SFL_LOADER_PARAMS {
    u32 version = 2;
    // Access requests before the grant (0: granted from the start); never: set_never_grant.
    u32 grant_after_requests = 1;
    u32 chip_selects = 1;   // what the status reports (1..8); flashes sit on 0..2
    bool wide_io = false;
};

class VB_SFL_LOADER_NODE : public VB_HUB_NODE {
public:
    static constexpr u32 NODE_ID = 4;
    static constexpr u32 INSTRUCTION_WIDTH = 12;
    static constexpr u32 MAX_FLASHES = 3;
    static constexpr u32 CRC_SLOTS = 512;

    explicit VB_SFL_LOADER_NODE(VB_SFL_LOADER_PARAMS params = {});

    // A flash on a chip select (the caller keeps it alive); its busy times run on the
    // board's time through this node.
    void attach_flash(u32 chip_select, VB_SPI_NOR_FLASH& flash);
    VB_SPI_NOR_FLASH* flash(u32 chip_select) const { return chip_select < MAX_FLASHES ? m_flash[chip_select] : nullptr; }

    bool is_legacy() const { return m_p.version == 0 || m_p.version >= 4; }
    bool is_speed_mode() const { return m_p.version == 2 || m_p.version == 3; }
    u32 data_register_bits() const { return m_p.version == 3 ? 2108u : 2100u; }

    // ---- what tests read back ----
    const VB_SFL_LOADER_PARAMS& params() const { return m_p; }
    bool granted() const;
    u32 requests() const { return m_requests; }
    u32 select_register() const { return m_select; }
    bool address_mode_32() const { return m_address_32; }
    u64 protocol_errors() const { return m_protocol_errors; }
    // The first protocol errors: the node instruction and the bits of the scan.
    struct PROTOCOL_ERROR {
        u32 instruction;
        u32 scan_bits;
    };
    const std::vector<PROTOCOL_ERROR>& protocol_error_log() const { return m_protocol_error_log; }
    u64 pages_streamed() const { return m_pages_streamed; }
    u64 crc_pages() const { return m_crc_pages; }
    u32 current_instruction() const { return m_instruction; }

    // Called at every node-instruction update (tests arm client faults from it).
    void set_instruction_listener(std::function<void(u32)> listener) { m_listener = std::move(listener); }

    // ---- VB_HUB_NODE ----
    u32 node_id() const override { return NODE_ID; }
    u32 version() const override { return m_p.version; }
    u32 instruction_width() const override { return INSTRUCTION_WIDTH; }
    void update_instruction(u32 instruction) override;
    u32 status() override;
    u32 grant_mask() const override { return is_legacy() ? 0x8u : 0x800u; }
    VB_DR_SELECTION data_register(u32 instruction) const override;
    void stream_capture(u32 instruction, u32 register_id) override;
    void stream_write(u32 instruction, u32 register_id, const u8* tdi, u64 offset, u64 n) override;
    void stream_read(u32 instruction, u32 register_id, u8* tdo, u64 offset, u64 n) override;
    void stream_update(u32 instruction, u32 register_id) override;
    void test_logic_reset() override;
    // Idle time means nothing to the loader.
    bool takes_idle() const override { return false; }

private:
    struct FRAME {
        std::vector<u8> bits;
        u32 length = 0;
    };

    const VB_SFL_INSTRUCTION* find(u32 instruction) const;
    u32 register_length(const VB_SFL_INSTRUCTION& entry) const;
    // Runs a frame as one SPI transaction on the selected flashes; returns the
    // response (length + 1 bits, bit k = MISO at clock k - 1).
    std::vector<u8> run_frame(const u8* bits, u64 first, u64 length);
    // The flashes on the selected chip selects.
    struct FLASH_SET {
        std::array<VB_SPI_NOR_FLASH*, MAX_FLASHES> at{};
        u32 count = 0;
        VB_SPI_NOR_FLASH* const* begin() const { return at.data(); }
        VB_SPI_NOR_FLASH* const* end() const { return at.data() + count; }
    };
    FLASH_SET selected_flashes() const;
    // The bytes of m_mosi (as the flashes take them) to every flash; their answers ANDed
    // into m_miso, each byte bit-reversed (the first clock's bit in bit 0).
    void transfer_run(const FLASH_SET& flashes, std::size_t count);
    static bool is_read_opcode(u8 opcode);
    static u8 opcode_at(const u8* bits, u64 first);
    void latch(FRAME frame);
    void finish_scan(u32 instruction);
    void run_page_frame(const std::vector<u8>& frame);
    void return_read_page();
    void raw_clock(u32 symbol);
    void end_raw_mode();
    void protocol_error();
    // Appends `count` (up to 64) stage output bits, the first clock's in bit 0, as far as
    // the kept history reaches.
    void stage(u64 bits, u32 count);
    // `count` whole bytes of the window from TDI bit `first` to the flashes, their answer
    // onto the stage.
    void stream_bytes(const FLASH_SET& flashes, const u8* tdi, u64 first, u64 count);

    VB_SFL_LOADER_PARAMS m_p;
    std::array<VB_SPI_NOR_FLASH*, MAX_FLASHES> m_flash{};
    u32 m_instruction = 0;
    u32 m_requests = 0;
    u32 m_select = 0;
    bool m_address_32 = false;

    // The scan in progress.
    const VB_SFL_INSTRUCTION* m_scan_entry = nullptr;
    u32 m_scan_length = 0;          // emulated register length
    std::vector<u8> m_scan_capture; // what the register captured
    std::vector<u8> m_scan_in;      // every TDI bit of the scan
    u64 m_scan_in_bits = 0;
    u64 m_scan_out_bits = 0;        // output bits handed out so far
    bool m_scan_stream_read = false;  // an execute scan returning a read response

    // Command path.
    std::optional<FRAME> m_pending;
    std::vector<u8> m_response;
    u32 m_response_bits = 0;
    bool m_response_is_read = false;
    std::optional<FRAME> m_latched_read;  // the read a load latched last (for the execute's length)

    // Page stream, read stream, CRC unit.
    std::optional<std::vector<u8>> m_pending_page;
    std::vector<u8> m_read_response;
    std::array<u16, CRC_SLOTS> m_crc{};
    u32 m_crc_slot = 0;

    // Legacy.
    u32 m_window_start = 0;
    u32 m_window_end = 0;
    std::vector<u8> m_stage_out;  // output of the one-bit stage, a bit per clock (packed)
    u64 m_stage_bits = 0;
    bool m_legacy_selected = false;
    std::vector<u8> m_mosi, m_miso, m_each;  // a run of window bytes (storage kept)

    // Raw lines.
    bool m_raw_selected = false;

    std::function<void(u32)> m_listener;
    u64 m_protocol_errors = 0;
    std::vector<PROTOCOL_ERROR> m_protocol_error_log;
    u64 m_pages_streamed = 0;
    u64 m_crc_pages = 0;
};
