/*
 * Simulates a word-programmable array behind a TAP: decode picks the data register, update_ir
 * carries out what an instruction does on loading, and capture_dr and update_dr move the data.
 * Programming, reads and address loads share one address counter, so a read also moves the place
 * where the next word goes. Nothing waits for time to pass: an erase or a programmed word sets a
 * deadline, and busy() compares the board clock with it.
 */
#include "virtual_board/models/vanq2_model.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>

VB_VANQ2_MODEL::VB_VANQ2_MODEL(VB_VANQ2_PARAMS params) : m_p(std::move(params)), m_words(WORDS, ~0ull) {}

std::vector<u8> VB_VANQ2_MODEL::image() const
{
    std::vector<u8> bytes(static_cast<size_t>(WORDS) * 8);
    for (u32 w = 0; w < WORDS; ++w)
        for (u32 b = 0; b < 8; ++b)
            bytes[static_cast<size_t>(w) * 8 + b] = static_cast<u8>(m_words[w] >> (8 * b));
    return bytes;
}

bool VB_VANQ2_MODEL::busy() const { return m_busy_forever || now_ns() < m_busy_until_ns; }

u32 VB_VANQ2_MODEL::status() const { return m_errors | (busy() ? STATUS_BUSY : 0); }

VB_DR_SELECTION VB_VANQ2_MODEL::decode(u64 instruction) const
{
    // Tested ahead of the ISP check, so the silicon ID can be read in either mode.
    if (instruction == m_p.ins_silicon_id)
        return VB_DR_SELECTION::reg(SILICON_ID, 32);
    if (m_isp) {
        if (instruction == m_p.ins_address)
            return VB_DR_SELECTION::reg(ADDRESS, ADDRESS_BITS);
        if (instruction == m_p.ins_first_word)
            return VB_DR_SELECTION::reg(LATCH, 64);
        if (instruction == m_p.ins_program)
            return VB_DR_SELECTION::reg(PROGRAM, 64);
        if (instruction == m_p.ins_read)
            return VB_DR_SELECTION::reg(READ, 64);
        if (instruction == m_p.ins_status)
            return VB_DR_SELECTION::reg(STATUS, STATUS_BITS);
    }
    return VB_DEVICE_MODEL::decode(instruction);
}

void VB_VANQ2_MODEL::update_ir(u64 instruction)
{
    m_current = instruction;
    m_history.add(instruction);
    // Entering ISP mode clears errors and any latched word but leaves the address alone; only a
    // pass start or an address load sets it afresh.
    if (instruction == m_p.ins_isp_enable) {
        m_isp = true;
        m_errors = 0;
        m_latched.reset();
        return;
    }
    if (instruction == m_p.ins_init_config) {
        m_init_clocks = 0;
        m_init_done = false;
        return;
    }
    if (!m_isp)
        return;
    if (instruction == m_p.ins_isp_exit) {
        m_isp = false;
        m_latched.reset();
    } else if (instruction == m_p.ins_pass_start) {
        m_address = 0;
        m_errors = 0;
        m_latched.reset();
    } else if (instruction == m_p.ins_erase) {
        ++m_erases;
        std::fill(m_words.begin(), m_words.end(), ~0ull);
        // Assigned both ways, so a later erase with the fault switched off ends the endless busy
        // state.
        m_busy_forever = m_endless_erase;
        // Widened before multiplying, because 5,000,000 us in nanoseconds no longer fits 32 bits.
        m_busy_until_ns = now_ns() + u64{m_p.erase_us} * 1000;
    } else if (instruction == m_p.ins_program && m_latched) {
        // Emptying the latch makes it one-shot: loading the instruction again does not program the
        // same word twice.
        const u64 value = *m_latched;
        m_latched.reset();
        program_word(value);
    }
}

void VB_VANQ2_MODEL::program_word(u64 value)
{
    // One look at the clock: it cannot move within a hook.
    const u64 now = now_ns();
    // An overrun returns before the address moves, so the next accepted word takes the place of
    // the dropped one.
    if (m_busy_forever || now < m_busy_until_ns) {
        m_errors |= STATUS_OVERRUN;
        return;
    }
    // The 15-bit counter reaches 32767, beyond the array. Words out there are not stored or
    // counted, yet they still advance the address and cost busy time.
    if (m_address < WORDS) {
        u64 result = m_words[m_address] & value;
        if (m_stuck && m_stuck->first == m_address)
            result |= 1ull << m_stuck->second;
        m_words[m_address] = result;
        ++m_programmed;
    }
    if (m_fail_next_program) {
        m_errors |= STATUS_FAILURE;
        m_fail_next_program = false;
    }
    m_address = (m_address + 1) & ((1u << ADDRESS_BITS) - 1);
    m_busy_until_ns = now + u64{m_p.word_us} * 1000;
}

void VB_VANQ2_MODEL::advance_read_address()
{
    // Only the low 7 bits count up in rev C: address 255 keeps its block base 128 and goes back to
    // 128, not on to 256. The masks need BLOCK_WORDS to be a power of two.
    if (m_p.rev_c)
        m_address = (m_address & ~(BLOCK_WORDS - 1)) | ((m_address + 1) & (BLOCK_WORDS - 1));
    else
        m_address = (m_address + 1) & ((1u << ADDRESS_BITS) - 1);
}

void VB_VANQ2_MODEL::capture_dr(u32 register_id, u8* bits, u32 length)
{
    switch (register_id) {
    case SILICON_ID:
        vb_set_bits(bits, 0, std::min(length, 32u), m_p.silicon_id);
        break;
    case ADDRESS:
        vb_set_bits(bits, 0, std::min(length, ADDRESS_BITS), m_address);
        break;
    case READ:
        // The word is captured before the address advances, so the first read after an address
        // load returns that very address. Beyond the array it reads as ones.
        vb_set_bits(bits, 0, std::min(length, 64u), m_address < WORDS ? m_words[m_address] : ~0ull);
        advance_read_address();
        break;
    case STATUS:
        ++m_status_reads;
        vb_set_bits(bits, 0, std::min(length, STATUS_BITS), status());
        break;
    default:
        break;
    }
}

void VB_VANQ2_MODEL::update_dr(u32 register_id, const u8* bits, u32 length)
{
    switch (register_id) {
    case ADDRESS:
        m_address = static_cast<u32>(vb_get_bits(bits, 0, std::min(length, ADDRESS_BITS)));
        break;
    case LATCH:
        m_latched = vb_get_bits(bits, 0, std::min(length, 64u));
        break;
    case PROGRAM:
        program_word(vb_get_bits(bits, 0, std::min(length, 64u)));
        break;
    default:
        break;
    }
}

void VB_VANQ2_MODEL::run_test_idle(u64 clocks)
{
    // Clocks add up over several calls, so 200 and then 56 reach the threshold. m_init_done limits
    // this to one count per instruction load.
    if (m_current != m_p.ins_init_config || m_isp || m_init_done)
        return;
    m_init_clocks += clocks;
    if (m_init_clocks >= INIT_CONFIG_CLOCKS) {
        m_init_done = true;
        ++m_configurations;
    }
}

void VB_VANQ2_MODEL::test_logic_reset()
{
    // Only the current instruction changes; ISP mode, address, errors and busy time survive the
    // reset.
    m_current = m_p.ins_idcode;
}
