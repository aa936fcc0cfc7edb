// The scan layer of the serial flash loader: chain-wide IR scans, node-instruction
// scans through the debug hub, the two packings of per-element frames (chain layout:
// the element nearest TDO first, each element's register filled; stream layout: the
// long frames in chain order, then one bypass bit per element), SPI frame builders
// and the small load/push operations.
#include "serial_flash/dorv_sfl_algorithm.h"

#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "prog_fileio/pgm_bit_array.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_sfl_image.h"
#include "scan_client/scx_bits.h"
#include "base_general/gen_clock.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

// The do/while wrapper makes the check a single statement, so it can stand in an unbraced if. The
// text of the expression itself becomes the message.
#define SFL_ASSERT(expression)                                         \
    do {                                                               \
        if (!(expression))                                             \
            dorv_internal_error(#expression, "dorv_sfl_algorithm", __LINE__); \
    } while (0)

namespace {

constexpr u32 LEGACY_COUNTER_BITS = 27;
constexpr u32 HUB_WINDOW_BITS = 4;
constexpr u32 HUB_ZERO_BITS = 64;
constexpr u32 GRANT_TIMEOUT_S = 5;
constexpr u32 ENHANCED_GRANTED = 0x800;
constexpr u32 ENHANCED_WIDE_IO = 0x400;
constexpr u32 LEGACY_GRANTED = 0x8;
constexpr u32 SELECT_PATTERN = 0xA5;
// The status arrives most significant bit first in a 17-bit capture, so its bit 0 is the last one,
// at index 16, and its bit 7 is at index 9.
constexpr u32 STATUS_CAPTURE_BIT = 16;

// A false value leaves the bit as it is, which is why the buffers written through here must start
// zeroed. Index 10 is bit 2 of byte 1.
void set_buffer_bit(std::vector<u8>& buffer, u32 index, bool value)
{
    if (value)
        buffer[index >> 3] = static_cast<u8>(buffer[index >> 3] | (1u << (index & 7)));
}

bool buffer_bit(const std::vector<u8>& buffer, u32 index) { return (buffer[index >> 3] >> (index & 7)) & 1u; }

// Appends an array's bits at bit dst of a zeroed buffer: whole bytes at once when dst
// is on a byte boundary (page frames are), bit by bit otherwise.
void append_bits(std::vector<u8>& buffer, u32 dst, const PGM_BIT_ARRAY& a)
{
    u32 i = 0;
    if ((dst & 7) == 0 && a.bits() != nullptr) {
        // Only full bytes are copied at once. A 17-bit array at bit 8 copies two bytes, and the
        // loop below adds the last bit, so stray bits in the array's final byte never reach the
        // neighbouring frame.
        const u32 whole = a.n_bits() / 8;
        std::memcpy(buffer.data() + dst / 8, a.bits(), whole);
        i = whole * 8;
    }
    for (; i < a.n_bits(); ++i)
        set_buffer_bit(buffer, dst + i, a.get_bit(i));
}

// Sets the low n_bits of `value` (least significant first) at bit dst of a zeroed buffer.
void append_value(std::vector<u8>& buffer, u32 dst, u32 n_bits, u64 value)
{
    // The limit of 64 keeps the shift defined; further positions of a longer field stay zero.
    for (u32 i = 0; i < n_bits && i < 64; ++i)
        set_buffer_bit(buffer, dst + i, ((value >> i) & 1u) != 0);
}

// A zeroed buffer of n_bits; its storage is kept from scan to scan.
std::vector<u8>& zeroed(std::vector<u8>& buffer, u32 n_bits)
{
    // The returned reference is the caller's own buffer, so the next call on the same buffer wipes
    // the frame. The instruction scans share m_ir_bits in this way and must finish any nested scan
    // before filling it.
    buffer.assign((n_bits + 7) / 8, 0);
    return buffer;
}

}  // namespace

void DORV_SFL_ALGORITHM::zero_frame(PGM_BIT_ARRAY& frame, u32 n_bits)
{
    // As PGM_BIT_ARRAY(n_bits), in the storage the array has.
    frame.resize(n_bits);
    frame.clear();
}

// ---- frame builders ------------------------------------------------------------------

void DORV_SFL_ALGORITHM::put_msb(PGM_BIT_ARRAY& frame, u32 first, u32 value, u32 n_bits)
{
    // Whole bytes on a byte boundary: each byte is the value's next eight bits, the
    // most significant first, so bit-reversed.
    if ((first & 7) == 0 && (n_bits & 7) == 0 && n_bits <= 32 && first + n_bits <= frame.n_bits() &&
        frame.bits() != nullptr) {
        // Scans send the low bit of each byte first, while the flash expects the high bit first.
        // Opcode 0x9F is therefore stored as 0xF9.
        u8* out = frame.bits() + first / 8;
        for (u32 t = 0; t < n_bits / 8; ++t)
            out[t] = static_cast<u8>(reverse_bits((value >> (n_bits - 8 - 8 * t)) & 0xFFu, 8));
        return;
    }
    // The general path gives the same bit order for any start and length. The shift needs n_bits
    // to be at most 32.
    for (u32 j = 0; j < n_bits; ++j)
        frame.set_bit(first + j, ((value >> (n_bits - 1 - j)) & 1u) != 0);
}

void DORV_SFL_ALGORITHM::put_bytes(PGM_BIT_ARRAY& frame, u32 first, const u8* bytes, u32 n)
{
    // Image bytes go unchanged, at any bit of the frame (the legacy read frame's page
    // starts at bit 41).
    if (first + 8 * n <= frame.n_bits() && frame.bits() != nullptr) {
        // The frame's own bits on either side of the run stay.
        scx_copy_bits(frame.bits(), first, bytes, 0, u64{n} * 8);
        return;
    }
    // Used when the run does not fit the frame or the frame has no storage. Each byte goes low bit
    // first, the same order as the block copy.
    for (u32 i = 0; i < n; ++i)
        for (u32 b = 0; b < 8; ++b)
            frame.set_bit(first + 8 * i + b, ((bytes[i] >> b) & 1u) != 0);
}

// The counterpart of put_msb: the first bit read ends up most significant, so the bits 1, 0, 1
// give 5. Beyond 32 bits the earliest ones are shifted out.
u32 DORV_SFL_ALGORITHM::get_msb(const PGM_BIT_ARRAY& bits, u32 first, u32 n_bits)
{
    u32 value = 0;
    for (u32 j = 0; j < n_bits; ++j)
        value = (value << 1) | (bits.get_bit(first + j) ? 1u : 0u);
    return value;
}

// Mirrors the low count bits and drops the rest: value 0x2 with count 4 gives 0x4. A count of 0
// gives 0.
u32 DORV_SFL_ALGORITHM::reverse_bits(u32 value, u32 count)
{
    SFL_ASSERT(count <= 32);
    u32 out = 0;
    for (u32 i = 0; i < count; ++i)
        out |= ((value >> i) & 1u) << (count - 1 - i);
    return out;
}

// ---- packing -------------------------------------------------------------------------

std::vector<u8> DORV_SFL_ALGORITHM::pack_chain(const std::vector<PGM_BIT_ARRAY*>& bav, u32& n_bits)
{
    // The frame gets storage of its own, so a caller can send it again after the instruction loads
    // that come between two scans.
    std::vector<u8> buffer;
    pack_chain(bav, n_bits, buffer);
    return buffer;
}

void DORV_SFL_ALGORITHM::pack_chain(const std::vector<PGM_BIT_ARRAY*>& bav, u32& n_bits, std::vector<u8>& buffer)
{
    n_bits = 0;
    for (const PGM_BIT_ARRAY* a : bav)
        n_bits += a->n_bits();
    zeroed(buffer, n_bits);
    u32 dst = 0;
    // Walking backwards puts the last element at bit 0. For three elements with 1, 16 and 1 bits
    // the total is 18: element 2 takes bit 0, element 1 bits 1 to 16, and element 0 bit 17.
    for (auto it = bav.rbegin(); it != bav.rend(); ++it) {
        append_bits(buffer, dst, **it);
        dst += (*it)->n_bits();
    }
    SFL_ASSERT(dst == n_bits);
}

std::vector<u8> DORV_SFL_ALGORITHM::pack_stream(const std::vector<PGM_BIT_ARRAY*>& bav, u32& n_bits) const
{
    std::vector<u8> buffer;
    pack_stream(bav, n_bits, buffer);
    return buffer;
}

void DORV_SFL_ALGORITHM::pack_stream(const std::vector<PGM_BIT_ARRAY*>& bav, u32& n_bits, std::vector<u8>& buffer) const
{
    // Every element contributes one extra bit, the addressed ones too. A chain of three with one
    // 16-bit frame gives 19 bits: the frame at 0 to 15, then three zeros. A one-bit array is never
    // copied, so its content does not matter.
    n_bits = chain_size();
    for (const PGM_BIT_ARRAY* a : bav)
        if (a->n_bits() > 1)
            n_bits += a->n_bits();
    zeroed(buffer, n_bits);
    u32 dst = 0;
    for (const PGM_BIT_ARRAY* a : bav)
        if (a->n_bits() > 1) {
            append_bits(buffer, dst, *a);
            dst += a->n_bits();
        }
    // Less than or equal, because the trailing bypass bits are counted in n_bits but not appended.
    SFL_ASSERT(dst <= n_bits);
}

bool DORV_SFL_ALGORITHM::dr_scan(const std::vector<u8>& tdi, u32 n_bits, u8* tdo)
{
    // Without a tdo buffer the capture length is 0. With one, the buffer must hold n_bits rounded
    // up to whole bytes, which callers get by sizing it like the packed frame.
    const SCX_ERROR error = scx_access_dr(m_open, n_bits, 16, 0, n_bits, tdi.data(), 0, tdo != nullptr ? n_bits : 0, tdo);
    if (error != SCX_OK) {
        // Scan errors are reported here, so callers only pass the false result on.
        report_jtag_error(error);
        return false;
    }
    return true;
}

bool DORV_SFL_ALGORITHM::scan_chain(const std::vector<PGM_BIT_ARRAY*>& bav)
{
    u32 n = 0;
    // m_frame_bits is shared with scan_stream, so the packed frame lasts only until the next call
    // of either method.
    pack_chain(bav, n, m_frame_bits);
    return dr_scan(m_frame_bits, n);
}

bool DORV_SFL_ALGORITHM::scan_stream(const std::vector<PGM_BIT_ARRAY*>& bav)
{
    u32 n = 0;
    pack_stream(bav, n, m_frame_bits);
    return dr_scan(m_frame_bits, n);
}

// ---- instruction scans -------------------------------------------------------------------

bool DORV_SFL_ALGORITHM::load_ir(u32 symbol, u32 device, bool retry_on_lock)
{
    // Chain layout: the element nearest TDO first.
    auto instruction_of = [&](u32 i) -> const PGM_BIT_ARRAY& {
        // Every scan loads the whole chain. An active element that is not the addressed one is put
        // in bypass too, so it adds just one bit to the following data scan.
        const bool addressed = active(i) && (device == ALL_DEVICES || device == i);
        return element(i)->instr(addressed ? symbol : SYMBOL_BYPASS);
    };
    u32 n = 0;
    // Lengths come from the same lambda that supplies the bits below. This keeps the total equal
    // to the sum of the parts, as the assertion requires.
    for (u32 i = 0; i < chain_size(); ++i)
        n += instruction_of(i).n_bits();
    std::vector<u8>& buffer = zeroed(m_ir_bits, n);
    u32 dst = 0;
    for (u32 i = chain_size(); i-- > 0;) {
        const PGM_BIT_ARRAY& instruction = instruction_of(i);
        append_bits(buffer, dst, instruction);
        dst += instruction.n_bits();
    }
    SFL_ASSERT(dst == n);
    SCX_ERROR error = scx_access_ir(m_open, n, buffer.data(), nullptr, 0);
    // A lost lock is taken again once and the same buffer is resent. If locking fails, that error
    // is the one reported; there is no second retry.
    if (error == SCX_ERR_NOT_LOCKED && retry_on_lock) {
        error = m_lock.lock(m_open, LOCK_TIMEOUT_MS, 1);
        if (error == SCX_OK)
            error = scx_access_ir(m_open, n, buffer.data(), nullptr, 0);
    }
    if (error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    return true;
}

bool DORV_SFL_ALGORITHM::load_ir_all(u32 symbol, bool retry_on_lock) { return load_ir(symbol, ALL_DEVICES, retry_on_lock); }

bool DORV_SFL_ALGORITHM::load_ir_device(u32 symbol, u32 device, bool retry_on_lock)
{
    return load_ir(symbol, device, retry_on_lock);
}

bool DORV_SFL_ALGORITHM::load_node_ir(u32 instruction, u32 device)
{
    // This goes first because load_ir fills m_ir_bits too. Packing the hub frame before it would
    // lose the frame.
    if (!load_ir(SYMBOL_HUB_INSTRUCTION, device, false))
        return false;
    // Chain layout: the element nearest TDO first, an addressed hub's instruction field
    // ahead of its node address; one bypass bit for every other element.
    auto addressed = [&](u32 i) {
        // Until the hub tables are filled, or where an element's instruction length is still 0,
        // the element counts as bypass with a single bit.
        return active(i) && (device == ALL_DEVICES || device == i) && m_hub_tables_valid && m_hub_ir_length[i] != 0;
    };
    u32 n = 0;
    for (u32 i = 0; i < chain_size(); ++i)
        n += addressed(i) ? m_hub_address_bits[i] + m_hub_ir_length[i] : 1;
    std::vector<u8>& buffer = zeroed(m_ir_bits, n);
    u32 dst = 0;
    for (u32 i = chain_size(); i-- > 0;) {
        if (!addressed(i)) {
            dst += 1;
            continue;
        }
        // The instruction takes the low bits and the node address those above it. With a 5-bit
        // instruction 3 and a 2-bit address 1, the element's seven bits are 0x23.
        append_value(buffer, dst, m_hub_ir_length[i], instruction);
        dst += m_hub_ir_length[i];
        append_value(buffer, dst, m_hub_address_bits[i], m_hub_node_address[i]);
        dst += m_hub_address_bits[i];
    }
    if (!dr_scan(buffer, n))
        return false;
    // Recorded only once the scan has gone through, so a failed load keeps the previous value.
    m_node_instruction = instruction;
    return true;
}

bool DORV_SFL_ALGORITHM::load_node_ir_all(u32 instruction) { return load_node_ir(instruction, ALL_DEVICES); }

bool DORV_SFL_ALGORITHM::load_node_ir_device(u32 instruction, u32 device) { return load_node_ir(instruction, device); }

bool DORV_SFL_ALGORITHM::load_legacy_window(const std::vector<PGM_BIT_ARRAY*>& tdi_bav, bool start)
{
    // Both loads use m_ir_bits, so they have to be done before the counter frame is built in it.
    if (!load_node_ir_all(start ? LEGACY_WINDOW_START : LEGACY_WINDOW_END) || !load_ir_all(SYMBOL_HUB_DATA))
        return false;
    // Each active element's counter (the frames of the elements before it counted in),
    // in chain layout: the element nearest TDO first.
    u32 n = 0;
    for (u32 i = 0; i < chain_size(); ++i)
        n += active(i) ? LEGACY_COUNTER_BITS : 1;
    std::vector<u8>& buffer = zeroed(m_ir_bits, n);
    u32 before = 0;
    // The counters accumulate from element 0 upwards, but chain layout puts element 0 last. The
    // position therefore starts at the end and moves down to exactly 0.
    u32 dst = n;
    for (u32 i = 0; i < chain_size(); ++i) {
        if (!active(i)) {
            dst -= 1;
            continue;
        }
        const u32 length = tdi_bav[i]->n_bits();
        // Start is the element's first bit and end its last, with one extra bit per earlier
        // element. Two active elements with 9-bit frames get start counters 0 and 10 and end
        // counters 8 and 18.
        const u32 counter = start ? i + before : i + before + length - 1;
        dst -= LEGACY_COUNTER_BITS;
        append_value(buffer, dst, LEGACY_COUNTER_BITS, counter);
        before += length;
    }
    SFL_ASSERT(dst == 0);
    return dr_scan(buffer, n);
}

// ---- SPI primitives ------------------------------------------------------------------

void DORV_SFL_ALGORITHM::reset_arrays()
{
    // Active or not, each element is left with one-bit arrays, which pack_stream treats as bypass
    // and pack_chain as a single bit.
    for (u32 i = 0; i < chain_size(); ++i) {
        element(i)->tdi_ba() = PGM_BIT_ARRAY(1);
        element(i)->tdo_ba() = PGM_BIT_ARRAY(1);
    }
}

bool DORV_SFL_ALGORITHM::write_opcode(u32 device, u8 opcode)
{
    std::vector<PGM_BIT_ARRAY*> bav;
    // The legacy frame carries one zero bit after the opcode; the enhanced one is the bare opcode.
    const u32 frame_bits = m_is_enhanced ? 8 : 9;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        // An element that is not addressed still needs a one-bit frame, or the positions of the
        // others in the scan would shift.
        if (active(i) && (device == ALL_DEVICES || device == i)) {
            zero_frame(a, frame_bits);
            put_msb(a, 0, opcode, 8);
        } else {
            zero_frame(a, 1);
        }
        bav.push_back(&a);
    }
    u32 n = 0;
    if (m_is_enhanced) {
        // The enhanced loader takes the frame twice: once to load it under NODE_COMMAND and once
        // more under NODE_COMMAND_RUN. Nothing between the scans changes the buffer.
        const std::vector<u8> buffer = pack_chain(bav, n);
        if (!load_node_ir_all(NODE_COMMAND) || !load_ir_all(SYMBOL_HUB_DATA))
            return false;
        // The result of this load is not passed on, though dr_scan still reports an error. The
        // instruction loads and the run scan decide the return value.
        dr_scan(buffer, n);
        if (!load_node_ir_all(NODE_COMMAND_RUN) || !load_ir_all(SYMBOL_HUB_DATA))
            return false;
        return dr_scan(buffer, n);
    }
    // Both windows are derived from the same arrays that scan_stream then sends, so the frames
    // must not change length between these calls.
    if (!load_legacy_window(bav, true) || !load_legacy_window(bav, false) || !load_node_ir_all(LEGACY_STREAM) ||
        !load_ir_all(SYMBOL_HUB_DATA))
        return false;
    return scan_stream(bav);
}

bool DORV_SFL_ALGORITHM::write_register(u8 opcode, u32 write_count, u32 value)
{
    SFL_ASSERT(write_count == 8 || write_count == 16);
    // SPI flashes accept a register write only after a write enable, and that must be a command of
    // its own, hence the separate frame.
    if (!write_opcode(ALL_DEVICES, 0x06))
        return false;
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        if (active(i)) {
            // Eight opcode bits and then the value, high byte first: writing 0x0082 with opcode
            // 0x01 puts 0x01, 0x00, 0x82 in the frame.
            a = PGM_BIT_ARRAY(write_count + 8);
            put_msb(a, 0, opcode, 8);
            put_msb(a, 8, value, write_count);
        } else {
            a = PGM_BIT_ARRAY(1);
        }
        bav.push_back(&a);
    }
    dorv_debug(2, "Initiate flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode,
               static_cast<int>(write_count), value);
    u32 n = 0;
    const std::vector<u8> buffer = pack_chain(bav, n);
    // Holds only if at least one element is active. Three elements with one active 16-bit write
    // give 24 + 2 = 26 bits, while a chain of pure bypass would give 3.
    SFL_ASSERT(n > chain_size());
    const bool wide = write_count == 16;
    if (!load_node_ir_all(wide ? NODE_REGISTER16 : NODE_REGISTER8) || !load_ir_all(SYMBOL_HUB_DATA) ||
        !dr_scan(buffer, n))
        return false;
    // As with an opcode, the second pass sends the identical frame under the matching run
    // instruction. Mixing the 8-bit and 16-bit pairs would break the frame length.
    return load_node_ir_all(wide ? NODE_REGISTER16_RUN : NODE_REGISTER8_RUN) && load_ir_all(SYMBOL_HUB_DATA) &&
           dr_scan(buffer, n);
}

