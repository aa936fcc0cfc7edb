#pragma once
// Plain scans of a one-device board for model tests: each from Run-Test/Idle and back.
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <vector>

// Loads an instruction of `bits` bits.
inline void board_ir(VB_BOARD& board, u64 code, u32 bits)
{
    const std::vector<u8> in = vb_bits_of(code, bits);
    board.move_to(VB_TAP_STATE::SHIFT_IR);
    board.shift(in.data(), 0, nullptr, 0, bits, true);
    board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
}

// Shifts `n` bits (at most 64) of `value` through the data register and gives what came out.
inline u64 board_dr(VB_BOARD& board, u64 value, u32 n)
{
    const std::vector<u8> in = vb_bits_of(value, n);
    std::vector<u8> out(in.size(), 0);
    board.move_to(VB_TAP_STATE::SHIFT_DR);
    board.shift(in.data(), 0, out.data(), 0, n, true);
    board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
    return vb_get_bits(out.data(), 0, n);
}

// The `bits` low bits of `value` in the opposite order: a register that shifts its most
// significant bit first.
inline u32 msb_first(u32 value, u32 bits)
{
    u32 reversed = 0;
    for (u32 k = 0; k < bits; ++k)
        if ((value >> k) & 1u)
            reversed |= 1u << (bits - 1 - k);
    return reversed;
}
