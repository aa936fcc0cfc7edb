#pragma once
// The quad-SPI flash loader node behind an FPGA's debug hub (node id 11, or 6 as the
// old loader; 8-bit node instruction): a hardware block that drives 1..31 identical
// SPI NOR flashes in parallel over their wires, never through their storage.
//
// Status (captured at every instruction load): bit 7 granted (after a number of
// access requests, instruction 16, or never), bits 1..5 the flash count, bit 6 able
// to talk to flashes in dual and quad protocol.
//
// Instructions and their data registers:
//  - 1 (2 bits): flash selection; 2 = every flash (single-bit answers come from flash
//    0), 1 = flash 1 alone. Anything else selects nothing.
//  - 2 (49 bits): the command word, the bits in wire order (bit 0 leaves first).
//  - Execute at Update-IR: 3 opcode only, 19 opcode + 8 bits, 4 opcode + 16 bits,
//    20 opcode + 24 bits, 5 opcode + 32 bits, 21 the JEDEC ID read (opcode + 40
//    bits). One transaction per selected flash: the node clocks the command word's
//    bits out and keeps what the answering flash drives: a following 49-bit scan
//    captures bit c + 1 = the bit driven at clock c. After 21 the capture holds the
//    ID assembled: maker at bits 9..16, (second << 8 | third byte) at bits 17..32,
//    fifth byte at bits 41..48 (least significant bit lowest).
//  - 8 / 24 (268 bits): page transfers. A transfer is the opcode, the address (4
//    bytes for 0x12/0x13, else 3 or 4 by the 32-bit mode the node saw entered with
//    0xB7 and left with 0xE9) and 256 bytes per flash, cut into chunks of 33 bytes
//    (bits 8j..8j+7 hold byte j in wire order; bits 264..267 spare). The node counts
//    the length itself. Data bytes are interleaved: transfer data byte i belongs to
//    flash i mod n at the page address + i div n.
//     * Instruction 8 starts a transfer at the next chunk; under 24 a chunk starts
//       one when none is running (an all-zero chunk between transfers is ignored).
//     * Program (0x02/0x12): runs on every flash when the last byte arrived.
//     * Read (0x03/0x13): the flashes are read once the header arrived. The scan
//       after chunk k returns chunk k of the transfer from bit 1 (one bit late). The
//       node also compares each chunk shifted in with the flash data; when the
//       transfer ended and the next chunk is not a new transfer (it is the extra
//       captured chunk of a plain read-back) the comparison is dropped, otherwise a
//       difference is latched as a mismatch.
//     * 0x9F in a first chunk: an ID dump, one chunk long: the ID bytes of flash 0
//       after the opcode, returned by the next scan as a read's.
//  - 25 (1 bit): 1 = done: no transfer half-way and no mismatch latched.
//  - 250 (5 bits): raw lines, one clock per scan: bit 4 nCS high, bits 0..3 IO3..IO0.
//    16 also ends it.
//  - 255: reset (selection 2, transfer and mismatch cleared).
//  - 0: initiate configuration (the hook, when set).
// Anything the node cannot place (an unknown opcode in a transfer, a transfer cut
// off, an execute without a grant) is counted as a protocol error.
#include "base_types/base_types.h"
#include "virtual_board/hub/vb_hub_node.h"
#include "virtual_board/models/spi_nor_flash.h"

#include <functional>
#include <vector>

struct VB_QPFL_LOADER_PARAMS {
    u32 node_id = 11;
    u32 version = 1;
    // Access requests before the grant (0: granted from the start); never: set_never_grant.
    u32 grant_after_requests = 1;
    bool multi_line = true;
};

class VB_QPFL_LOADER_NODE : public VB_HUB_NODE {
public:
    static constexpr u32 INSTRUCTION_WIDTH = 8;
    static constexpr u32 MAX_FLASHES = 31;
    static constexpr u32 COMMAND_BITS = 49;
    static constexpr u32 CHUNK_BITS = 268;
    static constexpr u32 CHUNK_BYTES = 33;
    static constexpr u32 PAGE_BYTES = 256;

