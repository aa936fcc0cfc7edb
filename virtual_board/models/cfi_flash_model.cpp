/*
 * Simulates a parallel NOR flash one bus cycle at a time. write() runs a command state machine,
 * with m_pending for the cycle awaited and m_mode for what reads return; the KELVO and AMD paths
 * meet in program_word, program_buffer and erase_block. Those change the stored pages and set
 * m_busy_until_ns. Nothing runs in the background: read() and write() compare that time with the
 * caller's now_ns, so time must not go backwards between calls. A null page counts as erased. A
 * second die is a whole flash object with its own state, reached by subtracting the first die's
 * size.
 */
#include "virtual_board/models/cfi_flash_model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Query addresses of JESD68.
constexpr u32 Q_LETTERS = 0x10;
// Two-byte query values take this address for the low byte and the next one for the high byte.
constexpr u32 Q_COMMAND_SET = 0x13;
constexpr u32 Q_PRI_ADDRESS = 0x15;
constexpr u32 Q_TIMING = 0x1F;
constexpr u32 Q_SIZE = 0x27;
constexpr u32 Q_INTERFACE = 0x28;
constexpr u32 Q_BUFFER = 0x2A;
constexpr u32 Q_REGIONS = 0x2C;
constexpr u32 QUERY_BYTES = 0x120;  // 288 query addresses

// KELVO-style status register bits.
constexpr u8 SR_READY = 0x80;
constexpr u8 SR_ERASE_ERROR = 0x20;
constexpr u8 SR_PROGRAM_ERROR = 0x10;
constexpr u8 SR_LOCKED = 0x02;

// AMD-style status bits.
constexpr u32 DQ7 = 0x80;
constexpr u32 DQ6 = 0x40;
constexpr u32 DQ5 = 0x20;

}  // namespace

// The initialisers run before the width is checked in the body, so they have to survive a bad one:
// a width below 8 gives zero bytes per word, which must not become a divisor. The mask treats 32
// bits apart because shifting a 32-bit value by 32 is undefined.
VB_CFI_FLASH::VB_CFI_FLASH(VB_CFI_FLASH_PARAMS params)
    : m_p(std::move(params)),
      m_kelvo(kelvo_set(m_p.command_set)),
      m_word_bytes(m_p.data_width / 8),
      m_data_mask(m_p.data_width >= 32 ? 0xFFFFFFFFu : (1u << m_p.data_width) - 1),
      m_die_words(m_word_bytes != 0 ? (1ull << m_p.size_log2) / m_word_bytes : 0),
      m_may_lock(m_kelvo && m_p.pri_address != 0 && (m_p.pri_bytes.empty() || (m_p.pri_bytes[0] & 0x20) != 0))
{
    if (m_p.data_width != 8 && m_p.data_width != 16 && m_p.data_width != 32)
        throw std::invalid_argument("a CFI flash bus is 8, 16 or 32 bits wide");
    u64 total = 0;
    // The sum is taken in 64 bits. The default layout gives 512 × 131,072 = 67,108,864 bytes,
    // which is 2^26. Full coverage is what lets block_start and block_bytes find a block for any
    // address inside the die.
    for (const VB_CFI_REGION& r : m_p.regions) total += u64(r.blocks) * r.block_bytes;
    if (total != size_bytes()) throw std::invalid_argument("the erase regions must cover the flash");
    const size_t query_regions = m_p.query_regions.empty() ? m_p.regions.size() : m_p.query_regions.size();
    // Each region takes four bytes after the count at 0x2C. One region ends at 0x30, so 0x31 is
    // the lowest primary-table address accepted; a lower one would overwrite region bytes in
    // build_query.
    if (m_p.pri_address != 0 && m_p.pri_address < Q_REGIONS + 1 + 4 * query_regions)
        throw std::invalid_argument("the primary table must follow the erase-region table");
    // Rounded up, so that a die smaller than a page still gets one. The entries start null and
    // take no page memory until something is stored.
    m_pages.resize((size_bytes() + PAGE_BYTES - 1) / PAGE_BYTES);
    m_word_program_scaled_ns = scaled(word_program_ns());
    build_query();
    if (m_p.dual_die) {
        VB_CFI_FLASH_PARAMS second = m_p;
        // Without this the second die would build a second die of its own, and so on without end.
        second.dual_die = false;
        std::reverse(second.regions.begin(), second.regions.end());
        m_second_die = std::make_unique<VB_CFI_FLASH>(second);
    }
}

