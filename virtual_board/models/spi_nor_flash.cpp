/*
 * Emulates a serial NOR flash down to the clock: bits or whole bytes come in between select and
 * deselect, on_byte answers reads as they stream, and execute_write carries out the collected
 * command at deselect. Each byte taken prepares in m_out the byte that goes out during the next
 * one, a rule the bitwise, bytewise and block paths share. Contents are kept in sparse blocks, an
 * absent one meaning erased (0xFF), with a one-block cache that must follow when blocks come or
 * go. Programs and erases need the write enable latch and start a busy time measured against
 * now_ns.
 */
#include "virtual_board/models/spi_nor_flash.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace {

// Opcodes of the JEDEC SPI NOR command set (and the common register extensions).
enum : u8 {
    OP_WRSR = 0x01, OP_PP = 0x02, OP_READ = 0x03, OP_WRDI = 0x04, OP_RDSR = 0x05, OP_WREN = 0x06,
    OP_FAST_READ = 0x0B, OP_PP4 = 0x12, OP_READ4 = 0x13, OP_BRRD = 0x16, OP_BRWR = 0x17,
    OP_SE4K = 0x20, OP_SE4K4 = 0x21, OP_RDCR = 0x35, OP_WR3E = 0x3E, OP_RD3F = 0x3F,
    OP_SFDP = 0x5A, OP_BULK2 = 0x60, OP_WREVCR = 0x61, OP_RDEVCR = 0x65, OP_RDFSR = 0x70,
    OP_WRVCR = 0x81, OP_RDVCR = 0x85, OP_RDID = 0x9F, OP_RES = 0xAB, OP_AAI = 0xAD,
    OP_WRNVCR = 0xB1, OP_RDNVCR = 0xB5, OP_EN4B = 0xB7, OP_DP = 0xB9, OP_BULK = 0xC7,
    OP_SE = 0xD8, OP_SE4 = 0xDC, OP_EX4B = 0xE9,
};

constexpr u8 SR_WIP = 0x01;
constexpr u8 SR_WEL = 0x02;
constexpr u8 SR_SRWD = 0x80;
constexpr u8 SR_QE6 = 0x40;
constexpr u8 FSR_READY = 0x80;
constexpr u8 FSR_FOUR_BYTE = 0x01;
constexpr u8 EVCR_QUAD_DISABLE = 0x80;  // active low
constexpr u8 EVCR_DUAL_DISABLE = 0x40;  // active low
constexpr u16 NVCR_THREE_BYTE = 0x0001;  // 0: 32-bit addresses at power-on
constexpr u16 NVCR_QUAD_DISABLE = 0x0008;
constexpr u16 NVCR_DUAL_DISABLE = 0x0004;
constexpr u8 BANK_EXTADD = 0x80;
// A write command keeps at most this many bytes (a page and its header, with room).
constexpr std::size_t MAX_COMMAND_BYTES = 8 + 4096;

// The commands on_byte answers byte by byte after their opcode; every other one drives
// 0xFF and only collects its bytes.
bool answers_after_opcode(u8 opcode)
{
    // data_run drives 0xFF for opcodes not listed here, so this list has to match the cases in
    // on_byte; one missing would read correctly byte by byte but as 0xFF in transfer_bytes.
    switch (opcode) {
    case OP_RDSR: case OP_RDFSR: case OP_RDCR: case OP_RD3F: case OP_RDID: case OP_RDNVCR: case OP_RES:
    case OP_READ: case OP_READ4: case OP_FAST_READ: case OP_SFDP:
        return true;
    default:
        return false;
    }
}

}  // namespace

VB_SPI_NOR_FLASH::VB_SPI_NOR_FLASH(VB_SPI_NOR_VARIANT variant) : m_v(std::move(variant))
{
    // All three are divisors later on, so a zero has to be refused here.
    if (m_v.size_bytes == 0 || m_v.page_bytes == 0 || m_v.sector_bytes == 0)
        throw std::invalid_argument("an SPI NOR part needs a size, a page and a sector");
    // Set once at construction; power_cycle leaves m_sr_nv alone, so a host that clears the
    // protection keeps it cleared.
    if (m_v.startup_protected)
        m_sr_nv = m_v.protect_mask;
    build_sfdp();
    power_cycle();
}

