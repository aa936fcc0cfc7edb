/*
 * Turns register scans into flash bursts and carries them out as Run-Test/Idle clocks arrive. An
 * operation word and an address are latched first; a burst scan then passes through
 * stream_capture, stream_write and stream_update, which queues it as a job. run_test_idle spends
 * clocks on the front job, and complete() does its flash work through the access callbacks.
 * Refused and failed bursts share one error latch, which holds until a reset or a new operation
 * word. The address does not advance by itself, so it must be set before each burst that goes
 * elsewhere.
 */
#include "virtual_board/models/zelm10_flash_ip_node.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>

VB_ZELM10_FLASH_IP_NODE::VB_ZELM10_FLASH_IP_NODE(VB_ZELM10_FLASH_IP_ACCESS access, u32 memory_count,
                                                 u32 depth_exponent, u64 erase_clocks)
    : m_access(std::move(access)), m_count(memory_count), m_exponent(depth_exponent), m_erase_clocks(erase_clocks)
{
}

// Queued bursts are dropped without touching the flash. The address, the test counts and the fault
// settings survive.
void VB_ZELM10_FLASH_IP_NODE::reset()
{
    m_operation = 0;
    m_first_burst = true;
    m_queue.clear();
    m_counter = 0;
    m_error = false;
}

void VB_ZELM10_FLASH_IP_NODE::update_instruction(u32 instruction)
{
    if (instruction == 10)
        reset();
}

VB_DR_SELECTION VB_ZELM10_FLASH_IP_NODE::data_register(u32 instruction) const
{
    switch (instruction) {
    case 1: return VB_DR_SELECTION::reg(ADDRESS, 23);
    case 2: return VB_DR_SELECTION::stream(BURST);
    // With the defaults this is 3 * 8 + 20 - 6 = 38 bits.
    case 3: return VB_DR_SELECTION::reg(STATUS, 3 * m_count + COUNTER_BITS_BASE - m_exponent);
    case 4: return VB_DR_SELECTION::reg(PARAMETERS, 32);
    case 5: return VB_DR_SELECTION::reg(OPERATION, 4);
    default: return VB_DR_SELECTION::bypass();
    }
}

void VB_ZELM10_FLASH_IP_NODE::capture_dr(u32, u32 register_id, u8* bits, u32 length)
{
    vb_fill_bits(bits, 0, length, false);
    if (register_id == PARAMETERS) {
        vb_set_bits(bits, 0, 32, m_count | m_exponent << 8);
    } else if (register_id == STATUS) {
        // A forced error lasts for one capture and never enters m_error, so it vanishes by itself.
        const bool forced = m_bad_status_reads > 0;
        if (forced)
            --m_bad_status_reads;
        // Slots are queue positions: with three bursts waiting, slots 0 to 2 read 1. The error
        // latch shows in every slot.
        for (u32 slot = 0; slot < m_count; ++slot) {
            u32 value = slot < m_queue.size() ? 1u : 0u;
            if (m_error || (forced && slot == 0))
                value |= 4u;
            vb_set_bits(bits, 3 * slot, 3, value);
        }
        const u32 counter_bits = COUNTER_BITS_BASE - m_exponent;
        vb_set_bits(bits, 3 * m_count, counter_bits, m_counter & ((u64{1} << counter_bits) - 1));
    }
}

void VB_ZELM10_FLASH_IP_NODE::update_dr(u32, u32 register_id, const u8* bits, u32)
{
    if (register_id == ADDRESS) {
        m_address = static_cast<u32>(vb_get_bits(bits, 0, 23));
    } else if (register_id == OPERATION) {
        // Must come before the operation is latched, since reset() zeroes it; it also rearms the
        // erase on the first burst.
        reset();
        m_operation = static_cast<u32>(vb_get_bits(bits, 0, 4));
        ++m_operations;
    }
}

void VB_ZELM10_FLASH_IP_NODE::stream_capture(u32, u32)
{
    m_scan.clear();
    m_scan_bits = 0;
}

