/*
 * Takes design-security instructions and data scans, holds at most one requested change as
 * pending, and commits it once enough idle clocks have been counted. update_ir opens or closes
 * access and starts the tamper steps. The stream methods collect a key or fuse scan and
 * stream_update checks it, then run_test_idle counts clocks and calls commit. The order of calls
 * matters: the enable instruction, the operation's own instruction, its scan if it has one, then
 * the idle clocks, because any new instruction drops what is pending.
 */
#include "virtual_board/models/vb_key_store.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr u64 TAMPER_IDLE_CLOCKS = 100;
constexpr u64 MAX_PASS_THROUGH_BITS = 64;
// The register keeps the last `n` bits of a scan of `total` bits (0 when shorter).
std::vector<u8> last_bits(const std::vector<u8>& shift, u64 total, u64 n)
{
    // Callers check that total is at least n first, as total - n is unsigned. With 260 bits
    // shifted and n = 256 the copy starts at bit 4, so the four bits that entered first fall away.
    std::vector<u8> out(vb_bytes_for_bits(n), 0);
    vb_copy_bits(out.data(), 0, shift.data(), total - n, n);
    return out;
}

}  // namespace

VB_KEY_STORE::VB_KEY_STORE(VB_KEY_STORE_PARAMS params) : m_p(params)
{
    // The status and its optional leading bit have to fit the 32-bit word that capture_dr builds,
    // so write_status leaves room for 31 status bits.
    if (m_p.family > 5 || m_p.status_bits == 0 || m_p.status_bits + (m_p.write_status ? 1 : 0) > 32 ||
        m_p.key_bits == 0)
        throw std::invalid_argument("a key store has a key family 0..5, a status of 1..32 bits and a key");
}

// Only volatile state goes. The non-volatile key, its tamper flag, the fuses, a recorded failed
// attempt and the preloaded status bits survive, and access has to be entered again.
void VB_KEY_STORE::power_cycle()
{
    m_volatile_key.reset();
    m_volatile_tamper = false;
    m_entered = false;
    m_tamper_armed = false;
    m_tamper_fuse_enabled = false;
    m_pending = PENDING::NONE;
    m_instruction = ~0ull;
}

// The values are bit masks ORed together: on family 1 a volatile key (1) and a non-volatile key
// (10) read 11, and a non-volatile key with its tamper flag reads 14.
u32 VB_KEY_STORE::status() const
{
    u32 s = 0;
    switch (m_p.family) {
    case 0:
        if (m_nv_key)
            s |= 8;
        if (m_nv_tamper)
            s |= 6;
        break;
    case 5:
        if (m_volatile_key)
            s |= 1;
        if (m_nv_key)
            s |= 10;
        if (m_tamper_fuse)
            s |= 16;
        break;
    default:
        if (m_volatile_key)
            s |= 1;
        if (m_nv_key)
            s |= 10;
        if (m_nv_tamper)
            s |= 4;
        if (m_volatile_tamper)
            s |= 16;
        break;
    }
    // A failed attempt replaces the key and tamper bits instead of adding to them; only the
    // preloaded bits are still ORed in.
    if (m_nv_failed)
        s = m_p.family == 4 ? 32 : 2;
    s |= m_preload;
    // Bits above the register's width are cut off, so a narrow status may not show a preloaded
    // 0x80 although disabled() still acts on it. The 32-bit case is separate because shifting a
    // u32 by 32 is undefined.
    return m_p.status_bits >= 32 ? s : s & ((1u << m_p.status_bits) - 1);
}

std::optional<VB_DR_SELECTION> VB_KEY_STORE::decode(u64 instruction) const
{
    if (instruction == m_p.ins_status)
        return VB_DR_SELECTION::reg(STATUS, m_p.status_bits + (m_p.write_status ? 1 : 0));
    // Both keys share one stream register, so stream_update tells them apart by the instruction
    // kept in m_instruction.
    if (instruction == m_p.ins_volatile_key || instruction == m_p.ins_nv_key)
        return VB_DR_SELECTION::stream(KEY);
    if (instruction == m_p.ins_fuse)
        return VB_DR_SELECTION::stream(FUSE);
    if (instruction == m_p.ins_tamper_fuse_blow)
        return VB_DR_SELECTION::reg(ONE_BIT, 1);
    return std::nullopt;
}

