/*
 * Adds the on-chip flash and its in-system programming (ISP) to the SRAM configuration model.
 * Instructions arrive through update_ir, which enters or leaves ISP and starts erases; the data
 * register hooks then read or program the word at m_address, which steps on after the scan. Each
 * erase or program passes ready() first and then calls busy_for(), which counts from the time
 * ready() saw. The flash IP node works on the same array through callbacks that skip these ISP and
 * busy checks. Registers hold word addresses, while the array and the block table use byte
 * addresses.
 */
#include "virtual_board/models/zelm10_model.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>

namespace {

VB_FPGA_SRAM_PARAMS sram_side(VB_FPGA_SRAM_PARAMS p)
{
    p.internal_flash = false;  // the flash instructions are this model's
    return p;
}

// The array ends at the last block or after the two done words, whichever is later. Those words
// lie flash_width / 8 bytes apart, so a width of 64 bits reserves 16 bytes for them.
u32 flash_size(const VB_ZELM10_PARAMS& z)
{
    u32 end = 0;
    for (u32 t = 1; t <= 6; ++t)
        end = std::max(end, z.block_start[t] + z.block_bytes[t]);
    return std::max(end, z.done_address + z.flash_width / 4);
}

}  // namespace

// The flash and pin sizes come from m_z because params has been moved from by then, so m_z must be
// declared before those members. The flash starts erased, as all ones.
VB_ZELM10_MODEL::VB_ZELM10_MODEL(VB_ZELM10_PARAMS params)
    : VB_FPGA_SRAM_MODEL(sram_side(params.sram)), m_z(std::move(params)), m_flash(flash_size(m_z), 0xFF),
      m_pins((3 * m_z.bsr_cells + 7) / 8, 0x5A), m_preload(m_pins.size(), 0)
{
    VB_ZELM10_FLASH_IP_ACCESS access;
    // The callbacks hold this model's address, so the model must stay in place as long as the node
    // can call them.
    access.read_words = [this](u32 word_address, u32 n, u32* out) {
        for (u32 i = 0; i < n; ++i)
            out[i] = read_word(word_address + i, false);
    };
    // Words outside blocks 1 to 5 are skipped silently, so the node cannot program block 6 through
    // here.
    access.program_words = [this](u32 word_address, const u32* values, u32 n) {
        for (u32 i = 0; i < n; ++i)
            if (in_block((word_address + i) * 4, 1, 5))
                program_word(word_address + i, values[i]);
    };
    access.erase_block_of = [this](u32 word_address) { return erase_block_of(word_address); };
    m_ip = &hub().emplace_node<VB_ZELM10_FLASH_IP_NODE>(std::move(access), m_z.ip_memory_count,
                                                        m_z.ip_depth_exponent);
    refresh_hub();
}

// The design is recognised by its first four configuration bytes, read as a little-endian word.
// Plain ISP hides the node, while real-time ISP leaves it present.
bool VB_ZELM10_MODEL::flash_ip_present() const
{
    const std::vector<u8>& memory = configuration_memory();
    if (!user_mode() || m_isp == ISP::PLAIN || memory.size() < 4)
        return false;
    u32 tag = 0;
    for (u32 i = 0; i < 4; ++i)
        tag |= static_cast<u32>(memory[i]) << (8 * i);
    return tag == IP_DESIGN_TAG;
}

bool VB_ZELM10_MODEL::erase_block_of(u32 word_address)
{
    for (u32 t = 1; t <= 5; ++t)
        if (m_z.block_bytes[t] > 0 && word_address * 4 >= m_z.block_start[t] &&
            word_address * 4 < m_z.block_start[t] + m_z.block_bytes[t]) {
            erase_range(m_z.block_start[t], m_z.block_bytes[t]);
            return true;
        }
    return false;
}

void VB_ZELM10_MODEL::run_test_idle(u64 clocks)
{
    VB_FPGA_SRAM_MODEL::run_test_idle(clocks);
    refresh_hub();
}

// Bytes past the end read as 0xFF, like erased flash: with a 6-byte array, the word at byte 4 has
// 0xFFFF in its upper half.
u32 VB_ZELM10_MODEL::word_at(u32 byte_address) const
{
    if (u64{byte_address} + 4 <= m_flash.size()) {
        const u8* b = m_flash.data() + byte_address;
        return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
               static_cast<u32>(b[3]) << 24;
    }
    u32 w = 0;
    for (u32 i = 0; i < 4; ++i)
        if (byte_address + i < m_flash.size())
            w |= static_cast<u32>(m_flash[byte_address + i]) << (8 * i);
        else
            w |= 0xFFu << (8 * i);
    return w;
}