void VB_ZELM10_FLASH_IP_NODE::stream_write(u32, u32, const u8* tdi, u64 offset, u64 n)
{
    // The burst register is a shift register of depth x 32 bits: after the scan it holds
    // the last bits shifted in; bits shifted earlier (the bypass bits of the devices
    // between it and TDI, or those bound for the devices towards TDO) fall out.
    const u64 limit = u64{depth()} * 32;
    m_scan.resize(vb_bytes_for_bits(m_scan_bits + n), 0);
    vb_copy_bits(m_scan.data(), m_scan_bits, tdi, offset, n);
    m_scan_bits += n;
    // Trimming late keeps the copying rare: at depth 64 the limit is 2048 bits and a trim waits
    // until more than 4160 are held.
    if (m_scan_bits > 2 * limit + 64)
        keep_last_bits(limit);
}

void VB_ZELM10_FLASH_IP_NODE::keep_last_bits(u64 bits)
{
    if (m_scan_bits <= bits)
        return;
    std::vector<u8> kept(vb_bytes_for_bits(bits), 0);
    vb_copy_bits(kept.data(), 0, m_scan.data(), m_scan_bits - bits, bits);
    m_scan = std::move(kept);
    m_scan_bits = bits;
}

void VB_ZELM10_FLASH_IP_NODE::stream_update(u32, u32)
{
    // A scan shorter than the register (the one-bit start of a burst without data)
    // leaves it without data.
    const u64 limit = u64{depth()} * 32;
    const bool with_data = m_scan_bits >= limit;
    if (with_data)
        keep_last_bits(limit);
    // Mask 0xC covers program and verify, which need data. A refused burst leaves m_first_burst
    // set, so the erase passes to the next accepted one.
    if (m_operation == 0 || m_queue.size() >= m_count || (!with_data && (m_operation & 0xC) != 0)) {
        ++m_refused;
        m_error = true;
        return;
    }
    // At exponent 6 a burst costs 2048 clocks, or 102048 with the default erase.
    BURST_JOB job{m_address, with_data ? std::move(m_scan) : std::vector<u8>{}, u64{32} << m_exponent,
                  m_first_burst && (m_operation & 1) != 0};
    if (job.erase_first)
        job.clocks_left += m_erase_clocks;
    m_first_burst = false;
    m_queue.push_back(std::move(job));
}

// The fixed order of erase, blank-check, program and verify lets one operation word combine them;
// 13 erases, programs and verifies. A failed step sets the latch but does not stop the later ones.
void VB_ZELM10_FLASH_IP_NODE::complete(const BURST_JOB& job)
{
    if (job.erase_first) {
        if (m_access.erase_block_of(job.address))
            ++m_block_erases;
        else
            m_error = true;
    }
    const u32 n = depth();
    m_words.assign(n, 0xFFFFFFFFu);
    if (!job.data.empty())
        for (u32 w = 0; w < n; ++w)
            m_words[w] = static_cast<u32>(vb_get_bits(job.data.data(), u64{w} * 32, 32));
    m_read.resize(n);
    if ((m_operation & 2) != 0) {
        m_access.read_words(job.address, n, m_read.data());
        if (std::any_of(m_read.begin(), m_read.end(), [](u32 v) { return v != 0xFFFFFFFFu; }))
            m_error = true;
    }
    if ((m_operation & 4) != 0 && !job.data.empty())
        m_access.program_words(job.address, m_words.data(), n);
    if ((m_operation & 8) != 0) {
        m_access.read_words(job.address, n, m_read.data());
        if (m_read != m_words)
            m_error = true;
    }
    // The forced failure comes after the flash work, so the flash contents have changed all the
    // same.
    if (m_failing_bursts > 0) {
        --m_failing_bursts;
        m_error = true;
    }
    ++m_counter;
    ++m_bursts_done;
}

// Clocks left over by one job go to the next: 3000 clocks on two 2048-clock bursts finish the
// first and leave the second 1096.
void VB_ZELM10_FLASH_IP_NODE::run_test_idle(u64 clocks)
{
    while (clocks > 0 && !m_queue.empty() && !m_busy_forever) {
        BURST_JOB& job = m_queue.front();
        const u64 used = std::min(clocks, job.clocks_left);
        job.clocks_left -= used;
        clocks -= used;
        if (job.clocks_left == 0) {
            complete(job);
            m_queue.pop_front();
        }
    }
}