// Restores volatile state from the nonvolatile registers: stored data, m_sr_nv and m_nvcr survive,
// while write enable, deep power-down, the bank and the address mode start afresh.
void VB_SPI_NOR_FLASH::power_cycle()
{
    m_wel = false;
    m_dpd = false;
    m_aai_active = false;
    m_busy_until_ns = 0;
    m_bank = 0;
    m_vcr = 0xFB;
    m_four_byte = m_v.four_byte && m_v.style == VB_SPI_NOR_REGISTER_STYLE::NVCR && (m_nvcr & NVCR_THREE_BYTE) == 0;
    m_evcr = 0xFF;
    // The disable bits are active low in both registers: NVCR bit 3 at 0 clears bit 7 of m_evcr,
    // and a part of the NVCR style powers up in quad protocol.
    if ((m_nvcr & NVCR_QUAD_DISABLE) == 0)
        m_evcr = static_cast<u8>(m_evcr & ~EVCR_QUAD_DISABLE);
    if ((m_nvcr & NVCR_DUAL_DISABLE) == 0)
        m_evcr = static_cast<u8>(m_evcr & ~EVCR_DUAL_DISABLE);
    apply_protocol_from(m_evcr);
    m_selected = false;
}

void VB_SPI_NOR_FLASH::apply_protocol_from(u8 evcr)
{
    if (m_v.style != VB_SPI_NOR_REGISTER_STYLE::NVCR) {
        m_protocol = PROTOCOL::EXTENDED;
        return;
    }
    // Quad wins when both disable bits are 0.
    m_protocol = (evcr & EVCR_QUAD_DISABLE) == 0   ? PROTOCOL::QUAD
                 : (evcr & EVCR_DUAL_DISABLE) == 0 ? PROTOCOL::DUAL
                                                   : PROTOCOL::EXTENDED;
}

// ---- status and protection --------------------------------------------------------

bool VB_SPI_NOR_FLASH::busy() const { return m_never_ready || now_ns() < m_busy_until_ns; }

u8 VB_SPI_NOR_FLASH::status() const
{
    // WIP and WEL are worked out on each read rather than taken from m_sr_nv, so a busy time ends
    // by itself as the clock moves on.
    u8 s = static_cast<u8>(m_sr_nv & ~(SR_WIP | SR_WEL));
    if (m_wel)
        s |= SR_WEL;
    if (busy())
        s |= SR_WIP;
    return s;
}

void VB_SPI_NOR_FLASH::set_status_bits(u8 value)
{
    // Bits outside this set are stored as 0, whatever the host writes.
    const u8 writable = static_cast<u8>(m_v.protect_mask | m_v.bottom_mask | SR_SRWD |
                                        (m_v.style == VB_SPI_NOR_REGISTER_STYLE::STATUS_QE6 ? SR_QE6 : 0));
    m_sr_nv = static_cast<u8>(value & writable);
}

u32 VB_SPI_NOR_FLASH::protect_value() const
{
    // Packs the protection bits, which need not be adjacent, into a number: with mask 0x5C and
    // status 0x44, bits 2 and 6 are the first and fourth of the mask, giving 1 + 8 = 9.
    u32 value = 0, k = 0;
    for (u32 bit = 0; bit < 8; ++bit)
        if ((m_v.protect_mask >> bit) & 1u) {
            if ((m_sr_nv >> bit) & 1u)
                value |= 1u << k;
            ++k;
        }
    return value;
}

bool VB_SPI_NOR_FLASH::is_protected(u64 address) const
{
    const u32 bp = protect_value();
    if (bp == 0)
        return false;
    // A part without a known scheme protects everything while any BP bit is set.
    if (m_v.protection_division == 255 || bp >= m_v.protection_division)
        return true;
    // Each step of bp doubles the protected part. With 256 sectors and a division of 8, bp = 1
    // shifts by 7 and protects 2 sectors, bp = 7 protects 128, and bp = 8 was caught above as the
    // whole part.
    const u64 sectors = m_v.size_bytes / m_v.sector_bytes;
    const u32 shift = m_v.protection_division - bp;
    // Shifting a 64-bit value by 64 or more is undefined in C++, hence the test.
    const u64 protected_sectors = shift >= 64 ? 0 : sectors >> shift;
    const u64 sector = (address % m_v.size_bytes) / m_v.sector_bytes;
    const bool bottom = m_v.bottom_mask != 0 && (m_sr_nv & m_v.bottom_mask) != 0;
    return bottom ? sector < protected_sectors : sector >= sectors - protected_sectors;
}

// ---- storage ----------------------------------------------------------------------

u8 VB_SPI_NOR_FLASH::stored(u64 address) const
{
    // A lookup is cached even when it finds nothing: m_cached is then null and stands for an
    // erased block. Code that adds this block later must refresh both fields, or reads would go on
    // returning 0xFF.
    const u64 block = address / BLOCK_BYTES;
    if (block != m_cached_block) {
        const auto it = m_blocks.find(block);
        m_cached_block = block;
        m_cached = it == m_blocks.end() ? nullptr : &it->second;
    }
    return m_cached == nullptr ? 0xFF : (*m_cached)[address % BLOCK_BYTES];
}

u8 VB_SPI_NOR_FLASH::read_data_byte(u64 address) const
{
    address %= m_v.size_bytes;
    u8 value = stored(address);
    // The pair holds which bits are stuck and their values: stored 0xF0 with mask 0x11 and values
    // 0x01 reads (0xF0 & 0xEE) | 0x01 = 0xE1.
    const auto stuck = m_stuck.find(address);
    if (stuck != m_stuck.end())
        value = static_cast<u8>((value & ~stuck->second.first) | stuck->second.second);
    return value;
}

