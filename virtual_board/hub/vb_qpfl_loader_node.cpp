/*
 * Models a flash loader that turns JTAG scans into SPI traffic for the flashes attached to it.
 * Loading an execute instruction sends the stored command at once and keeps the reply for the next
 * scan. Chunk scans build up a page transfer, which is read from the flashes at its first chunk or
 * programmed after its last. Chunk transfers spread their bytes over the attached flashes, whereas
 * single commands and raw line clocks follow the select register. Access must be granted first,
 * and the done bit tells whether a transfer was cut off or compared unequal.
 */
#include "virtual_board/hub/vb_qpfl_loader_node.h"

#include "virtual_board/hub/vb_raw_spi_lines.h"
#include "virtual_board/vb_bits.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

enum : u32 {
    IR_CONFIGURE = 0,
    IR_SELECT = 1,
    IR_COMMAND = 2,
    IR_OPCODE_ONLY = 3,
    IR_REGISTER_16 = 4,
    IR_ADDRESS_32 = 5,
    IR_FIRST_CHUNK = 8,
    IR_REQUEST = 16,
    IR_REGISTER_8 = 19,
    IR_ADDRESS_24 = 20,
    IR_JEDEC_ID = 21,
    IR_NEXT_CHUNK = 24,
    IR_DONE = 25,
    IR_RAW_LINES = 250,
    IR_RESET = 255,
};

enum REGISTER : u32 { REG_SELECT = 1, REG_COMMAND, REG_EXECUTE, REG_CHUNK, REG_DONE, REG_RAW };

constexpr u8 OP_PROGRAM = 0x02;
constexpr u8 OP_READ = 0x03;
constexpr u8 OP_PROGRAM_4 = 0x12;
constexpr u8 OP_READ_4 = 0x13;
constexpr u8 OP_ENTER_4 = 0xB7;
constexpr u8 OP_EXIT_4 = 0xE9;
constexpr u8 OP_JEDEC_ID = 0x9F;

// Bits the flashes see after the opcode, per execute instruction.
u32 operand_bits(u32 instruction)
{
    switch (instruction) {
    case IR_OPCODE_ONLY: return 0;
    case IR_REGISTER_8: return 8;
    case IR_REGISTER_16: return 16;
    case IR_ADDRESS_24: return 24;
    case IR_ADDRESS_32: return 32;
    case IR_JEDEC_ID: return 40;
    default: return ~0u;
    }
}

u8 reverse8(u8 b)
{
    // Filled on first use; 0x03 becomes 0xC0, so a read opcode sits in a chunk as 0xC0.
    static const std::array<u8, 256> table = [] {
        std::array<u8, 256> t{};
        for (u32 i = 0; i < 256; ++i) {
            u8 r = 0;
            for (u32 k = 0; k < 8; ++k)
                r = static_cast<u8>(r | (((i >> k) & 1u) << (7 - k)));
            t[i] = r;
        }
        return t;
    }();
    return table[b];
}

// Byte j of a chunk, bits 8j..8j+7 in wire order (bit 8j first: the most
// significant), as the flash byte it carries.
u8 chunk_byte(const u8* bits, u32 j) { return reverse8(bits[j]); }

bool all_zero(const u8* bits, u32 n)
{
    for (u32 i = 0; i < n; ++i)
        if (vb_get_bit(bits, i))
            return false;
    return true;
}

}  // namespace

VB_QPFL_LOADER_NODE::VB_QPFL_LOADER_NODE(VB_QPFL_LOADER_PARAMS params) : m_p(params) {}

void VB_QPFL_LOADER_NODE::attach_flash(VB_SPI_NOR_FLASH& flash)
{
    if (m_flash.size() >= MAX_FLASHES)
        throw std::out_of_range("the loader drives at most 31 flashes");
    // Only the pointer is kept, and the flash's clock calls back into this node, so each must
    // outlive the other's use of it.
    m_flash.push_back(&flash);
    flash.set_clock([this] { return now_ns(); });
}

