#pragma once
// The parallel flash loader as a debug-hub node (maker 110, node id 5, versions 2..8):
// logic inside the FPGA that drives the address, data and control lines of one or more
// CFI flashes (VB_CFI_FLASH) on a bus of 8, 16 or 32 bits. On a 32-bit bus a flash slot
// may hold two 16-bit flashes side by side (low and high half).
//
// Node instructions (5 bits; the host sends them as {address, instruction}, so the
// codes the host names 32 + k reach this node as k):
//   17  control and status register, 23 bits below version 6, else 32.
//       Update: bit 0 request flash access, bit 1 give the flash back (the FPGA may
//       reconfigure), bits 27..31 the flash selected (version 6 on).
//       Capture: bit 2 access granted; bits 3..5 and bit 22 the address width A =
//       19 + bits 3..5 + 8 × bit 22 (16-bit words); bits 6..21 the option-bits address
//       in 8-KiB units; bits 23..26 the number of flashes; bit 31 set when the loader
//       has no block-CRC engine. Access is granted once `grant_after` requests have
//       been seen and stays granted until given back or a TAP reset.
//   20  address register: the flash-bus word address, A + 1 bits on an 8-bit bus, A on
//       16 bits, A - 1 on 32 bits.
//   24  data write, bus width + 1 bits: bits 1.. the bus word, bit 0 set keeps the
//       address, clear steps it after the write.
//   18  read, bus width + 1 bits: the bus word at the address in bits 1.. (bit 0 is 0);
//       every read steps the address.
//   28 / 30  start the block CRC: CRC-16/XMODEM of the 2048 bytes the flash reads from
//       the address on; ready after 4106 / 6154 idle clocks.
//   29  the block CRC, 16 bits (0xFFFF until ready).
// Every register is a fixed-length shift register: a longer scan leaves its last bits
// in the register, a shorter one shifts the old content down.
//
// Programming state machine (the host's codes 32 + k from version 5 on): the machine
// issues the flash cycles itself, from a FIFO of `fifo_words` data words that drains
// into the flash at the flash's own busy times (virtual time; the host's idle clocks
// let it pass). An operation's words stay in the FIFO until the machine starts it.
//   31 arms (resets the machine), 1 enters it (again after 15 without losing its
//   configuration), 15 leaves it.
//   13 configuration word (12 bits below version 6, 13 below 8, else 15): bits 0..7
//      cycles per buffer, 8..9 mode, 10 KELVO word command, 11 word mode, 12 maker-0x20
//      flow, 13..14 extra clocks.
//   12 command word (16 bits below version 6, else 32): bits 0..7 the write-buffer
//      command, bits 8.. the words of a buffer - 1.
//   11 address (as 20).
//   5  data (bus width + 1 bits). Outside a buffer the words come in pairs: a command
//      access (0x40 or 0xA0 with bit 0 set) then the data word, which goes into the
//      FIFO as one word program and steps the address. 6 (then 7) opens a buffer: the
//      next words fill it; 8 (KELVO) or 9 (AMD) with a one-bit scan of 1 commits it to
//      the FIFO as one buffer program (the command word's count of words).
//   3, 4, 14  the AMD unlock and bypass prefixes (taken, nothing to do: the machine
//      sends whole command sequences).
//   10 status, 3 bits: bit 2 FULL (an operation's words did not fit in the FIFO and it
//      was dropped), bit 1 DONE (FIFO empty and the last operation finished), bit 0 ERROR
//      (the flash reported a program error).
#include "base_types/base_types.h"
#include "virtual_board/hub/vb_hub_node.h"
#include "virtual_board/models/cfi_flash_model.h"

#include <span>
#include <vector>

struct VB_PFL_FLASH_SLOT {
    VB_CFI_FLASH* low = nullptr;   // the flash on the whole bus, or its low half
    VB_CFI_FLASH* high = nullptr;  // a second 16-bit flash on the high half of a 32-bit bus
};

struct VB_PFL_NODE_PARAMS {
    u32 version = 6;
    u32 bus_width = 16;           // 8, 16 or 32
    u32 address_bits = 25;        // A, in 16-bit words: 19..34
    u32 grant_after = 1;          // requests before access is granted
    u32 option_bits_address = 0;  // 8-KiB units (16 bits)
    bool block_crc = true;        // false: bit 31 of the control answer set
    u32 fifo_words = 128;         // state machine: data words the FIFO holds
};

class VB_PFL_NODE : public VB_HUB_NODE {
public:
    static constexpr u32 NODE_ID = 5;
    static constexpr u32 INSTRUCTION_WIDTH = 5;
    enum INSTRUCTION : u32 {
        SM_ENTER = 1, SM_DATA = 5, SM_OPEN = 6, SM_COMMIT_KELVO = 8, SM_COMMIT_AMD = 9, SM_STATUS = 10,
        SM_ADDRESS = 11, SM_COMMAND = 12, SM_CONFIG = 13, SM_EXIT = 15,
        CONTROL = 17, READ = 18, ADDRESS = 20, WRITE = 24, CRC_START = 28, CRC_READ = 29, CRC_START_SLOW = 30,
        SM_ARM = 31,
    };
    static constexpr u32 CRC_BLOCK_BYTES = 2048;
    static constexpr u32 CRC_CLOCKS = 4106;
    static constexpr u32 CRC_CLOCKS_SLOW = 6154;