void VB_SPI_NOR_FLASH::read_data_bytes(u64 address, u8* out, std::size_t n) const
{
    // Stuck cells need a look at each byte, so the block copy below is kept for parts without any.
    if (!m_stuck.empty()) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = read_data_byte(address + i);
        return;
    }
    address %= m_v.size_bytes;
    while (n > 0) {
        // Up to the end of the block and of the part, whichever comes first.
        const u64 in_block = BLOCK_BYTES - address % BLOCK_BYTES;
        const std::size_t chunk = static_cast<std::size_t>(std::min<u64>({n, in_block, m_v.size_bytes - address}));
        stored(address);  // the block into the cache
        if (m_cached == nullptr)
            std::fill_n(out, chunk, u8{0xFF});
        else
            std::copy_n(m_cached->data() + address % BLOCK_BYTES, chunk, out);
        out += chunk;
        n -= chunk;
        address += chunk;
        if (address == m_v.size_bytes)
            address = 0;
    }
}

u8 VB_SPI_NOR_FLASH::peek(u64 address) const { return read_data_byte(address); }

std::vector<u8> VB_SPI_NOR_FLASH::read_range(u64 address, u64 n) const
{
    std::vector<u8> out(n);
    for (u64 i = 0; i < n; ++i)
        out[i] = read_data_byte(address + i);
    return out;
}

void VB_SPI_NOR_FLASH::poke(u64 address, u8 value)
{
    address %= m_v.size_bytes;
    const u64 block = address / BLOCK_BYTES;
    // A cached miss is looked up again, since this write may have to create the block.
    if (block != m_cached_block || m_cached == nullptr) {
        auto it = m_blocks.find(block);
        if (it == m_blocks.end()) {
            // Writing the erased value to an absent block changes nothing and takes no memory.
            if (value == 0xFF)
                return;
            it = m_blocks.emplace(block, BLOCK{}).first;
            it->second.fill(0xFF);
        }
        m_cached_block = block;
        m_cached = &it->second;
    }
    // The cached block is this object's own storage.
    const_cast<BLOCK*>(m_cached)->at(address % BLOCK_BYTES) = value;
}

void VB_SPI_NOR_FLASH::fill(u64 address, std::span<const u8> bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
        poke(address + i, bytes[i]);
}

void VB_SPI_NOR_FLASH::set_stuck_bit(u64 address, u32 bit, bool value)
{
    auto& s = m_stuck[address % m_v.size_bytes];
    const u8 m = static_cast<u8>(1u << (bit & 7));
    s.first |= m;
    s.second = value ? static_cast<u8>(s.second | m) : static_cast<u8>(s.second & ~m);
}

void VB_SPI_NOR_FLASH::program_byte(u64 address, u8 value)
{
    // Programming can clear bits but not set them: 0xF0 programmed with 0x3C gives 0x30. Going
    // back to 1 takes an erase.
    poke(address, static_cast<u8>(stored(address % m_v.size_bytes) & value));
}

void VB_SPI_NOR_FLASH::program_bytes(u64 address, const u8* data, std::size_t n)
{
    address %= m_v.size_bytes;
    while (n > 0) {
        const u64 in_block = BLOCK_BYTES - address % BLOCK_BYTES;
        const std::size_t chunk = static_cast<std::size_t>(std::min<u64>({n, in_block, m_v.size_bytes - address}));
        const u64 block = address / BLOCK_BYTES;
        auto it = m_blocks.find(block);
        // An erased block stays unstored until a bit is programmed to 0.
        if (it == m_blocks.end() && !std::all_of(data, data + chunk, [](u8 b) { return b == 0xFF; })) {
            it = m_blocks.emplace(block, BLOCK{}).first;
            it->second.fill(0xFF);
        }
        // Still absent here means that the chunk was all 0xFF, which changes nothing.
        if (it != m_blocks.end()) {
            u8* cells = it->second.data() + address % BLOCK_BYTES;
            for (std::size_t i = 0; i < chunk; ++i)
                cells[i] = static_cast<u8>(cells[i] & data[i]);
            // The block may just have been created while the cache still says it is absent.
            m_cached_block = block;
            m_cached = &it->second;
        }
        data += chunk;
        n -= chunk;
        address += chunk;
        if (address == m_v.size_bytes)
            address = 0;
    }
}

