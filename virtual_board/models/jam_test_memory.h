#pragma once
// A flash-like memory behind a JTAG TAP, for byte-code programs that erase, program,
// blank-check and verify. Instructions (8-bit IR):
//   0x06 IDCODE
//   0x10 ADDRESS  32-bit register: the byte address of the next page (captured: the
//                 current address)
//   0x11 WRITE    page register (PAGE_BITS): at Update-DR the page is programmed at
//                 the address (bits can only go from 1 to 0) and the address moves on
//   0x12 READ     page register: Capture-DR loads the page at the address, Update-DR
//                 moves the address on
//   0x13 STATUS   8-bit register: bit 0 = busy
//   0x14 ERASE    8-bit register: Update-DR with ERASE_KEY sets every byte to 0xFF
// Programming and erasing keep the memory busy for a set virtual time; a write or
// erase that arrives while busy is refused and counted.
#include "virtual_board/vb_device_model.h"

#include <string>
#include <vector>

class JAM_TEST_MEMORY : public VB_DEVICE_MODEL {
public:
    static constexpr u32 IR_LENGTH = 8;
    static constexpr u64 IR_IDCODE = 0x06;
    static constexpr u64 IR_ADDRESS = 0x10;
    static constexpr u64 IR_WRITE = 0x11;
    static constexpr u64 IR_READ = 0x12;
    static constexpr u64 IR_STATUS = 0x13;
    static constexpr u64 IR_ERASE = 0x14;
    static constexpr u32 PAGE_BYTES = 128;
    static constexpr u32 PAGE_BITS = PAGE_BYTES * 8;
    static constexpr u32 ERASE_KEY = 0xE5;

    JAM_TEST_MEMORY(u32 idcode, u32 size_bytes, u64 program_ns, u64 erase_ns);

    std::vector<u8>& memory() { return m_memory; }
    u32 refused() const { return m_refused; }
    u32 pages_written() const { return m_pages_written; }
    u32 erases() const { return m_erases; }
    bool busy() const { return now_ns() < m_busy_until; }

    u32 ir_length() const override { return IR_LENGTH; }
    std::optional<u32> idcode() const override { return m_idcode; }
    u64 idcode_instruction() const override { return IR_IDCODE; }
    const char* part_name() const override { return "JAMMEM"; }
    VB_DR_SELECTION decode(u64 instruction) const override;
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;

private:
    enum : u32 { REG_ADDRESS = 1, REG_WRITE, REG_READ, REG_STATUS, REG_ERASE };

    u32 m_idcode;
    std::vector<u8> m_memory;
    u64 m_program_ns;
    u64 m_erase_ns;
    u64 m_busy_until = 0;
    u32 m_address = 0;
    u32 m_refused = 0;
    u32 m_pages_written = 0;
    u32 m_erases = 0;
};