bool DORV_SFL_ALGORITHM::read_register(u8 opcode, u32 read_count, u32* value)
{
    SFL_ASSERT(read_count == 8 || read_count == 16);
    *value = ~0u;
    const bool wide = read_count == 16;
    std::vector<PGM_BIT_ARRAY*> bav;
    u32 last = ALL_DEVICES;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        if (active(i)) {
            a = PGM_BIT_ARRAY(read_count + 8);
            put_msb(a, 0, opcode, 8);
            // Ends as the highest active index, the active element nearest TDO. With several
            // active elements all of them receive the command, but only this one's register is
            // returned.
            last = i;
        } else {
            a = PGM_BIT_ARRAY(1);
        }
        bav.push_back(&a);
    }
    // With no active element nothing is scanned, and the caller's value stays at all ones.
    if (last == ALL_DEVICES)
        return false;
    u32 n = 0;
    std::vector<u8> buffer = pack_chain(bav, n);
    if (!load_node_ir_all(wide ? NODE_REGISTER16 : NODE_REGISTER8) || !load_ir_all(SYMBOL_HUB_DATA) ||
        !dr_scan(buffer, n))
        return false;
    // The run frame is one bit longer than the load frame, because the register value begins only
    // after the eight opcode bits and one more.
    for (u32 i = 0; i < chain_size(); ++i)
        if (active(i))
            element(i)->tdi_ba().resize(read_count + 9);
    // Stream layout adds a bit for every element, which gives the capture room for the bypass bits
    // that come out ahead of the register.
    buffer = pack_stream(bav, n);
    std::vector<u8> tdo(buffer.size(), 0);
    if (!load_node_ir_all(wide ? NODE_REGISTER16_RUN : NODE_REGISTER8_RUN) || !load_ir_all(SYMBOL_HUB_DATA) ||
        !dr_scan(buffer, n, tdo.data()))
        return false;
    // The register of the device nearest TDO comes first.
    const u32 src = chain_size() - 1 - last;
    // In a chain of three with the device at index 1, src is 1 and the value starts at captured
    // bit 10, most significant bit first.
    u32 v = 0;
    for (u32 k = 0; k < read_count; ++k)
        v = (v << 1) | (buffer_bit(tdo, src + 9 + k) ? 1u : 0u);
    *value = v;
    dorv_debug(2, "Read flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode,
               static_cast<int>(read_count), v);
    return true;
}

