#pragma once
// How a test watches a board's client calls: not at all, with the operation log on, or
// with a call listener. The paths taken when nobody watches must reach the board as the
// watched calls do, so tests run one script each way and compare.
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

enum class BOARD_WATCH { QUIET, LOGGED, LISTENED };

inline std::string watch_name(BOARD_WATCH how)
{
    switch (how) {
    case BOARD_WATCH::LOGGED: return "WithTheLogOn";
    case BOARD_WATCH::LISTENED: return "WithACallListener";
    case BOARD_WATCH::QUIET: break;
    }
    return "Quiet";
}

inline void PrintTo(BOARD_WATCH how, std::ostream* os) { *os << watch_name(how); }

// The name of a test instantiated with a BOARD_WATCH parameter.
inline std::string watch_test_name(const testing::TestParamInfo<BOARD_WATCH>& info) { return watch_name(info.param); }

// Starts watching with an empty log; the listener's calls go to `heard`.
inline void watch_board(VB_BOARD& board, BOARD_WATCH how, std::vector<std::string>& heard)
{
    board.log().clear();
    board.log().set_enabled(how == BOARD_WATCH::LOGGED);
    if (how == BOARD_WATCH::LISTENED)
        board.set_call_listener([&heard](const std::string& f) { heard.push_back(f); });
}

inline void unwatch_board(VB_BOARD& board)
{
    board.set_call_listener(nullptr);
    board.log().set_enabled(false);
}