// Fills the table that query_byte serves, once, from the parameters. Addresses that nothing is
// written to stay 0. The two identification codes are cut to their low bytes here; query_byte
// returns them whole on a 16-bit or 32-bit bus.
void VB_CFI_FLASH::build_query()
{
    m_query.assign(QUERY_BYTES, 0);
    m_query[0] = static_cast<u8>(m_p.manufacturer);
    m_query[1] = static_cast<u8>(m_p.device);
    m_query[Q_LETTERS] = 'Q';
    m_query[Q_LETTERS + 1] = 'R';
    m_query[Q_LETTERS + 2] = 'Y';
    m_query[Q_COMMAND_SET] = static_cast<u8>(m_p.command_set);
    m_query[Q_COMMAND_SET + 1] = static_cast<u8>(m_p.command_set >> 8);
    m_query[Q_PRI_ADDRESS] = static_cast<u8>(m_p.pri_address);
    m_query[Q_PRI_ADDRESS + 1] = static_cast<u8>(m_p.pri_address >> 8);
    const u8 timing[8] = {m_p.word_program_log2_us, m_p.buffer_program_log2_us, m_p.block_erase_log2_ms,
                          m_p.chip_erase_log2_ms, m_p.word_program_max_log2, m_p.buffer_program_max_log2,
                          m_p.block_erase_max_log2, m_p.chip_erase_max_log2};
    std::memcpy(&m_query[Q_TIMING], timing, sizeof timing);
    m_query[Q_SIZE] = static_cast<u8>(m_p.size_log2);
    m_query[Q_INTERFACE] = static_cast<u8>(m_p.interface_code);
    m_query[Q_BUFFER] = static_cast<u8>(m_p.buffer_log2);
    const std::vector<VB_CFI_REGION>& regions = m_p.query_regions.empty() ? m_p.regions : m_p.query_regions;
    m_query[Q_REGIONS] = static_cast<u8>(regions.size());
    // A top-boot part lists its regions from the top of the address space down.
    const bool top = m_p.query_regions.empty() &&
                     (m_p.regions_from_top || (!kelvo() && m_p.pri_bytes.size() > 10 && m_p.pri_bytes[10] == 3));
    for (u32 i = 0; i < regions.size() && Q_REGIONS + 1 + 4 * i + 3 < QUERY_BYTES; ++i) {
        const VB_CFI_REGION& r = top ? regions[regions.size() - 1 - i] : regions[i];
        // The table holds the block count less one and the block size in units of 256 bytes, low
        // bytes first. For 512 blocks of 128 KiB, y is 511 (0xFF, 0x01) and z is 512 (0x00, 0x02).
        const u32 y = r.blocks - 1;
        const u32 z = r.block_bytes / 256;
        u8* q = &m_query[Q_REGIONS + 1 + 4 * i];
        q[0] = static_cast<u8>(y);
        q[1] = static_cast<u8>(y >> 8);
        q[2] = static_cast<u8>(z);
        q[3] = static_cast<u8>(z >> 8);
    }
    // A primary table that would run past the 288 query addresses is left out whole, so the copy
    // below stays inside m_query.
    if (m_p.pri_address != 0 && m_p.pri_address + 5 + m_p.pri_bytes.size() <= QUERY_BYTES) {
        u8* p = &m_query[m_p.pri_address];
        p[0] = 'P';
        p[1] = 'R';
        p[2] = 'I';
        p[3] = static_cast<u8>(m_p.pri_major);
        p[4] = static_cast<u8>(m_p.pri_minor);
        std::copy(m_p.pri_bytes.begin(), m_p.pri_bytes.end(), p + 5);
    }
}