    VB_PFL_NODE(VB_PFL_NODE_PARAMS params, std::vector<VB_PFL_FLASH_SLOT> flashes);

    // ---- what tests read back ----
    const VB_PFL_NODE_PARAMS& params() const { return m_p; }
    bool granted() const { return m_granted && !never_grant(); }
    u32 selected_flash() const { return m_flash; }
    u64 address() const { return m_address; }
    u32 requests() const { return m_requests; }
    u32 address_register_length() const;
    u32 control_register_length() const { return m_p.version >= 6 ? 32 : 23; }
    // Control words received, in order.
    const std::vector<u32>& control_writes() const { return m_control_writes; }
    u64 bus_writes() const { return m_bus_writes; }
    u64 bus_reads() const { return m_bus_reads; }
    u32 crc_runs() const { return m_crc_runs; }
    bool in_state_machine() const { return m_sm_active; }
    u32 sm_config() const { return m_sm_config; }
    u32 sm_command() const { return m_sm_command; }
    u32 fifo_overflows() const { return m_sm_overflows; }
    u64 sm_operations() const { return m_sm_operations; }

    // ---- faults ----
    // The CRC engine answers a wrong value for the block starting at this byte address.
    void corrupt_crc_at(u64 byte_address) { m_bad_crc_at = byte_address; }

    // ---- VB_HUB_NODE ----
    u32 node_id() const override { return NODE_ID; }
    u32 version() const override { return m_p.version; }
    u32 instruction_width() const override { return INSTRUCTION_WIDTH; }
    void update_instruction(u32 instruction) override;
    VB_DR_SELECTION data_register(u32 instruction) const override;
    void capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length) override;
    // The CRC engine's time is measured on idle_clocks().
    bool takes_idle() const override { return false; }
    void run_test_idle(u64 clocks) override { count_idle(clocks); }
    void test_logic_reset() override;

private:
    const VB_PFL_FLASH_SLOT* slot() const;
    [[gnu::noinline]] void update_other(u32 instruction, u32 register_id, const u8* bits, u32 length);
    void bus_write(u64 address, u32 data);
    u32 bus_read();
    u32 block_crc();
    // Whether the block CRC has had its idle clocks (settles the count).
    bool crc_ready();
    u64 bytes_per_word() const { return m_p.bus_width / 8; }
    // State machine.
    u32 sm_config_length() const { return m_p.version < 6 ? 12 : m_p.version < 8 ? 13 : 15; }
    u32 sm_command_length() const { return m_p.version < 6 ? 16 : 32; }
    void sm_reset();
    void sm_data(u32 word, bool bit0);
    // Queues one operation (word or buffer program); false with FULL when the FIFO is full.
    bool sm_push(u64 address, std::span<const u32> words, bool buffer);
    void sm_issue(VB_CFI_FLASH& flash, u64 address, std::span<const u32> words, bool buffer, u32 shift);
    u32 sm_status();
    VB_PFL_NODE_PARAMS m_p;
    std::vector<VB_PFL_FLASH_SLOT> m_flashes;
    bool m_granted = false;
    u32 m_requests = 0;
    u32 m_flash = 0;
    u64 m_address = 0;
    u32 m_instruction = 0;
    std::vector<u32> m_control_writes;
    u64 m_bus_writes = 0;
    u64 m_bus_reads = 0;
    // Block CRC.
    u32 m_crc = 0xFFFF;
    bool m_crc_counting = false;  // a CRC run waits for idle clocks
    u64 m_crc_ready_at = 0;       // the idle_clocks() that make it ready
    bool m_crc_ready = false;
    u32 m_crc_runs = 0;
    u64 m_bad_crc_at = ~0ull;
    // State machine.
    bool m_sm_active = false;
    u32 m_sm_config = 0;
    u32 m_sm_command = 0;
    bool m_sm_full = false;
    bool m_sm_error = false;
    bool m_sm_in_buffer = false;
    bool m_sm_word_pending = false;  // a command access came: the next word is data
    u64 m_sm_buffer_address = 0;
    std::vector<u32> m_sm_buffer;
    struct QUEUED {
        u64 start_ns;  // when the machine takes it out of the FIFO
        u64 words;
    };
    std::vector<QUEUED> m_sm_queue;  // operations not yet started
    u64 m_sm_done_ns = 0;            // when the last operation queued finishes
    u32 m_sm_overflows = 0;
    u64 m_sm_operations = 0;
};
