/*
 * Turns node instructions and DR scans into bus cycles on the selected flash slot, which holds one
 * part or a low and high pair. Plain scans set m_address and then read or write through bus_read
 * and bus_write. From version 5 a state machine also takes words through sm_data, queues them in
 * sm_push and plays whole program sequences in sm_issue. Both ways share m_address, the slot and
 * m_sm_done_ns, the time the machine's last operation ends, before which no plain cycle is
 * stamped. Cycles reach the flash only while granted() holds, which control register writes
 * request and release.
 */
#include "virtual_board/hub/pfl_loader_node.h"

#include "virtual_board/hub/vb_register_word.h"
#include "virtual_board/vb_bits.h"

#include <boost/crc.hpp>

#include <algorithm>
#include <stdexcept>

namespace {

// Node register ids.
enum : u32 { REG_CONTROL = 1, REG_ADDRESS, REG_WRITE, REG_READ, REG_CRC, REG_SM_CONFIG, REG_SM_COMMAND, REG_SM_DATA,
             REG_SM_COMMIT, REG_SM_STATUS };

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR (table
// driven: a block is 64 KiB of reads).
using CRC16_XMODEM = boost::crc_optimal<16, 0x1021, 0, 0, false, false>;

}  // namespace

VB_PFL_NODE::VB_PFL_NODE(VB_PFL_NODE_PARAMS params, std::vector<VB_PFL_FLASH_SLOT> flashes)
    : m_p(params), m_flashes(std::move(flashes))
{
    if (m_p.bus_width != 8 && m_p.bus_width != 16 && m_p.bus_width != 32)
        throw std::invalid_argument("a loader bus is 8, 16 or 32 bits wide");
    // The control register reports address_bits - 19 in four bits, so 34, code 15, is the largest
    // width it can show.
    if (m_p.address_bits < 19 || m_p.address_bits > 34) throw std::invalid_argument("loader address width 19..34");
    if (m_flashes.empty() || m_flashes.size() > 16) throw std::invalid_argument("a loader drives 1..16 flashes");
}

// address_bits counts 16-bit words, so a byte bus needs one bit more and a 32-bit bus one less.
// With 25, the lengths are 26, 25 and 24 bits, and each reaches 64 MiB.
u32 VB_PFL_NODE::address_register_length() const
{
    if (m_p.bus_width == 8) return m_p.address_bits + 1;
    if (m_p.bus_width == 32) return m_p.address_bits - 1;
    return m_p.address_bits;
}

// Returns null when the selected number is past the last slot: the control register gives five
// bits for it, while at most 16 slots exist. Callers must check.
const VB_PFL_FLASH_SLOT* VB_PFL_NODE::slot() const
{
    return m_flash < m_flashes.size() ? &m_flashes[m_flash] : nullptr;
}

void VB_PFL_NODE::update_instruction(u32 instruction)
{
    m_instruction = instruction;
    if (instruction == CRC_START || instruction == CRC_START_SLOW) {
        // The sum is computed at once, through bus_read, so m_address moves past the block here.
        // Only the result is held back, until enough idle clocks have been counted.
        m_crc = block_crc();
        m_crc_ready = false;
        m_crc_counting = true;
        m_crc_ready_at = idle_clocks() + (instruction == CRC_START ? CRC_CLOCKS : CRC_CLOCKS_SLOW);
        ++m_crc_runs;
    }
    if (m_p.version < 5)
        return;
    if (instruction == SM_ARM)
        sm_reset();
    else if (instruction == SM_ENTER) {
        // Each block step enters anew: its status starts clean.
        m_sm_active = true;
        // Only flags are cleared. An open buffer and the queue stay, so operations still waiting
        // go on counting against the FIFO.
        m_sm_full = m_sm_error = m_sm_word_pending = false;
    }
    else if (instruction == SM_EXIT)
        m_sm_active = false;
    else if (instruction == SM_OPEN && m_sm_active) {
        m_sm_in_buffer = true;
        m_sm_buffer.clear();
        // The buffer keeps the address it was opened at; an address scan before the commit does
        // not move where it is programmed.
        m_sm_buffer_address = m_address;
    }
}

// m_sm_done_ns is left alone: operations already issued to the flash still hold back later cycles.
void VB_PFL_NODE::sm_reset()
{
    m_sm_active = false;
    m_sm_full = m_sm_error = m_sm_in_buffer = m_sm_word_pending = false;
    m_sm_buffer.clear();
    m_sm_queue.clear();
}

// Queues one program operation and plays it into the flash at its future start time. Words leave
// the FIFO when their operation starts. With 64 FIFO words and four 32-word pushes at the same
// moment, the first starts at once, the next two wait and fill the FIFO, and the fourth is refused
// with the full flag set.
bool VB_PFL_NODE::sm_push(u64 address, std::span<const u32> words, bool buffer)
{
    const u64 now = now_ns();
    std::erase_if(m_sm_queue, [&](const QUEUED& q) { return q.start_ns <= now; });
    u64 held = 0;
    for (const QUEUED& q : m_sm_queue)
        held += q.words;
    if (held + words.size() > m_p.fifo_words) {
        m_sm_full = true;
        ++m_sm_overflows;
        return false;
    }
    const VB_PFL_FLASH_SLOT* s = slot();
    // A push without grant or flash is refused without setting a status flag.
    if (!granted() || s == nullptr || s->low == nullptr)
        return false;
    const u64 start = std::max(now, m_sm_done_ns);
    m_sm_queue.push_back({start, words.size()});
    ++m_sm_operations;
    sm_issue(*s->low, address, words, buffer, 0);
    u64 done = s->low->busy_until_ns();
    if (s->high != nullptr) {
        sm_issue(*s->high, address, words, buffer, 16);
        done = std::max(done, s->high->busy_until_ns());
    }
    // Set only after both parts have been issued: sm_issue derives its start from this field, so
    // an earlier update would make the high part begin after the low one.
    m_sm_done_ns = std::max(start, done);
    return true;
}

void VB_PFL_NODE::sm_issue(VB_CFI_FLASH& flash, u64 address, std::span<const u32> words, bool buffer, u32 shift)
{
    const u64 start = std::max(now_ns(), m_sm_done_ns);
    // A 32-bit part gets its mask separately because shifting a 32-bit value by 32 is undefined.
    const u32 mask = flash.params().data_width == 32 ? 0xFFFFFFFFu : (1u << flash.params().data_width) - 1;
    const bool kelvo = flash.kelvo_style();
    const bool byte_bus = flash.params().data_width == 8;
    const u64 unlock1 = byte_bus ? 0xAAA : 0x555, unlock2 = byte_bus ? 0x555 : 0x2AA;
    if (!buffer) {
        if (kelvo) {
            flash.write(address, 0x40, start);
        } else {
            flash.write(unlock1, 0xAA, start);
            flash.write(unlock2, 0x55, start);
            flash.write(unlock1, 0xA0, start);
        }
        flash.write(address, (words[0] >> shift) & mask, start);
    } else {
        // The low byte of the command register is the buffer command; the bits above it hold the
        // word count less one.
        const u32 command = m_sm_command & 0xFF;
        if (!kelvo) {
            flash.write(unlock1, 0xAA, start);
            flash.write(unlock2, 0x55, start);
        }
        flash.write(address, command, start);
        flash.write(address, static_cast<u32>(words.size() - 1), start);
        for (u64 i = 0; i < words.size(); ++i)
            flash.write(address + i, (words[i] >> shift) & mask, start);
        flash.write(address, kelvo ? 0xD0 : 0x29, start);
    }
    // The machine polls the part until it is done and notes a failure: the status
    // register of a KELVO-style part, the last word reading back on an AMD-style one.
    const u64 done = std::max(start, flash.busy_until_ns());
    if (kelvo) {
        if (flash.read(address, done) & 0x30)
            m_sm_error = true;
        // 0x50 clears the status register and 0xFF returns the part to array reads; without them
        // later plain reads would see status instead of data.
        flash.write(address, 0x50, done);
        flash.write(address, 0xFF, done);
    } else {
        const u64 last = address + (buffer ? words.size() - 1 : 0);
        // Only the last word is compared. On a mismatch, 0xF0 resets the part to array reads.
        if (flash.read(last, done) != ((words.back() >> shift) & mask)) {
            m_sm_error = true;
            flash.write(address, 0xF0, done);
        }
    }
}

// Takes one word from the data register. With a buffer open, each word is stored, whatever bit0
// says. Otherwise scans come in pairs: 0x40 with bit0 set announces a word, and a following 0x1234
// is programmed at m_address. A word that neither announces nor was announced is dropped.
void VB_PFL_NODE::sm_data(u32 word, bool bit0)
{
    if (m_sm_in_buffer) {
        m_sm_buffer.push_back(word);
        return;
    }
    if (!m_sm_word_pending) {
        // A command access: 0x40 or 0xA0 announces one word to program.
        m_sm_word_pending = bit0 && (word == 0x40 || word == 0xA0);
        return;
    }
    m_sm_word_pending = false;
    const u32 one[] = {word};
    sm_push(m_address, one, false);
    // The address steps whether or not sm_push took the word, whereas a committed buffer moves it
    // only on success.
    ++m_address;
}

u32 VB_PFL_NODE::sm_status()
{
    const bool done = now_ns() >= m_sm_done_ns;
    // An idle machine without errors reads 2. Opening a buffer clears that bit until the commit.
    // The full and error bits stay set until the machine is entered or armed again.
    return (m_sm_full ? 4u : 0u) | (done && !m_sm_in_buffer ? 2u : 0u) | (m_sm_error ? 1u : 0u);
}

VB_DR_SELECTION VB_PFL_NODE::data_register(u32 instruction) const
{
    switch (instruction) {
    case CONTROL: return VB_DR_SELECTION::reg(REG_CONTROL, control_register_length());
    case ADDRESS: return VB_DR_SELECTION::reg(REG_ADDRESS, address_register_length());
    case WRITE: return VB_DR_SELECTION::write_only(REG_WRITE, m_p.bus_width + 1);
    case READ: return VB_DR_SELECTION::reg(REG_READ, m_p.bus_width + 1);
    case CRC_READ: return VB_DR_SELECTION::reg(REG_CRC, 16);
    default: break;
    }
    if (m_p.version < 5)
        return VB_DR_SELECTION::bypass();
    switch (instruction) {
    case SM_CONFIG: return VB_DR_SELECTION::reg(REG_SM_CONFIG, sm_config_length());
    case SM_COMMAND: return VB_DR_SELECTION::reg(REG_SM_COMMAND, sm_command_length());
    // Shares the plain address register, so both instructions set the same m_address.
    case SM_ADDRESS: return VB_DR_SELECTION::reg(REG_ADDRESS, address_register_length());
    case SM_DATA: return VB_DR_SELECTION::reg(REG_SM_DATA, m_p.bus_width + 1);
    case SM_COMMIT_KELVO:
    case SM_COMMIT_AMD: return VB_DR_SELECTION::reg(REG_SM_COMMIT, 1);
    case SM_STATUS: return VB_DR_SELECTION::reg(REG_SM_STATUS, 3);
    default: return VB_DR_SELECTION::bypass();
    }
}

void VB_PFL_NODE::capture_dr(u32, u32 register_id, u8* bits, u32 length)
{
    // The register captures `value` (cut to its length) and zeros above 64 bits. The write
    // register (a scan each bus cycle of a program) captures zeros.
    if (register_id == REG_WRITE && length <= 64) [[likely]]
        return vb_set_register_word(bits, length, 0);
    u64 value = 0;
    switch (register_id) {
    case REG_CONTROL: {
        const u32 width_code = m_p.address_bits - 19;
        // The width code is split: its low three bits sit at 3..5 and its fourth at bit 22, above
        // the option bits address. A granted loader with 25 address bits, one flash, block CRC and
        // option address 0 reads 0x800034.
        value = (granted() ? 1u << 2 : 0) | ((width_code & 7) << 3) | ((m_p.option_bits_address & 0xFFFF) << 6) |
                (width_code >= 8 ? 1u << 22 : 0) | ((static_cast<u32>(m_flashes.size()) & 0xF) << 23) |
                (m_p.block_crc ? 0 : 1u << 31);
        break;
    }
    case REG_ADDRESS:
        value = m_address;
        break;
    case REG_READ:
        // The capture itself runs the bus cycle and steps the address, so each scan returns the
        // next word. A word of 0x1234 is captured as 0x2468.
        value = (u64(bus_read()) & vb_ones(length - 1)) << 1;  // bit 0 reads 0
        break;
    case REG_CRC:
        // Reads 0xFFFF until the idle clocks have passed; after that the sum stays readable until
        // another run starts.
        value = crc_ready() ? m_crc : 0xFFFF;
        break;
    case REG_SM_STATUS:
        value = sm_status();
        break;
    default:
        break;
    }
    if (length > 64) [[unlikely]] {
        vb_fill_bits(bits, 64, length - 64, false);
        return vb_set_bits(bits, 0, length, value);
    }
    vb_set_register_word(bits, length, value);
}

void VB_PFL_NODE::update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length)
{
    // The bus write of a word-by-word program takes the short way.
    if (register_id == REG_WRITE) {
        const u64 word = vb_register_word(bits, std::min<u32>(length, 64));
        // The address steps after the cycle; the flash never sees the node's register, so it
        // steps first and the cycle (the hook's last call) takes the address it had.
        const u64 address = m_address;
        // Bit 0 set holds the address for the next cycle: 0x2469 writes 0x1234 and stays, 0x2468
        // writes the same word and steps.
        if ((word & 1) == 0) m_address = address + 1;
        return bus_write(address, static_cast<u32>(word >> 1));
    }
    update_other(instruction, register_id, bits, length);
}