// page() calls this for an index it has checked and found null. Calling it for an existing page
// would replace that page and lose its contents.
u8* VB_CFI_FLASH::new_page(u64 index)
{
    m_pages[index] = std::make_unique_for_overwrite<u8[]>(PAGE_BYTES);  // written once, with the erased value
    std::memset(m_pages[index].get(), 0xFF, PAGE_BYTES);
    return m_pages[index].get();
}

// Gives the stored byte, without the flips of corrupt_after_program, which appear in bus reads. An
// address past the package has no page and gives 0xFF, like an erased one.
u8 VB_CFI_FLASH::byte_at(u64 address) const
{
    if (m_second_die && address >= size_bytes())
        return m_second_die->byte_at(address - size_bytes());
    const u8* p = page(address);
    u8 value = p ? p[address % PAGE_BYTES] : 0xFF;
    return value;
}

// At address 65,530 with 100 bytes left the run is 6, up to the page boundary. Past the die the
// run is still at least 1 while bytes are left, so the loops in bytes() and set_bytes() keep
// advancing.
u64 VB_CFI_FLASH::page_run(u64 address, u64 left) const
{
    u64 n = std::min<u64>(left, PAGE_BYTES - address % PAGE_BYTES);
    return address < size_bytes() ? std::min(n, size_bytes() - address) : n;
}

std::vector<u8> VB_CFI_FLASH::bytes(u64 address, u64 count) const
{
    std::vector<u8> out(count);
    // A page's run at a time; the second die's bytes one by one.
    for (u64 i = 0; i < count;) {
        const u64 a = address + i;
        if (m_second_die && a >= size_bytes()) {
            out[i++] = byte_at(a);
            continue;
        }
        const u64 n = page_run(a, count - i);
        if (const u8* p = page(a))
            std::memcpy(out.data() + i, p + a % PAGE_BYTES, n);
        else
            std::memset(out.data() + i, 0xFF, n);
        i += n;
    }
    return out;
}

// Overwrites the stored bytes directly: bits can go from 0 to 1, and locks, busy time and counters
// play no part. Bytes past the end of the package are dropped, because page() gives null there.
void VB_CFI_FLASH::set_bytes(u64 address, const std::vector<u8>& data)
{
    for (u64 i = 0; i < data.size();) {
        const u64 a = address + i;
        if (m_second_die && a >= size_bytes()) {
            m_second_die->set_bytes(a - size_bytes(), {data[i]});
            ++i;
            continue;
        }
        const u64 n = page_run(a, data.size() - i);
        if (u8* p = page(a, true)) std::memcpy(p + a % PAGE_BYTES, data.data() + i, n);
        i += n;
    }
}

u64 VB_CFI_FLASH::block_start(u64 address) const
{
    u64 start = 0;
    for (const VB_CFI_REGION& r : m_p.regions) {
        const u64 region_bytes = u64(r.blocks) * r.block_bytes;
        // The offset is rounded down inside its own region, as block sizes differ between regions.
        // With four 32 KiB blocks followed by 128 KiB blocks, address 200,000 is 68,928 into the
        // second region and gives 131,072.
        if (address < start + region_bytes) return start + (address - start) / r.block_bytes * r.block_bytes;
        start += region_bytes;
    }
    // Past the die the result is the die size, which is no block's start; block_bytes gives 0 for
    // the same address.
    return size_bytes();
}

u64 VB_CFI_FLASH::block_bytes(u64 address) const
{
    u64 start = 0;
    for (const VB_CFI_REGION& r : m_p.regions) {
        start += u64(r.blocks) * r.block_bytes;
        if (address < start) return r.block_bytes;
    }
    return 0;
}

u32 VB_CFI_FLASH::block_erases(u64 address) const
{
    if (m_second_die && address >= size_bytes())
        return m_second_die->block_erases(address - size_bytes());
    auto it = m_erases.find(block_start(address));
    return it == m_erases.end() ? 0 : it->second;
}

bool VB_CFI_FLASH::block_locked(u64 address) const
{
    if (!m_may_lock) return false;
    // The feature bit makes blocks locked from the start, so m_unlocked records the exceptions: an
    // address is locked until its block's start is in the set. An empty pri_bytes with a primary
    // table present makes at() throw std::out_of_range.
    const bool locks_at_power_up = kelvo() && m_p.pri_address != 0 && (m_p.pri_bytes.at(0) & 0x20) != 0;
    return locks_at_power_up && m_unlocked.count(block_start(address)) == 0;
}

