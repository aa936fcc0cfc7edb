#pragma once
// The word spans of each configuration device that this run erased and whose erase the
// device reported complete: the only flash that verify may take as blank without
// reading it back.
#include "base_types/base_types.h"

#include <utility>
#include <vector>

class DORV_ASHCOMBE_ERASED_SPANS {
public:
    // Forgets every span; positions 0..n-1.
    void reset(size_t n_positions);
    // Words [first, end) of the device at position are erased.
    void add(u32 position, u32 first, u32 end);
    // True when every word of [first, first + n) of the device lies in an erased span.
    bool covers(u32 position, u32 first, u32 n) const;

private:
    std::vector<std::vector<std::pair<u32, u32>>> m_spans;  // per position, sorted, merged
};
