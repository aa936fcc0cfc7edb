/*
 * Models a paged memory on a TAP, with a scan register each for address, write, read, status and
 * erase. Reads and accepted writes move the address on by a page, so a run of pages needs one
 * address scan. Writes and erases change the array at once, then set a busy deadline during which
 * further ones are refused and counted.
 */
#include "virtual_board/models/jam_test_memory.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>

JAM_TEST_MEMORY::JAM_TEST_MEMORY(u32 idcode, u32 size_bytes, u64 program_ns, u64 erase_ns)
    : m_idcode(idcode), m_memory(size_bytes, 0xFF), m_program_ns(program_ns), m_erase_ns(erase_ns)
{
}

VB_DR_SELECTION JAM_TEST_MEMORY::decode(u64 instruction) const
{
    switch (instruction) {
    case IR_ADDRESS: return VB_DR_SELECTION::reg(REG_ADDRESS, 32);
    case IR_WRITE: return VB_DR_SELECTION::reg(REG_WRITE, PAGE_BITS);
    case IR_READ: return VB_DR_SELECTION::reg(REG_READ, PAGE_BITS);
    case IR_STATUS: return VB_DR_SELECTION::reg(REG_STATUS, 8);
    case IR_ERASE: return VB_DR_SELECTION::reg(REG_ERASE, 8);
    default: return VB_DEVICE_MODEL::decode(instruction);
    }
}

void JAM_TEST_MEMORY::capture_dr(u32 register_id, u8* bits, u32 length)
{
    switch (register_id) {
    case REG_ADDRESS: vb_set_bits(bits, 0, 32, m_address); break;
    case REG_STATUS: vb_set_bits(bits, 0, 8, busy() ? 1 : 0); break;
    case REG_READ:
        // Bytes past the end of the memory read 0, unlike erased ones, which read 0xFF.
        for (u32 i = 0; i < PAGE_BYTES && i < length / 8; ++i)
            bits[i] = m_address + i < m_memory.size() ? m_memory[m_address + i] : 0;
        break;
    default: break;
    }
}

void JAM_TEST_MEMORY::update_dr(u32 register_id, const u8* bits, u32 length)
{
    (void)length;
    switch (register_id) {
    case REG_ADDRESS: m_address = static_cast<u32>(vb_get_bits(bits, 0, 32)); break;
    // Advancing after the scan, not at capture, lets repeated reads walk through consecutive
    // pages.
    case REG_READ: m_address += PAGE_BYTES; break;
    case REG_WRITE:
        if (busy()) {
            ++m_refused;
            break;
        }
        // Programming can only clear bits: 0x3C written over 0xF0 leaves 0x30. Bytes past the end
        // are dropped.
        for (u32 i = 0; i < PAGE_BYTES; ++i)
            if (m_address + i < m_memory.size())
                m_memory[m_address + i] &= bits[i];
        m_address += PAGE_BYTES;
        ++m_pages_written;
        m_busy_until = now_ns() + m_program_ns;
        break;
    case REG_ERASE:
        // A wrong key is ignored without counting as a refusal, even while busy.
        if (vb_get_bits(bits, 0, 8) != ERASE_KEY)
            break;
        if (busy()) {
            ++m_refused;
            break;
        }
        std::fill(m_memory.begin(), m_memory.end(), 0xFF);
        ++m_erases;
        m_busy_until = now_ns() + m_erase_ns;
        break;
    default: break;
    }
}