u32 VB_CFI_FLASH::query_byte(u64 word_address) const
{
    // Query addresses 0 and 1 give the manufacturer and device codes, whole on a wide bus.
    if (m_p.data_width >= 16 && word_address <= 1)
        return word_address == 0 ? m_p.manufacturer : m_p.device;
    u64 a = word_address;
    // Halving maps the even byte addresses to the table: byte 0x20 gives query address 0x10, the
    // letter Q, while byte 0x21 reads 0.
    if (m_p.data_width == 8 && !m_p.query_packed) {
        if (a % 2 != 0) return 0;
        a /= 2;
    }
    return a < m_query.size() ? m_query[a] : 0;
}

u32 VB_CFI_FLASH::read_array(u64 word_address) const
{
    const u64 byte_address = word_address * bytes_per_word();
    // A word lies in one page (words are aligned, pages a power of two).
    const u8* word_page = byte_address < size_bytes() ? page(byte_address) : nullptr;
    if (word_page == nullptr) return m_data_mask;  // every byte erased
    const u8* word = word_page + byte_address % PAGE_BYTES;
    if (m_corrupt.empty()) [[likely]]
        return word_value(word);
    u32 value = 0;
    for (u32 i = 0; i < m_word_bytes; ++i) {
        u8 b = word[i];
        // Faults are rare: no tree search on every read without them.
        if (!m_corrupt.empty()) [[unlikely]] {
            auto c = m_corrupt.find(byte_address + i);
            // The flip is applied on the way out and the stored byte stays as it is. A stored 0x3C
            // with flip 0x01 reads 0x3D. A byte of 0xFF counts as not programmed and is left
            // alone.
            if (c != m_corrupt.end() && b != 0xFF) b ^= c->second;
        }
        value |= u32(b) << (8 * i);
    }
    return value;
}

// Both families and both program methods end here. A locked or failing block sets error bits and
// returns before the array is touched, so neither the data nor the programmed-word count changes.
void VB_CFI_FLASH::program_word(u64 word_address, u32 data, u64 now_ns, bool buffered_word)
{
    const u64 byte_address = word_address * bytes_per_word();
    if (byte_address >= size_bytes()) return;
    if (kelvo() && block_locked(byte_address)) {
        m_status |= SR_PROGRAM_ERROR | SR_LOCKED;
        return;
    }
    if (!m_program_fail.empty() && m_program_fail.count(block_start(byte_address)) != 0) {
        m_status |= SR_PROGRAM_ERROR;
        m_amd_error = !kelvo();
        m_last_data = data;
        return;
    }
    u8* word = page(byte_address, true) + byte_address % PAGE_BYTES;  // the whole word's page
    // The AND is what makes programming clear bits and never set them: 0xF0F0 programmed with
    // 0x3CFF becomes 0x30F0. Getting ones back takes an erase.
    set_word_value(word, word_value(word) & data);
    ++m_words_programmed;
    m_last_data = data;
    m_last_was_erase = false;
    // Words from the write buffer set no busy time here, since program_buffer charges one time for
    // the whole buffer.
    if (!buffered_word) {
        // The common case uses the time scaled in advance, which saves a map search and a
        // floating-point multiplication for each word.
        if (m_slow_program.empty()) [[likely]]
            return set_busy_scaled(now_ns, m_word_program_scaled_ns, &m_program_busy_ns);
        auto slow = m_slow_program.find(block_start(byte_address));
        set_busy(now_ns, slow != m_slow_program.end() ? slow->second : word_program_ns(), &m_program_busy_ns);
    }
}

