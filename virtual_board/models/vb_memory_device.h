#pragma once
// A memory behind a JTAG TAP: an address register and two streaming windows.
// ADDRESS (32-bit register) sets the bit address at Update-DR; WRITE streams TDI
// bits into memory from there on; READ streams memory bits out to TDO; both advance
// the address. STATUS (8-bit register) captures bit 0 = busy: each WRITE pass keeps
// the memory busy for a set time of virtual time.
#include "virtual_board/vb_device_model.h"

#include <string>
#include <vector>

class VB_MEMORY_DEVICE : public VB_DEVICE_MODEL {
public:
    static constexpr u64 IR_IDCODE = 0x06;
    static constexpr u64 IR_ADDRESS = 0x10;
    static constexpr u64 IR_WRITE = 0x11;
    static constexpr u64 IR_READ = 0x12;
    static constexpr u64 IR_STATUS = 0x13;
    static constexpr u32 IR_LENGTH = 8;

    VB_MEMORY_DEVICE(std::string name, u32 idcode, u64 size_bytes);

    std::vector<u8>& memory() { return m_memory; }
    const std::vector<u8>& memory() const { return m_memory; }
    u64 address_bits() const { return m_address; }
    // Bits a stream tried to move past the end of memory.
    u64 overflow_bits() const { return m_overflow; }
    void set_write_busy_ns(u64 ns) { m_busy_ns = ns; }
    bool busy() const { return now_ns() < m_busy_until; }

    u32 ir_length() const override { return IR_LENGTH; }
    std::optional<u32> idcode() const override { return m_idcode; }
    u64 idcode_instruction() const override { return IR_IDCODE; }
    const char* part_name() const override { return m_name.c_str(); }
    VB_DR_SELECTION decode(u64 instruction) const override;
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;
    void stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n) override;
    void stream_read(u32 register_id, u8* tdo, u64 offset, u64 n) override;
    void stream_update(u32 register_id) override;

private:
    enum : u32 { REG_ADDRESS = 1, REG_STATUS = 2, STREAM_WRITE = 3, STREAM_READ = 4 };
    u64 window(u64 n);  // bits of a transfer of n that fit in memory

    std::string m_name;
    u32 m_idcode;
    std::vector<u8> m_memory;
    u64 m_address = 0;
    u64 m_overflow = 0;
    u64 m_busy_ns = 0;
    u64 m_busy_until = 0;
    bool m_wrote = false;
};
