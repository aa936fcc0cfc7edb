/*
 * Simulates a device with two arrays of 16-bit words, m_cfm and m_ufm, that are read, programmed
 * and erased through scans. One data register serves reads and programming, so update_ir() keeps
 * the instruction and the scan methods use it to tell the two apart. Both directions advance
 * m_address by one word and reverse the bit order, because words travel most significant bit
 * first. An erase only starts in update_ir(); end_erase() later judges its length and changes the
 * array. Changes to m_cfm must be followed by forget_security(), since the security bits are
 * stored in that array.
 */
#include "virtual_board/models/zelmii_model.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>

namespace {

constexpr u32 WORD_BITS = 16;
constexpr u32 SIID_WORDS = 5;
constexpr u32 HUB_NIBBLES = 16;
constexpr u32 HUB_SELECT_BITS = 32;
constexpr u32 HUB_DATA_BITS = 4;
constexpr u32 HUB_NODE_SELECT_BITS = 11;
constexpr u32 HUB_NODE_SELECT = 1u << 10 | 0x59;  // node 1, its identity instruction

// Every data-register word passes through this on each scan: two looks in a table of
// reversed bytes, not a loop over the bits.
constexpr std::array<u8, 256> REVERSED_BYTES = [] {
    // Bit b of the index becomes bit 7 - b of the entry, so entry 0x12 holds 0x48.
    std::array<u8, 256> table{};
    for (u32 v = 0; v < 256; ++v)
        for (u32 b = 0; b < 8; ++b)
            if (v >> b & 1u)
                table[v] = static_cast<u8>(table[v] | 0x80u >> b);
    return table;
}();
// The bytes change places as well: for 0x1234, 0x12 becomes the low byte 0x48 and 0x34 the high
// byte 0x2C.
constexpr u16 reverse16(u16 v) { return static_cast<u16>(REVERSED_BYTES[v >> 8] | REVERSED_BYTES[v & 0xFF] << 8); }
static_assert(reverse16(0x0001) == 0x8000 && reverse16(0x8000) == 0x0001);
static_assert(reverse16(0x1234) == 0x2C48 && reverse16(0xA5F0) == 0x0FA5);

}  // namespace

// Both arrays start erased, as all ones.
VB_ZELMII_MODEL::VB_ZELMII_MODEL(VB_ZELMII_PARAMS params)
    : m_p(std::move(params)),
      m_cfm(m_p.cfm_words, 0xFFFF),
      m_ufm(m_p.ufm_words, 0xFFFF),
      m_preload(vb_bytes_for_bits(3 * m_p.bsr_cells), 0)
{
}

bool VB_ZELMII_MODEL::secured() const
{
    // Position p lies in word p / 16 at bit p % 16: position 37 is bit 5 of word 2.
    auto bit = [this](u32 p) { return (m_cfm.at(p / WORD_BITS) >> (p % WORD_BITS)) & 1u; };
    // Both bits must be 0, so an erased array is not secured. The size test comes first and keeps
    // a short array from reaching at().
    return m_cfm.size() >= SECURED_WORDS && bit(m_p.security_bit_1) == 0 && bit(m_p.security_bit_2) == 0;
}

VB_DR_SELECTION VB_ZELMII_MODEL::decode(u64 instruction) const
{
    if (instruction == m_p.ins_sample)
        return VB_DR_SELECTION::reg(BSR, 3 * m_p.bsr_cells);
    if (instruction == m_p.ins_hub_select)
        return VB_DR_SELECTION::reg(HUB_SELECT, m_p.hub_node_word ? HUB_NODE_SELECT_BITS : HUB_SELECT_BITS);
    // The register width follows the last hub selection: 32 bits for the selected node, otherwise
    // one nibble.
    if (instruction == m_p.ins_hub_data)
        return VB_DR_SELECTION::reg(HUB_DATA, m_hub_node_selected ? 32 : HUB_DATA_BITS);
    if (m_isp) {
        if (instruction == m_p.ins_address)
            return VB_DR_SELECTION::reg(ADDRESS, m_p.address_bits);
        // Programming and the three kinds of read share DATA; m_instruction separates them at
        // capture and update.
        if (instruction == m_p.ins_program || instruction == m_p.ins_read ||
            instruction == m_p.ins_read_high_margin || instruction == m_p.ins_read_low_margin)
            return VB_DR_SELECTION::reg(DATA, WORD_BITS);
    }
    return VB_DEVICE_MODEL::decode(instruction);
}

