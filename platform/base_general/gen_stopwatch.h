#pragma once
// A stopwatch on the monotonic time of gen_clock(); it runs from construction.
#include "base_types/base_types.h"

#include <chrono>
#include <string>

class GEN_STOPWATCH {
public:
    GEN_STOPWATCH();
    void restart();
    // Freezes the elapsed time until the next restart().
    void stop();
    double elapsed_seconds() const;
    std::chrono::microseconds elapsed() const;

private:
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_stop;
    bool m_stopped = false;
};

// A waited time for a message: "850 ms", "12.5 s".
std::string gen_waited_text(u64 us);