void VB_PFL_NODE::update_other(u32, u32 register_id, const u8* bits, u32 length)
{
    switch (register_id) {
    case REG_CONTROL: {
        const u32 word = static_cast<u32>(vb_get_bits(bits, 0, length));
        m_control_writes.push_back(word);
        // The top five bits, 27..31, choose the flash slot; older versions stay on the slot they
        // have.
        if (m_p.version >= 6) m_flash = word >> 27;
        // Release wins when both bits are set, and it also restarts the request count. With
        // grant_after = 3, the third request since then grants.
        if (word & 2) {
            m_granted = false;
            m_requests = 0;
        } else if (word & 1) {
            if (++m_requests >= m_p.grant_after) m_granted = true;
        }
        return;
    }
    case REG_ADDRESS:
        m_address = vb_get_bits(bits, 0, length);
        return;
    case REG_SM_CONFIG:
        m_sm_config = static_cast<u32>(vb_get_bits(bits, 0, length));
        return;
    case REG_SM_COMMAND:
        m_sm_command = static_cast<u32>(vb_get_bits(bits, 0, length));
        return;
    case REG_SM_DATA: {
        const u64 word = vb_get_bits(bits, 0, length);
        if (m_sm_active)
            sm_data(static_cast<u32>(word >> 1), (word & 1) != 0);
        return;
    }
    case REG_SM_COMMIT:
        if (m_sm_active && m_sm_in_buffer && (bits[0] & 1) != 0) {
            m_sm_in_buffer = false;
            const u32 words = (m_sm_command >> 8) + 1;
            // The buffer must hold exactly the announced count: a command register of 0x1FE8 asks
            // for 0x1F + 1 = 32 words. A wrong count sets the error flag, while a full queue shows
            // through the full flag. The buffer is emptied in either case.
            if (m_sm_buffer.size() == words && sm_push(m_sm_buffer_address, m_sm_buffer, true))
                m_address = m_sm_buffer_address + words;
            else if (m_sm_buffer.size() != words)
                m_sm_error = true;
            m_sm_buffer.clear();
        }
        return;
    default:
        return;
    }
}

