/*
 * Collects the TMS and TDI bits of a run of scans in buffers, so that they reach the cable in one
 * sequence call, or one per stretch between waits. start() comes first, since it makes or clears
 * the buffers. Shifts and waits then append at m_bits, and clock() sends the result. Captured bits
 * are read back afterwards at the position shift() returned.
 */
#include "scan_client/scx_step_sequence.h"

#include "scan_client/scx_bits.h"

#include <algorithm>
#include <cstring>

void SCX_STEP_SEQUENCE::start(SCX_TAP_STATE state)
{
    if (m_tms.empty()) {
        // Two words beyond the room let a copy end on any bit and a number be or-ed in
        // through the aligned words it lands on (new storage is word-aligned).
        const size_t bytes = scx_bytes_for_bits(CAPACITY_BITS) + 16;
        m_tms.assign(bytes, 0);
        m_tdi.assign(bytes, 0);
        m_tdo.assign(bytes, 0);
    } else {
        // Clears only what the last run used, so it must precede the reset of m_bits. shift() sets
        // just the exit bit and relies on the other TMS bits being 0.
        const size_t used = scx_bytes_for_bits(m_bits);
        std::memset(m_tms.data(), 0, used);
        std::memset(m_tdi.data(), 0, used);
    }
    m_state = state;
    m_bits = 0;
    m_ends_in_hold = false;
    m_reads.clear();
    m_wait_count = 0;
}

SCX_STEP_SEQUENCE::WORD_SCAN SCX_STEP_SEQUENCE::WORD_SCAN::of(u64 n, u64 before, u32 src_offset, u32 bits)
{
    WORD_SCAN w;
    if (n == 0 || n > IDLE_STRETCH::WORD_SCAN_BITS) return w;
    // From Run-Test/Idle: TMS 1 to Select-DR, 0 0 to Shift-DR, the n bits with TMS 1 on
    // the last (Exit1), then 1 to Update and 0 back to Run-Test/Idle.
    w.tms_ones = u64{1} | u64{3} << (n + 2);
    w.length = static_cast<u32>(n + 5);
    w.tdi_shift = static_cast<u32>(3 + before);
    if (bits == 0) return w;
    w.mask = scx_ones(bits);
    w.src_byte = src_offset / 8;
    w.src_shift = src_offset % 8;
    // Counts the partial first byte: 4 bits from bit 6 touch 2 bytes.
    w.src_bytes = static_cast<u32>(scx_bytes_for_bits(w.src_shift + bits));
    return w;
}

u64 SCX_STEP_SEQUENCE::shift(u64 n, bool exit)
{
    const u64 at = m_bits;
    // An empty shift adds no clock, so even with exit the TAP state stays.
    if (n == 0) return at;
    m_bits += n;
    if (exit) {
        scx_set_bit(m_tms.data(), m_bits - 1, true);
        m_state = scx_tap_next_state(m_state, true);
        m_ends_in_hold = false;
    } else {
        m_ends_in_hold = true;
    }
    return at;
}

void SCX_STEP_SEQUENCE::set_tdi_long(u64 at, const u8* src, u64 src_offset, u64 n)
{
    if (n <= 64)
        scx_set_bits(m_tdi.data(), at, static_cast<u32>(n), scx_get_bits(src, src_offset, static_cast<u32>(n)));
    else
        scx_copy_bits(m_tdi.data(), at, src, src_offset, n);
}

void SCX_STEP_SEQUENCE::set_tdi_word(u64 at, u32 n, u64 value) { scx_set_bits(m_tdi.data(), at, n, value); }

void SCX_STEP_SEQUENCE::get_tdo(u64 at, u8* dst, u64 dst_offset, u64 n) const
{
    if (n <= 64)
        scx_set_bits(dst, dst_offset, static_cast<u32>(n), scx_get_bits(m_tdo.data(), at, static_cast<u32>(n)));
    else
        scx_copy_bits(dst, dst_offset, m_tdo.data(), at, n);
}


void SCX_STEP_SEQUENCE::wait(u64 ns)
{
    add_wait(m_bits, ns);
    // Pads to a whole byte because clock() passes byte pointers: after 13 bits the next part
    // starts at 16, and bits 13 to 15 are never clocked.
    m_bits = scx_bytes_for_bits(m_bits) * 8;
    m_ends_in_hold = false;
}

size_t SCX_STEP_SEQUENCE::grow_waits()
{
    m_waits.resize(std::max<size_t>(64, 2 * m_waits.size()));
    return m_waits.size();
}

bool SCX_STEP_SEQUENCE::clock(SCX_CABLE& cable, bool with_tdo)
{
    u64 from = 0;
    auto part = [&](u64 end) {
        const u64 byte = from / 8;
        // Two waits in a row leave an empty part, which succeeds without a cable call.
        return end == from ||
               cable.sequence(m_tms.data() + byte, m_tdi.data() + byte, with_tdo ? m_tdo.data() + byte : nullptr,
                              end - from);
    };
    for (size_t i = 0; i < m_wait_count; ++i) {
        const WAIT& w = m_waits[i];
        if (!part(w.end)) return false;
        cable.wait_ns(w.ns);
        from = scx_bytes_for_bits(w.end) * 8;
    }
    return part(m_bits);
}