// Writes the bytes as given, without the AND of programming or the stuck bits; bytes beyond the
// array are dropped.
void VB_ZELM10_MODEL::set_flash(u32 byte_address, const std::vector<u8>& bytes)
{
    for (size_t i = 0; i < bytes.size() && byte_address + i < m_flash.size(); ++i)
        m_flash[byte_address + i] = bytes[i];
}

bool VB_ZELM10_MODEL::done_words_valid() const
{
    return word_at(m_z.done_address) == DONE_WORD && word_at(m_z.done_address + m_z.flash_width / 8) == DONE_WORD;
}

// For example, with a width of 64 and done_address 0x1000, the words checked are 0x3FD, 14, 0x400
// and 0x402.
bool VB_ZELM10_MODEL::identification_valid() const
{
    // The words the SRAM path's identification check writes (word addresses).
    const u32 words = m_z.done_address / 4;
    const u32 step = m_z.flash_width / 32;
    return word_at(4 * (words - step - 1)) == FLASH_ID_WORD_A &&
           word_at(4 * ((m_z.flash_width / 64) * 14)) == FLASH_ID_WORD_B && word_at(4 * words) == FLASH_ID_WORD_A &&
           word_at(4 * (words + step)) == FLASH_ID_WORD_A;
}

// Worked out from the flash at each capture, so the result is 5 while the identification words
// match and 1 once one is erased or altered.
u64 VB_ZELM10_MODEL::capture_ir() { return 1u | (identification_valid() ? 4u : 0u); }

// The flash instructions are matched first and the rest go to the SRAM model. The two program
// instructions have the same length but separate ids, because update_dr lets them write different
// regions.
VB_DR_SELECTION VB_ZELM10_MODEL::decode(u64 instruction) const
{
    const VB_ZELM10_PARAMS& z = m_z;
    if (instruction == z.ins_address)
        return VB_DR_SELECTION::reg(ADDRESS, 23);
    if (instruction == z.ins_read)
        return VB_DR_SELECTION::reg(READ, 32);
    if (instruction == z.ins_read_low)
        return VB_DR_SELECTION::reg(READ_LOW, 32);
    if (instruction == z.ins_read_high)
        return VB_DR_SELECTION::reg(READ_HIGH, 32);
    if (instruction == z.ins_program)
        return VB_DR_SELECTION::reg(PROGRAM, 32);
    if (instruction == z.ins_icb_program)
        return VB_DR_SELECTION::reg(ICB_PROGRAM, 32);
    if (instruction == z.ins_status)
        return VB_DR_SELECTION::reg(STATUS, 1);
    if ((instruction == z.ins_sample || instruction == z.ins_preload) && z.bsr_cells > 0)
        return VB_DR_SELECTION::reg(BSR, 3 * z.bsr_cells);
    return VB_FPGA_SRAM_MODEL::decode(instruction);
}

// This is more than a query: it counts a refusal, sets the result that the status register reports
// and stores the time for busy_for(). Call it once per attempted operation.
bool VB_ZELM10_MODEL::ready()
{
    const u64 now = m_isp != ISP::NONE ? now_ns() : 0;
    const bool ok = m_isp != ISP::NONE && now >= m_ready_at_ns && now >= m_busy_until_ns;
    if (!ok)
        ++m_refused;
    m_last_ok = ok;
    m_ready_ns = now;
    return ok;
}

// Always after a ready() that passed in the same hook, whose look at the clock serves:
// the time cannot move within a hook.
void VB_ZELM10_MODEL::busy_for(u32 us)
{
    m_busy_until_ns = m_ready_ns + u64{us} * 1000;
    m_busy_ns += u64{us} * 1000;
}

bool VB_ZELM10_MODEL::in_block(u32 byte_address, u32 first_type, u32 last_type) const
{
    for (u32 t = first_type; t <= last_type; ++t)
        if (m_z.block_bytes[t] > 0 && byte_address >= m_z.block_start[t] &&
            byte_address < m_z.block_start[t] + m_z.block_bytes[t])
            return true;
    return false;
}

// Clamps the range to the array. Stuck bits are numbered 8 * byte + bit, so 83 is bit 3 of byte
// 10, and the ordered set can be searched from the start of the range.
void VB_ZELM10_MODEL::erase_range(u32 start, u32 bytes)
{
    const u32 stop = start + bytes;
    const u64 end = std::min<u64>(stop, m_flash.size());
    if (start >= end)
        return;
    std::fill(m_flash.begin() + start, m_flash.begin() + static_cast<std::ptrdiff_t>(end), u8{0xFF});
    // Stuck bits stay 0: only those in the range are looked at, not every bit erased.
    for (auto it = m_stuck.lower_bound(u64{start} * 8); it != m_stuck.end() && *it < end * 8; ++it)
        m_flash[*it / 8] = static_cast<u8>(m_flash[*it / 8] & ~(1u << (*it % 8)));
}