void VB_KEY_STORE::update_ir(u64 instruction)
{
    // A shift whose idle clocks did not follow before the next instruction is lost.
    m_pending = PENDING::NONE;
    m_idle = 0;
    // Rounds of the non-volatile sequence survive only a reload of the same instruction; any other
    // one restarts the sequence.
    if (instruction != m_p.ins_nv_key)
        m_rounds = 0;
    m_instruction = instruction;
    // Leaving through bypass withdraws the tamper fuse enable, but an armed family 0 tamper step
    // stays armed until a power cycle.
    if (instruction == m_p.ins_bypass) {
        m_entered = false;
        m_tamper_fuse_enabled = false;
        return;
    }
    if (instruction == m_p.ins_enable) {
        m_entered = true;
        return;
    }
    if (!m_entered || disabled())
        return;
    // Tamper steps take effect over their idle clocks (with the pin on where needed).
    if (instruction == m_p.ins_nv_tamper)
        m_pending = PENDING::NV_TAMPER;
    else if (instruction == m_p.ins_volatile_tamper)
        m_pending = PENDING::VOLATILE_TAMPER;
    else if (instruction == m_p.ins_tamper_confirm)
        m_pending = PENDING::CONFIRM;
    else if (instruction == m_p.ins_tamper_fuse)
        m_tamper_fuse_enabled = true;
}

void VB_KEY_STORE::capture_dr(u32 register_id, u8* bits, u32 length)
{
    if (register_id == STATUS) {
        // Bits leave lowest first, so the shift by one puts the 0 in front: a 4-bit status of 11
        // becomes 22 and reads 0, 1, 1, 0, 1.
        const u32 word = m_p.write_status ? status() << 1 : status();
        for (u32 i = 0; i < length && i < 32; ++i)
            vb_set_bit(bits, i, ((word >> i) & 1u) != 0);
        return;
    }
    // This takes effect at capture, whatever is shifted in, and waits for no idle clocks.
    if (register_id == ONE_BIT) {
        // The one-bit program scan of the tamper fuse.
        if (m_entered && m_tamper_fuse_enabled && !disabled())
            m_tamper_fuse = true;
        vb_fill_bits(bits, 0, length, false);
    }
}

void VB_KEY_STORE::stream_capture(u32 register_id)
{
    (void)register_id;
    m_shift.clear();
    m_shift_bits = 0;
}

// Storage stops at the limit while m_shift_bits counts on. With a 256-bit key the limit is 320:
// chunks of 300 and 100 bits store 320 but count 400, which lets stream_update refuse the scan.
void VB_KEY_STORE::stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n)
{
    (void)register_id;
    // The register keeps the last bits shifted in; bits of other devices' scans pass
    // through first. Longer scans than this are not a key shift.
    const u64 max_bits = static_cast<u64>(std::max(m_p.key_bits, m_p.fuse_bits)) + MAX_PASS_THROUGH_BITS;
    const u64 take = m_shift_bits >= max_bits ? 0 : std::min(n, max_bits - m_shift_bits);
    if (take != 0) {
        m_shift.resize(vb_bytes_for_bits(m_shift_bits + take), 0);
        vb_copy_bits(m_shift.data(), m_shift_bits, tdi, offset, take);
    }
    m_shift_bits += n;
}

