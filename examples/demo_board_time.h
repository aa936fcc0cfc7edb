#pragma once
// The engine's clock on the board's time while this lives, so the flash's busy times
// and the loader's time-outs pass alike however slow the host is; on an external
// server (whose board is not this one) the host's own clock stays.
#include "examples/demo_hardware.h"

#include "base_general/gen_clock.h"
#include "virtual_board/vb_board_clock.h"

#include <memory>

class DEMO_BOARD_TIME {
public:
    DEMO_BOARD_TIME(VB_BOARD& board, const DEMO_HARDWARE& hardware) : m_clock(board)
    {
        if (hardware.board_is_programmed())
            m_scope = std::make_unique<GEN_SCOPED_CLOCK>(m_clock);
    }

private:
    VB_BOARD_CLOCK m_clock;
    std::unique_ptr<GEN_SCOPED_CLOCK> m_scope;
};
