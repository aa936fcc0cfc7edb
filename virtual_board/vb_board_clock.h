#pragma once
// A clock that follows a board's virtual time: readings are the board's time, and a
// sleep lets that much virtual time pass on the board. Installed (GEN_SCOPED_CLOCK)
// in a test, it makes the engine's waits and time-outs (grant waits, erase limits)
// run in virtual time, together with the TCK cycles, delays and round-trip latency
// of the board.
#include "base_general/gen_clock.h"

class VB_BOARD;

class VB_BOARD_CLOCK : public GEN_CLOCK {
public:
    // The board must outlive the clock.
    explicit VB_BOARD_CLOCK(VB_BOARD& board,
                            std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{} +
                                                                              std::chrono::hours(24 * 365 * 50));

    std::chrono::system_clock::time_point wall_now() override;
    std::chrono::steady_clock::time_point steady_now() override;
    void sleep_for(std::chrono::microseconds duration) override;

private:
    std::chrono::nanoseconds board_time();

    VB_BOARD& m_board;
    std::chrono::system_clock::time_point m_wall_start;
};
