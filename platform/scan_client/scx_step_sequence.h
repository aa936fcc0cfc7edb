#pragma once
// The TAP traffic of a run of short client calls put together, to reach the cable as one
// sequence: the TMS path, the TDI bits and the clocks each call would give the cable, in
// the same order, so that the hardware sees the same edges with fewer operations. The
// TDO of the whole run comes back in one buffer; reads name their bits in it. A wait
// splits the run: the bits before it go out, the time passes, then the rest.
#include "base_types/base_types.h"
#include "scan_client/scx_cable.h"
#include "scan_client/scx_tap_state.h"

#include <vector>

class SCX_STEP_SEQUENCE {
public:
    // Room of one sequence: a run longer than this goes out in several.
    static constexpr u64 CAPACITY_BITS = u64{1} << 16;

    // Where a call wants TDO bits of the sequence to go once it is clocked.
    struct READ {
        u64 at;            // first bit in the sequence's TDO
        u32 bits;
        u8* destination;   // null: `record` names where they go
        u32 offset;        // first bit written at `destination`
        size_t record;
        u32* word = nullptr;  // an IR capture: the bits as a number here instead
    };

    // Starts an empty sequence from `state` (the buffers stay for the next one).
    void start(SCX_TAP_STATE state);
    SCX_TAP_STATE state() const { return m_state; }
    u64 size() const { return m_bits; }
    bool empty() const { return m_bits == 0; }
    // True when n more bits fit.
    bool fits(u64 n) const { return m_bits + n <= CAPACITY_BITS; }
    // True when the last clocks added hold the state on TMS 0: more such clocks would
    // reach the hardware as one run where separate calls give two.
    bool ends_in_hold() const { return m_ends_in_hold; }

    // The shortest TMS path to `target`, TDI 0 (as a move of the TAP controller).
    void move_to(SCX_TAP_STATE target)
    {
        const SCX_TMS_STEPS path = scx_tms_steps(m_state, target);
        if (path.count == 0) return;
        // A path is at most 8 bits: it lands on two bytes at most.
        const u32 ones = (u32{path.bits} & ((1u << path.count) - 1u)) << (m_bits % 8);
        u8* at = m_tms.data() + m_bits / 8;
        at[0] = static_cast<u8>(at[0] | ones);
        at[1] = static_cast<u8>(at[1] | (ones >> 8));
        m_bits += path.count;
        m_state = target;
        m_ends_in_hold = false;
    }
    // n clocks in a shift state with TDI 0, the last with TMS 1 when `exit`; returns the
    // position of the first (set_tdi fills in the data).
    u64 shift(u64 n, bool exit);
    // n bits of `src` from bit `src_offset` as TDI from position `at` on.
    void set_tdi(u64 at, const u8* src, u64 src_offset, u64 n);
    // The n <= 64 low bits of `value` as TDI from position `at` on.
    void set_tdi_word(u64 at, u32 n, u64 value);
    // n clocks of TMS 0 and TDI 0 in a state that holds on them (Run-Test/Idle).
    void hold(u64 n);
    // ns of time without clocks after the bits so far. The next bits start on a byte of
    // their own, so that each part reaches the cable from its first byte.
    void wait(u64 ns);

    // The bits go to the cable, with the waits between them; TDO is read only when asked for.
    bool clock(SCX_CABLE& cable, bool with_tdo);
    // n TDO bits from position `at` into `dst` from bit `dst_offset` on.
    void get_tdo(u64 at, u8* dst, u64 dst_offset, u64 n) const;
    // n <= 64 TDO bits from position `at` as a number.
    u64 tdo_word(u64 at, u32 n) const;

    std::vector<READ>& reads() { return m_reads; }

private:
    SCX_TAP_STATE m_state = SCX_TAP_STATE::TEST_LOGIC_RESET;
    u64 m_bits = 0;
    bool m_ends_in_hold = false;
    // TMS and TDI are zero past m_bits: only ones are written.
    std::vector<u8> m_tms, m_tdi, m_tdo;
    std::vector<READ> m_reads;
    struct WAIT {
        u64 end;  // the bits before it
        u64 ns;
    };
    std::vector<WAIT> m_waits;
};
