#pragma once
// The watch of a busy/ready poll that can run out. Started with the poll; when the poll
// gives up, `report` posts which device stayed busy, in which step, and how long the
// engine waited, so that a slow cable is told from a dead device. Time is read through
// gen_clock(), as the polls' limits are.
#include "base_general/gen_stopwatch.h"
#include "base_types/base_types.h"

#include <string>

class DORV_POLL_WATCH {
public:
    // Starts again (the next step's poll).
    void restart() { m_watch.restart(); }
    u64 elapsed_us() const;
    // Posts "Programming error: <device> at position <position>: <step> still busy after
    // <time>"; `position` counts from 1 as the chain's device numbers do.
    void report(const std::string& device, u32 position, const std::string& step) const;

private:
    GEN_STOPWATCH m_watch;
};

// A step at an address for a message: "sector erase at 0x010000".
std::string dorv_step_at(const char* step, u64 address);
