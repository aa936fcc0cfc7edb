/*
 * Steps one JTAG TAP through its states and moves bits between the chain and a device model. A
 * rising edge acts on the state being left and then advances; a falling edge performs the updates
 * and presents the next TDO. The selection decoded at Update-IR decides whether a DR scan works on
 * bits held in m_dr or streams them to and from the model. The cycle, capture, exit and bulk
 * methods reach the same results without stepping each edge, so a change to the edge methods must
 * be matched there.
 */
#include "virtual_board/vb_tap.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// Keeps a pointer to the model, which must outlive the TAP, and already calls its
// test_logic_reset() during construction.
VB_TAP::VB_TAP(VB_DEVICE_MODEL& model, std::string name, bool hidden)
    : m_model(&model), m_name(std::move(name)), m_hidden(hidden), m_ir_length(model.ir_length())
{
    // One bit is below the standard but is what a dummy position of one IR bit needs.
    if (m_ir_length < 1 || m_ir_length > 64) throw std::invalid_argument("IR length must be 1..64");
    enter_reset();
}

void VB_TAP::enter_reset()
{
    const bool has_id = m_model->idcode().has_value();
    // Without an ID code the instruction is all ones over the IR length, e.g. 0x3FF for 10 bits.
    m_instruction = has_id ? (m_model->idcode_instruction() & vb_ones(m_ir_length)) : vb_ones(m_ir_length);
    m_selection = has_id ? VB_DR_SELECTION::idcode() : VB_DR_SELECTION::bypass();
    m_stream_fetch = false;
    m_tdo = true;
    m_model->test_logic_reset();
}

// Forces the state without clocks and notifies the model even if the TAP was already in reset,
// unlike advance().
void VB_TAP::reset()
{
    m_state = VB_TAP_STATE::TEST_LOGIC_RESET;
    enter_reset();
}

void VB_TAP::capture_dr()
{
    switch (m_selection.kind) {
    case VB_DR_SELECTION::BYPASS:
        m_dr_length = 1;
        m_dr[0] = 0;  // BYPASS captures 0
        break;
    case VB_DR_SELECTION::IDCODE:
        m_dr_length = 32;
        std::fill_n(m_dr.begin(), 4, 0);
        vb_set_bits(m_dr.data(), 0, 32, *m_model->idcode() | 1u);  // bit 0 of an ID code is always 1
        break;
    case VB_DR_SELECTION::REGISTER:
        capture_register();
        break;
    case VB_DR_SELECTION::STREAM:
        m_model->stream_capture(m_selection.register_id);
        // Nothing is read yet: the next present_tdo() in Shift-DR fetches the first bit.
        m_stream_fetch = true;
        break;
    }
}

void VB_TAP::update_dr()
{
    // Streams return before keep_last_update(), so a stream scan leaves the recorded last update
    // as it was.
    if (m_selection.kind == VB_DR_SELECTION::STREAM) {
        m_model->stream_update(m_selection.register_id);
        return;
    }
    if (m_selection.kind == VB_DR_SELECTION::REGISTER)
        update_register();
    keep_last_update();
}

// The reference is to a buffer that the next call rewrites, so copy it to compare two updates.
const std::vector<u8>& VB_TAP::last_update_bits() const
{
    const size_t bytes = vb_bytes_for_bits(m_last_update_length);
    if (m_last_update_in_word) {
        m_last_update_bytes.assign(bytes, 0);
        std::memcpy(m_last_update_bytes.data(), &m_last_update_word, bytes);
    } else {
        m_last_update_bytes.assign(m_last_update.begin(),
                                   m_last_update.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, m_last_update.size())));
    }
    return m_last_update_bytes;
}

void VB_TAP::act_outside_shift() { act_in(m_state); }

void VB_TAP::act_in(VB_TAP_STATE state)
{
    switch (state) {
    case VB_TAP_STATE::CAPTURE_DR:
        capture_dr();
        break;
    case VB_TAP_STATE::CAPTURE_IR:
        // The two lowest bits are forced to 01, so an IR scan gives 1 and then 0 first: a model
        // value of 0b0111 is captured as 0b0101. The mask keeps this valid for a one-bit IR.
        m_ir_shift = ((m_model->capture_ir() & ~3ull) | 1ull) & vb_ones(m_ir_length);
        break;
    case VB_TAP_STATE::RUN_TEST_IDLE:
        m_model->take_idle(1);
        break;
    default:
        break;
    }
}

void VB_TAP::advance(bool tms)
{
    const VB_TAP_STATE before = m_state;
    m_state = vb_tap_next_state(m_state, tms);
    // Only entry resets; further clocks with TMS high in Test-Logic-Reset do not notify the model
    // again.
    if (m_state == VB_TAP_STATE::TEST_LOGIC_RESET && before != VB_TAP_STATE::TEST_LOGIC_RESET) enter_reset();
}