bool DORV_SFL_ALGORITHM::send_wide_io_command(u8 opcode, u32 n_data_bits, u32 data, u32 mode)
{
    SFL_ASSERT(mode == 2 || mode == 4);
    // Clocks per byte: two in quad mode, four in dual mode.
    const u32 c = 8 / mode;
    const u32 d = n_data_bits / mode;
    // One idle clock before, between and after the two commands makes the 3. A 16-bit write in
    // quad mode takes 4 + 4 + 3 = 11 clocks, and an 8-bit one takes 9, the smallest total the
    // assertion allows.
    const u32 total_clock = d + 2 * c + 3;
    SFL_ASSERT(total_clock >= 9);
    const u32 count = n_data_bits / 8;
    SFL_ASSERT(count <= 4);
    // The byte stream: write enable, then the opcode and data (low byte first).
    std::vector<u8> symbols(total_clock, 0x1F);
    auto put_byte = [&](u32 at, u8 byte) {
        for (u32 k = 0; k < c; ++k) {
            // The byte is cut into groups from its high end. In quad mode 0xB1 becomes the symbols
            // 0x0D, 0x08. In dual mode 0x06 becomes 0x03, 0x03, 0x0B, 0x07, where the two low bits
            // are held at 1.
            const u32 group = (byte >> (8 - mode * (k + 1))) & ((1u << mode) - 1);
            // The earliest bit of the group goes to the lowest symbol bit.
            const u32 reversed = reverse_bits(group, mode);
            symbols[at + k] = static_cast<u8>(mode == 4 ? reversed : (reversed << 2) | 3);
        }
    };
    put_byte(1, 0x06);
    put_byte(c + 2, opcode);
    for (u32 b = 0; b < count; ++b)
        put_byte(2 * c + 2 + b * c, static_cast<u8>(data >> (8 * b)));
    // The idle symbol has bit 4 set, which no data symbol has. It keeps write enable and the
    // register write apart as two commands; an overlap in the positions above would overwrite it.
    SFL_ASSERT(symbols[c + 1] == 0x1F);
    // Each symbol is a complete data scan of the chain. The node instruction is loaded on the
    // first pass only, so no other instruction may be loaded until the loop ends.
    for (u32 clock = 0; clock < total_clock; ++clock) {
        std::vector<PGM_BIT_ARRAY*> bav;
        for (u32 i = 0; i < chain_size(); ++i) {
            PGM_BIT_ARRAY& a = element(i)->tdi_ba();
            a = active(i) ? PGM_BIT_ARRAY::from_value(5, symbols[clock]) : PGM_BIT_ARRAY(1);
            bav.push_back(&a);
        }
        u32 n = 0;
        const std::vector<u8> buffer = pack_chain(bav, n);
        SFL_ASSERT(n > chain_size());
        if (clock == 0 && (!load_node_ir_all(NODE_WIDE_IO) || !load_ir_all(SYMBOL_HUB_DATA)))
            return false;
        if (!dr_scan(buffer, n))
            return false;
        if (clock == c + 2)
            scx_delay(m_open, 1300);
    }
    // The node returns to idle only after all symbols are sent; a failed scan leaves before this.
    return load_node_ir_all(NODE_IDLE);
}