// IR_RESET does not clear the request count, so access once granted survives it.
bool VB_QPFL_LOADER_NODE::granted() const { return !never_grant() && m_requests >= m_p.grant_after_requests; }

u32 VB_QPFL_LOADER_NODE::status()
{
    // Granted, multi-line and a flash count of 4 give 0x80 + 0x40 + 0x08 = 0xC8.
    return (granted() ? 0x80u : 0u) | (m_p.multi_line ? 0x40u : 0u) | ((flash_count() & 0x1Fu) << 1);
}

std::vector<VB_SPI_NOR_FLASH*> VB_QPFL_LOADER_NODE::selected() const
{
    // 2 picks all flashes, 1 the second one if it exists; 0 and 3 pick none, which execute and
    // raw_clock treat as a protocol error.
    if (m_select == 2)
        return m_flash;
    if (m_select == 1 && m_flash.size() >= 2)
        return {m_flash[1]};
    return {};
}

void VB_QPFL_LOADER_NODE::update_instruction(u32 instruction)
{
    const bool chunk_instruction = instruction == IR_FIRST_CHUNK || instruction == IR_NEXT_CHUNK;
    // Any instruction but IR_NEXT_CHUNK closes a running transfer. This comes first so that
    // IR_DONE finds the verdict in m_mismatch and IR_RESET can still clear it.
    if (m_transfer.running && (!chunk_instruction || instruction == IR_FIRST_CHUNK))
        settle_transfer();
    // Must come before the switch, as IR_RESET changes m_select and end_raw_mode deselects the
    // flashes m_select names.
    if (instruction != IR_RAW_LINES)
        end_raw_mode();
    m_instruction = instruction;
    switch (instruction) {
    case IR_REQUEST:
        ++m_requests;
        break;
    case IR_OPCODE_ONLY:
    case IR_REGISTER_8:
    case IR_REGISTER_16:
    case IR_ADDRESS_24:
    case IR_ADDRESS_32:
    case IR_JEDEC_ID:
        execute(instruction);
        break;
    case IR_RESET:
        ++m_resets;
        m_select = 2;
        m_transfer.reset();
        m_mismatch = false;
        std::fill(m_command.begin(), m_command.end(), u8{0});
        break;
    case IR_CONFIGURE:
        ++m_configure_requests;
        if (m_configure)
            m_configure();
        break;
    default:
        break;
    }
    if (m_listener)
        m_listener(instruction);
}

void VB_QPFL_LOADER_NODE::test_logic_reset()
{
    end_raw_mode();
    // Dropped without settling: a transfer cut off by the TAP reset does not set m_mismatch.
    m_transfer.reset();
}

VB_DR_SELECTION VB_QPFL_LOADER_NODE::data_register(u32 instruction) const
{
    switch (instruction) {
    case IR_SELECT: return VB_DR_SELECTION::reg(REG_SELECT, 2);
    case IR_COMMAND: return VB_DR_SELECTION::reg(REG_COMMAND, COMMAND_BITS);
    case IR_OPCODE_ONLY:
    case IR_REGISTER_8:
    case IR_REGISTER_16:
    case IR_ADDRESS_24:
    case IR_ADDRESS_32:
    case IR_JEDEC_ID: return VB_DR_SELECTION::reg(REG_EXECUTE, COMMAND_BITS);
    case IR_FIRST_CHUNK:
    case IR_NEXT_CHUNK: return VB_DR_SELECTION::reg(REG_CHUNK, CHUNK_BITS);
    case IR_DONE: return VB_DR_SELECTION::reg(REG_DONE, 1);
    case IR_RAW_LINES: return VB_DR_SELECTION::reg(REG_RAW, 5);
    default: return VB_DR_SELECTION::bypass();
    }
}