void VB_TAP::rising_edge(bool tms, bool tdi)
{
    switch (m_state) {
    case VB_TAP_STATE::SHIFT_DR:
        if (m_selection.kind == VB_DR_SELECTION::STREAM) {
            const u8 bit = tdi ? 1 : 0;
            m_model->stream_write(m_selection.register_id, &bit, 0, 1);
            m_stream_fetch = true;
        } else {
            // One bit towards TDO, the new one in at the top: bytes at a time.
            const size_t last = vb_bytes_for_bits(m_dr_length) - 1;
            // Each byte takes its new top bit from bit 0 of the byte above, which must still hold
            // its old value, hence the upward order.
            for (size_t i = 0; i < last; ++i)
                m_dr[i] = static_cast<u8>((m_dr[i] >> 1) | (m_dr[i + 1] << 7));
            m_dr[last] = static_cast<u8>(m_dr[last] >> 1);
            vb_set_bit(m_dr.data(), m_dr_length - 1, tdi);
        }
        break;
    case VB_TAP_STATE::SHIFT_IR:
        // With a 4-bit IR, 0b0101 and TDI 1 give 0b1010.
        m_ir_shift = (m_ir_shift >> 1) | (static_cast<u64>(tdi) << (m_ir_length - 1));
        break;
    default:
        act_outside_shift();
        break;
    }
    advance(tms);
}

void VB_TAP::falling_edge()
{
    switch (m_state) {
    case VB_TAP_STATE::UPDATE_DR:
        update_dr();
        break;
    case VB_TAP_STATE::UPDATE_IR:
        update_ir();
        break;
    default:
        break;
    }
    // Comes after the update and uses the state the rising edge entered, so the first bit is on
    // TDO before the first shifting edge.
    present_tdo();
}

void VB_TAP::update_ir()
{
    m_instruction = m_ir_shift;
    m_selection = m_model->decode(m_instruction);
    m_instruction_history.add(m_instruction);
    m_model->update_ir(m_instruction);
}

void VB_TAP::cycle_outside_shift(VB_TAP_STATE before, VB_TAP_STATE next)
{
    // rising_edge() then falling_edge(), for the states where neither takes TDI.
    act_in(before);
    m_state = next;
    switch (next) {
    case VB_TAP_STATE::TEST_LOGIC_RESET:
        if (before != VB_TAP_STATE::TEST_LOGIC_RESET) enter_reset();
        m_tdo = true;
        break;
    case VB_TAP_STATE::UPDATE_DR:
        update_dr();
        m_tdo = true;
        break;
    case VB_TAP_STATE::UPDATE_IR:
        update_ir();
        m_tdo = true;
        break;
    case VB_TAP_STATE::SHIFT_DR:
    case VB_TAP_STATE::SHIFT_IR:
        present_tdo();
        break;
    default:
        m_tdo = true;  // not driven; the line is pulled up
        break;
    }
}

// Expects the TAP to be in a capture state, which it does not check. Returns whether the register
// to shift fits one 64-bit word: true for any IR, since the constructor caps its length, and false
// for a stream, which has no register here.
bool VB_TAP::capture_other_into_shift(bool ir)
{
    // present_tdo() in the shift state entered, its state known.
    if (ir) {
        act_in(VB_TAP_STATE::CAPTURE_IR);
        m_state = VB_TAP_STATE::SHIFT_IR;
        m_tdo = m_ir_shift & 1;
        return true;
    }
    capture_dr();
    m_state = VB_TAP_STATE::SHIFT_DR;
    if (m_selection.kind == VB_DR_SELECTION::STREAM) {
        present_tdo();
        return false;
    }
    m_tdo = m_dr[0] & 1;
    return m_dr_length <= 64;
}

// Exit states have no action of their own, so only the update remains to be done.
void VB_TAP::exit_other_into_update(bool ir)
{
    if (ir) {
        m_state = VB_TAP_STATE::UPDATE_IR;
        update_ir();
    } else {
        m_state = VB_TAP_STATE::UPDATE_DR;
        update_dr();
    }
    m_tdo = true;
}

void VB_TAP::present_tdo()
{
    switch (m_state) {
    case VB_TAP_STATE::SHIFT_DR:
        if (m_selection.kind == VB_DR_SELECTION::STREAM) {
            // The flag has each stream bit read once; presenting again without a shift repeats
            // m_stream_bit.
            if (m_stream_fetch) {
                u8 bit = 0;
                m_model->stream_read(m_selection.register_id, &bit, 0, 1);
                m_stream_bit = bit & 1;
                m_stream_fetch = false;
            }
            m_tdo = m_stream_bit;
        } else {
            m_tdo = m_dr[0] & 1;
        }
        break;
    case VB_TAP_STATE::SHIFT_IR:
        m_tdo = m_ir_shift & 1;
        break;
    default:
        m_tdo = true;  // not driven; the line is pulled up
        break;
    }
}