bool DORV_SFL_ALGORITHM::select_flash(u32 device, u32 ncs)
{
    SFL_ASSERT(device < chain_size() && active(device) && ncs < PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT);
    if (!load_node_ir_device(NODE_SELECT, device) || !load_ir_device(SYMBOL_HUB_DATA, device))
        return false;
    // One 8-bit register plus a bypass bit for each of the other elements is chain_size() + 7
    // bits.
    const u32 n = chain_size() + 7;
    std::vector<u8> buffer((n + 7) / 8, 0);
    // Exactly one bit is set, past the bypass bits of the elements nearer TDO. With three
    // elements, device 1 and ncs 2, it is bit 3 of 10.
    set_buffer_bit(buffer, chain_size() - 1 - device + ncs, true);
    return dr_scan(buffer, n);
}

// Writes the same node register as select_flash, so each replaces what the other has loaded. Here
// all active elements are written at once.
bool DORV_SFL_ALGORITHM::write_select_pattern(bool set)
{
    if (!load_node_ir_all(NODE_SELECT) || !load_ir_all(SYMBOL_HUB_DATA))
        return false;
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        a = active(i) ? PGM_BIT_ARRAY::from_value(8, set ? SELECT_PATTERN : 0) : PGM_BIT_ARRAY(1);
        bav.push_back(&a);
    }
    return scan_chain(bav);
}

