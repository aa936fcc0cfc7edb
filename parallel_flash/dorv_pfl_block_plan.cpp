/*
 * Works out how much of an erase block one programming step must write. The end of the real data
 * is found first by dropping trailing 0xFF bytes, then the length is rounded up to whole bus words
 * and returned with the block's limits. The functions work purely on their arguments and keep no
 * state.
 */
#include "parallel_flash/dorv_pfl_block_plan.h"

#include <algorithm>
#include <cstring>

u64 dorv_pfl_whole_words(u64 length, u32 bytes_per_word)
{
    const u64 unit = std::max<u32>(bytes_per_word, 2);
    // 7 bytes on a 4-byte bus give (7 + 3) / 4 * 4 = 8; a length of 0 stays 0.
    return (length + unit - 1) / unit * unit;
}

u64 dorv_pfl_data_end(const u8* data, u64 address, u64 block_end)
{
    u64 end = block_end;
    if (data == nullptr)
        return end;
    // Blank blocks are common (a partition's unused flash): eight bytes per step.
    for (u64 word = 0; end > address && end - address >= sizeof word; end -= sizeof word) {
        std::memcpy(&word, data + end - sizeof word, sizeof word);
        if (word != ~u64{0})
            break;
    }
    // Finishes byte by byte inside the last group that was not blank.
    while (end > address && data[end - 1] == 0xFF)
        --end;
    return end;
}

DORV_PFL_BLOCK_PLAN dorv_pfl_plan_block(const u8* data, u64 address, u64 block_start, u64 block_end,
                                        u32 bytes_per_word, bool trim, u64 buffer_mask)
{
    return dorv_pfl_plan_block_to(trim ? dorv_pfl_data_end(data, address, block_end) : block_end, address, block_start,
                                  block_end, bytes_per_word, buffer_mask);
}

DORV_PFL_BLOCK_PLAN dorv_pfl_plan_block_to(u64 end, u64 address, u64 block_start, u64 block_end, u32 bytes_per_word,
                                           u64 buffer_mask)
{
    DORV_PFL_BLOCK_PLAN plan;
    plan.address = address;
    plan.block_start = block_start;
    plan.block_end = block_end;
    plan.block_size = block_end - block_start;
    // The cap matters when the block's end is off a word boundary; otherwise `trailing` would wrap
    // below zero.
    plan.data_length = end > address ? std::min(dorv_pfl_whole_words(end - address, bytes_per_word), block_end - address) : 0;
    plan.trailing = block_end - address - plan.data_length;
    plan.partial = buffer_mask != 0 && (address & buffer_mask) != 0;
    return plan;
}