void VB_KEY_STORE::stream_update(u32 register_id)
{
    const bool pin_ok = !m_p.needs_pin || pin_on();
    if (!m_entered || disabled() || !pin_ok) {
        ++m_refused;
        return;
    }
    m_idle = 0;
    // This has to equal the limit in stream_write; with a larger one, last_bits would read bits
    // that were not stored.
    const u64 kept_limit = static_cast<u64>(std::max(m_p.key_bits, m_p.fuse_bits)) + MAX_PASS_THROUGH_BITS;
    if (m_shift_bits > kept_limit) {
        ++m_refused;
        return;
    }
    if (register_id == FUSE) {
        if (m_shift_bits < m_p.fuse_bits) {
            ++m_refused;
            return;
        }
        m_pending_bits = last_bits(m_shift, m_shift_bits, m_p.fuse_bits);
        m_pending = PENDING::FUSE;
        return;
    }
    if (register_id != KEY)
        return;
    if (m_instruction == m_p.ins_volatile_key) {
        if (m_shift_bits < m_p.key_bits) {
            ++m_refused;
            return;
        }
        m_pending_bits = last_bits(m_shift, m_shift_bits, m_p.key_bits);
        m_pending = PENDING::VOLATILE_KEY;
        return;
    }
    // The non-volatile key: one shift, or on key family 5 the key followed by one-bit
    // scans until the sequence's rounds are done.
    if (m_shift_bits >= m_p.key_bits) {
        m_pending_bits = last_bits(m_shift, m_shift_bits, m_p.key_bits);
        m_rounds = 1;
    } else if (m_shift_bits <= MAX_PASS_THROUGH_BITS && m_rounds != 0) {
        ++m_rounds;
    } else {
        ++m_refused;
        return;
    }
    const u32 needed = m_p.family == 5 ? m_p.nv_rounds : 1;
    if (m_rounds >= needed)
        m_pending = PENDING::NV_KEY;
}

void VB_KEY_STORE::run_test_idle(u64 clocks)
{
    // Clocks add up over several calls; a new instruction or a scan that passes the access checks
    // sets them back to zero.
    m_idle += clocks;
    if (m_pending == PENDING::NONE)
        return;
    const bool tamper = m_pending == PENDING::NV_TAMPER || m_pending == PENDING::VOLATILE_TAMPER ||
                        m_pending == PENDING::CONFIRM;
    if (m_idle < (tamper ? TAMPER_IDLE_CLOCKS : m_p.program_clocks))
        return;
    // Tamper steps have no scan at which to check the pin, so it is checked when their clocks are
    // complete.
    if (tamper && m_p.needs_pin && !pin_on()) {
        ++m_refused;
        m_pending = PENDING::NONE;
        return;
    }
    commit();
}

void VB_KEY_STORE::commit()
{
    switch (m_pending) {
    case PENDING::VOLATILE_KEY:
        m_volatile_key = m_pending_bits;
        break;
    case PENDING::NV_KEY:
        // Programming the same key again succeeds and clears an earlier failure; a different key
        // leaves the stored one in place.
        if (m_nv_key && *m_nv_key != m_pending_bits) {
            m_nv_failed = true;
        } else {
            m_nv_key = m_pending_bits;
            m_nv_failed = false;
        }
        m_rounds = 0;
        break;
    case PENDING::FUSE:
        m_fuses = m_pending_bits;
        break;
    case PENDING::NV_TAMPER:
        // On family 0 this step only arms; the flag is set by CONFIRM, which also needs a stored
        // non-volatile key.
        if (m_p.family == 0)
            m_tamper_armed = true;
        else if (m_nv_key)
            m_nv_tamper = true;
        break;
    case PENDING::VOLATILE_TAMPER:
        if (m_volatile_key)
            m_volatile_tamper = true;
        break;
    case PENDING::CONFIRM:
        if (m_tamper_armed && m_nv_key)
            m_nv_tamper = true;
        break;
    case PENDING::NONE:
        break;
    }
    m_pending = PENDING::NONE;
    m_pending_bits.clear();
}

void VB_KEY_STORE::pins_changed(u32 pins, u32 changed_mask)
{
    (void)changed_mask;
    m_pins = pins;
}