// Unlike write_register, this sends no write enable, so one must already have been sent or the
// flash ignores the new status.
bool DORV_SFL_ALGORITHM::write_default_status(u32 device)
{
    std::vector<PGM_BIT_ARRAY*> bav;
    bool any = false;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        // Elements without a flash record and those on the spansion flow are left out and only get
        // a bypass bit.
        if (active(i) && (device == ALL_DEVICES || device == i) && r != nullptr && r->spansion_flow == 0) {
            a = PGM_BIT_ARRAY(m_is_enhanced ? 16 : 17);
            put_msb(a, 0, 0x01, 8);
            put_msb(a, 8, r->unprotect_value, 8);
            any = true;
        } else {
            a = PGM_BIT_ARRAY(1);
        }
        bav.push_back(&a);
    }
    // Having nothing to write counts as success, and no scan is made.
    if (!any)
        return true;
    u32 n = 0;
    if (m_is_enhanced) {
        const std::vector<u8> buffer = pack_chain(bav, n);
        return load_node_ir_all(NODE_REGISTER8) && load_ir_all(SYMBOL_HUB_DATA) && dr_scan(buffer, n) &&
               load_node_ir_all(NODE_REGISTER8_RUN) && load_ir_all(SYMBOL_HUB_DATA) && dr_scan(buffer, n);
    }
    if (!load_legacy_window(bav, true) || !load_legacy_window(bav, false) || !load_node_ir_all(LEGACY_STREAM) ||
        !load_ir_all(SYMBOL_HUB_DATA))
        return false;
    return scan_stream(bav);
}