void VB_QPFL_LOADER_NODE::capture_dr(u32, u32 register_id, u8* bits, u32 length)
{
    switch (register_id) {
    case REG_EXECUTE:
        for (u32 i = 0; i < length && i < COMMAND_BITS; ++i)
            vb_set_bit(bits, i, vb_get_bit(m_response.data(), i));
        return;
    case REG_CHUNK: {
        // A read returns the chunk before this scan's, one bit late.
        if (!m_transfer.running || !m_transfer.read || m_transfer.chunks == 0)
            return;
        // Byte j of the transfer chunk in wire order from bit 1 + 8j.
        const u32 first = (m_transfer.chunks - 1) * CHUNK_BYTES;
        const u32 n_bytes = (length + 7) / 8;
        for (u32 j = 0; j < CHUNK_BYTES && first + j < m_transfer.layout.size(); ++j) {
            const u32 wire = reverse8(m_transfer.layout[first + j]);
            // A wire byte of 0x81 puts 0x02 in bits[j] and carries 0x01 into bits[j + 1]; the test
            // on n_bytes keeps the last carry inside the register.
            bits[j] = static_cast<u8>(bits[j] | (wire << 1));
            if (j + 1 < n_bytes)
                bits[j + 1] = static_cast<u8>(bits[j + 1] | (wire >> 7));
        }
        return;
    }
    case REG_DONE:
        vb_set_bit(bits, 0, !m_mismatch && !(m_transfer.running && !m_transfer.complete));
        return;
    default:
        return;
    }
}

void VB_QPFL_LOADER_NODE::update_dr(u32, u32 register_id, const u8* bits, u32 length)
{
    switch (register_id) {
    case REG_SELECT:
        m_select = static_cast<u32>(vb_get_bits(bits, 0, 2));
        return;
    case REG_COMMAND:
        std::fill(m_command.begin(), m_command.end(), u8{0});
        for (u32 i = 0; i < length && i < COMMAND_BITS; ++i)
            vb_set_bit(m_command.data(), i, vb_get_bit(bits, i));
        return;
    case REG_CHUNK:
        if (length == CHUNK_BITS)
            chunk(bits);
        else
            protocol_error();
        return;
    case REG_RAW:
        raw_clock(static_cast<u32>(vb_get_bits(bits, 0, 5)));
        return;
    default:
        return;
    }
}

void VB_QPFL_LOADER_NODE::execute(u32 instruction)
{
    std::fill(m_response.begin(), m_response.end(), u8{0});
    const std::vector<VB_SPI_NOR_FLASH*> flashes = selected();
    if (!granted() || flashes.empty()) {
        protocol_error();
        return;
    }
    // IR_ADDRESS_24 gives 8 + 24 = 32 clocks. The ~0u of operand_bits would wrap here, but
    // update_instruction passes only the six execute codes.
    const u32 clocks = 8 + operand_bits(instruction);
    std::vector<bool> miso(clocks, true);
    // Each selected flash gets the whole command in its own select window; only the first one's
    // output is kept as the reply.
    for (std::size_t f = 0; f < flashes.size(); ++f) {
        flashes[f]->select();
        for (u32 c = 0; c < clocks; ++c) {
            const bool out = c < COMMAND_BITS && vb_get_bit(m_command.data(), c);
            const bool in = flashes[f]->clock_bit(out);
            if (f == 0)
                miso[c] = in;
        }
        flashes[f]->deselect();
    }
    u8 opcode = 0;
    for (u32 c = 0; c < 8; ++c)
        opcode = static_cast<u8>((opcode << 1) | (vb_get_bit(m_command.data(), c) ? 1 : 0));
    // Remembered because start_transfer needs the address length for opcodes 0x02 and 0x03, which
    // do not tell it themselves.
    if (instruction == IR_OPCODE_ONLY && opcode == OP_ENTER_4)
        m_four_byte = true;
    if (instruction == IR_OPCODE_ONLY && opcode == OP_EXIT_4)
        m_four_byte = false;

    if (instruction == IR_JEDEC_ID) {
        auto byte_at = [&](u32 first_clock) {
            u32 v = 0;
            for (u32 c = first_clock; c < first_clock + 8; ++c)
                v = (v << 1) | (miso[c] ? 1u : 0u);
            return v;
        };
        // Clocks 0..7 carry the opcode, so the maker starts at 8 and the device bytes at 16 and
        // 24; 0x40 and 0x18 make 0x4018. Each is stored one bit late, like other replies: 8 goes
        // to 9.
        const u64 maker = byte_at(8);
        const u64 device = (byte_at(16) << 8) | byte_at(24);
        const u64 fifth = byte_at(40);
        vb_set_bits(m_response.data(), 9, 8, maker);
        vb_set_bits(m_response.data(), 17, 16, device);
        vb_set_bits(m_response.data(), 41, 8, fifth);
        return;
    }
    // The reply is one bit late: the flash output of clock 0 lands in bit 1, and bit 0 stays 0.
    for (u32 c = 0; c + 1 < COMMAND_BITS && c < clocks; ++c)
        vb_set_bit(m_response.data(), c + 1, miso[c]);
}