void VB_PFL_NODE::bus_write(u64 address, u32 data)
{
    const VB_PFL_FLASH_SLOT* s = slot();
    if (!granted() || s == nullptr) return;
    ++m_bus_writes;
    // Plain cycles wait until the state machine's queue has drained.
    const u64 now = std::max(now_ns(), m_sm_done_ns);
    // A pair shares the address: the low part takes bits 0..15 and the high part bits 16..31. A
    // slot with a high part must have a low one too, as it is used here without a check.
    if (s->high != nullptr) [[unlikely]] {
        s->low->write(address, data & 0xFFFF, now);
        s->high->write(address, data >> 16, now);
    } else if (s->low != nullptr) {
        s->low->write(address, data, now);
    }
}

u32 VB_PFL_NODE::bus_read()
{
    const VB_PFL_FLASH_SLOT* s = slot();
    // Without a grant or a valid slot the read gives 0 and the address does not move.
    if (!granted() || s == nullptr) return 0;
    ++m_bus_reads;
    const u64 now = std::max(now_ns(), m_sm_done_ns);
    u32 value = 0;
    if (s->high != nullptr)
        value = (s->low->read(m_address, now) & 0xFFFF) | (s->high->read(m_address, now) << 16);
    else if (s->low != nullptr)
        value = s->low->read(m_address, now);
    ++m_address;
    return value;
}