void VB_CFI_FLASH::program_buffer(u64 now_ns)
{
    // The buffer's block as a range, so that each word's look is a comparison.
    const u64 block = block_bytes(m_buffer_block);
    // The whole buffer is checked before anything is programmed, so one stray word leaves the
    // array unchanged.
    for (const auto& [address, data] : m_buffer) {
        const u64 byte_address = address * bytes_per_word();
        // The subtraction is unsigned, so one comparison covers both ends. With the block at
        // 0x20000 and a word at 0x1FFFE the difference wraps to a huge number and the word is
        // refused. A block size of 0 means the buffer's address was past the die, and block_start
        // is compared instead.
        const bool inside =
            block != 0 ? byte_address - m_buffer_block < block : block_start(byte_address) == m_buffer_block;
        if (!inside) {
            // Words outside the block of the buffer: the sequence is refused.
            m_status |= SR_PROGRAM_ERROR | SR_ERASE_ERROR;
            m_amd_error = !kelvo();
            m_buffer.clear();
            return;
        }
    }
    const auto slow = m_slow_program.find(m_buffer_block);
    const bool slow_block = !m_buffer.empty() && slow != m_slow_program.end();
    const u64 slow_ns = slow_block ? slow->second : 0;
    for (const auto& [address, data] : m_buffer) program_word(address, data, now_ns, true);
    m_buffer.clear();
    set_busy(now_ns, slow_block ? slow_ns : buffer_program_ns(), &m_program_busy_ns);
}

void VB_CFI_FLASH::erase_block(u64 word_address, u64 now_ns)
{
    const u64 byte_address = word_address * bytes_per_word();
    if (byte_address >= size_bytes()) return;
    const u64 start = block_start(byte_address);
    if (kelvo() && block_locked(start)) {
        m_status |= SR_ERASE_ERROR | SR_LOCKED;
        return;
    }
    // Set ahead of the failure check, so that a failing erase on an AMD-style part also reads DQ7
    // as 0 while busy.
    m_last_was_erase = true;
    if (m_erase_fail.count(start) != 0) {
        m_status |= SR_ERASE_ERROR;
        m_amd_error = !kelvo();
        set_busy(now_ns, block_erase_ns(), &m_erase_busy_ns);
        return;
    }
    const u64 n = block_bytes(start);
    for (u64 a = start; a < start + n; a += PAGE_BYTES) {
        const u64 index = a / PAGE_BYTES;
        const u64 page_start = index * PAGE_BYTES;
        // A missing page already reads as erased, so there is nothing to fill and no memory is
        // taken.
        if (!m_pages[index]) continue;
        // Blocks may be smaller than a page, so the fill is clipped to the block. For a 32 KiB
        // block at 0x8000, from is 0x8000 and to is 0x10000, and the lower half of the page keeps
        // its data.
        const u64 from = std::max(a, page_start) - page_start;
        const u64 to = std::min<u64>(start + n - page_start, PAGE_BYTES);
        std::memset(m_pages[index].get() + from, 0xFF, to - from);
    }
    // Locked and failing blocks have returned by now, so the count covers completed erases.
    ++m_erases[start];
    set_busy(now_ns, block_erase_ns(), &m_erase_busy_ns);
}

void VB_CFI_FLASH::erase_chip(u64 now_ns)
{
    // The step is never 0 inside the die, because the constructor made sure that the regions cover
    // it.
    for (u64 a = 0; a < size_bytes(); a += block_bytes(a)) erase_block(a / bytes_per_word(), now_ns);
}

void VB_CFI_FLASH::write(u64 word_address, u32 data, u64 now_ns)
{
    if (m_p.silent) return;
    if (m_second_die && word_address >= m_die_words) {
        m_second_die->write(word_address - m_die_words, data, now_ns);
        return;
    }
    data &= m_data_mask;
    if (kelvo())
        write_kelvo(word_address, data, now_ns);
    else
        write_amd(word_address, data, now_ns);
}

void VB_CFI_FLASH::write_kelvo(u64 word_address, u32 data, u64 now_ns)
{
    if (!busy(now_ns)) [[likely]] {
        // This comes before any look at the command byte: the cycle after 0x40 is data, so a value
        // such as 0xFF is programmed and not taken as read array.
        if (m_pending == PENDING::WORD_PROGRAM) {
            m_pending = PENDING::NONE;
            m_mode = MODE::STATUS;
            return program_word(word_address, data, now_ns, false);
        }
        const u8 command = static_cast<u8>(data);
        if (m_pending == PENDING::NONE && (command == 0x40 || command == 0x10)) {
            m_pending = PENDING::WORD_PROGRAM;
            return;
        }
    }
    write_kelvo_other(word_address, data, now_ns);
}