void VB_SPI_NOR_FLASH::erase_range(u64 address, u64 n)
{
    address %= m_v.size_bytes;
    // Whole blocks are dropped, which makes them read as 0xFF; ranges that cut a block are written
    // byte by byte to keep its other bytes.
    if (address % BLOCK_BYTES == 0 && n % BLOCK_BYTES == 0) {
        for (u64 b = address / BLOCK_BYTES; b < (address + n) / BLOCK_BYTES; ++b)
            m_blocks.erase(b);
        // No address reaches this block number, so the next read looks its block up; without it
        // m_cached could point into an erased entry.
        m_cached_block = ~0ull;
    } else {
        for (u64 i = 0; i < n; ++i)
            poke(address + i, 0xFF);
    }
    // Fault: with m_erase_leaves = 0x01 the range's first byte is left at 0xFE after the erase.
    if (m_erase_leaves != 0)
        poke(address, static_cast<u8>(~m_erase_leaves));
}

void VB_SPI_NOR_FLASH::start_busy(u64 ns, bool program)
{
    // A 1000 ns operation at 50 percent takes 500 ns, and the counters add up this scaled time.
    ns = ns * m_time_percent / 100;
    m_busy_until_ns = now_ns() + ns;
    m_counters.busy_ns += ns;
    (program ? m_counters.program_busy_ns : m_counters.erase_busy_ns) += ns;
}

// ---- identification -------------------------------------------------------------

std::vector<u8> VB_SPI_NOR_FLASH::id_bytes() const
{
    if (m_id_override)
        return *m_id_override;
    if (!m_v.has_jedec_id)
        return {};
    std::vector<u8> id = {m_v.maker, m_v.memory_type, m_v.capacity};
    id.insert(id.end(), m_v.extended_id.begin(), m_v.extended_id.end());
    return id;
}

std::optional<u8> VB_SPI_NOR_FLASH::signature() const
{
    if (m_signature_override)
        return *m_signature_override;
    if (!m_v.has_signature)
        return std::nullopt;
    return m_v.signature;
}

void VB_SPI_NOR_FLASH::build_sfdp()
{
    auto put32 = [this](u32 v) {
        for (u32 i = 0; i < 4; ++i)
            m_sfdp.push_back(static_cast<u8>(v >> (8 * i)));
    };
    constexpr u32 TABLE_AT = 0x30;
    constexpr u32 TABLE_DWORDS = 9;
    // Header: signature "SFDP", revision 1.0, one parameter header, access protocol 0xFF.
    m_sfdp = {'S', 'F', 'D', 'P', 0x00, 0x01, 0x00, 0xFF};
    // Basic flash parameter table header: ID 0xFF00, revision 1.0, length, pointer.
    m_sfdp.insert(m_sfdp.end(), {0x00, 0x00, 0x01, static_cast<u8>(TABLE_DWORDS), static_cast<u8>(TABLE_AT), 0x00, 0x00, 0xFF});
    // The two headers take 16 bytes; 0xFF fills the gap up to the table, whose nine dwords end the
    // image at 84 bytes.
    m_sfdp.resize(TABLE_AT, 0xFF);
    u32 dword1 = 0xFF800000u | 0x4u;  // write granularity: 64 bytes or more
    dword1 |= m_v.has_subsector ? (0x1u | (u32{OP_SE4K} << 8)) : (0x3u | 0xFF00u);
    if (m_v.four_byte)
        dword1 |= 0x1u << 17;  // 3- or 4-byte addresses
    put32(dword1);
    // The density field is the index of the last bit: 16 MiB gives 0x07FFFFFF.
    put32(static_cast<u32>(m_v.size_bytes * 8 - 1));
    for (int i = 0; i < 5; ++i)
        put32(0);
    // Sizes are given as exponents, so sector_bytes has to be a power of two. A 64 KiB sector
    // gives 16; with the 4 KiB subsector (12) dword8 becomes 0xD810200C.
    const u32 sector_exp = static_cast<u32>(std::countr_zero(m_v.sector_bytes));
    u32 dword8 = sector_exp | (u32{OP_SE} << 8);
    if (m_v.has_subsector)
        dword8 = 12u | (u32{OP_SE4K} << 8) | (sector_exp << 16) | (u32{OP_SE} << 24);
    put32(dword8);
    put32(0);
}

// ---- the wire ---------------------------------------------------------------------

void VB_SPI_NOR_FLASH::select()
{
    m_selected = true;
    m_ignoring = false;
    m_shift = 0;
    m_bits = 0;
    m_n_bytes = 0;
    m_bytes.clear();
    m_out = 0xFF;
}

// Writes, erases and mode changes happen here and not while bytes arrive, so a command's length is
// known before it acts. The flag test keeps a second deselect from running it twice.
void VB_SPI_NOR_FLASH::deselect()
{
    if (!m_selected)
        return;
    m_selected = false;
    // Up to 7 trailing clocks of a partial byte are tolerated (dropped).
    if (m_n_bytes > 0 && !m_ignoring && m_present)
        execute_write();
}