bool VB_QPFL_LOADER_NODE::start_transfer(const u8* bits)
{
    m_transfer.reset();
    const u8 opcode = chunk_byte(bits, 0);
    if (opcode == OP_JEDEC_ID && !m_flash.empty() && granted()) {
        // An ID dump: one chunk, the ID bytes of flash 0 after the opcode.
        m_transfer.running = true;
        m_transfer.read = true;
        m_transfer.header = 1;
        m_transfer.length = CHUNK_BYTES;
        return true;
    }
    u32 address_bytes = 0;
    if (opcode == OP_PROGRAM_4 || opcode == OP_READ_4)
        address_bytes = 4;
    else if (opcode == OP_PROGRAM || opcode == OP_READ)
        address_bytes = m_four_byte ? 4 : 3;
    if (address_bytes == 0 || m_flash.empty() || !granted()) {
        protocol_error();
        return false;
    }
    m_transfer.running = true;
    m_transfer.read = opcode == OP_READ || opcode == OP_READ_4;
    // A 3-byte address makes a header of 4 bytes, a 4-byte one 5. The length covers a page for
    // each attached flash, since m_select plays no part in chunk transfers.
    m_transfer.header = 1 + address_bytes;
    m_transfer.length = m_transfer.header + PAGE_BYTES * flash_count();
    m_transfer.bytes.reserve(m_transfer.length);
    return true;
}

void VB_QPFL_LOADER_NODE::chunk(const u8* bits)
{
    if (m_transfer.running && m_transfer.complete) {
        // The chunk after a finished read: a new transfer of an on-chip burst (the
        // comparison counts), or the last captured chunk of a plain read-back.
        const u8 opcode = chunk_byte(bits, 0);
        const bool next = opcode == OP_READ || opcode == OP_READ_4 || opcode == OP_PROGRAM || opcode == OP_PROGRAM_4;
        if (next) {
            settle_transfer();
        } else {
            m_transfer.reset();
            return;
        }
    }
    if (!m_transfer.running) {
        // Zero chunks outside a transfer are ignored under IR_NEXT_CHUNK; under IR_FIRST_CHUNK
        // they reach start_transfer, where opcode 0 is a protocol error.
        if (m_instruction == IR_NEXT_CHUNK && all_zero(bits, CHUNK_BITS))
            return;
        if (!start_transfer(bits))
            return;
    }
    take_bytes(bits);
}