void VB_TAP::shift_register_bulk(std::vector<u8>& reg, u32 length, const u8* in, u64 in_offset, u8* out, u64 n)
{
    // The whole register leaves and early input follows it out. With length 4 and n = 10, out gets
    // the 4 old bits and input bits 0..5, and the register keeps input bits 6..9.
    if (n >= length) {
        vb_copy_bits(out, 0, reg.data(), 0, length);
        vb_copy_bits(out, length, in, in_offset, n - length);
        vb_copy_bits(reg.data(), 0, in, in_offset + n - length, length);
        return;
    }
    vb_copy_bits(out, 0, reg.data(), 0, n);
    // Built in a second buffer because source and destination overlap; the swap keeps both
    // allocations for reuse. With length 100 and n = 30, bits 30..99 move to 0..69 and the input
    // fills 70..99.
    std::vector<u8>& next = m_shift_scratch;
    next.assign(reg.size(), 0);
    vb_copy_bits(next.data(), 0, reg.data(), n, length - n);
    vb_copy_bits(next.data(), length - n, in, in_offset, n);
    reg.swap(next);
}

namespace {
// A register of `length` bits that n bits pass through, when both fit one word: the
// register's bits come out first, then the input's; what stays is the last `length`
// bits of that stream.
u64 shift_word(u64 reg, u32 length, const u8* in, u64 in_offset, u8* out, u64 n)
{
    // Needs n + length <= 64 and no bits of reg set above length. For length 4, reg 0b0101 and two
    // input bits 0b11, the stream is 0b110101: 01 goes out and 0b1101 stays.
    const u64 stream = reg | (vb_get_bits(in, in_offset, static_cast<u32>(n)) << length);
    vb_set_bits(out, 0, static_cast<u32>(n), stream);
    return (stream >> n) & vb_ones(length);
}
}  // namespace

void VB_TAP::shift_bulk(const u8* in, u64 in_offset, u8* out, u64 n)
{
    if (n == 0) return;
    // A 32-bit register takes up to 32 clocks this way; 33 need the buffer path.
    const bool fits_word =
        m_state == VB_TAP_STATE::SHIFT_IR ? n + m_ir_length <= 64 : m_dr_length != 0 && n + m_dr_length <= 64;
    if (m_state == VB_TAP_STATE::SHIFT_IR && fits_word) {
        m_ir_shift = shift_word(m_ir_shift & vb_ones(m_ir_length), m_ir_length, in, in_offset, out, n);
        m_tdo = m_ir_shift & 1;
        return;
    }
    // The kind is tested as well because a stream capture does not set m_dr_length, which may be
    // left from an earlier scan.
    if (m_state == VB_TAP_STATE::SHIFT_DR && fits_word && m_selection.kind != VB_DR_SELECTION::STREAM) {
        const u64 reg = shift_word(vb_get_bits(m_dr.data(), 0, m_dr_length), m_dr_length, in, in_offset, out, n);
        vb_set_bits(m_dr.data(), 0, m_dr_length, reg);
        m_tdo = m_dr[0] & 1;
        return;
    }
    if (m_state == VB_TAP_STATE::SHIFT_IR) {
        std::vector<u8>& reg = m_ir_bits;
        reg.assign(vb_bytes_for_bits(m_ir_length), 0);
        vb_set_bits(reg.data(), 0, m_ir_length, m_ir_shift);
        shift_register_bulk(reg, m_ir_length, in, in_offset, out, n);
        m_ir_shift = vb_get_bits(reg.data(), 0, m_ir_length);
        m_tdo = m_ir_shift & 1;
        return;
    }
    if (m_state != VB_TAP_STATE::SHIFT_DR) throw std::logic_error("bulk shift outside a shift state");
    if (m_selection.kind == VB_DR_SELECTION::STREAM) {
        // out[0] was presented at the last falling edge; each shift then owes one bit.
        vb_set_bit(out, 0, m_stream_bit);
        // Written before reading, as rising edges precede falling ones. For n = 5, four reads fill
        // out bits 1..4 and a fifth is held in m_stream_bit for the next shift.
        m_model->stream_write(m_selection.register_id, in, in_offset, n);
        if (n > 1) m_model->stream_read(m_selection.register_id, out, 1, n - 1);
        u8 bit = 0;
        m_model->stream_read(m_selection.register_id, &bit, 0, 1);
        m_stream_bit = bit & 1;
        m_stream_fetch = false;
        m_tdo = m_stream_bit;
        return;
    }
    shift_register_bulk(m_dr, m_dr_length, in, in_offset, out, n);
    m_tdo = m_dr[0] & 1;
}
