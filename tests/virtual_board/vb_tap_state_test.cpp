/*
 * Checks the TAP state helpers against a hand-written edge table. The table is the direct
 * reference for single steps and, through by_diagram, for scx_tap_walk over packed TMS bits. The
 * path test replays what vb_tms_path returns through vb_tap_next_state, so its result means
 * something only while the single-step test passes. The last test checks scx_run_length on a fixed
 * pattern. Bits are packed least significant first in each byte.
 */
#include "virtual_board/vb_tap_state.h"

#include "scan_client/scx_tms_walk.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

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
    // Sixteen states times two TMS levels. The loop only sees edges that are listed, so without
    // this count a dropped row would go unnoticed.
    ASSERT_EQ(std::size(DIAGRAM), 32u);
    for (const auto& t : DIAGRAM)
        EXPECT_EQ(vb_tap_next_state(t.from, t.tms), t.to)
            << vb_tap_state_name(t.from) << " with TMS " << t.tms;
}

TEST(TapStateMachine, FiveOnesReachTestLogicResetFromEveryState)
{
    for (u32 i = 0; i < VB_TAP_STATE_COUNT; ++i) {
        S s = static_cast<S>(i);
        // Five are needed from the shift states, for example: SHIFT_DR, EXIT1_DR, UPDATE_DR,
        // SELECT_DR_SCAN, SELECT_IR_SCAN, TEST_LOGIC_RESET. States that arrive sooner stay there,
        // since reset loops on one.
        for (int k = 0; k < 5; ++k) s = vb_tap_next_state(s, true);
        EXPECT_EQ(s, S::TEST_LOGIC_RESET) << vb_tap_state_name(static_cast<S>(i));
    }
}

TEST(TapStateMachine, TmsPathsLeadFromEveryStateToEveryOther)
{
    // Pairs with a equal to b are included: the path returned for them must end in the state it
    // left.
    for (u32 a = 0; a < VB_TAP_STATE_COUNT; ++a)
        for (u32 b = 0; b < VB_TAP_STATE_COUNT; ++b) {
            S s = static_cast<S>(a);
            const auto path = vb_tms_path(s, static_cast<S>(b));
            for (bool tms : path) s = vb_tap_next_state(s, tms);
            EXPECT_EQ(s, static_cast<S>(b)) << vb_tap_state_name(static_cast<S>(a)) << " -> "
                                            << vb_tap_state_name(static_cast<S>(b));
            EXPECT_LE(path.size(), 8u);  // the longest shortest path of the diagram
        }
    // The loop accepts any path of up to 8 steps that arrives; these pin exact sequences. 1, 1, 0,
    // 0 from idle passes SELECT_DR_SCAN, SELECT_IR_SCAN and CAPTURE_IR before SHIFT_IR.
    EXPECT_EQ(vb_tms_path(S::RUN_TEST_IDLE, S::SHIFT_DR), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(vb_tms_path(S::RUN_TEST_IDLE, S::SHIFT_IR), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(vb_tms_path(S::EXIT1_DR, S::RUN_TEST_IDLE), (std::vector<bool>{true, false}));
}

namespace {
// Looks an edge up by linear search. A missing edge is recorded as a non-fatal failure and the
// state stays put, so the caller's walk goes on from a defined state.
S by_diagram(S from, bool tms)
{
    for (const auto& t : DIAGRAM)
        if (t.from == from && t.tms == tms) return t.to;
    ADD_FAILURE() << "no edge";
    return from;
}
}  // namespace

TEST(TapStateMachine, AWalkOverLongTmsRunsEndsWhereTheDiagramLeads)
{
    // Runs of one level long enough to cross bytes and words, mixed with short steps, from
    // every state: each prefix must end where the diagram's edges, taken one by one, lead.
    std::mt19937 random(7);
    // The generator has a fixed seed and runs on from one start state to the next, so the patterns
    // repeat from one test run to another.
    for (u32 start = 0; start < VB_TAP_STATE_COUNT; ++start) {
        std::vector<u8> tms(64, 0);
        u64 n = 0;
        while (n < 400) {
            const bool level = random() % 2 != 0;
            // About one run in three is 1 to 130 bits long, the others 1 to 3. A run of 130 covers
            // a whole aligned 64-bit word at whatever bit it starts. The inner loop cuts the last
            // run so that n ends at exactly 400, within the 512 bits of the buffer.
            const u64 run = random() % 3 == 0 ? 1 + random() % 130 : 1 + random() % 3;
            for (u64 k = 0; k < run && n < 400; ++k, ++n)
                if (level) tms[n / 8] = static_cast<u8>(tms[n / 8] | (1u << (n % 8)));
        }
        S expected = static_cast<S>(start);
        // Prefix length 0 is checked too and must give the start state. The expected state moves
        // on after the check, so it matches the first i bits.
        for (u64 i = 0; i <= n; ++i) {
            ASSERT_EQ(scx_tap_walk(static_cast<S>(start), tms.data(), i), expected)
                << "from " << vb_tap_state_name(static_cast<S>(start)) << " after " << i << " bits";
            if (i < n) expected = by_diagram(expected, (tms[i / 8] >> (i % 8)) & 1u);
        }
    }
}

TEST(TapStateMachine, RunLengthsStopAtTheFirstOtherBitOrTheEnd)
{
    // 0x00 x 9, then 0xF0, then 0xFF x 9: bits 0..75 zero, 76..151 one.
    std::vector<u8> bits(19, 0);
    // Bits 72..75 are zero and 76..79 one, which puts the change of level in the middle of a byte.
    bits[9] = 0xF0;
    for (u32 i = 10; i < 19; ++i) bits[i] = 0xFF;
    struct CASE {
        u64 from, end;
        bool level;
        u64 run;
    };
    // The range is half-open: 76 to 150 gives 74, and 80 to 80 is empty and gives 0. A start bit
    // of the other level gives 0 as well, as at bit 64.
    const CASE cases[] = {
        {0, 152, false, 76}, {3, 152, false, 73}, {0, 70, false, 70}, {76, 152, true, 76},
        {77, 152, true, 75}, {76, 150, true, 74}, {0, 152, true, 0},  {75, 152, false, 1},
        {80, 80, true, 0},   {64, 140, true, 0},
    };
    for (const CASE& c : cases)
        EXPECT_EQ(scx_run_length(bits.data(), c.from, c.end, c.level), c.run) << c.from << ".." << c.end;
}