void VB_QPFL_LOADER_NODE::take_bytes(const u8* bits)
{
    TRANSFER& t = m_transfer;
    const u32 n = std::min<u32>(CHUNK_BYTES, t.length - static_cast<u32>(t.bytes.size()));
    const u32 first = static_cast<u32>(t.bytes.size());
    for (u32 j = 0; j < n; ++j)
        t.bytes.push_back(chunk_byte(bits, j));
    ++t.chunks;
    if (t.read) {
        // The flashes are read once, at the first chunk, which must therefore hold the whole
        // header.
        if (t.layout.empty())
            run_read();
        // What the host sends during a read is taken as its expected data; the header is not
        // compared. A difference is only noted here and counts when settle_transfer runs.
        for (u32 p = std::max(first, t.header); p < t.bytes.size(); ++p)
            if (t.bytes[p] != t.layout[p])
                t.differs = true;
        if (t.bytes.size() == t.length)
            t.complete = true;
        return;
    }
    // Nothing reaches the flashes before the last byte is in, so a program cut short writes
    // nothing.
    if (t.bytes.size() == t.length) {
        run_program();
        m_transfer.reset();
    }
}

void VB_QPFL_LOADER_NODE::run_read()
{
    TRANSFER& t = m_transfer;
    const u32 n = flash_count();
    t.layout.assign(t.length, 0xFF);
    std::copy(t.bytes.begin(), t.bytes.begin() + t.header, t.layout.begin());
    std::vector<u8>& header = m_scratch;
    header.assign(t.bytes.begin(), t.bytes.begin() + t.header);
    if (header[0] == OP_JEDEC_ID) {
        std::vector<u8> id(t.length - 1);
        m_flash[0]->transaction(header, id);
        std::copy(id.begin(), id.end(), t.layout.begin() + 1);
        return;
    }
    std::vector<u8>& page = m_page;
    page.resize(PAGE_BYTES);
    for (u32 f = 0; f < n; ++f) {
        m_flash[f]->transaction(header, page);
        // Bytes interleave: with 4 flashes and a header of 4, byte 2 of flash 1 goes to 4 + 2 * 4
        // + 1 = 13.
        for (u32 i = 0; i < PAGE_BYTES; ++i)
            t.layout[t.header + i * n + f] = page[i];
    }
    ++m_pages_read;
}

void VB_QPFL_LOADER_NODE::run_program()
{
    const TRANSFER& t = m_transfer;
    const u32 n = flash_count();
    std::vector<u8>& out = m_scratch;
    out.assign(t.bytes.begin(), t.bytes.begin() + t.header);
    out.resize(t.header + PAGE_BYTES);
    for (u32 f = 0; f < n; ++f) {
        // Undoes the interleaving that run_read applies; the header in out serves every flash and
        // only the page behind it is replaced.
        for (u32 i = 0; i < PAGE_BYTES; ++i)
            out[t.header + i] = t.bytes[t.header + i * n + f];
        m_flash[f]->transaction(out);
    }
    ++m_pages_programmed;
}

// Turns the end of a transfer into m_mismatch: a cut-off one is also a protocol error, a complete
// one counts only if bytes differed. The flag then stays until IR_RESET.
void VB_QPFL_LOADER_NODE::settle_transfer()
{
    if (m_transfer.running && !m_transfer.complete)
        protocol_error();
    else if (m_transfer.running && m_transfer.differs)
        m_mismatch = true;
    if (m_transfer.running && !m_transfer.complete)
        m_mismatch = true;  // a transfer cut off is never "done"
    m_transfer.reset();
}

void VB_QPFL_LOADER_NODE::raw_clock(u32 symbol)
{
    const std::vector<VB_SPI_NOR_FLASH*> flashes = selected();
    // Bit 4 is tested ahead of the grant, so raw mode can end even without access.
    if ((symbol & 0x10) != 0) {
        end_raw_mode();
        return;
    }
    if (!granted() || flashes.empty()) {
        protocol_error();
        return;
    }
    vb_raw_spi_clock(flashes, m_raw_selected, symbol);
}

void VB_QPFL_LOADER_NODE::end_raw_mode()
{
    // Deselects through selected(), so m_select must not change while raw mode holds the flashes;
    // loading IR_SELECT ends raw mode first.
    if (!m_raw_selected)
        return;
    for (auto* f : selected())
        f->deselect();
    m_raw_selected = false;
}