void VB_CFI_FLASH::write_kelvo_other(u64 word_address, u32 data, u64 now_ns)
{
    const u8 command = static_cast<u8>(data);
    // Checked ahead of m_pending, so a cycle written while busy can neither advance nor cancel a
    // command sequence.
    if (busy(now_ns)) {
        // A busy part takes only read-mode changes.
        if (command == 0x70) m_mode = MODE::STATUS;
        else if (command == 0xFF) m_mode = MODE::ARRAY;
        return;
    }
    switch (m_pending) {
    case PENDING::WORD_PROGRAM:
        m_pending = PENDING::NONE;
        m_mode = MODE::STATUS;
        program_word(word_address, data, now_ns, false);
        return;
    case PENDING::BUFFER_COUNT: {
        const u32 buffer_words = m_p.buffer_log2 == 0 ? 0 : (1u << m_p.buffer_log2) / bytes_per_word();
        // The cycle carries the count less one. With a 64-byte buffer on a 16-bit bus there are 32
        // words: 0x1F asks for 32 and is taken, 0x20 asks for 33 and is refused with both error
        // bits set.
        m_buffer_left = (data & 0xFFFF) + 1;
        m_buffer.clear();
        if (m_buffer_left > buffer_words) {
            m_status |= SR_PROGRAM_ERROR | SR_ERASE_ERROR;
            m_pending = PENDING::NONE;
            return;
        }
        m_buffer_block = block_start(word_address * bytes_per_word());
        m_pending = PENDING::BUFFER_DATA;
        return;
    }
    case PENDING::BUFFER_DATA:
        m_buffer.emplace_back(word_address, data);
        if (--m_buffer_left == 0) m_pending = PENDING::BUFFER_CONFIRM;
        return;
    case PENDING::BUFFER_CONFIRM:
        m_pending = PENDING::NONE;
        m_mode = MODE::STATUS;
        if (command == 0xD0) {
            // The block is taken again from the first data word, so that word, and not the address
            // of the count cycle, decides which block the others must lie in.
            m_buffer_block = m_buffer.empty() ? m_buffer_block : block_start(m_buffer.front().first * bytes_per_word());
            program_buffer(now_ns);
        } else {
            m_buffer.clear();
            m_status |= SR_PROGRAM_ERROR | SR_ERASE_ERROR;
        }
        return;
    case PENDING::ERASE_CONFIRM:
        m_pending = PENDING::NONE;
        m_mode = MODE::STATUS;
        // The block erased is the one addressed by this confirm cycle; the address of the 0x20
        // cycle is not kept.
        if (command == 0xD0)
            erase_block(word_address, now_ns);
        else
            m_status |= SR_PROGRAM_ERROR | SR_ERASE_ERROR;
        return;
    case PENDING::LOCK_CONFIRM:
        m_pending = PENDING::NONE;
        m_mode = MODE::STATUS;
        if (command == 0xD0)
            m_unlocked.insert(block_start(word_address * bytes_per_word()));
        else if (command == 0x01)
            m_unlocked.erase(block_start(word_address * bytes_per_word()));
        else
            m_status |= SR_PROGRAM_ERROR | SR_ERASE_ERROR;
        return;
    default:
        break;
    }
    switch (command) {
    case 0xFF: m_mode = MODE::ARRAY; break;
    case 0x90: m_mode = MODE::ID; break;
    case 0x98: m_mode = MODE::QUERY; break;
    case 0x70: m_mode = MODE::STATUS; break;
    // Error bits pile up over operations until this command clears them, so a status read can show
    // the failure of an earlier one. Ready needs no care here, as read() works it out from the
    // time.
    case 0x50: m_status &= ~(SR_ERASE_ERROR | SR_PROGRAM_ERROR | SR_LOCKED); break;
    case 0x40:
    case 0x10: m_pending = PENDING::WORD_PROGRAM; break;
    case 0xE8:
    case 0xE9:
        // On a part without a write buffer the command is ignored, and the mode stays as it was.
        if (m_p.buffer_log2 != 0) {
            m_pending = PENDING::BUFFER_COUNT;
            m_mode = MODE::STATUS;
        }
        break;
    case 0x20:
        m_pending = PENDING::ERASE_CONFIRM;
        m_mode = MODE::STATUS;
        break;
    case 0x60: m_pending = PENDING::LOCK_CONFIRM; break;
    default: break;  // not a command of the part: ignored
    }
}

