#pragma once
// A player context on a virtual board: the board, its registration as hardware 7, a
// programmer holding it, and a context whose chain is open and locked.
#include "support/message_recorder.h"

#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "jam_player/dorv_jbi_context.h"
#include "jam_player/dorv_jbi_execute.h"
#include "jam_player/dorv_jbi_interpreter.h"
#include "jam_player/dorv_jbi_state.h"
#include "scan_client/scan_client.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class JAM_BOARD_TEST : public ::testing::Test {
protected:
    static constexpr u32 HARDWARE_ID = 7;

    void SetUp() override
    {
        dorv_progress_reset_for_tests();
        jbi_set_tick_total(0);
    }

    // Registers the board and opens the player on it.
    void open()
    {
        m_hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(HARDWARE_ID, "USB-Vextor [USB-0]", board);
        ASSERT_TRUE(programmer.set_hardware(HARDWARE_ID));
        context = std::make_unique<DORV_JBI_CONTEXT>(&programmer);
        ASSERT_NE(context->get_state(), nullptr);
        ASSERT_TRUE(context->open_chain(programmer.get_chain_id()));
        ASSERT_EQ(context->lock(), 0);
    }

    void TearDown() override
    {
        if (context) {
            context->end();
            context.reset();
            EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
        }
    }

    DORV_JBI_STATE* state() { return context->get_state(); }

    // Puts every TAP in Test-Logic-Reset and tells the engine so.
    void reset_tap()
    {
        ASSERT_EQ(scx_test_logic_reset(state()->open), 0);
        state()->tap_state = JBI_RESET;
    }

    i32 execute(const std::vector<u8>& image, const char* action = nullptr, std::vector<const char*> init = {})
    {
        init.push_back(nullptr);
        last_error_address = -1;
        last_exit_code = -1;
        return jbi_execute(state(), image.data(), static_cast<u32>(image.size()), action, init.data(),
                           &last_error_address, &last_exit_code, nullptr);
    }

    size_t sequences() { return board.log().count("scx_any_sequence"); }

    VB_BOARD board;
    MESSAGE_RECORDER messages{true};
    DORV_PROGRAMMER programmer;
    std::unique_ptr<DORV_JBI_CONTEXT> context;
    i32 last_error_address = -1;
    i32 last_exit_code = -1;

private:
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
};
