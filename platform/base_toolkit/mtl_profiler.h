#pragma once
// Section profiler: an object that lives for one section of code and adds its time
// and one call to the totals of its tag (process-wide, on the clock of gen_clock()).
#include "base_types/base_types.h"

#include <chrono>
#include <string>

class MTL_PROFILER {
public:
    explicit MTL_PROFILER(const char* tag);
    ~MTL_PROFILER();
    MTL_PROFILER(const MTL_PROFILER&) = delete;
    MTL_PROFILER& operator=(const MTL_PROFILER&) = delete;

    struct TOTALS {
        u64 calls = 0;
        std::chrono::microseconds time{0};
    };
    static TOTALS totals(const std::string& tag);
    static void reset();

private:
    std::string m_tag;
    std::chrono::steady_clock::time_point m_start;
};