// ---- single-device operations -----------------------------------------------------------

bool DORV_SFL_ALGORITHM::single_device_scan(u32 device, u32 node_instruction, const PGM_BIT_ARRAY& frame,
                                            PGM_BIT_ARRAY* capture)
{
    // Both loads address this device alone. Every other element is then in bypass, which the bit
    // positions below depend on.
    if (!load_node_ir_device(node_instruction, device) || !load_ir_device(SYMBOL_HUB_DATA, device))
        return false;
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        a = i == device ? frame : PGM_BIT_ARRAY(1);
        bav.push_back(&a);
    }
    u32 n = 0;
    if (capture == nullptr) {
        const std::vector<u8> buffer = pack_chain(bav, n);
        dr_scan(buffer, n);  // a load: the instruction loads decide
        return true;
    }
    const std::vector<u8> buffer = pack_stream(bav, n);
    std::vector<u8> tdo(buffer.size(), 0);
    if (!dr_scan(buffer, n, tdo.data()))
        return false;
    // Every element nearer TDO adds one bypass bit ahead of the device's register.
    const u32 src = chain_size() - 1 - device;
    const u32 trailer = device;
    // The sum leaves exactly the one extra bit pack_stream counts for the addressed element.
    // Device 1 of three with a 17-bit frame: 20 - 1 - 17 - 1 = 1. A one-bit frame would break
    // this, as pack_stream leaves it out.
    SFL_ASSERT(n - src - frame.n_bits() - trailer == 1);
    *capture = PGM_BIT_ARRAY(frame.n_bits());
    for (u32 k = 0; k < frame.n_bits(); ++k)
        capture->set_bit(k, buffer_bit(tdo, src + k));
    // The capture is also kept on the element, where it stays after the caller's array is gone.
    element(device)->tdo_ba() = *capture;
    return true;
}

bool DORV_SFL_ALGORITHM::load_read_id_instruction(u32, u32 device, bool device_id)
{
    // Opcode 0x9F is followed by three ID bytes, which makes 32 bits. Opcode 0xAB takes three
    // dummy bytes before its single ID byte, hence 40.
    PGM_BIT_ARRAY frame(device_id ? 32 : 40);
    put_msb(frame, 0, device_id ? 0x9F : 0xAB, 8);
    return single_device_scan(device, device_id ? NODE_READ_ID : NODE_SILICON_ID, frame, nullptr);
}

bool DORV_SFL_ALGORITHM::load_read_status_instruction(u32, u32 device)
{
    // Opcode plus eight bits for the answer. This only loads the command; the status comes back
    // through a later scan under NODE_REGISTER8_RUN, as in poll_busy and read_protect_bits.
    PGM_BIT_ARRAY frame(16);
    put_msb(frame, 0, 0x05, 8);
    return single_device_scan(device, NODE_REGISTER8, frame, nullptr);
}

bool DORV_SFL_ALGORITHM::load_busy_status_instruction(u32, u32 device, bool flag_status)
{
    PGM_BIT_ARRAY frame(16);
    put_msb(frame, 0, flag_status ? 0x70 : 0x05, 8);
    return single_device_scan(device, NODE_REGISTER8, frame, nullptr);
}