void VB_ZELMII_MODEL::end_pending()
{
    end_erase();
    // The device has already left ISP by this point; only the time since the background exit is
    // checked, and a short one is counted.
    if (m_background_exit_ns) {
        if (now_ns() - *m_background_exit_ns < BACKGROUND_EXIT_NS)
            ++m_short_background_exits;
        m_background_exit_ns.reset();
    }
}

void VB_ZELMII_MODEL::end_erase()
{
    if (!m_erasing)
        return;
    m_erasing = false;
    const u64 lasted = now_ns() - m_erase_start_ns;
    const u32 a = m_erase_address;
    // Address 0 stands for the whole CFM array, which takes one full-length pulse even on
    // ten-pulse silicon.
    if (a == 0) {
        if (lasted < ERASE_PULSE_NS) {
            ++m_incomplete_erases;
            return;
        }
        std::fill(m_cfm.begin(), m_cfm.end(), u16{0xFFFF});
        forget_security();
        ++m_cfm_erases;
        return;
    }
    // An odd size gives the extra word to the first sector: 513 words split into 0..256 and
    // 257..512.
    const u32 half = (m_p.ufm_words + 1) >> 1;
    u32 sector = 2;
    if (a == m_p.ufm_base)
        sector = 0;
    else if (a == m_p.ufm_base + half)
        sector = 1;
    if (sector == 2) {
        ++m_incomplete_erases;  // not the start of an array: nothing erased
        return;
    }
    // A pulse too short to count is an incomplete erase; on ten-pulse silicon the
    // sector is erased by its tenth pulse.
    if (lasted < (m_p.ten_pulse ? SHORT_ERASE_PULSE_NS : ERASE_PULSE_NS)) {
        ++m_incomplete_erases;
        return;
    }
    // Each sector has its own count, and pulses that were too short never reach it. Until the
    // count is full the sector keeps its contents.
    if (m_p.ten_pulse && ++m_sector_pulses[sector] < TEN_PULSES)
        return;
    // Starting again from zero makes the next erase of this sector need a full set of pulses.
    m_sector_pulses[sector] = 0;
    const u32 first = sector == 0 ? 0 : half;
    const u32 last = sector == 0 ? half : m_p.ufm_words;
    std::fill(m_ufm.begin() + first, m_ufm.begin() + last, u16{0xFFFF});
    ++m_ufm_erases[sector];
}

u64 VB_ZELMII_MODEL::capture_ir()
{
    after_scan();
    // The value puts 01 in the two lowest bits, as IEEE 1149.1 requires of an instruction capture.
    return 1;
}

void VB_ZELMII_MODEL::update_ir(u64 instruction)
{
    // Stored before any early return, because capture_dr() and update_dr() depend on it.
    m_instruction = instruction;
    m_history.add(instruction);
    if (instruction == m_p.ins_override) {
        m_override = true;
        return;
    }
    if (instruction == m_p.ins_isp_enable || instruction == m_p.ins_isp_enable_background) {
        // A repeated enable inside ISP changes nothing, so it neither renews the clamp nor loses
        // the sector pulse counts.
        if (!m_isp) {
            m_isp = true;
            m_background = instruction == m_p.ins_isp_enable_background;
            m_clamp = m_preload;
            m_sector_pulses = {};
            // The first word of a session is not timed against the last word of an earlier one.
            m_last_program_ns.reset();
        }
        return;
    }
    if (!m_isp)
        return;
    // Either exit instruction ends either mode, but only the background one starts the exit timer.
    if (instruction == m_p.ins_isp_exit || instruction == m_p.ins_isp_exit_background) {
        if (instruction == m_p.ins_isp_exit_background)
            m_background_exit_ns = now_ns();
        m_isp = false;
        m_background = false;
        m_clamp.reset();
    } else if (instruction == m_p.ins_erase) {
        // The address is copied because the erase is carried out later, in end_erase().
        ++m_erase_pulses;
        m_erasing = true;
        m_erase_start_ns = now_ns();
        m_erase_address = m_address;
    }
}

