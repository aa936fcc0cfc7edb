// The error-correcting code of small-page NAND: 14 line parities and 6 column
// parities per 128 data bytes, three code bytes per chunk in the page's spare area.
#include "parallel_flash/dorv_npfl_algorithm.h"

#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"

#include <bit>
#include <cstring>

namespace {

constexpr u32 CHUNK = 128;

template <typename... ARGS>
void debug(const char* format, const ARGS&... args)
{
    dorv_debug(2, "%s", dorv_format_to_string(format, args...).c_str());
}

bool bit(u32 value, u32 n) { return ((value >> n) & 1) != 0; }

// Stored code bytes that no code computation gives: an erased or foreign spare area.
bool is_no_code(const u8 stored[3]) { return (stored[1] & 0xC0) != 0 || (stored[2] & 0x03) != 0; }

}  // namespace

void DORV_NPFL_ALGORITHM::ecc_compute(const u8* data, u8 ecc[3], bool debug_on)
{
    // LP(2j + 1) is the parity of the odd-parity bytes whose index has bit j set, LP(2j)
    // of those where it is clear: the exclusive-or of their indices gives the first, and
    // with the parity of their count the second, without a pass over the bits per byte.
    // Eight bytes a turn: their parities as the bits of one byte, and of the eight indices
    // i + k (i a multiple of 8) those bits select, the exclusive-or is i's part when they
    // are odd in number and k's part by the three masks of k's bits.
    u32 odd_indices = 0;
    u32 odd_count = 0;
    u64 columns_of_words = 0;  // exclusive-or of every eight bytes
    static_assert(CHUNK % 8 == 0);
    for (u32 i = 0; i < CHUNK; i += 8) {
        u64 w;
        std::memcpy(&w, data + i, sizeof w);
        columns_of_words ^= w;
        u64 p = w ^ (w >> 4);
        p ^= p >> 2;
        p ^= p >> 1;
        // Bit 8k (byte k's parity) to bit 56 + k: the products' bits never meet.
        const u32 odd = static_cast<u32>(((p & 0x0101010101010101ull) * 0x0102040810204080ull) >> 56);
        const u32 count = std::popcount(odd) & 1;
        odd_count ^= count;
        odd_indices ^= (i & (0u - count)) | (std::popcount(odd & 0xAAu) & 1) | (std::popcount(odd & 0xCCu) & 1) << 1 |
                       (std::popcount(odd & 0xF0u) & 1) << 2;
    }
    u64 c = columns_of_words;
    c ^= c >> 32;
    c ^= c >> 16;
    c ^= c >> 8;
    const u32 columns = static_cast<u32>(c & 0xFF);  // exclusive-or of every byte
    u32 lp = 0;  // bit n = LPn
    for (u32 j = 0; j < 7; ++j) {
        const u32 set = (odd_indices >> j) & 1;
        lp |= (set << (2 * j + 1)) | ((set ^ odd_count) << (2 * j));
    }
    auto parity = [&](u32 mask) { return (std::popcount(columns & mask) & 1) != 0; };
    const u32 cp = (parity(0x55) ? 1u : 0) | (parity(0xAA) ? 2u : 0) | (parity(0x33) ? 4u : 0) |
                   (parity(0xCC) ? 8u : 0) | (parity(0x0F) ? 16u : 0) | (parity(0xF0) ? 32u : 0);
    ecc[0] = static_cast<u8>(lp & 0xFF);
    ecc[1] = static_cast<u8>((lp >> 8) & 0x3F);
    ecc[2] = static_cast<u8>(cp << 2);
    if (debug_on)
        debug("ECC[0]: 0x%02X; ECC[1]: 0x%02X; ECC[2]: 0x%02X", ecc[0], ecc[1], ecc[2]);
}

bool DORV_NPFL_ALGORITHM::ecc_check(const u8 stored[3], const u8 computed[3], u8* data, bool debug_on)
{
    const u32 x = (stored[0] ^ computed[0]) | ((stored[1] ^ computed[1]) << 8) | ((stored[2] ^ computed[2]) << 16);
    const int ones = std::popcount(x);
    if (ones == 0) {
        if (debug_on)
            debug("ECC checking status : No error");
        return true;
    }
    if (ones == 1) {
        debug("ECC checking status : ECC error");
        return true;
    }
    if (ones == 10) {
        // Odd line parities give the byte, odd column parities the bit.
        u32 offset = 0;
        for (u32 j = 0; j < 7; ++j)
            offset |= static_cast<u32>(bit(x, 2 * j + 1)) << j;
        const u32 cp = x >> 18;
        const u32 n = static_cast<u32>(bit(cp, 1)) | (static_cast<u32>(bit(cp, 3)) << 1) |
                      (static_cast<u32>(bit(cp, 5)) << 2);
        if (debug_on)
            debug("Before error correction : datbuf[%d] : 0x%02X", offset, data[offset]);
        data[offset] ^= static_cast<u8>(1u << n);
        if (debug_on)
            debug("After error correction : datbuf[%d] : 0x%02X", offset, data[offset]);
        debug("ECC checking status : Correctable single bit error (offset: 0x%02X, bit: 0x%02X)", offset, n);
        return true;
    }
    debug("ECC checking status : Uncorrectable error");
    return false;
}

std::vector<u8> DORV_NPFL_ALGORITHM::ecc_spare_sequence(const u8* page, u32 n_bytes)
{
    const u32 k = n_bytes / CHUNK;
    std::vector<u8> out;
    out.reserve(3 * k + 3);
    out.push_back(0xFF);
    out.push_back(0xFF);
    for (u32 c = 0; c < k; ++c) {
        u8 e[3];
        ecc_compute(page + c * CHUNK, e);
        out.insert(out.end(), e, e + 3);
        if (c == 0)
            out.push_back(0xFF);
    }
    return out;
}

bool DORV_NPFL_ALGORITHM::ecc_page_check(u8* page, u32 n_bytes, const u8* spare, u32 spare_bytes, bool debug_on)
{
    const u32 k = n_bytes / CHUNK;
    for (u32 c = 0; c < k; ++c) {
        const u32 at = c == 0 ? 2 : 3 * (c + 1);
        if (at + 3 > spare_bytes)
            break;
        const u8* stored = spare + at;
        // A chunk without a code ends the check; only chunks before it were checked,
        // and any of them failing has already failed the page.
        if (is_no_code(stored))
            return true;
        u8 computed[3];
        ecc_compute(page + c * CHUNK, computed, debug_on);
        if (!ecc_check(stored, computed, page + c * CHUNK, debug_on))
            return false;
    }
    return true;
}

void DORV_NPFL_ALGORITHM::quick_sort(u32* keys, u32* values, int low, int high)
{
    while (low < high) {
        const u32 pivot = keys[(low + high) / 2];
        int i = low, j = high;
        while (i <= j) {
            while (keys[i] < pivot)
                ++i;
            while (keys[j] > pivot)
                --j;
            if (i <= j) {
                std::swap(keys[i], keys[j]);
                std::swap(values[i], values[j]);
                ++i;
                --j;
            }
        }
        if (low < j)
            quick_sort(keys, values, low, j);
        low = i;
    }
}