u32 DORV_SFL_ALGORITHM::read_protect_bits(u32, u32 device, bool* bottom)
{
    // One bit longer than the load frame, so that the last status bit falls inside the capture.
    PGM_BIT_ARRAY frame(17);
    put_msb(frame, 0, 0x05, 8);
    PGM_BIT_ARRAY capture;
    if (!single_device_scan(device, NODE_REGISTER8_RUN, frame, &capture))
        return ~0u;
    u32 status = 0;
    for (u32 k = 0; k < 8; ++k)
        status |= (capture.get_bit(STATUS_CAPTURE_BIT - k) ? 1u : 0u) << k;
    const PGMDEV_FLASH_RECORD* r = flash_record(device);
    // Without a flash record the result is 0, whereas a failed scan gives all ones; callers can
    // tell the two apart.
    if (r == nullptr)
        return 0;
    // Packs the status bits chosen by protection_value side by side, lowest first. With
    // protection_value 0x1C and status 0x14, bits 2, 3 and 4 are 1, 0 and 1, so the result is 5.
    u32 value = 0, bit = 0;
    for (u32 k = 0; k < 8; ++k)
        if ((r->protection_value >> k) & 1u)
            value |= ((status >> k) & 1u) << bit++;
    // The flag is only ever raised, never cleared, so the caller has to set it to false
    // beforehand.
    if (bottom != nullptr && r->bottom_value != 0 && (r->bottom_value & status) != 0)
        *bottom = true;
    return value;
}

bool DORV_SFL_ALGORITHM::poll_busy(u32, u32 device, bool* busy, bool flag)
{
    PGM_BIT_ARRAY frame(17);
    put_msb(frame, 0, 0x05, 8);
    PGM_BIT_ARRAY capture;
    // On a failed scan *busy is left as it was, so the return value has to be checked first.
    if (!single_device_scan(device, NODE_REGISTER8_RUN, frame, &capture))
        return false;
    // A flag-status read is made for its side effect on multi-die parts and never counts as busy.
    const bool status_busy = capture.get_bit(STATUS_CAPTURE_BIT);
    *busy = status_busy;
    // The pause is taken only while the part is busy, so a ready part costs no delay.
    if (status_busy) {
        scx_delay(m_open, 100);
        scx_flush(m_open);
    }
    // Placed after the pause, so a flag-status call still waits when the bit is set and only its
    // answer is overridden.
    if (flag)
        *busy = false;
    return true;
}

bool DORV_SFL_ALGORITHM::load_read_instruction(u32, u32 device, u32 n_data_bytes, u32 address)
{
    // Opcode, 24 address bits and the data length in zeros: 256 bytes make a frame of 2080 bits.
    // Address bits above 23 are dropped by put_msb.
    PGM_BIT_ARRAY frame(32 + n_data_bytes * 8);
    put_msb(frame, 0, 0x03, 8);
    put_msb(frame, 8, address, 24);
    return single_device_scan(device, NODE_READ_LOAD, frame, nullptr);
}

// ---- hub enumeration and grant ----------------------------------------------------------

bool DORV_SFL_ALGORITHM::enumerate_hub_nodes()
{
    const u32 n = chain_size();
    // Zero doubles as "not known": load_node_ir treats an instruction length of 0 as bypass, and a
    // node address of 0 means no loader node was found.
    m_hub_address_bits.assign(n, 0);
    m_hub_node_address.assign(n, 0);
    m_hub_ir_length.assign(n, 0);
    m_hub_tables_valid = true;
    for (u32 i = 0; i < n; ++i) {
        if (!active(i))
            continue;
        if (!load_ir_device(SYMBOL_HUB_INSTRUCTION, i))
            return false;
        {
            std::vector<PGM_BIT_ARRAY*> bav;
            for (u32 j = 0; j < n; ++j) {
                PGM_BIT_ARRAY& a = element(j)->tdi_ba();
                // The length of the hub's instruction register is not known until the first word
                // is read below, so 64 zero bits are sent instead of a sized field.
                a = PGM_BIT_ARRAY(j == i ? HUB_ZERO_BITS : 1);
                bav.push_back(&a);
            }
            if (!scan_chain(bav))
                return false;
        }
        if (!load_ir_device(SYMBOL_HUB_DATA, i))
            return false;
        // Builds a 32-bit word from eight 4-bit scans, low nibble first: nibbles 1, 2 and then
        // zeros give 0x21. Each call continues where the last stopped, so the hub's word must be
        // read before the node words and none may be skipped.
        auto read_word = [&](u32& word) {
            word = 0;
            PGM_BIT_ARRAY frame(HUB_WINDOW_BITS);
            for (u32 k = 0; k < 8; ++k) {
                std::vector<PGM_BIT_ARRAY*> bav;
                for (u32 j = 0; j < n; ++j) {
                    PGM_BIT_ARRAY& a = element(j)->tdi_ba();
                    a = j == i ? frame : PGM_BIT_ARRAY(1);
                    bav.push_back(&a);
                }
                u32 bits = 0;
                const std::vector<u8> buffer = pack_stream(bav, bits);
                std::vector<u8> tdo(buffer.size(), 0);
                if (!dr_scan(buffer, bits, tdo.data()))
                    return false;
                // The nibble sits behind one bypass bit for each element nearer TDO.
                const u32 src = n - 1 - i;
                u32 nibble = 0;
                for (u32 b = 0; b < HUB_WINDOW_BITS; ++b)
                    nibble |= (buffer_bit(tdo, src + b) ? 1u : 0u) << b;
                word |= nibble << (4 * k);
            }
            return true;
        };
        u32 h = 0;
        if (!read_word(h))
            return false;
        m_hub_ir_length[i] = h & 0xFF;
        const u32 nodes = (h >> 19) & 0xFF;
        // Node addresses run from 1 to nodes, so the field must be able to hold the count itself:
        // three nodes need 2 bits, four need 3.
        m_hub_address_bits[i] = static_cast<u32>(std::bit_width(nodes));
        for (u32 j = 0; j < nodes; ++j) {
            u32 w = 0;
            if (!read_word(w))
                return false;
            // Both the hub word and the node word must match. The first match wins, and the node
            // words after it are left unread.
            if ((h & 0x3FF00) == 0x6E00 && (w & 0x7F80000) == 0x200000) {
                m_hub_node_address[i] = j + 1;
                break;
            }
        }
        dorv_debug(2, "Device %d has %d nodes (extra %d bits), which SFL active at node %d, hub ir length is %d",
                   static_cast<int>(i + 1), static_cast<int>(nodes), static_cast<int>(m_hub_address_bits[i]),
                   static_cast<int>(m_hub_node_address[i]), static_cast<int>(m_hub_ir_length[i]));
        // One active device without a matching node ends the whole enumeration, and the devices
        // after it keep zeros in the tables.
        if (m_hub_node_address[i] == 0)
            return false;
    }
    return true;
}

