/*
 * Moves scan bits to and from a byte array at a single bit address, which the address register
 * sets and both streams advance. A transfer may arrive in several chunks, each continuing where
 * the last one ended. Closing a scan that wrote starts the busy time that the status register
 * reports.
 */
#include "virtual_board/models/vb_memory_device.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>

VB_MEMORY_DEVICE::VB_MEMORY_DEVICE(std::string name, u32 idcode, u64 size_bytes)
    : m_name(std::move(name)), m_idcode(idcode), m_memory(size_bytes, 0)
{
}

VB_DR_SELECTION VB_MEMORY_DEVICE::decode(u64 instruction) const
{
    switch (instruction) {
    case IR_ADDRESS:
        return VB_DR_SELECTION::reg(REG_ADDRESS, 32);
    case IR_STATUS:
        return VB_DR_SELECTION::reg(REG_STATUS, 8);
    case IR_WRITE:
        return VB_DR_SELECTION::stream(STREAM_WRITE);
    case IR_READ:
        return VB_DR_SELECTION::stream(STREAM_READ);
    default:
        return VB_DEVICE_MODEL::decode(instruction);
    }
}

void VB_MEMORY_DEVICE::capture_dr(u32 register_id, u8* bits, u32 length)
{
    if (register_id == REG_ADDRESS) vb_set_bits(bits, 0, std::min<u32>(length, 32), m_address);
    if (register_id == REG_STATUS) vb_set_bits(bits, 0, std::min<u32>(length, 8), busy() ? 1 : 0);
}

void VB_MEMORY_DEVICE::update_dr(u32 register_id, const u8* bits, u32 length)
{
    if (register_id == REG_ADDRESS) m_address = vb_get_bits(bits, 0, std::min<u32>(length, 32));
}

// Call this before moving m_address. With 4 bytes of memory, address 24 and n = 16, 8 bits fit and
// 8 are added to the overflow count.
u64 VB_MEMORY_DEVICE::window(u64 n)
{
    const u64 size_bits = m_memory.size() * 8;
    const u64 fit = m_address >= size_bits ? 0 : std::min(n, size_bits - m_address);
    m_overflow += n - fit;
    return fit;
}

void VB_MEMORY_DEVICE::stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n)
{
    if (register_id != STREAM_WRITE) return;
    const u64 fit = window(n);
    vb_copy_bits(m_memory.data(), m_address, tdi, offset, fit);
    // Advancing by n rather than fit keeps the address past the end, so later chunks count as
    // overflow too.
    m_address += n;
    m_wrote = true;
}

void VB_MEMORY_DEVICE::stream_read(u32 register_id, u8* tdo, u64 offset, u64 n)
{
    if (register_id != STREAM_READ) {
        vb_fill_bits(tdo, offset, n, false);
        return;
    }
    const u64 fit = window(n);
    vb_copy_bits(tdo, offset, m_memory.data(), m_address, fit);
    vb_fill_bits(tdo, offset + fit, n - fit, false);
    m_address += n;
}

void VB_MEMORY_DEVICE::stream_update(u32 register_id)
{
    // A write scan that moved no data leaves the busy time alone.
    if (register_id == STREAM_WRITE && m_wrote) m_busy_until = now_ns() + m_busy_ns;
    m_wrote = false;
}
