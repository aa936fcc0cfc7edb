#include "virtual_board/vb_tap_state.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {
using S = VB_TAP_STATE;

struct TRANSITION {
    S from;
    bool tms;
    S to;
};

// The IEEE 1149.1 TAP controller diagram, every edge.
const TRANSITION DIAGRAM[] = {
    {S::TEST_LOGIC_RESET, false, S::RUN_TEST_IDLE}, {S::TEST_LOGIC_RESET, true, S::TEST_LOGIC_RESET},
    {S::RUN_TEST_IDLE, false, S::RUN_TEST_IDLE},    {S::RUN_TEST_IDLE, true, S::SELECT_DR_SCAN},
    {S::SELECT_DR_SCAN, false, S::CAPTURE_DR},      {S::SELECT_DR_SCAN, true, S::SELECT_IR_SCAN},
    {S::CAPTURE_DR, false, S::SHIFT_DR},            {S::CAPTURE_DR, true, S::EXIT1_DR},
    {S::SHIFT_DR, false, S::SHIFT_DR},              {S::SHIFT_DR, true, S::EXIT1_DR},
    {S::EXIT1_DR, false, S::PAUSE_DR},              {S::EXIT1_DR, true, S::UPDATE_DR},
    {S::PAUSE_DR, false, S::PAUSE_DR},              {S::PAUSE_DR, true, S::EXIT2_DR},
    {S::EXIT2_DR, false, S::SHIFT_DR},              {S::EXIT2_DR, true, S::UPDATE_DR},
    {S::UPDATE_DR, false, S::RUN_TEST_IDLE},        {S::UPDATE_DR, true, S::SELECT_DR_SCAN},
    {S::SELECT_IR_SCAN, false, S::CAPTURE_IR},      {S::SELECT_IR_SCAN, true, S::TEST_LOGIC_RESET},
    {S::CAPTURE_IR, false, S::SHIFT_IR},            {S::CAPTURE_IR, true, S::EXIT1_IR},
    {S::SHIFT_IR, false, S::SHIFT_IR},              {S::SHIFT_IR, true, S::EXIT1_IR},
    {S::EXIT1_IR, false, S::PAUSE_IR},              {S::EXIT1_IR, true, S::UPDATE_IR},
    {S::PAUSE_IR, false, S::PAUSE_IR},              {S::PAUSE_IR, true, S::EXIT2_IR},
    {S::EXIT2_IR, false, S::SHIFT_IR},              {S::EXIT2_IR, true, S::UPDATE_IR},
    {S::UPDATE_IR, false, S::RUN_TEST_IDLE},        {S::UPDATE_IR, true, S::SELECT_DR_SCAN},
};
}  // namespace

TEST(TapStateMachine, AllThirtyTwoTransitionsFollowTheStandardDiagram)
{
    ASSERT_EQ(std::size(DIAGRAM), 32u);
    for (const auto& t : DIAGRAM)
        EXPECT_EQ(vb_tap_next_state(t.from, t.tms), t.to)
            << vb_tap_state_name(t.from) << " with TMS " << t.tms;
}

TEST(TapStateMachine, FiveOnesReachTestLogicResetFromEveryState)
{
    for (u32 i = 0; i < VB_TAP_STATE_COUNT; ++i) {
        S s = static_cast<S>(i);
        for (int k = 0; k < 5; ++k) s = vb_tap_next_state(s, true);
        EXPECT_EQ(s, S::TEST_LOGIC_RESET) << vb_tap_state_name(static_cast<S>(i));
    }
}

TEST(TapStateMachine, TmsPathsLeadFromEveryStateToEveryOther)
{
    for (u32 a = 0; a < VB_TAP_STATE_COUNT; ++a)
        for (u32 b = 0; b < VB_TAP_STATE_COUNT; ++b) {
            S s = static_cast<S>(a);
            const auto path = vb_tms_path(s, static_cast<S>(b));
            for (bool tms : path) s = vb_tap_next_state(s, tms);
            EXPECT_EQ(s, static_cast<S>(b)) << vb_tap_state_name(static_cast<S>(a)) << " -> "
                                            << vb_tap_state_name(static_cast<S>(b));
            EXPECT_LE(path.size(), 8u);  // the longest shortest path of the diagram
        }
    EXPECT_EQ(vb_tms_path(S::RUN_TEST_IDLE, S::SHIFT_DR), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(vb_tms_path(S::RUN_TEST_IDLE, S::SHIFT_IR), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(vb_tms_path(S::EXIT1_DR, S::RUN_TEST_IDLE), (std::vector<bool>{true, false}));
}