bool VB_SPI_NOR_FLASH::clock_bit(bool mosi)
{
    // Other lines are pulled up; a part in dual or quad protocol reads garbage.
    const u8 io = clock_lines(static_cast<u8>(0x0E | (mosi ? 1 : 0)));
    // In single-line protocol the part's output is IO1.
    return (io >> 1) & 1u;
}

u8 VB_SPI_NOR_FLASH::clock_lines(u8 io)
{
    if (!m_selected || !m_present)
        return 0x0F;
    // The enum value doubles as the number of lines per clock.
    const u32 width = static_cast<u32>(m_protocol);
    // Output: the next `width` bits of the current byte slot, most significant first.
    const u32 top = 7 - m_bits;
    u8 lines = 0x0F;
    if (width == 1) {
        lines = static_cast<u8>(((m_out >> top) & 1u) ? 0x0F : 0x0D);
    } else {
        // Quad protocol with m_out = 0xA5: the first clock shifts by 4 and drives 0xA, the second
        // by 0 and drives 0x5.
        const u8 group = static_cast<u8>((m_out >> (top + 1 - width)) & ((1u << width) - 1));
        lines = static_cast<u8>((0x0F & ~((1u << width) - 1)) | group);
    }
    // Input: IO0 alone, or IO1..IO0 / IO3..IO0 with the highest line first.
    const u8 in = width == 1 ? static_cast<u8>(io & 1u) : static_cast<u8>(io & ((1u << width) - 1));
    m_shift = static_cast<u8>((m_shift << width) | in);
    m_bits += width;
    if (m_bits >= 8) {
        m_bits = 0;
        // Runs after lines was taken from the old m_out, as on_byte replaces it with the next byte
        // to drive.
        on_byte(m_shift);
        m_shift = 0;
    }
    return lines;
}

u8 VB_SPI_NOR_FLASH::transfer(u8 mosi)
{
    // On a byte boundary in single-line protocol a byte is eight clocks at once.
    if (m_selected && m_present && m_bits == 0 && m_protocol == PROTOCOL::EXTENDED) {
        const u8 out = m_out;
        on_byte(mosi);
        return out;
    }
    u8 in = 0;
    for (int i = 7; i >= 0; --i)
        in = static_cast<u8>((in << 1) | (clock_bit(((mosi >> i) & 1u) != 0) ? 1 : 0));
    return in;
}

void VB_SPI_NOR_FLASH::transfer_bytes(const u8* mosi, u8* miso, std::size_t n)
{
    std::size_t i = 0;
    while (i < n) {
        // The opcode itself goes through transfer, since begin_command has to decide how the rest
        // is handled.
        if (m_selected && m_present && m_bits == 0 && m_protocol == PROTOCOL::EXTENDED && m_n_bytes > 0) {
            const std::size_t run = data_run(mosi + i, miso + i, n - i);
            i += run;
            if (run > 0)
                continue;
        }
        miso[i] = transfer(mosi[i]);
        ++i;
    }
}

void VB_SPI_NOR_FLASH::keep_command_bytes(const u8* bytes, std::size_t n)
{
    // The cap limits what is kept, not what is clocked: with 4100 bytes held, 10 more add 4.
    const std::size_t room = MAX_COMMAND_BYTES - std::min(m_bytes.size(), MAX_COMMAND_BYTES);
    m_bytes.insert(m_bytes.end(), bytes, bytes + std::min(n, room));
}

// Handles n bytes at once with the same output as n calls of on_byte, and returns 0 when the bytes
// have to go singly, as during a read's address bytes or a register read. n must be at least 1, or
// n - 1 would wrap.
std::size_t VB_SPI_NOR_FLASH::data_run(const u8* mosi, u8* miso, std::size_t n)
{
    // Each byte goes out while the next one comes in: the run's first byte is the one
    // driven now, and the run leaves the byte after its last one driven.
    const u32 index = m_n_bytes;
    if (m_ignoring) {
        miso[0] = m_out;
        std::fill_n(miso + 1, n - 1, u8{0xFF});
        m_out = 0xFF;
        m_n_bytes += static_cast<u32>(n);
        return n;
    }
    if (!answers_after_opcode(m_opcode)) {
        keep_command_bytes(mosi, n);
        miso[0] = m_out;
        std::fill_n(miso + 1, n - 1, u8{0xFF});
        m_out = 0xFF;
        m_n_bytes += static_cast<u32>(n);
        return n;
    }
    // A read past its address (and the fast read's dummy byte): the byte driven now is the
    // one at m_address, and each byte taken moves to the next address.
    const bool plain_read = (m_opcode == OP_READ && index > address_bytes()) ||
                            (m_opcode == OP_READ4 && m_v.four_byte && index > 4);
    // on_byte loads m_address with the last address byte; with 3-byte addresses a plain read is
    // ready from index 4, and a fast read, with its dummy byte, from index 5.
    const bool fast_read = m_opcode == OP_FAST_READ && index > address_bytes() + 1;
    if (!plain_read && !fast_read)
        return 0;
    keep_command_bytes(mosi, n);
    miso[0] = m_out;
    // With m_address at 100 and n = 3, miso gets bytes 100 to 102, and byte 103 is left in m_out
    // for the next transfer.
    read_data_bytes(m_address + 1, miso + 1, n - 1);
    m_address += n;
    m_out = read_data_byte(m_address);
    m_n_bytes += static_cast<u32>(n);
    return n;
}