bool DORV_SFL_ALGORITHM::check_access_granted()
{
    const u32 n = chain_size();
    // Loaded once for all polls: the loop below repeats only the data scan. The hub tables must
    // already be filled by enumerate_hub_nodes, since the field widths come from them.
    if (!load_ir_all(SYMBOL_HUB_INSTRUCTION))
        return false;
    const u32 request = m_is_enhanced ? NODE_IDLE : LEGACY_WINDOW_START;
    std::vector<PGM_BIT_ARRAY> bits;
    // bav holds pointers into this vector, so it must not reallocate while growing. Two entries
    // per element is the most the loop adds.
    bits.reserve(2 * n);
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < n; ++i) {
        if (active(i)) {
            // The address is added before the instruction because pack_chain reverses the list,
            // which leaves the instruction in the lower bits, as load_node_ir has it.
            bits.push_back(PGM_BIT_ARRAY::from_value(m_hub_address_bits[i], m_hub_node_address[i]));
            bav.push_back(&bits.back());
            bits.push_back(PGM_BIT_ARRAY::from_value(m_hub_ir_length[i], request));
            bav.push_back(&bits.back());
        } else {
            bits.push_back(PGM_BIT_ARRAY(1));
            bav.push_back(&bits.back());
        }
    }
    u32 total = 0;
    const std::vector<u8> buffer = pack_chain(bav, total);
    const u64 start = gen_get_time_seconds();
    const DORV_POLL_WATCH watch;
    // Inactive elements are never evaluated, so they start as granted.
    std::vector<bool> granted(n, true);
    bool first_scan = true;
    bool first_evaluated = true;
    for (;;) {
        std::vector<u8> tdo(buffer.size(), 0);
        if (!dr_scan(buffer, total, tdo.data()))
            return false;
        // A data scan captures before it updates, so the first capture predates the request and
        // says nothing about the grant.
        if (!first_scan) {
            // Chain layout: the element nearest TDO comes first, its instruction field
            // (the low bits of the hub's register) ahead of its address.
            u32 at = 0;
            bool all = true;
            for (u32 k = n; k-- > 0;) {
                if (!active(k)) {
                    at += 1;
                    continue;
                }
                u32 field = 0;
                // The 32-bit limit protects the shift; the position still advances by the full
                // register length, so the next element is read from the right place.
                for (u32 b = 0; b < m_hub_ir_length[k] && b < 32; ++b)
                    field |= (buffer_bit(tdo, at + b) ? 1u : 0u) << b;
                at += m_hub_ir_length[k] + m_hub_address_bits[k];
                if (m_is_enhanced) {
                    granted[k] = (field & ENHANCED_GRANTED) != 0;
                    m_sfl_wide_io[k] = (field & ENHANCED_WIDE_IO) != 0 ? 1 : 0;
                    // The flash count is taken from the first evaluated scan only, while the
                    // wide-I/O flag is refreshed on every one.
                    if (first_evaluated) {
                        // For a field of 0xC80 the grant and wide-I/O bits are both set and the
                        // count is 2. A count of 0 or above 8 is replaced by 1.
                        const u32 count = (field >> 6) & 0xF;
                        m_sfl_max_flash_count[k] = count >= 1 && count <= 8 ? count : 1;
                    }
                } else {
                    granted[k] = (field & LEGACY_GRANTED) != 0;
                }
                all = all && granted[k];
            }
            SFL_ASSERT(at == total);
            first_evaluated = false;
            if (all)
                return true;
            // Checked only after a capture has been evaluated, so at least two scans are made
            // before giving up. The clock counts whole seconds, and more than 5 must have passed.
            if (gen_get_time_seconds() - start > GRANT_TIMEOUT_S) {
                // Each active device still without a grant gets its own report, numbered from 1.
                for (u32 k = 0; k < n; ++k)
                    if (active(k) && !granted[k]) {
                        watch.report(fmt::format("the serial flash loader in {}", element(k)->get_name()), k + 1,
                                     "flash access grant");
                        dorv_post(EDORV_SFL_GRANTED_FAILED(k + 1));
                    }
                return false;
            }
        }
        first_scan = false;
    }
}
