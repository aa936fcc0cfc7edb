#pragma once
// Twin boards for the board's own tests: one takes a script of clocks as one sequence,
// the other clock by clock, and the test compares what each left.
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

// A script of clocks as a client sends them, TMS and TDI a clock at a time; `walk`
// moves the TAPs with random TDI, which no TAP takes outside the shift states.
struct CLOCK_SCRIPT {
    std::vector<bool> tms, tdi;
    std::mt19937 random;
    explicit CLOCK_SCRIPT(u32 seed) : random(seed) {}

    void add(bool t, bool d)
    {
        tms.push_back(t);
        tdi.push_back(d);
    }
    void walk(std::initializer_list<bool> levels)
    {
        for (bool level : levels) add(level, random() % 2 != 0);
    }
};

// Whole scans as a client sends them from Run-Test/Idle or straight from the last update:
// the walk in, the shift (a pause in its middle now and then), the update and the idle
// clocks after it. Bits past the first 64 of a shift are random.
struct SCAN_SCRIPT : CLOCK_SCRIPT {
    using CLOCK_SCRIPT::CLOCK_SCRIPT;

    void shift(u64 n, u64 value, bool pause)
    {
        for (u64 i = 0; i < n; ++i) {
            const bool bit = i < 64 ? ((value >> i) & 1u) != 0 : random() % 2 != 0;
            const bool pause_here = pause && i + 1 == n / 2;
            add(i + 1 == n || pause_here, bit);
            if (pause_here) walk({false, false, true, false});  // PAUSE held, EXIT2, SHIFT
        }
    }
    void finish(u64 idle)
    {
        walk({true});  // UPDATE
        for (u64 k = 0; k < idle; ++k) walk({false});
    }
    void ir_scan(u64 n, u64 value, u64 idle)
    {
        walk({true, true, false, false});
        shift(n, value, false);
        finish(idle);
    }
    void dr_scan(u64 n, u64 value, bool pause, u64 idle)
    {
        walk({true, false, false});
        shift(n, value, pause);
        finish(idle);
    }
};

// Bits [from, from + n) of a clock-by-clock script packed as a cable takes them, with a
// spare byte after.
inline std::vector<u8> pack_bits(const std::vector<bool>& bits, u64 from, u64 n)
{
    std::vector<u8> out(vb_bytes_for_bits(n) + 1, 0);
    for (u64 i = 0; i < n; ++i) vb_set_bit(out.data(), i, bits[from + i]);
    return out;
}
inline std::vector<u8> pack_bits(const std::vector<bool>& bits) { return pack_bits(bits, 0, bits.size()); }

struct TWIN_TDO {
    bool sequence_taken = false;
    std::vector<u8> fast, edges;
};

// The script into `fast` as one sequence and into `edges` a clock at a time (TDO read
// before each clock); both boards' TDO streams.
inline TWIN_TDO clock_twins(VB_BOARD& fast, VB_BOARD& edges, const std::vector<bool>& tms, const std::vector<bool>& tdi)
{
    const u64 n = tms.size();
    const std::vector<u8> tms_bits = pack_bits(tms), tdi_bits = pack_bits(tdi);
    TWIN_TDO tdo;
    tdo.fast.assign(vb_bytes_for_bits(n), 0);
    tdo.edges.assign(vb_bytes_for_bits(n), 0);
    tdo.sequence_taken = fast.sequence(tms_bits.data(), tdi_bits.data(), tdo.fast.data(), n);
    for (u64 i = 0; i < n; ++i) {
        vb_set_bit(tdo.edges.data(), i, edges.tdo());
        edges.clock(tms[i], tdi[i]);
    }
    return tdo;
}

// The script into `fast` in calls of the given lengths (their sum the script's), each a
// sequence whose buffers hold `spare` bytes past its bits (TDO's preset to 0xA5), and into
// `edges` a clock at a time; the first call whose TDO differs or that was refused ("" when
// none).
inline std::string clock_twins_in_these_calls(VB_BOARD& fast, VB_BOARD& edges, const std::vector<bool>& tms,
                                              const std::vector<bool>& tdi, const std::vector<u64>& calls, u64 spare)
{
    u64 at = 0;
    for (const u64 call : calls) {
        const u64 bytes = vb_bytes_for_bits(call) + spare;
        std::vector<u8> tms_bits = pack_bits(tms, at, call), tdi_bits = pack_bits(tdi, at, call);
        tms_bits.resize(bytes);
        tdi_bits.resize(bytes);
        std::vector<u8> out(bytes, 0xA5), expected(bytes, 0xA5);
        const std::string where = "call of " + std::to_string(call) + " clocks at " + std::to_string(at);
        if (!fast.sequence(tms_bits.data(), tdi_bits.data(), out.data(), call)) return where + " refused";
        for (u64 i = 0; i < call; ++i) {
            vb_set_bit(expected.data(), i, edges.tdo());
            edges.clock(tms[at + i], tdi[at + i]);
        }
        if (out != expected) return where + ": TDO differs";
        at += call;
    }
    return "";
}

// The same in calls of 1 to `longest` clocks, lengths drawn from `random`.
inline std::string clock_twins_in_calls(VB_BOARD& fast, VB_BOARD& edges, const std::vector<bool>& tms,
                                        const std::vector<bool>& tdi, std::mt19937& random, u64 longest, u64 spare)
{
    std::vector<u64> calls;
    for (u64 at = 0; at < tms.size();) {
        calls.push_back(std::min<u64>(tms.size() - at, 1 + random() % longest));
        at += calls.back();
    }
    return clock_twins_in_these_calls(fast, edges, tms, tdi, calls, spare);
}
