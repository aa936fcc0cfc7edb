#pragma once
// The TAP traffic of a run of short client calls put together, to reach the cable as one
// sequence: the TMS path, the TDI bits and the clocks each call would give the cable, in
// the same order, so that the hardware sees the same edges with fewer operations. The
// TDO of the whole run comes back in one buffer; reads name their bits in it. A wait
// splits the run: the bits before it go out, the time passes, then the rest.
#include "base_types/base_types.h"
#include "scan_client/scx_bits.h"
#include "scan_client/scx_cable.h"
#include "scan_client/scx_tap_state.h"

#include <cstring>
#include <vector>

class SCX_STEP_SEQUENCE {
    struct WAIT;

public:
    // Room of one sequence: a run longer than this goes out in several.
    static constexpr u64 CAPACITY_BITS = u64{1} << 16;

    // Where a call that reads at once wants TDO bits of the sequence to go once it is
    // clocked (deferred reads keep their place in their own records).
    struct READ {
        u64 at;            // first bit in the sequence's TDO
        u32 bits;
        u8* destination;
        u32 offset;        // first bit written at `destination`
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
    // From Run-Test/Idle (only there), a DR scan of n > 0 bits and back: what move_to
    // Shift-DR, shift(n, true) and move_to Run-Test/Idle add (TMS 1 0 0, the bits with TMS 1
    // on the last, then 1 0), written at once; the position of the first bit. Node
    // traffic is runs of such scans.
    u64 dr_scan_from_idle(u64 n)
    {
        const u64 at = write_dr_scan_from_idle(m_tms.data(), m_bits, n);
        m_bits = at + n + 2;
        m_ends_in_hold = false;
        return at;
    }
    // n bits of `src` from bit `src_offset` as TDI from position `at` on.
    void set_tdi(u64 at, const u8* src, u64 src_offset, u64 n)
    {
        // A node word or a register (nearly every scan) goes as one number: the bits are
        // still zero, and up to 57 bits at any offset are or-ed in as such.
        if (n > 57) return set_tdi_long(at, src, src_offset, n);
        or_short_tdi(m_tdi.data(), at, src, src_offset, static_cast<u32>(n));
    }
    // The n <= 64 low bits of `value` as TDI from position `at` on.
    void set_tdi_word(u64 at, u32 n, u64 value);
    // n clocks of TMS 0 and TDI 0 in a state that holds on them (Run-Test/Idle).
    void hold(u64 n)
    {
        if (n == 0) return;
        m_bits += n;
        m_ends_in_hold = true;
    }
    // ns of time without clocks after the bits so far. The next bits start on a byte of
    // their own, so that each part reaches the cable from its first byte.
    void wait(u64 ns);

    // How a DR scan of n <= IDLE_STRETCH::WORD_SCAN_BITS bits from Run-Test/Idle is
    // written, worked out once for a run of scans of one shape: its TMS ones as a word, and
    // where its data lies in the source and goes in the scan.
    struct WORD_SCAN {
        u64 tms_ones = 0;   // Select-DR, then Exit1 and Update after the n bits
        u64 mask = 0;       // the data's bits
        u32 length = 0;     // the scan's clocks, 0: too long to be written as a word
        u32 tdi_shift = 0;  // where the handle's first bit lies from the scan's first clock
        u32 src_byte = 0;   // the data's first byte and bit in the source
        u32 src_shift = 0;
        u32 src_bytes = 0;  // bytes of the source the data touches (0: none written)

        // n bits in all, of which the handle's follow `before` BYPASS bits; `bits` of data
        // from bit `src_offset` of the source.
        static WORD_SCAN of(u64 n, u64 before, u32 src_offset, u32 bits);
    };

    // A writer of a stretch of DR scans, idle clocks and waits from Run-Test/Idle that keeps the
    // position and the room for waits in registers: through the sequence's own members every
    // byte written would make the compiler load them again. done() hands them back. A copy
    // goes on where the original stood (a tight loop takes one, works on it, and gives it
    // back by assignment).
    class IDLE_STRETCH {
    public:
        explicit IDLE_STRETCH(SCX_STEP_SEQUENCE& seq) : m_seq(&seq), m_tms(seq.m_tms.data()), m_tdi(seq.m_tdi.data())
        {
            reload();
        }
        u64 size() const { return m_bits; }
        bool ends_in_hold() const { return m_ends_in_hold; }
        // As dr_scan_from_idle.
        u64 dr_scan(u64 n)
        {
            const u64 at = write_dr_scan_from_idle(m_tms, m_bits, n);
            m_bits = at + n + 2;
            m_ends_in_hold = false;
            return at;
        }
        // As set_tdi, for n <= 57.
        void set_tdi_short(u64 at, const u8* src, u64 src_offset, u32 n) { or_short_tdi(m_tdi, at, src, src_offset, n); }
        // Scans of at most this many bits have their TMS ones and TDI within a word from
        // the byte where they start.
        static constexpr u64 WORD_SCAN_BITS = 53;
        // As dr_scan(w's n), then set_tdi_short of w's bits of `src`, for a scan of at most
        // WORD_SCAN_BITS: the TMS ones (Select-DR, Exit1, Update) and the TDI each or-ed in
        // as one number. The position of the handle's first bit.
        u64 dr_scan_word(const WORD_SCAN& w, const u8* src)
        {
            if (w.src_bytes != 0) return dr_scan_word_as<true>(w, src);
            return dr_scan_word_as<false>(w, src);
        }
        // As dr_scan_word for a loop that knows whether its scans write (WRITES: w.src_bytes != 0).
        template <bool WRITES>
        u64 dr_scan_word_as(const WORD_SCAN& w, const u8* src)
        {
            or_at(m_tms, m_bits, w.tms_ones);
            if constexpr (WRITES)
                or_at(m_tdi, m_bits,
                      ((scx_bits_detail::load_bytes(src + w.src_byte, w.src_bytes) >> w.src_shift) & w.mask)
                          << w.tdi_shift);
            const u64 at = m_bits + w.tdi_shift;
            m_bits += w.length;
            m_ends_in_hold = false;
            return at;
        }
        void hold(u64 n)
        {
            m_bits += n;
            m_ends_in_hold = true;
        }
        // As wait.
        void wait(u64 ns)
        {
            if (m_wait_count == m_wait_room) [[unlikely]] {
                m_wait_room = m_seq->grow_waits();
                m_waits = m_seq->m_waits.data();
            }
            m_waits[m_wait_count++] = {m_bits, ns};
            m_bits = scx_bytes_for_bits(m_bits) * 8;
            m_ends_in_hold = false;
        }
        void done()
        {
            m_seq->m_bits = m_bits;
            m_seq->m_ends_in_hold = m_ends_in_hold;
            m_seq->m_wait_count = m_wait_count;
        }
        // Takes the position up again after the sequence's own members wrote more.
        void reload()
        {
            m_bits = m_seq->m_bits;
            m_ends_in_hold = m_seq->m_ends_in_hold;
            m_wait_count = m_seq->m_wait_count;
            m_waits = m_seq->m_waits.data();
            m_wait_room = m_seq->m_waits.size();
        }