void VB_SPI_NOR_FLASH::transaction(std::span<const u8> out, std::span<u8> in)
{
    select();
    for (u8 b : out)
        transfer(b);
    for (u8& b : in)
        b = transfer(0);
    deselect();
}

std::vector<u8> VB_SPI_NOR_FLASH::command(std::initializer_list<u8> out, std::size_t n_in)
{
    std::vector<u8> in(n_in);
    transaction(std::span<const u8>(out.begin(), out.size()), in);
    return in;
}

// Decides whether the part listens to this command and prepares the first answer byte. Once
// m_ignoring is set it holds until the next select, and deselect then skips execute_write.
void VB_SPI_NOR_FLASH::begin_command(u8 opcode)
{
    m_opcode = opcode;
    ++m_counters.commands;
    const bool status_read = opcode == OP_RDSR || opcode == OP_RDFSR;
    // In deep power-down just OP_RES gets through, and it wakes the part at deselect.
    if (m_dpd && opcode != OP_RES) {
        m_ignoring = true;
        return;
    }
    if (busy() && !status_read) {
        ++m_counters.ignored_busy;
        m_ignoring = true;
        return;
    }
    // During an AAI sequence the host can poll status, send the next word or end it with WRDI.
    if (m_aai_active && !status_read && opcode != OP_AAI && opcode != OP_WRDI) {
        m_ignoring = true;
        return;
    }
    const bool nvcr = m_v.style == VB_SPI_NOR_REGISTER_STYLE::NVCR;
    switch (opcode) {
    case OP_RDSR: m_out = status(); break;
    case OP_RDFSR:
        if (!nvcr) m_ignoring = true;
        else m_out = static_cast<u8>((busy() ? 0 : FSR_READY) | (m_four_byte ? FSR_FOUR_BYTE : 0));
        break;
    case OP_RDCR:
        if (m_v.style == VB_SPI_NOR_REGISTER_STYLE::CONFIG_REGISTER || m_v.style == VB_SPI_NOR_REGISTER_STYLE::STATUS2)
            m_out = m_cr;
        else m_ignoring = true;
        break;
    case OP_RD3F:
        if (m_v.style == VB_SPI_NOR_REGISTER_STYLE::STATUS3F) m_out = m_cr;
        else m_ignoring = true;
        break;
    case OP_RDID: {
        const auto id = id_bytes();
        if (id.empty()) m_ignoring = true;
        else m_out = id[0];
        break;
    }
    // Low byte first; on_byte sends the high byte next.
    case OP_RDNVCR: if (nvcr) m_out = static_cast<u8>(m_nvcr); else m_ignoring = true; break;
    case OP_RDVCR: if (nvcr) m_out = m_vcr; else m_ignoring = true; break;
    case OP_RDEVCR: if (nvcr) m_out = m_evcr; else m_ignoring = true; break;
    case OP_BRRD: if (m_v.bank_register) m_out = m_bank; else m_ignoring = true; break;
    default: m_out = 0xFF; break;
    }
}

void VB_SPI_NOR_FLASH::on_byte(u8 b)
{
    const u32 index = m_n_bytes++;
    if (index == 0) {
        begin_command(b);
        if (!m_ignoring)
            m_bytes.push_back(b);
        return;
    }
    if (m_ignoring) {
        m_out = 0xFF;
        return;
    }
    if (m_bytes.size() < MAX_COMMAND_BYTES)
        m_bytes.push_back(b);
    const u32 a = address_bytes();
    auto address_from = [this](u32 n) {
        u64 v = 0;
        for (u32 i = 1; i <= n; ++i)
            v = (v << 8) | m_bytes[i];
        return v;
    };
    switch (m_opcode) {
    // Read afresh for each byte, so a host can keep the part selected and watch WIP drop.
    case OP_RDSR: m_out = status(); break;
    case OP_RDFSR: m_out = static_cast<u8>((busy() ? 0 : FSR_READY) | (m_four_byte ? FSR_FOUR_BYTE : 0)); break;
    case OP_RDCR: case OP_RD3F: m_out = m_cr; break;
    case OP_RDID: {
        const auto id = id_bytes();
        m_out = index < id.size() ? id[index] : 0x00;
        break;
    }
    case OP_RDNVCR: m_out = index == 1 ? static_cast<u8>(m_nvcr >> 8) : 0xFF; break;
    case OP_RES: {
        const auto sig = signature();
        // Three dummy bytes follow the opcode, so the signature goes out from the fifth byte on.
        m_out = index >= 3 && sig ? *sig : 0xFF;
        break;
    }
    case OP_READ: case OP_READ4: {
        const u32 n = m_opcode == OP_READ4 ? 4u : a;
        if (m_opcode == OP_READ4 && !m_v.four_byte) { m_out = 0xFF; break; }
        // The last address byte fetches the first data byte at once, as a plain read has no dummy
        // byte.
        if (index == n) m_address = address_from(n);
        else if (index > n) ++m_address;
        m_out = index >= n ? read_data_byte(m_address) : 0xFF;
        break;
    }
    case OP_FAST_READ: case OP_SFDP: {
        const u32 n = m_opcode == OP_SFDP ? 3u : a;
        // Index n completes the address and n + 1 is the dummy byte, which loads the first data
        // byte without moving m_address; the stepping starts at n + 2.
        if (index == n) m_address = address_from(n);
        else if (index > n + 1) ++m_address;
        if (index >= n + 1)
            m_out = m_opcode == OP_SFDP ? (m_address < m_sfdp.size() ? m_sfdp[m_address] : 0xFF)
                                        : read_data_byte(m_address);
        else m_out = 0xFF;
        break;
    }
    default: m_out = 0xFF; break;
    }
}

