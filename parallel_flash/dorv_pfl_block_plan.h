#pragma once
// One step of programming inside an erase block: where it starts, the block around it,
// how many bytes it programs (trailing blank bytes trimmed, rounded up to whole bus
// words, so a write buffer announces exactly the words it sends) and whether it starts
// off a write-buffer boundary.
#include "base_types/base_types.h"

struct DORV_PFL_BLOCK_PLAN {
    u64 address = 0;      // first byte of the step
    u64 block_start = 0;  // the erase block holding it
    u64 block_end = 0;    // its end (at most the image's end)
    u64 block_size = 0;
    u64 data_length = 0;  // bytes to program from `address`, whole bus words
    u64 trailing = 0;     // blank bytes trimmed from the block's end
    bool partial = false; // starts off a write-buffer boundary

    bool has_data() const { return data_length != 0; }
    u64 block_length() const { return block_end - address; }
};

// The plan of a step at `address` in the block [block_start, block_end). `trim` drops
// the block's trailing 0xFF bytes; `buffer_mask` is the buffer's byte size - 1 (0: no
// buffer). Bytes are counted in whole bus words of `bytes_per_word`, and never fewer
// than two (the loader's addresses are 16-bit words).
DORV_PFL_BLOCK_PLAN dorv_pfl_plan_block(const u8* data, u64 address, u64 block_start, u64 block_end,
                                        u32 bytes_per_word, bool trim, u64 buffer_mask);
// The same with the block's data known to end at `end` (its trailing blank bytes trimmed).
DORV_PFL_BLOCK_PLAN dorv_pfl_plan_block_to(u64 end, u64 address, u64 block_start, u64 block_end, u32 bytes_per_word,
                                           u64 buffer_mask);
// The end of the data in [address, block_end): past its last byte other than 0xFF
// (`address` when there is none).
u64 dorv_pfl_data_end(const u8* data, u64 address, u64 block_end);
// `length` rounded up to whole units of max(bytes_per_word, 2).
u64 dorv_pfl_whole_words(u64 length, u32 bytes_per_word);