u32 VB_PFL_NODE::block_crc()
{
    // Taken before the loop, because bus_read moves m_address.
    const u64 start_byte = m_address * bytes_per_word();
    CRC16_XMODEM sum;
    const u32 word_bytes = static_cast<u32>(bytes_per_word());
    for (u32 i = 0; i < CRC_BLOCK_BYTES / word_bytes; ++i) {
        const u32 word = bus_read();
        // Bytes enter the sum low first: a 16-bit word 0x1234 adds 0x34, then 0x12.
        for (u32 b = 0; b < word_bytes; ++b) sum.process_byte(static_cast<u8>(word >> (8 * b)));
    }
    u16 crc = sum.checksum();
    // Spoils the sum of the one block that starts at m_bad_crc_at, so that a host comparing it
    // sees a mismatch.
    if (start_byte == m_bad_crc_at) crc ^= 0x0101;
    return crc;
}

// Nothing signals the end of the wait; it is noticed when this is called, so callers must ask here
// instead of reading m_crc_ready.
bool VB_PFL_NODE::crc_ready()
{
    if (m_crc_counting && idle_clocks() >= m_crc_ready_at) {
        m_crc_counting = false;
        m_crc_ready = true;
    }
    return m_crc_ready;
}

void VB_PFL_NODE::test_logic_reset()
{
    // The loader's grant is fabric logic, not part of the TAP: a reset keeps it.
    m_instruction = 0;
    // Clocks before the reset still count; the run stops here.
    crc_ready();
    // A sum whose wait was not over stays unready, and reads give 0xFFFF until a new start
    // instruction. One already ready stays readable.
    m_crc_counting = false;
}
