#include "scan_client/scx_tms_walk.h"

#include "scan_client/scx_bits.h"

#include <cstring>

u64 scx_run_length(const u8* bits, u64 from, u64 end, bool level)
{
    u64 i = from;
    while (i < end && (i & 7) != 0) {
        if (scx_get_bit(bits, i) != level) return i - from;
        ++i;
    }
    // Whole words, then whole bytes, of the level; the order of bytes in a word does not
    // matter when every bit is the same.
    const u64 word = level ? ~u64{0} : u64{0};
    for (u64 w = 0; i + 64 <= end; i += 64) {
        std::memcpy(&w, bits + i / 8, sizeof w);
        if (w != word) break;
    }
    const u8 byte = level ? 0xFF : 0x00;
    while (i + 8 <= end && bits[i / 8] == byte) i += 8;
    while (i < end && scx_get_bit(bits, i) == level) ++i;
    return i - from;
}

SCX_TAP_STATE scx_tap_walk(SCX_TAP_STATE state, const u8* tms, u64 n)
{
    for (u64 i = 0; i < n;) {
        const bool level = scx_get_bit(tms, i);
        if (scx_tap_state_holds(state, level)) {
            i += scx_run_length(tms, i, n, level);
            continue;
        }
        state = scx_tap_next_state(state, level);
        ++i;
    }
    return state;
}