bool VB_ZELMII_MODEL::secured_now()
{
    // The security bits are examined once and the answer is reused while m_security_known stays
    // true.
    if (!m_security_known) {
        m_secured = secured();
        m_security_known = true;
        update_plain_cfm();
    }
    return m_secured;
}

u16 VB_ZELMII_MODEL::read_other_word(u32 address, u64 instruction)
{
    if (address < m_p.cfm_words) {
        // The words below SECURED_WORDS remain readable on a secured device; the rest of the CFM
        // reads as 0.
        if (address >= SECURED_WORDS && secured_now())
            return 0;
        u16 v = m_cfm[address];
        // A weak bit is inverted only under its own read instruction. The stuck bit is applied
        // afterwards, so it reads 0 even where both fall on the same bit; neither fault alters
        // m_cfm.
        if (m_weak && m_weak->word == address && m_weak->instruction == instruction)
            v = static_cast<u16>(v ^ (1u << m_weak->bit));
        if (m_stuck && m_stuck->first == address)
            v = static_cast<u16>(v & ~(1u << m_stuck->second));
        return v;
    }
    if (address >= m_p.ufm_base && address < m_p.ufm_base + m_p.ufm_words)
        return m_ufm[address - m_p.ufm_base];
    // The row begins 32 words after the UFM: with base 1000 and 512 words it occupies 1544..1548.
    const u32 siid = m_p.ufm_base + m_p.ufm_words + 32;
    if (address >= siid && address < siid + SIID_WORDS) {
        // The row shifts its ten bytes out in order, each least significant bit first.
        const u32 i = address - siid;
        const u16 shifted = static_cast<u16>(m_p.silicon_id[2 * i] | m_p.silicon_id[2 * i + 1] << 8);
        // capture_data() reverses the word again, so the two reversals cancel and the ID bytes
        // leave in stored order.
        return reverse16(shifted);
    }
    ++m_reads_past_end;
    return JUNK;
}

void VB_ZELMII_MODEL::capture_dr(u32 register_id, u8* bits, u32 length)
{
    // An erase or an exit to end, and the other registers, are rare and go apart; the
    // data register's plain words stay a leaf: every word read or programmed is one of
    // its scans.
    if (m_erasing || m_background_exit_ns) {
        capture_after_pending(register_id, bits, length);
        return;
    }
    if (register_id != DATA) {
        capture_other(register_id, bits, length);
        return;
    }
    // Under the program instruction the capture must not advance m_address, as program_word() does
    // so after storing the word.
    if (m_instruction == m_p.ins_program)
        return;
    const u32 a = m_address;
    // CFM words from m_plain_cfm_end up to cfm_words get no pointer here and take the slower path,
    // where security and faults are applied.
    const u16* plain = a < m_plain_cfm_end ? &m_cfm[a]
                       : a >= m_p.cfm_words && a >= m_p.ufm_base && a < m_p.ufm_base + m_p.ufm_words
                           ? &m_ufm[a - m_p.ufm_base]
                           : nullptr;
    if (plain != nullptr && length >= WORD_BITS) {
        // Word 0x1234 becomes 0x2C48, which puts 0x48 in the first byte and 0x2C in the second.
        const u16 word = reverse16(*plain);
        bits[0] = static_cast<u8>(word);
        bits[1] = static_cast<u8>(word >> 8);
        m_address = a + 1;
        return;
    }
    capture_data(bits, length);
}

// Out of line (as capture_data): inlined, their calls would cost every capture a stack frame.
[[gnu::noinline]] void VB_ZELMII_MODEL::capture_after_pending(u32 register_id, u8* bits, u32 length)
{
    // The erase must finish before the read, or this scan would return the old contents.
    end_pending();
    if (register_id != DATA)
        capture_other(register_id, bits, length);
    else if (m_instruction != m_p.ins_program)
        capture_data(bits, length);
}

[[gnu::noinline]] void VB_ZELMII_MODEL::capture_data(u8* bits, u32 length)
{
    const u16 word = reverse16(read_word(m_address, m_instruction));
    if (length >= WORD_BITS) {
        bits[0] = static_cast<u8>(word);
        bits[1] = static_cast<u8>(word >> 8);
    } else {
        // A scan shorter than 16 bits receives the most significant bits of the word, and still
        // moves on to the next address.
        vb_set_bits(bits, 0, length, word);
    }
    ++m_address;
}