bool VB_SPI_NOR_FLASH::needs_wel(u8 opcode) const
{
    switch (opcode) {
    case OP_WRSR: case OP_WR3E: case OP_PP: case OP_PP4: case OP_AAI: case OP_SE: case OP_SE4: case OP_SE4K:
    case OP_SE4K4: case OP_BULK: case OP_BULK2: case OP_WRNVCR: case OP_WRVCR: case OP_WREVCR:
        return true;
    case OP_EN4B: case OP_EX4B:
        // Parts of the other styles switch address mode without a write enable.
        return m_v.style == VB_SPI_NOR_REGISTER_STYLE::NVCR;
    default:
        return false;
    }
}

// Reads come through here too and fall to the default case. Writes that are too short break out
// with the latch still set, while an operation refused for protection clears it.
void VB_SPI_NOR_FLASH::execute_write()
{
    const u8 op = m_opcode;
    const std::size_t n = m_bytes.size();
    if (needs_wel(op) && !m_wel) {
        // A read or a too-short command is no write.
        if (n > 1 || op == OP_BULK || op == OP_BULK2 || op == OP_EN4B || op == OP_EX4B)
            ++m_counters.refused_no_wel;
        return;
    }
    const u32 a = address_bytes();
    auto address_from = [this](u32 count) {
        u64 v = 0;
        for (u32 i = 1; i <= count; ++i)
            v = (v << 8) | m_bytes[i];
        return v;
    };
    auto erase = [&](u32 addr_bytes, u64 size, u64 busy_ns, u64& counter) {
        if (n < 1 + addr_bytes)
            return;
        // Rounded down to the erase unit: 0x12345 with 64 KiB sectors starts at 0x10000. The whole
        // range is checked before any of it is erased.
        const u64 start = (address_from(addr_bytes) % m_v.size_bytes) / size * size;
        for (u64 s = start; s < start + size; s += std::min<u64>(size, m_v.sector_bytes))
            if (is_protected(s)) {
                ++m_counters.refused_protected;
                m_wel = false;
                return;
            }
        erase_range(start, size);
        ++counter;
        m_wel = false;
        start_busy(busy_ns, false);
    };

    switch (op) {
    case OP_WREN: m_wel = true; break;
    case OP_WRDI: m_wel = false; m_aai_active = false; break;
    case OP_DP: if (n == 1) m_dpd = true; break;
    case OP_RES: m_dpd = false; break;
    case OP_EN4B: case OP_EX4B:
        if (m_v.four_byte && n == 1) m_four_byte = op == OP_EN4B;
        break;
    case OP_WRSR:
        if (n < 2) break;
        // A locked status register ignores the value, yet the write still uses up WEL and the busy
        // time.
        if (!m_status_locked)
            set_status_bits(m_bytes[1]);
        if (n >= 3 && (m_v.style == VB_SPI_NOR_REGISTER_STYLE::CONFIG_REGISTER ||
                       m_v.style == VB_SPI_NOR_REGISTER_STYLE::STATUS2))
            m_cr = m_bytes[2];
        ++m_counters.register_writes;
        m_wel = false;
        start_busy(m_v.register_write_ns, true);
        break;
    case OP_WR3E:
        if (m_v.style != VB_SPI_NOR_REGISTER_STYLE::STATUS3F || n < 2) break;
        m_cr = m_bytes[1];
        ++m_counters.register_writes;
        m_wel = false;
        start_busy(m_v.register_write_ns, true);
        break;
    case OP_PP: case OP_PP4: {
        const u32 ab = op == OP_PP4 ? 4u : a;
        if ((op == OP_PP4 && !m_v.four_byte) || n < 2 + ab) break;
        const u64 address = address_from(ab) % m_v.size_bytes;
        if (is_protected(address)) {
            ++m_counters.refused_protected;
            m_wel = false;
            break;
        }
        // More than a page: only the last page's worth is programmed, wrapping in the page.
        const std::size_t data = n - 1 - ab;
        // Pages of 256 bytes, 300 data bytes at 0x1010: first is 44, start is (16 + 44) mod 256 =
        // 60, so 196 bytes go to offsets 60 to 255 and the last 60 to offsets 0 to 59.
        const std::size_t first = data > m_v.page_bytes ? data - m_v.page_bytes : 0;
        const u64 page = address / m_v.page_bytes * m_v.page_bytes;
        // Byte i goes to page offset (address - page + i) mod page: at most two runs.
        const u64 start = (address - page + first) % m_v.page_bytes;
        const std::size_t count = data - first;
        const std::size_t to_end = static_cast<std::size_t>(std::min<u64>(count, m_v.page_bytes - start));
        const u8* bytes = m_bytes.data() + 1 + ab + first;
        program_bytes(page + start, bytes, to_end);
        program_bytes(page, bytes + to_end, count - to_end);
        ++m_counters.page_programs;
        m_wel = false;
        start_busy(m_v.page_program_ns, true);
        break;
    }
    case OP_AAI: {
        if (!m_v.aai) break;
        u64 address = m_aai_address;
        std::size_t data_at = 1;
        // The first frame carries three address bytes and two data bytes; later ones carry two
        // data bytes and go on at m_aai_address.
        if (!m_aai_active) {
            if (n < 1 + 3 + 2) break;
            address = address_from(3) % m_v.size_bytes & ~u64{1};
            data_at = 4;
        } else if (n < 3) {
            break;
        }
        if (is_protected(address)) {
            ++m_counters.refused_protected;
            m_aai_active = false;
            m_wel = false;
            break;
        }
        program_byte(address, m_bytes[data_at]);
        program_byte(address + 1, m_bytes[data_at + 1]);
        m_aai_address = (address + 2) % m_v.size_bytes;
        // WEL stays set here, unlike after a page program, so that the next word is accepted until
        // WRDI ends the sequence.
        m_aai_active = true;
        ++m_counters.aai_words;
        start_busy(m_v.aai_word_ns, true);
        break;
    }
    case OP_SE: case OP_SE4:
        if (op == OP_SE4 && !m_v.four_byte) break;
        erase(op == OP_SE4 ? 4u : a, m_v.sector_bytes, m_v.sector_erase_ns, m_counters.sector_erases);
        break;
    case OP_SE4K: case OP_SE4K4:
        if (!m_v.has_subsector || (op == OP_SE4K4 && !m_v.four_byte)) break;
        erase(op == OP_SE4K4 ? 4u : a, 4096, m_v.subsector_erase_ns, m_counters.subsector_erases);
        break;
    case OP_BULK: case OP_BULK2:
        // Extra bytes cancel a bulk erase, and a single protection bit refuses it for the whole
        // part.
        if (n != 1 || m_v.ignores_bulk_erase) break;
        if (protect_value() != 0) {
            ++m_counters.refused_protected;
            m_wel = false;
            break;
        }
        m_blocks.clear();
        m_cached_block = ~0ull;
        if (m_erase_leaves != 0)
            poke(0, static_cast<u8>(~m_erase_leaves));
        ++m_counters.bulk_erases;
        m_wel = false;
        start_busy(m_v.bulk_erase_time_ns(), false);
        break;
    case OP_BRWR:
        if (!m_v.bank_register || n < 2) break;
        m_bank = m_bytes[1];
        // EXTADD switches 4-byte addressing along with the bank write, and neither needs WEL.
        m_four_byte = (m_bank & BANK_EXTADD) != 0;
        break;
    case OP_WRNVCR:
        if (m_v.style != VB_SPI_NOR_REGISTER_STYLE::NVCR || n < 3) break;
        // The running mode does not change here; power_cycle applies the register's address and
        // protocol bits.
        m_nvcr = static_cast<u16>(m_bytes[1] | (m_bytes[2] << 8));
        ++m_counters.register_writes;
        m_wel = false;
        start_busy(m_v.register_write_ns, true);
        break;
    case OP_WRVCR:
        if (m_v.style != VB_SPI_NOR_REGISTER_STYLE::NVCR || n < 2) break;
        m_vcr = m_bytes[1];
        m_wel = false;
        break;
    case OP_WREVCR:
        if (m_v.style != VB_SPI_NOR_REGISTER_STYLE::NVCR || n < 2) break;
        m_evcr = m_bytes[1];
        // Takes effect at once, so the next command has to arrive in the new protocol.
        apply_protocol_from(m_evcr);
        m_wel = false;
        break;
    default: break;
    }
}