    private:
        SCX_STEP_SEQUENCE* m_seq;
        u8* m_tms;
        u8* m_tdi;
        u64 m_bits = 0;
        bool m_ends_in_hold = false;
        WAIT* m_waits = nullptr;
        size_t m_wait_count = 0;
        size_t m_wait_room = 0;
    };

    // The bits go to the cable, with the waits between them; TDO is read only when asked for.
    bool clock(SCX_CABLE& cable, bool with_tdo);
    // n TDO bits from position `at` into `dst` from bit `dst_offset` on.
    void get_tdo(u64 at, u8* dst, u64 dst_offset, u64 n) const;
    // n <= 64 TDO bits from position `at` as a number.
    u64 tdo_word(u64 at, u32 n) const
    {
        // A word capture (nearly every read): the buffer has a word of room past its end, so
        // up to 57 bits at any position are one load.
        if (n > 57) return scx_get_bits(m_tdo.data(), at, n);
        u64 word;
        std::memcpy(&word, m_tdo.data() + at / 8, sizeof word);
        return (word >> (at % 8)) & scx_ones(n);
    }

    // The TDO of the sequence once clocked, with a word of room past its end (a capture of
    // up to 57 bits at any position is one load).
    const u8* tdo() const { return m_tdo.data(); }

    std::vector<READ>& reads() { return m_reads; }

private:
    void set_tdi_long(u64 at, const u8* src, u64 src_offset, u64 n);
    // The TMS ones of a DR scan of n bits from Run-Test/Idle written from position `from`:
    // the step to Select-DR-Scan, then the exit and the Update-DR step (two ones, on two
    // bytes at most). The position of the scan's first bit.
    static u64 write_dr_scan_from_idle(u8* tms, u64 from, u64 n)
    {
        tms[from / 8] = static_cast<u8>(tms[from / 8] | (1u << (from % 8)));
        const u64 exit = from + 2 + n;
        const u32 ones = 3u << (exit % 8);
        tms[exit / 8] = static_cast<u8>(tms[exit / 8] | ones);
        tms[exit / 8 + 1] = static_cast<u8>(tms[exit / 8 + 1] | (ones >> 8));
        return from + 3;
    }
    static void or_word(u8* p, u64 ones)
    {
        u64 word;
        std::memcpy(&word, p, sizeof word);
        word |= ones;
        std::memcpy(p, &word, sizeof word);
    }
    // The ones of `v` or-ed in from bit `pos` on, through the two aligned words they land
    // on (the buffers are word-aligned, with two words of room past their end). Short scans
    // written one after another each or in a word: at odd bytes, each load would overlap
    // the last store without matching it, and wait for it to reach the cache.
    static void or_at(u8* base, u64 pos, u64 v)
    {
        u8* p = base + pos / 64 * 8;
        const u32 s = static_cast<u32>(pos % 64);
        or_word(p, v << s);
        or_word(p + 8, (v >> 1) >> (63 - s));
    }
    // n <= 57 bits of `src` or-ed into zero TDI at `at`.
    static void or_short_tdi(u8* tdi, u64 at, const u8* src, u64 src_offset, u32 n)
    {
        or_at(tdi, at, scx_get_bits(src, src_offset, n));
    }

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
    // The first m_wait_count are the sequence's: a word loop has a wait per word, and the
    // room for them stays from one sequence to the next.
    std::vector<WAIT> m_waits;
    size_t m_wait_count = 0;
    void add_wait(u64 end, u64 ns)
    {
        if (m_wait_count == m_waits.size()) [[unlikely]]
            grow_waits();
        m_waits[m_wait_count++] = {end, ns};
    }
    // More room for waits (the first m_wait_count kept); the room there is now.
    size_t grow_waits();
};