void VB_ZELM10_MODEL::update_ir(u64 instruction)
{
    VB_FPGA_SRAM_MODEL::update_ir(instruction);
    update_flash_ir(instruction);
    // Comes last because flash_ip_present() depends on the m_isp that the flash instruction may
    // just have changed.
    refresh_hub();
}

void VB_ZELM10_MODEL::update_flash_ir(u64 instruction)
{
    const VB_ZELM10_PARAMS& z = m_z;
    if (instruction == z.ins_isp_enable || instruction == z.ins_isp_clamp) {
        // An enable is ignored while either mode is active, so changing modes needs an exit first,
        // and a repeated enable does not restart the entry time.
        if (m_isp == ISP::NONE) {
            m_isp = ISP::PLAIN;
            m_ready_at_ns = now_ns() + u64{z.isp_entry_us} * 1000;
            ++m_isp_entries;
            if (instruction == z.ins_isp_clamp) {
                ++m_clamped_entries;
                m_clamp_held = true;
                m_clamp_released = false;
                m_release_preload_ns.reset();
                // A copy, so later preloads do not alter the vector taken at entry.
                m_clamp_vector = m_preload;
            }
        }
    } else if (instruction == z.ins_realtime_enable) {
        if (m_isp == ISP::NONE) {
            m_isp = ISP::REALTIME;
            m_ready_at_ns = now_ns() + u64{z.realtime_entry_us} * 1000;
            ++m_realtime_entries;
        }
    } else if (instruction == z.ins_isp_exit || instruction == z.ins_realtime_exit) {
        // Either exit instruction ends either mode. Whether the device counts as booted is settled
        // here, from the done words as they stand now.
        if (m_isp != ISP::NONE) {
            m_isp = ISP::NONE;
            m_last_exit = instruction;
            m_booted = done_words_valid();
        }
    } else if (instruction == z.ins_dsm_clear) {
        if (ready()) {
            // Covers the whole array, block 6 and the done words included, and the key words go
            // back to all ones with it.
            erase_range(0, static_cast<u32>(m_flash.size()));
            std::fill(std::begin(m_key), std::end(m_key), 0xFFFFFFFFu);
            ++m_dsm_clears;
            busy_for(z.erase_us);
        }
    } else if (instruction == z.ins_erase) {
        if (!ready())
            return;
        // The address doubles as a selector: 0x200000 plus SECTOR_LOW_BITS erases block 2. Any
        // other address erases the page it lies in. A 23-bit address can give a block number up to
        // 7, hence the upper bound.
        const u32 block = m_address / 0x100000;
        if ((m_address & 0xFFFFF) == SECTOR_LOW_BITS && block >= 1 && block <= 5 && z.block_bytes[block] > 0) {
            erase_range(z.block_start[block], z.block_bytes[block]);
            ++m_sector_erases[block];
        } else {
            const u32 page = (m_address * 4) / PAGE_BYTES * PAGE_BYTES;
            if (!in_block(page, 1, 5)) {
                // ready() has already passed, so the failure must be recorded by hand for the
                // status register to show it. No busy time starts.
                m_last_ok = false;
                ++m_refused;
                return;
            }
            erase_range(page, PAGE_BYTES);
            ++m_page_erases;
        }
        busy_for(z.erase_us);
    }
}

// Key words and the factory region are answered before the array is looked at. In the factory
// region only the ID word has a value, at offset 5 for a width of 64; the others read as all ones.
u32 VB_ZELM10_MODEL::read_word(u32 word_address, bool margin) const
{
    if (in_key(word_address))
        return m_key[word_address - m_z.key_address];
    if (word_address & FACTORY_REGION)
        return word_address == FACTORY_REGION + (m_z.flash_width / 64) * 4 + 1 ? m_z.factory_id : 0xFFFFFFFFu;
    u32 w = word_at(word_address * 4);
    // Weak bits flip only in margin reads, so a weak cell shows as a difference between a plain
    // read and a low or high one.
    if (margin) {
        const u64 first = u64{word_address} * 32;
        for (auto it = m_weak.lower_bound(first); it != m_weak.end() && *it < first + 32; ++it)
            w ^= 1u << (*it - first);
    }
    return w;
}

