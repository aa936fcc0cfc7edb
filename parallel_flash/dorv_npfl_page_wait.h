#pragma once
// A ready wait queued inside a longer flush: the status reads of one NAND operation,
// taken after the flush (the first ready word counts).
#include "parallel_flash/dorv_npfl_algorithm.h"

#include <vector>

struct DORV_NPFL_ALGORITHM::PAGE_WAIT {
    static constexpr u32 POLLS = 3;
    static constexpr u32 SPACING_US = 2;
    std::vector<u8*> slots;
};
