/*
 * Simulates a NAND part as a state machine driven by command, address and data cycles, with time
 * passed in by the caller. A command picks the state, address cycles collect in m_address, and the
 * data or confirm cycle that follows decodes them. Reads go from the array through m_register to
 * the bus, and programs go from the bus through m_buffer into the array. Results are worked out at
 * once, while m_busy_until holds back later cycles until the operation's time has passed. Cycles
 * that do not fit the state are counted as protocol errors, not thrown.
 */
#include "virtual_board/models/nand_flash_model.h"

#include "virtual_board/vb_big_block.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace {

// These bits add up: an idle, unprotected part answers 0x80 + 0x60 = 0xE0, and 0xE1 after a failed
// program or erase. While busy without a failure it answers 0x80.
constexpr u8 STATUS_FAIL = 0x01;
constexpr u8 STATUS_REWRITE = 0x08;
constexpr u8 STATUS_READY = 0x60;  // ready and array ready
constexpr u8 STATUS_NOT_PROTECTED = 0x80;
constexpr u8 ON_DIE_CORRECTION = 0x08;
constexpr u8 FEATURE_ARRAY = 0x90;

// CRC-16 of the parameter page: polynomial 0x8005, initial value 0x4F4E, no reflection.
u16 parameter_crc(const u8* data, u32 n)
{
    // Each byte enters at the top of the register and is shifted out highest bit first. The casts
    // to u16 drop the bits that the shift pushes above bit 15.
    u16 crc = 0x4F4E;
    for (u32 i = 0; i < n; ++i) {
        crc ^= static_cast<u16>(data[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<u16>((crc << 1) ^ 0x8005) : static_cast<u16>(crc << 1);
    }
    return crc;
}

// Stores the value lowest byte first, so 2048 becomes 00 08 00 00. The caller makes sure that four
// bytes fit at the offset.
void put32(std::vector<u8>& p, u32 at, u32 v)
{
    for (u32 i = 0; i < 4; ++i)
        p[at + i] = static_cast<u8>(v >> (8 * i));
}

// A part of the size and bus width; the 16-bit part's device code is 0x10 above the 8-bit one's.
VB_NAND_PARAMS sized(const char* prefix, u32 mbit, u32 bus_width, u32 device_base, bool small_page)
{
    // bit_width(mbit) - 1 is the base-2 logarithm for a power of two. 128 Mbit gives 7, so a
    // small-page part gets 0x37 on 8 bits and 0x47 on 16. The size is not checked here but in the
    // VB_NAND_FLASH constructor.
    VB_NAND_PARAMS p;
    p.name = prefix + std::to_string(mbit) + (bus_width == 16 ? "W" : "");
    p.size_mbit = mbit;
    p.device = static_cast<u8>(device_base + (bus_width == 16 ? 0x10 : 0) + std::bit_width(mbit) - 1);
    p.small_page = small_page;
    p.bus_width = bus_width;
    return p;
}

}  // namespace

VB_NAND_PARAMS VB_NAND_PARAMS::small(u32 mbit, u32 bus_width)
{
    VB_NAND_PARAMS p = sized("SP", mbit, bus_width, 0x30, true);
    p.read_ns = 12000;
    p.program_ns = 200000;
    return p;
}

VB_NAND_PARAMS VB_NAND_PARAMS::large(u32 mbit, u32 bus_width)
{
    VB_NAND_PARAMS p = sized("LP", mbit, bus_width, 0x50, false);
    p.maker = 0x05;
    p.read_ns = 25000;
    p.program_ns = 250000;
    return p;
}

// Changes this object and returns it, so the call can be chained onto small() or large(). The
// die's correction still costs ON_DIE_READ_NS per page read, as that time is not a parameter.
VB_NAND_PARAMS& VB_NAND_PARAMS::instant()
{
    read_ns = program_ns = erase_ns = feature_ns = 0;
    return *this;
}

VB_NAND_FLASH::VB_NAND_FLASH(VB_NAND_PARAMS params) : m_p(std::move(params))
{
    if (m_p.bus_width != 8 && m_p.bus_width != 16)
        throw std::invalid_argument("NAND bus width must be 8 or 16");
    // A power of two shares no bit with the number below it: 128 & 127 is 0, while 96 & 95 is 64
    // and is refused. The upper limit also keeps a large-page part within its two row cycles: 1024
    // blocks of 64 pages are 65536 rows.
    if (m_p.size_mbit < 8 || m_p.size_mbit > 1024 || (m_p.size_mbit & (m_p.size_mbit - 1)) != 0)
        throw std::invalid_argument("NAND size must be a power of two from 8 to 1024 Mbit");
    const u64 array_bytes = u64(n_blocks()) * block_bytes();
    m_array = std::unique_ptr<u8, ARRAY_FREE>(static_cast<u8*>(vb_big_block_allocate(array_bytes)),
                                              ARRAY_FREE{array_bytes});
    // No block counts as written yet, so the contents of the fresh room do not matter: reads give
    // 0xFF until block_store fills a block.
    m_written.assign(n_blocks(), false);
    m_register.assign(page_bytes(), 0xFF);
}

// The deleter carries the size because the release call needs it as well as the pointer.
void VB_NAND_FLASH::ARRAY_FREE::operator()(u8* array) const
{
    vb_big_block_free(array, bytes);
}

// Looks at the first of the four parameter bytes stored for the feature. A feature that was never
// set counts as off.
bool VB_NAND_FLASH::on_die_correction() const
{
    const auto it = m_features.find(FEATURE_ARRAY);
    return it != m_features.end() && (it->second[0] & ON_DIE_CORRECTION) != 0;
}

// Returns null for a block outside the part, even with `create`. The fill with ones happens here
// and not at erase, which makes erasing a mere change of flag. Code that wants to change the array
// must therefore come through this method, or it would work on stale bytes.
u8* VB_NAND_FLASH::block_store(u32 block, bool create)
{
    if (block >= m_written.size())
        return nullptr;
    u8* const store = m_array.get() + block * block_bytes();
    if (!m_written[block]) {
        if (!create)
            return nullptr;
        std::memset(store, 0xFF, block_bytes());
        m_written[block] = true;
    }
    return store;
}

const u8* VB_NAND_FLASH::block_store(u32 block) const
{
    return block < m_written.size() && m_written[block] ? m_array.get() + block * block_bytes() : nullptr;
}

u8 VB_NAND_FLASH::stored_byte(u32 block, u32 page, u32 byte) const
{
    const u8* store = block_store(block);
    return store == nullptr ? 0xFF : store[u64(page) * page_bytes() + byte];
}

// The end time itself counts as ready, so an operation with a busy time of zero lets the next
// cycle in at the same clock value.
bool VB_NAND_FLASH::ready(u64 now_ns) const { return !m_never_ready && now_ns >= m_busy_until; }

u8 VB_NAND_FLASH::status(u64 now_ns) const
{
    u8 s = m_write_protect ? 0 : STATUS_NOT_PROTECTED;
    if (ready(now_ns))
        s |= STATUS_READY;
    if (m_fail)
        s |= STATUS_FAIL;
    if (m_rewrite && on_die_correction())
        s |= STATUS_REWRITE;
    return s;
}

// The end time is replaced, not extended, which suits callers that begin an operation on a ready
// part. The total takes the full time even if a reset later cuts the wait short.
void VB_NAND_FLASH::begin_busy(u64 now_ns, u64 ns)
{
    m_busy_until = now_ns + ns;
    m_busy_total_ns += ns;
}

// Used for programs and erases, not for page reads, so an armed hang waits through reads. The
// arming is used up once, but m_never_ready then stays set for the life of the object.
void VB_NAND_FLASH::begin_array_busy(u64 now_ns, u64 ns)
{
    if (m_hang_next) {
        m_hang_next = false;
        m_never_ready = true;
    }
    begin_busy(now_ns, ns);
}

// Gives the offset in bus words, to be added to the column from the address. On an 8-bit part 0x01
// gives 256 and 0x50 gives 512; on a 16-bit part 0x50 gives 256, since 512 bytes are 256 words.
u32 VB_NAND_FLASH::pointer_base() const
{
    if (!m_p.small_page)
        return 0;
    const u32 half = data_bytes_per_page() / 2 / word_bytes();
    if (m_pointer == 0x01)
        return half;
    if (m_pointer == 0x50)
        return data_bytes_per_page() / word_bytes();
    return 0;
}

void VB_NAND_FLASH::command(u8 value, u64 now_ns)
{
    if (!ready(now_ns) && value != 0x70 && value != 0xFF) {
        ++m_protocol_errors;
        return;
    }
    switch (value) {
    case 0x00:
    case 0x01:
    case 0x50:
        if (m_p.small_page) {
            // A 16-bit page has 256 data words, which one column byte reaches in full, so there is
            // no second half to select.
            if (value == 0x01 && m_p.bus_width == 16) {
                ++m_protocol_errors;
                return;
            }
            // The pointer outlives this command's state: 0x50 followed by 0x80 starts a program in
            // the spare area.
            m_pointer = value;
        }
        m_state = STATE::READ_ADDRESS;
        m_address.clear();
        return;
    case 0x30:
        if (m_p.small_page || m_state != STATE::READ_ADDRESS) {
            ++m_protocol_errors;
            return;
        }
        {
            u32 block = 0, page = 0, column = 0;
            if (!take_page_address(&block, &page, &column))
                return;
            // The register is filled before the busy time has run, but read_data gives out none of
            // it until the part is ready.
            load_page(block, page, now_ns);
            m_read_column = column;
            m_state = STATE::READ_DATA;
        }
        return;
    case 0x60:
        m_state = STATE::ERASE_ADDRESS;
        m_address.clear();
        return;
    case 0xD0:
        // The row must be complete, with 3 cycles on a small page and 2 on a large one. The range
        // of the block is left to erase_block, which reports a bad one through the status.
        if (m_state != STATE::ERASE_ADDRESS || m_address.size() != row_cycles()) {
            ++m_protocol_errors;
            m_state = STATE::IDLE;
            return;
        }
        erase_block(now_ns);
        return;
    case 0x80:
        m_state = STATE::PROGRAM_ADDRESS;
        m_address.clear();
        return;
    case 0x10:
        // A confirm straight after the address, with no data, programs a buffer of ones. No stored
        // bit changes, but the program still counts and takes its time.
        if (m_state == STATE::PROGRAM_ADDRESS) {
            u32 block = 0, page = 0, column = 0;
            if (!take_page_address(&block, &page, &column))
                return;
            m_program_block = block, m_program_page = page;
            m_buffer.assign(page_bytes(), 0xFF);
            m_state = STATE::PROGRAM_DATA;
        }
        if (m_state != STATE::PROGRAM_DATA) {
            ++m_protocol_errors;
            return;
        }
        program_page(now_ns);
        return;
    case 0x70:
        // The page register and read column are left alone, so a later 0x00 can carry on reading
        // where the data stopped.
        m_state = STATE::STATUS;
        return;
    case 0x90:
        m_state = STATE::ID_ADDRESS;
        m_address.clear();
        return;
    case 0xEC:
        m_state = STATE::PARAM_ADDRESS;
        return;
    case 0xEF:
        m_state = STATE::FEATURE_ADDRESS;
        return;
    case 0xFF:
        // Reset ends a normal wait at once, but cannot revive a part that hangs. Features and the
        // array keep their contents, and a program or erase already begun has had its effect.
        if (!m_never_ready)
            m_busy_until = now_ns;
        m_state = STATE::IDLE;
        m_pointer = 0x00;
        m_fail = false;
        return;
    default:
        ++m_protocol_errors;
        return;
    }
}

void VB_NAND_FLASH::address(u8 value, u64 now_ns)
{
    if (!ready(now_ns)) {
        ++m_protocol_errors;
        return;
    }
    switch (m_state) {
    case STATE::READ_ADDRESS:
        m_address.push_back(value);
        // Small-page reads start after the last address cycle.
        if (m_p.small_page && m_address.size() == column_cycles() + row_cycles()) {
            u32 block = 0, page = 0, column = 0;
            if (!take_page_address(&block, &page, &column))
                return;
            load_page(block, page, now_ns);
            m_read_column = pointer_base() + column;
            // The second-half pointer serves one operation and is dropped after its use, while
            // 0x50 stays for the next.
            if (m_pointer == 0x01)
                m_pointer = 0x00;
            m_state = STATE::READ_DATA;
        }
        return;
    case STATE::PROGRAM_ADDRESS:
    case STATE::ERASE_ADDRESS:
        m_address.push_back(value);
        return;
    case STATE::ID_ADDRESS:
        // An address that matches neither case leaves the list empty, and read_data then answers
        // zeros.
        m_id.clear();
        if (value == 0x00)
            m_id = {m_p.maker, m_p.device, 0x00, static_cast<u8>(m_p.bus_width == 16 ? 0x40 : 0x00)};
        else if (value == 0x20 && m_p.onfi)
            m_id = {'O', 'N', 'F', 'I'};
        m_id_index = 0;
        m_state = STATE::ID_DATA;
        return;
    case STATE::PARAM_ADDRESS:
        if (value != 0x00 || !m_p.onfi) {
            ++m_protocol_errors;
            m_state = STATE::IDLE;
            return;
        }
        // The parameter page shares m_id with the short ID, so both are read out through the
        // ID_DATA state.
        m_id = parameter_page();
        m_id_index = 0;
        begin_busy(now_ns, m_p.read_ns);
        m_state = STATE::ID_DATA;
        return;
    case STATE::FEATURE_ADDRESS:
        m_feature_address = value;
        m_feature_index = 0;
        m_state = STATE::FEATURE_DATA;
        return;
    default:
        ++m_protocol_errors;
        return;
    }
}

// Shared by reads and programs, so that a bad address ends either one in the same way. Callers
// must return at once on false, as the outputs may hold values out of range.
bool VB_NAND_FLASH::take_page_address(u32* block, u32* page, u32* column)
{
    if (decode_page_address(block, page, column))
        return true;
    ++m_protocol_errors;
    m_state = STATE::IDLE;
    return false;
}

bool VB_NAND_FLASH::decode_page_address(u32* block, u32* page, u32* column) const
{
    // The exact count is checked first because the lines below index m_address without a further
    // test.
    if (m_address.size() != column_cycles() + row_cycles())
        return false;
    u32 row = 0;
    if (m_p.small_page) {
        *column = m_address[0];
        // The low 5 bits of the row are the page and the rest is the block: row 291 is page 3 of
        // block 9, as 9 * 32 + 3 = 291. Large pages use 6 bits, where row 579 is page 3 of block
        // 9.
        row = m_address[1] | (m_address[2] << 8) | (m_address[3] << 16);
        *page = row & 31;
        *block = row >> 5;
    } else {
        *column = m_address[0] | (m_address[1] << 8);
        row = m_address[2] | (m_address[3] << 8);
        *page = row & 63;
        *block = row >> 6;
    }
    // The column is limited in bus words, spare area included: 2112 on an 8-bit large page and
    // 1056 on a 16-bit one.
    return *block < n_blocks() && *column < page_bytes() / word_bytes();
}

void VB_NAND_FLASH::load_page(u32 block, u32 page, u64 now_ns)
{
    ++m_page_reads;
    m_rewrite = false;
    // The page's bytes, or an erased page's ones.
    if (const u8* store = block_store(block))
        std::memcpy(m_register.data(), store + u64(page) * page_bytes(), page_bytes());
    else
        std::memset(m_register.data(), 0xFF, page_bytes());
    // Faults are applied to the register copy, so the stored bytes stay as they were programmed.
    // With correction on, one flip is dropped and reported; two or more are all applied and
    // nothing is reported.
    std::vector<u32> flips;
    for (const auto& [key, bit] : m_flips)
        if (key == PAGE_KEY{block, page})
            flips.push_back(bit);
    // The die's own correction mends a page with a single drifted bit.
    if (on_die_correction() && flips.size() == 1) {
        m_rewrite = true;
        flips.clear();
    }
    for (u32 bit : flips)
        m_register[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
    // Stuck bits come last and win over a flip of the same bit. They are not part of the
    // correction's count. Bit 3 of byte 5 is stored as 43, which leads back to byte 43 / 8 = 5 and
    // mask 1 << 3.
    for (const auto& [key, bit] : m_stuck)
        if (key == PAGE_KEY{block, page})
            m_register[bit / 8] &= static_cast<u8>(~(1u << (bit % 8)));
    begin_busy(now_ns, on_die_correction() ? ON_DIE_READ_NS : m_p.read_ns);
}

void VB_NAND_FLASH::write_data(u32 word, u64 now_ns)
{
    // A cycle while busy is lost (loaders also clock words at a busy part).
    if (!ready(now_ns)) {
        ++m_protocol_errors;
        return;
    }
    // The cycle of nearly every scan on a program: a data word into the page buffer.
    if (m_state == STATE::PROGRAM_DATA) {
        buffer_word(word);
        return;
    }
    // A data cycle outside a program or a feature write has no place (a loader clocks
    // stray words at a part between its commands).
    if (m_state != STATE::FEATURE_DATA && m_state != STATE::PROGRAM_ADDRESS) {
        ++m_protocol_errors;
        return;
    }
    write_other(word, now_ns);
}

void VB_NAND_FLASH::write_other(u32 word, u64 now_ns)
{
    if (m_state == STATE::FEATURE_DATA) {
        m_feature_data[m_feature_index++] = static_cast<u8>(word);
        // The feature takes effect as a whole with the fourth byte. A sequence broken off earlier
        // leaves the old setting in force.
        if (m_feature_index == 4) {
            m_features[m_feature_address] = m_feature_data;
            begin_busy(now_ns, m_p.feature_ns);
            m_state = STATE::IDLE;
        }
        return;
    }
    // The first data word closes the address phase. The buffer starts as ones so that bytes the
    // caller does not send leave the stored bits alone, which is what makes partial programs work.
    if (m_state == STATE::PROGRAM_ADDRESS) {
        u32 block = 0, page = 0, column = 0;
        if (!take_page_address(&block, &page, &column))
            return;
        m_program_block = block, m_program_page = page;
        m_program_column = pointer_base() + column;
        m_buffer.assign(page_bytes(), 0xFF);
        m_state = STATE::PROGRAM_DATA;
    }
    if (m_state != STATE::PROGRAM_DATA) {
        ++m_protocol_errors;
        return;
    }
    buffer_word(word);
}

void VB_NAND_FLASH::buffer_word(u32 word)
{
    const u64 at = u64(m_program_column) * word_bytes();
    // A word past the end of the page is dropped and the column stays put, so each further word is
    // counted as an error too.
    if (at + word_bytes() > m_buffer.size()) {
        ++m_protocol_errors;
        return;
    }
    m_buffer[at] = static_cast<u8>(word);
    if (word_bytes() == 2)
        m_buffer[at + 1] = static_cast<u8>(word >> 8);
    ++m_program_column;
}

u32 VB_NAND_FLASH::page_programs(u32 block, u32 page) const
{
    const auto it = m_page_programs.find({block, page});
    return it == m_page_programs.end() ? 0 : it->second;
}

void VB_NAND_FLASH::program_page(u64 now_ns)
{
    m_state = STATE::IDLE;
    if (m_pointer == 0x01)
        m_pointer = 0x00;
    // A protected part skips the operation entirely: no count, no busy time, and the fail bit
    // keeps its earlier value.
    if (m_write_protect)
        return;
    ++m_programs;
    ++m_page_programs[{m_program_block, m_program_page}];
    // The hook runs before the fault sets are looked up, so a failure or hang it arms applies to
    // this very program.
    if (m_on_page_program)
        m_on_page_program(m_program_block, m_program_page);
    m_fail = m_fail_program.count({m_program_block, m_program_page}) != 0 ||
             m_fail_program_block.count(m_program_block) != 0;
    if (!m_fail) {
        u8* page = block_store(m_program_block, true) + u64(m_program_page) * page_bytes();
        // Combining with AND can clear bits but not set them: 0xF0 stored and 0xCC sent give 0xC0.
        // A failed program skips this and leaves the page unchanged.
        for (u32 i = 0; i < page_bytes(); ++i)
            page[i] &= m_buffer[i];
    }
    begin_array_busy(now_ns, m_p.program_ns);
}

void VB_NAND_FLASH::erase_block(u64 now_ns)
{
    m_state = STATE::IDLE;
    if (m_write_protect)
        return;
    // The page bits of the row are shifted away, so any page of a block selects it for the erase.
    u32 block = 0;
    if (m_p.small_page)
        block = (m_address[0] | (m_address[1] << 8) | (m_address[2] << 16)) >> 5;
    else
        block = (m_address[0] | (m_address[1] << 8)) >> 6;
    ++m_erases;
    m_fail = block >= n_blocks() || m_fail_erase.count(block) != 0;
    if (!m_fail) {
        // The bytes stay in the room, hidden by the flag, until the block is next created. Program
        // counts and read flips of the block go too, while stuck bits and armed failures stay.
        m_written[block] = false;
        for (auto it = m_page_programs.begin(); it != m_page_programs.end();)
            it = it->first.first == block ? m_page_programs.erase(it) : std::next(it);
        for (auto it = m_flips.begin(); it != m_flips.end();)
            it = it->first.first == block ? m_flips.erase(it) : std::next(it);
    }
    begin_array_busy(now_ns, m_p.erase_ns);
}

u32 VB_NAND_FLASH::read_data(u64 now_ns)
{
    const u32 ones = m_p.bus_width == 16 ? 0xFFFF : 0xFF;
    // Status is answered before the ready check, as polling a busy part is its purpose. On a
    // 16-bit bus the upper byte is zero.
    if (m_state == STATE::STATUS)
        return status(now_ns);
    if (!ready(now_ns)) {
        ++m_protocol_errors;
        return ones;
    }
    if (m_state == STATE::READ_ADDRESS && m_address.empty())
        m_state = STATE::READ_DATA;  // 0x00 after a status read goes back to the data
    if (m_state == STATE::ID_DATA)
        return m_id_index < m_id.size() ? m_id[m_id_index++] : 0x00;
    if (m_state != STATE::READ_DATA) {
        ++m_protocol_errors;
        return ones;
    }
    const u64 at = u64(m_read_column) * word_bytes();
    // The column moves on even past the end of the page, where reads give ones without counting an
    // error.
    ++m_read_column;
    if (at + word_bytes() > m_register.size())
        return ones;
    return word_bytes() == 2 ? (m_register[at] | (m_register[at + 1] << 8)) : m_register[at];
}

std::vector<u8> VB_NAND_FLASH::parameter_page() const
{
    std::vector<u8> p(256, 0);
    std::memcpy(p.data(), "ONFI", 4);
    p[4] = 0x02;                                 // revision 1.0
    p[6] = m_p.bus_width == 16 ? 0x01 : 0x00;    // features: 16-bit data bus
    std::memset(p.data() + 32, ' ', 12);
    std::memcpy(p.data() + 32, "VBOARD", 6);     // manufacturer
    std::memset(p.data() + 44, ' ', 20);
    std::memcpy(p.data() + 44, m_p.name.data(), std::min<std::size_t>(m_p.name.size(), 20));
    p[64] = m_p.maker;
    put32(p, 80, data_bytes_per_page());
    p[84] = static_cast<u8>(spare_bytes_per_page());
    put32(p, 92, pages_per_block());
    put32(p, 96, n_blocks());
    p[100] = 1;                                   // one logical unit
    // The column cycles go in the high half and the row cycles in the low half: 0x13 for a small
    // page, 0x22 for a large one.
    p[101] = static_cast<u8>((column_cycles() << 4) | row_cycles());
    p[102] = 1;                                   // bits per cell
    // The sum covers bytes 0 to 253 and must be taken after all of them are set. It fills the last
    // two bytes, low byte first.
    const u16 crc = parameter_crc(p.data(), 254);
    p[254] = static_cast<u8>(crc);
    p[255] = static_cast<u8>(crc >> 8);
    std::vector<u8> copies;
    for (int i = 0; i < 3; ++i)
        copies.insert(copies.end(), p.begin(), p.end());
    return copies;
}

std::vector<u8> VB_NAND_FLASH::page_data(u32 block, u32 page) const
{
    std::vector<u8> out(data_bytes_per_page());
    for (u32 i = 0; i < out.size(); ++i)
        out[i] = stored_byte(block, page, i);
    return out;
}

std::vector<u8> VB_NAND_FLASH::page_spare(u32 block, u32 page) const
{
    std::vector<u8> out(spare_bytes_per_page());
    for (u32 i = 0; i < out.size(); ++i)
        out[i] = stored_byte(block, page, data_bytes_per_page() + i);
    return out;
}

std::vector<u8> VB_NAND_FLASH::read_bytes(u64 data_address, u64 n) const
{
    std::vector<u8> out(n);
    for (u64 i = 0; i < n; ++i) {
        // Addresses count data bytes and skip the spare areas. On a small page, 16896 is block 1,
        // page 1, byte 0, as a block holds 16384 data bytes. Addresses past the part read as 0xFF.
        const u64 a = data_address + i;
        const u32 block = static_cast<u32>(a / block_data_bytes());
        const u32 in_block = static_cast<u32>(a % block_data_bytes());
        out[i] = stored_byte(block, in_block / data_bytes_per_page(), in_block % data_bytes_per_page());
    }
    return out;
}

// A block that was written but holds nothing but ones also counts as erased. Read flips and stuck
// bits are not considered.
bool VB_NAND_FLASH::block_erased(u32 block) const
{
    const u8* store = block_store(block);
    return store == nullptr || std::all_of(store, store + block_bytes(), [](u8 b) { return b == 0xFF; });
}

void VB_NAND_FLASH::poke(u64 data_address, const std::vector<u8>& bytes)
{
    for (u64 i = 0; i < bytes.size(); ++i) {
        const u64 a = data_address + i;
        const u32 in_block = static_cast<u32>(a % block_data_bytes());
        // Going byte by byte lets a range cross pages and blocks without touching the spare bytes
        // between them.
        poke_page(static_cast<u32>(a / block_data_bytes()), in_block / data_bytes_per_page(),
                  in_block % data_bytes_per_page(), {bytes[i]});
    }
}

void VB_NAND_FLASH::poke_page(u32 block, u32 page, u32 byte_in_page, const std::vector<u8>& bytes)
{
    u8* store = block_store(block, true);
    if (store == nullptr || page >= pages_per_block() || byte_in_page + bytes.size() > page_bytes())
        throw std::out_of_range("NAND poke past the part");
    // This overwrites, so unlike a program it can turn a 0 back into a 1. Program counts and busy
    // time are not touched.
    std::copy(bytes.begin(), bytes.end(), store + u64(page) * page_bytes() + byte_in_page);
}

void VB_NAND_FLASH::flip_stored_bit(u32 block, u32 page, u32 byte_in_page, u32 bit)
{
    // The change is made in the array itself, so the die's correction neither sees nor mends it,
    // unlike a flip from add_read_flip.
    u8* store = block_store(block, true);
    store[u64(page) * page_bytes() + byte_in_page] ^= static_cast<u8>(1u << bit);
}

void VB_NAND_FLASH::mark_factory_bad(u32 block, u32 page)
{
    poke_page(block, page, data_bytes_per_page() + marker_spare_byte(), {0x00});
    // On a 16-bit part the marker fills a whole bus word, so both of its bytes are cleared. The
    // marker is ordinary array data, and a successful erase of the block removes it.
    if (m_p.bus_width == 16)
        poke_page(block, page, data_bytes_per_page() + marker_spare_byte() + 1, {0x00});
}