u32 VB_CFI_FLASH::amd_cycle_address(u64 word_address) const
{
    // Dropping the upper address bits lets unlock cycles be written in any sector: word address
    // 0x10555 on a 16-bit bus still matches 0x555.
    return static_cast<u32>(word_address & (m_p.data_width == 8 ? 0xFFF : 0x7FF));
}

// The order of the checks matters. Cycles that belong to a running program or buffer load are
// taken first, so a data value of 0xF0 is not mistaken for a reset; then come reset, the error
// state, bypass and last the unlock sequences.
void VB_CFI_FLASH::write_amd(u64 word_address, u32 data, u64 now_ns)
{
    const u8 command = static_cast<u8>(data);
    const u32 cycle = amd_cycle_address(word_address);
    const u32 unlock1 = m_p.data_width == 8 ? 0xAAA : 0x555;
    const u32 unlock2 = m_p.data_width == 8 ? 0x555 : 0x2AA;
    const u32 query_address = m_p.data_width == 8 ? 0xAA : 0x55;
    if (busy(now_ns)) return;
    if (m_pending == PENDING::WORD_PROGRAM) {
        m_pending = PENDING::NONE;
        program_word(word_address, data, now_ns, false);
        return;
    }
    if (m_pending == PENDING::BUFFER_COUNT) {
        const u32 buffer_words = m_p.buffer_log2 == 0 ? 0 : (1u << m_p.buffer_log2) / bytes_per_word();
        m_buffer_left = (data & 0xFFFF) + 1;
        m_buffer.clear();
        m_pending = m_buffer_left > buffer_words ? PENDING::NONE : PENDING::BUFFER_DATA;
        if (m_pending == PENDING::NONE) m_amd_error = true;
        return;
    }
    if (m_pending == PENDING::BUFFER_DATA) {
        m_buffer.emplace_back(word_address, data);
        if (--m_buffer_left == 0) m_pending = PENDING::BUFFER_CONFIRM;
        return;
    }
    if (m_pending == PENDING::BUFFER_CONFIRM) {
        m_pending = PENDING::NONE;
        // The confirm has to fall in the block named by the 0x25 cycle. The words themselves are
        // checked against that block in program_buffer.
        if (command == 0x29 && block_start(word_address * bytes_per_word()) == m_buffer_block) {
            program_buffer(now_ns);
        } else {
            m_buffer.clear();
            m_amd_error = true;  // write-buffer abort: the part waits for a reset
        }
        return;
    }
    if (command == 0xF0) {
        m_pending = PENDING::NONE;
        m_mode = MODE::ARRAY;
        m_amd_error = false;
        return;
    }
    // After an error the part answers to reset alone, which is handled just above and so has to
    // stay ahead of this line.
    if (m_amd_error) return;
    if (m_bypass && m_pending == PENDING::NONE) {
        if (command == 0xA0) m_pending = PENDING::WORD_PROGRAM;
        else if (command == 0x90) m_pending = PENDING::LOCK_CONFIRM;  // exit bypass: 0x00 follows
        return;
    }
    // A second cycle other than 0x00 drops the exit and leaves the part in bypass.
    if (m_bypass && m_pending == PENDING::LOCK_CONFIRM) {
        m_pending = PENDING::NONE;
        if (command == 0x00) m_bypass = false;
        return;
    }
    // A wrong address or byte within the unlock cycles returns to NONE, so the sequence starts
    // over. A sector erase on a 16-bit bus goes 0x555/0xAA, 0x2AA/0x55, 0x555/0x80, 0x555/0xAA,
    // 0x2AA/0x55, then 0x30 at the sector.
    switch (m_pending) {
    case PENDING::NONE:
        if (cycle == unlock1 && command == 0xAA) m_pending = PENDING::AMD_UNLOCK1;
        else if (cycle == query_address && command == 0x98) m_mode = MODE::QUERY;
        return;
    case PENDING::AMD_UNLOCK1:
        m_pending = cycle == unlock2 && command == 0x55 ? PENDING::AMD_UNLOCK2 : PENDING::NONE;
        return;
    case PENDING::AMD_UNLOCK2:
        m_pending = PENDING::NONE;
        // Tested before the unlock1 check below, because this command is written at an address in
        // the sector to be programmed and not at 0x555.
        if (command == 0x25) {
            m_buffer_block = block_start(word_address * bytes_per_word());
            if (m_p.buffer_log2 != 0) m_pending = PENDING::BUFFER_COUNT;
            return;
        }
        if (cycle != unlock1) return;
        if (command == 0x90) m_mode = MODE::ID;
        else if (command == 0xA0) m_pending = PENDING::WORD_PROGRAM;
        else if (command == 0x20) m_bypass = true;
        else if (command == 0x80) m_pending = PENDING::AMD_ERASE1;
        return;
    case PENDING::AMD_ERASE1:
        m_pending = cycle == unlock1 && command == 0xAA ? PENDING::AMD_ERASE2 : PENDING::NONE;
        return;
    case PENDING::AMD_ERASE2:
        m_pending = cycle == unlock2 && command == 0x55 ? PENDING::AMD_ERASE3 : PENDING::NONE;
        return;
    case PENDING::AMD_ERASE3:
        m_pending = PENDING::NONE;
        // The sector address may be anything, whereas chip erase also requires the unlock1
        // address.
        if (command == 0x30) erase_block(word_address, now_ns);
        else if (command == 0x10 && cycle == unlock1) erase_chip(now_ns);
        return;
    default:
        m_pending = PENDING::NONE;
        return;
    }
}