void VB_ZELMII_MODEL::capture_other(u32 register_id, u8* bits, u32 length)
{
    switch (register_id) {
    case BSR:
        for (u32 c = 0; c < m_p.bsr_cells && 3 * c + 2 < length; ++c) {
            // The input position repeats the preloaded output bit.
            vb_set_bit(bits, 3 * c, vb_get_bit(m_preload.data(), 3 * c + 1));
            vb_set_bit(bits, 3 * c + 1, vb_get_bit(m_preload.data(), 3 * c + 1));
            vb_set_bit(bits, 3 * c + 2, vb_get_bit(m_preload.data(), 3 * c + 2));
        }
        break;
    case HUB_DATA:
        if (m_hub_node_selected) {
            // The dereference relies on update_other(), which selects the node only when
            // hub_node_word has a value.
            vb_set_bits(bits, 0, std::min(length, 32u), *m_p.hub_node_word);
            break;
        }
        // Nibbles go out lowest first: index 2 shifts by 8 bits. After 16 scans the sequence
        // starts again.
        vb_set_bits(bits, 0, std::min(length, HUB_DATA_BITS), (m_p.hub_info >> (4 * m_hub_nibble)) & 0xF);
        m_hub_nibble = (m_hub_nibble + 1) % HUB_NIBBLES;
        break;
    default:
        break;
    }
}

void VB_ZELMII_MODEL::program_word(const u8* bits, u32 length)
{
    const u64 now = now_ns();
    // A word that comes too soon after the last accepted one is dropped without moving the address
    // or restarting the timer, so the next accepted word lands in its place.
    if (m_last_program_ns && now - *m_last_program_ns < WORD_TIME_NS) {
        ++m_lost_words;
        return;
    }
    m_last_program_ns = now;
    const u16 shifted = length >= WORD_BITS ? static_cast<u16>(bits[0] | bits[1] << 8)
                                            : static_cast<u16>(vb_get_bits(bits, 0, length));
    const u16 word = reverse16(shifted);
    if (m_address < m_p.cfm_words) {
        m_cfm[m_address] &= word;
        // The word just programmed may have cleared a security bit.
        forget_security();
    } else if (m_address >= m_p.ufm_base && m_address < m_p.ufm_base + m_p.ufm_words) {
        m_ufm[m_address - m_p.ufm_base] &= word;
    }
    // A word addressed outside both arrays stores nothing but is still counted and advances the
    // address.
    ++m_words_programmed;
    ++m_address;
}

void VB_ZELMII_MODEL::update_dr(u32 register_id, const u8* bits, u32 length)
{
    // The data register first, and a read's update (most scans of a verify) leaves at once.
    if (register_id == DATA) {
        if (m_instruction == m_p.ins_program)
            program_word(bits, length);
        return;
    }
    update_other(register_id, bits, length);
}

void VB_ZELMII_MODEL::update_other(u32 register_id, const u8* bits, u32 length)
{
    switch (register_id) {
    case BSR:
        vb_copy_bits(m_preload.data(), 0, bits, 0, std::min(length, 3 * m_p.bsr_cells));
        break;
    case ADDRESS: {
        u32 address = 0;
        // The last bit of the register is address bit 0: in a 4-bit scan, a one at bit 0 alone
        // means address 8. The limit of 32 keeps the shift within the type.
        for (u32 k = 0; k < length && k < 32; ++k)
            if (vb_get_bit(bits, length - 1 - k))
                address |= 1u << k;
        m_address = address;
        m_address_loads.push_back(address);
        break;
    }
    case HUB_SELECT:
        // Any hub selection restarts the nibble sequence, and one that does not match the node's
        // exact width and pattern deselects it.
        m_hub_nibble = 0;
        m_hub_node_selected = m_p.hub_node_word.has_value() && length == HUB_NODE_SELECT_BITS &&
                              vb_get_bits(bits, 0, HUB_NODE_SELECT_BITS) == HUB_NODE_SELECT;
        break;
    default:
        break;
    }
}

// The device stays in ISP through a reset of its TAP; only ISP exit leaves it.
void VB_ZELMII_MODEL::test_logic_reset() { after_scan(); }
