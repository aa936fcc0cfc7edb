/*
 * Wall and steady readings both come from one locked read of the board's nanosecond count, added
 * to a fixed start or to the steady epoch, so they advance together. Sleeping takes the same mutex
 * and moves the board's time on instead of blocking the thread.
 */
#include "virtual_board/vb_board_clock.h"

#include "virtual_board/vb_board.h"

#include <mutex>

VB_BOARD_CLOCK::VB_BOARD_CLOCK(VB_BOARD& board, std::chrono::system_clock::time_point wall_start)
    : m_board(board), m_wall_start(wall_start)
{
}

std::chrono::nanoseconds VB_BOARD_CLOCK::board_time()
{
    // The board's time moves under its mutex (client calls, the bitbang server).
    std::lock_guard lock(m_board.mutex());
    return std::chrono::nanoseconds(m_board.now_ns());
}

std::chrono::system_clock::time_point VB_BOARD_CLOCK::wall_now()
{
    return m_wall_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(board_time());
}

std::chrono::steady_clock::time_point VB_BOARD_CLOCK::steady_now()
{
    return std::chrono::steady_clock::time_point{} +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(board_time());
}

void VB_BOARD_CLOCK::sleep_for(std::chrono::microseconds duration)
{
    // Leaves before the unsigned cast below, which would turn -1 into an enormous wait.
    if (duration.count() <= 0) return;
    std::lock_guard lock(m_board.mutex());
    m_board.wait_ns(static_cast<u64>(duration.count()) * 1000);
}