u32 VB_CFI_FLASH::read(u64 word_address, u64 now_ns)
{
    if (m_p.silent) return m_data_mask;
    if (m_second_die && word_address >= m_die_words)
        return m_second_die->read(word_address - m_die_words, now_ns);
    if (!kelvo()) {
        if (busy(now_ns) || m_amd_error) {
            // Each status read flips DQ6, so two reads in a row differ in that bit, while array
            // reads of the same word agree. Pollers tell the end of an operation by this, and it
            // is a reason why read() cannot be const.
            m_toggle ^= DQ6;
            u32 status = m_toggle;
            // With 0x1234 as the last data, bit 7 is 0 and DQ7 reads 1 until the busy time is
            // over. After an erase the bit is left 0.
            if (!m_last_was_erase) status |= ~m_last_data & DQ7;
            // DQ5 waits for the busy time to pass, so a failing erase first looks like a normal
            // one in progress.
            if (m_amd_error && !busy(now_ns)) status |= DQ5;
            return status;
        }
        if (m_mode == MODE::QUERY) return query_byte(word_address);
        if (m_mode == MODE::ID) {
            // Byte mode: the autoselect words sit at even byte addresses.
            if (m_p.data_width == 8 && (word_address & 1) != 0) return 0;
            // On an 8-bit bus the address is halved first: byte 0x1C selects word 0x0E.
            switch ((m_p.data_width == 8 ? word_address / 2 : word_address) & 0xFF) {
            case 0x00: return m_p.manufacturer;
            case 0x01: return m_p.device;
            case 0x0E: return m_p.extended_id1;
            case 0x0F: return m_p.extended_id2;
            default: return 0;
            }
        }
        return read_array(word_address);
    }
    // While busy the status hides whatever mode is set; a part switched to array mode in the
    // meantime gives array data once the time has passed.
    if (busy(now_ns) || m_mode == MODE::STATUS) {
        const u8 status = static_cast<u8>((m_status & ~SR_READY) | (busy(now_ns) ? 0 : SR_READY));
        return status;
    }
    if (m_mode == MODE::QUERY) return query_byte(word_address);
    if (m_mode == MODE::ID) {
        switch (word_address & 0xFF) {
        case 0x00: return m_p.manufacturer;
        case 0x01: return m_p.device;
        default: return 0;
        }
    }
    return read_array(word_address);
}