    explicit VB_QPFL_LOADER_NODE(VB_QPFL_LOADER_PARAMS params = {});

    // The flashes, in parallel (the caller keeps them alive); their busy times run on
    // the board's time through this node.
    void attach_flash(VB_SPI_NOR_FLASH& flash);
    u32 flash_count() const { return static_cast<u32>(m_flash.size()); }
    VB_SPI_NOR_FLASH& flash(u32 i) const { return *m_flash.at(i); }

    // Called when instruction 0 is loaded.
    void set_configure_hook(std::function<void()> hook) { m_configure = std::move(hook); }
    // Called at every node-instruction update (tests arm client faults from it).
    void set_instruction_listener(std::function<void(u32)> listener) { m_listener = std::move(listener); }

    // ---- what tests read back ----
    bool granted() const;
    u32 requests() const { return m_requests; }
    u64 protocol_errors() const { return m_protocol_errors; }
    u64 pages_programmed() const { return m_pages_programmed; }
    u64 pages_read() const { return m_pages_read; }
    u32 configure_requests() const { return m_configure_requests; }
    u32 resets() const { return m_resets; }
    bool mismatch() const { return m_mismatch; }

    // ---- VB_HUB_NODE ----
    u32 node_id() const override { return m_p.node_id; }
    u32 version() const override { return m_p.version; }
    u32 instruction_width() const override { return INSTRUCTION_WIDTH; }
    void update_instruction(u32 instruction) override;
    u32 status() override;
    u32 grant_mask() const override { return 0x80; }
    VB_DR_SELECTION data_register(u32 instruction) const override;
    void capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length) override;
    void test_logic_reset() override;
    // Idle time means nothing to the loader.
    bool takes_idle() const override { return false; }

private:
    struct TRANSFER {
        bool running = false;
        bool complete = false;     // a read whose bytes all arrived
        bool read = false;
        u32 length = 0;            // bytes of the whole transfer
        u32 header = 0;            // opcode and address bytes
        u32 chunks = 0;            // chunks received
        std::vector<u8> bytes;     // received, flash byte values
        std::vector<u8> layout;    // a read: the transfer as the flashes give it
        bool differs = false;
        // Back to no transfer; the buffers keep their room for the next one.
        void reset()
        {
            running = complete = read = differs = false;
            length = header = chunks = 0;
            bytes.clear();
            layout.clear();
        }
    };

    std::vector<VB_SPI_NOR_FLASH*> selected() const;
    void execute(u32 instruction);
    void chunk(const u8* bits);
    bool start_transfer(const u8* bits);
    void take_bytes(const u8* bits);
    void run_program();
    void run_read();
    // Ends a running transfer at an instruction load: a finished read's comparison counts.
    void settle_transfer();
    void raw_clock(u32 symbol);
    void end_raw_mode();
    void protocol_error() { ++m_protocol_errors; }

    VB_QPFL_LOADER_PARAMS m_p;
    std::vector<VB_SPI_NOR_FLASH*> m_flash;
    u32 m_instruction = 0;
    u32 m_requests = 0;
    u32 m_select = 2;
    std::vector<u8> m_command = std::vector<u8>((COMMAND_BITS + 7) / 8, 0);
    std::vector<u8> m_response = std::vector<u8>((COMMAND_BITS + 7) / 8, 0);
    bool m_four_byte = false;
    TRANSFER m_transfer;
    std::vector<u8> m_scratch;  // a transaction's bytes out
    std::vector<u8> m_page;     // a page read
    bool m_mismatch = false;
    bool m_raw_selected = false;

    std::function<void()> m_configure;
    std::function<void(u32)> m_listener;
    u64 m_protocol_errors = 0;
    u64 m_pages_programmed = 0;
    u64 m_pages_read = 0;
    u32 m_configure_requests = 0;
    u32 m_resets = 0;
};