// Programming can only clear bits: 0x3C over 0xF0 leaves 0x30. Setting a bit again takes an erase.
void VB_ZELM10_MODEL::program_word(u32 word_address, u32 value)
{
    const u32 byte_address = word_address * 4;
    if (u64{byte_address} + 4 <= m_flash.size()) {  // every word but one cut by the end
        u8* b = m_flash.data() + byte_address;
        b[0] = static_cast<u8>(b[0] & value);
        b[1] = static_cast<u8>(b[1] & (value >> 8));
        b[2] = static_cast<u8>(b[2] & (value >> 16));
        b[3] = static_cast<u8>(b[3] & (value >> 24));
        ++m_words_programmed;
        return;
    }
    for (u32 i = 0; i < 4 && byte_address + i < m_flash.size(); ++i)
        m_flash[byte_address + i] = static_cast<u8>(m_flash[byte_address + i] & (value >> (8 * i)));
    ++m_words_programmed;
}

void VB_ZELM10_MODEL::capture_dr(u32 register_id, u8* bits, u32 length)
{
    switch (register_id) {
    case READ:
    case READ_LOW:
    case READ_HIGH:
        vb_set_bits(bits, 0, 32, m_isp != ISP::NONE ? read_word(m_address, register_id != READ) : 0);
        return;
    case STATUS:
        // Reads 0 while an operation is still busy and also after a refused one, so a host that
        // polls cannot tell the two apart from this bit alone.
        vb_set_bit(bits, 0, !m_fail_status && m_last_ok && now_ns() >= m_busy_until_ns);
        return;
    case BSR:
        vb_copy_bits(bits, 0, m_pins.data(), 0, std::min<u64>(length, 3 * m_z.bsr_cells));
        return;
    case ADDRESS:
    case PROGRAM:
    case ICB_PROGRAM:
        return;  // they capture zeros, and the board hands the register over zeroed
    default:
        VB_FPGA_SRAM_MODEL::capture_dr(register_id, bits, length);
    }
}

void VB_ZELM10_MODEL::update_dr(u32 register_id, const u8* bits, u32 length)
{
    switch (register_id) {
    case ADDRESS: {
        // The address arrives most significant bit first: the first bit shifted in is address bit
        // 22, or 0x400000.
        u32 address = 0;
        for (u32 i = 0; i < 23; ++i)
            if (vb_get_bit(bits, 22 - i))
                address |= 1u << i;
        m_address = address;
        return;
    }
    case READ:
    case READ_LOW:
    case READ_HIGH:
        // Stepping at update, after the capture has read the word, lets repeated scans return
        // successive words starting with the one addressed.
        if (m_isp != ISP::NONE)
            ++m_address;
        return;
    case BSR:
        vb_copy_bits(m_preload.data(), 0, bits, 0, std::min<u64>(length, 3 * m_z.bsr_cells));
        if (m_clamp_held && m_isp == ISP::NONE) {
            // The first preload after the exit starts the timing and later ones do not restart it.
            // The clamp is released by a preload that comes at least 150 ms after the first, not
            // by time passing alone.
            if (!m_release_preload_ns) {
                m_release_preload_ns = now_ns();
            } else if (now_ns() - *m_release_preload_ns >= 150'000'000ull) {
                m_clamp_held = false;
                m_clamp_released = true;
            }
        }
        return;
    case PROGRAM:
    case ICB_PROGRAM: {
        if (!ready())
            return;
        // Tested before the block limits, as the key has its own storage. Its words are ANDed in
        // like flash.
        if (register_id == PROGRAM && in_key(m_address)) {
            m_key[m_address - m_z.key_address] &= static_cast<u32>(vb_get_bits(bits, 0, 32));
            busy_for(m_z.program_us);
            ++m_address;
            return;
        }
        const u32 byte_address = m_address * 4;
        const bool done_words = byte_address >= m_z.done_address && byte_address < m_z.done_address + m_z.flash_width / 4;
        // PROGRAM reaches blocks 1 to 5, and ICB_PROGRAM reaches block 6 and the done words;
        // neither can write the other's region.
        const bool allowed =
            register_id == PROGRAM ? in_block(byte_address, 1, 5) : in_block(byte_address, 6, 6) || done_words;
        if (!allowed || (m_address & FACTORY_REGION)) {
            m_last_ok = false;
            ++m_refused;
        } else {
            program_word(m_address, static_cast<u32>(vb_get_bits(bits, 0, 32)));
            busy_for(m_z.program_us);
        }
        // A word refused for its address still moves the address on, so the words after it keep
        // their places. A word refused by ready() returned earlier and does not.
        ++m_address;
        return;
    }
    default:
        VB_FPGA_SRAM_MODEL::update_dr(register_id, bits, length);
    }
}
