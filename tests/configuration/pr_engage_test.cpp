// Partial reconfiguration through engage and the board: a PR controller on the FPGA's
// debug hub takes the file's frames into its region of the configuration memory.
#include "pr_rig.h"

#include "prog_fileio/pgmio_programming_file.h"
#include "virtual_board/vb_basic_device.h"
#include "virtual_board/vb_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <regex>

namespace {

using PRB = PGMIO_PR_BITSTREAM;

const char* const DEVICE = "HV5F30";
const std::string INTERNAL_HOST = "Partial Reconfiguration status: Detected PR IP is configured as Internal Host";
const std::string STARTED = "Performing Partial Reconfiguration at device index 1";
const std::string DONE = "Partial Reconfiguration status: Detected PR_DONE goes high during operation";
const std::string SUCCEEDED =
    "Partial Reconfiguration status: Successfully performed Partial Reconfiguration operation at device index 1";
const std::string FAILED_AT_1 =
    "Partial Reconfiguration status: Failed to perform Partial Reconfiguration operation at device index 1";

std::vector<u16> frame_stream(std::initializer_list<std::vector<u16>> payloads, bool compressed = false)
{
    std::vector<PRB::FRAME> frames;
    for (const auto& p : payloads) {
        PRB::FRAME f;
        f.payload = p;
        f.compressed = compressed;
        frames.push_back(f);
    }
    return PRB::build(frames);
}

// The region of the FPGA's memory as 16-bit words.
std::vector<u16> region_of(const VB_FPGA_SRAM_MODEL& fpga)
{
    std::vector<u16> out(PR_RIG::REGION_WORDS);
    for (u32 i = 0; i < out.size(); ++i)
        out[i] = static_cast<u16>(vb_get_bits(fpga.configuration_memory().data(), PR_RIG::REGION_OFFSET + 16ull * i, 16));
    return out;
}

bool memory_outside_region_zero(const VB_FPGA_SRAM_MODEL& fpga)
{
    const auto& m = fpga.configuration_memory();
    const u64 end = PR_RIG::REGION_OFFSET + 16ull * PR_RIG::REGION_WORDS;
    for (u64 bit = 0; bit < m.size() * 8ull; ++bit)
        if ((bit < PR_RIG::REGION_OFFSET || bit >= end) && vb_get_bit(m.data(), bit))
            return false;
    return true;
}

TEST(PrEngage, OneFrameIsWrittenIntoTheRegionAndReported)
{
    PR_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(DEVICE);
    const std::vector<u16> payload = PR_RIG::payload(1);
    const std::vector<u16> words = frame_stream({payload});
    rig.write_pr_file(0, words);

    ASSERT_TRUE(rig.engage());
    EXPECT_EQ(rig.texts_between(),
              (std::vector<std::string>{INTERNAL_HOST, STARTED, DONE, SUCCEEDED, "Successfully performed operation(s)"}));
    EXPECT_EQ(rig.pr_node(0).words(), words);
    EXPECT_EQ(region_of(fpga), payload);
    EXPECT_TRUE(memory_outside_region_zero(fpga));
    EXPECT_EQ(fpga.program_count(), 0u);
    EXPECT_TRUE(rig.nothing_open());
    // The release instruction is the last one the node got.
    EXPECT_EQ(rig.pr_node(0).instructions().back(), 9u);
}

TEST(PrEngage, ExternalHostOnAVersionOneIpWithAnotherDeviceAhead)
{
    PR_RIG rig;
    rig.add_fpga("HV5F60", false);
    VB_PR_IP_PARAMS p;
    p.version = 1;
    p.internal_host = false;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(DEVICE, true, p);
    const std::vector<u16> payload = PR_RIG::payload(2);
    rig.write_pr_file(1, frame_stream({payload}));

    ASSERT_TRUE(rig.engage());
    const auto t = rig.texts_between();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), "Partial Reconfiguration status: Detected PR IP is configured as External Host");
    EXPECT_NE(std::find(t.begin(), t.end(), "Performing Partial Reconfiguration at device index 2"), t.end());
    EXPECT_EQ(region_of(fpga), payload);
    EXPECT_TRUE(rig.nothing_open());
}

TEST(PrEngage, NoPrNodeIsReportedAndFails)
{
    PR_RIG rig;
    rig.add_fpga(DEVICE, false);
    rig.write_pr_file(0, frame_stream({PR_RIG::payload(3)}));
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(rig.texts_between(),
              (std::vector<std::string>{
                  "Partial Reconfiguration status: Cannot recognize Partial Reconfiguration IP in the device chain.",
                  "Operation failed"}));
    EXPECT_TRUE(rig.nothing_open());
}

TEST(PrEngage, HardwareWithoutHubSupportCannotRecognizeTheIp)
{
    PR_RIG rig;
    rig.add_fpga(DEVICE);
    rig.hardware_features = SCX_FEATURE_NO_DEBUG_HUB;
    rig.write_pr_file(0, frame_stream({PR_RIG::payload(3)}));
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(rig.texts_between(),
              (std::vector<std::string>{
                  "Partial Reconfiguration status: Cannot recognize Partial Reconfiguration IP in the device chain.",
                  "Operation failed"}));
    EXPECT_TRUE(rig.pr_node(0).words().empty());
    EXPECT_TRUE(rig.nothing_open());
}

TEST(PrEngage, CrcErrorIsReportedAndTheRegionKept)
{
    PR_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(DEVICE);
    PRB::FRAME f;
    f.payload = PR_RIG::payload(4);
    f.bad_crc = true;
    rig.write_pr_file(0, PRB::build({f}));
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(rig.texts_between(),
              (std::vector<std::string>{INTERNAL_HOST, STARTED,
                                        "Partial Reconfiguration status: Detected CRC_ERROR goes high during operation",
                                        FAILED_AT_1, "Operation failed"}));
    EXPECT_EQ(region_of(fpga), std::vector<u16>(PR_RIG::REGION_WORDS, 0));
    EXPECT_EQ(rig.pr_node(0).resets(), 1u);  // the frozen region is reset afterwards
    EXPECT_TRUE(rig.nothing_open());
}

// The final word decides by the first rule that applies: an incompatible frame with a
// bad CRC too (bits 14 and 10) reports only the incompatible text.
TEST(PrEngage, FrameForAnotherRegionIsIncompatible)
{
    for (bool bad_crc : {false, true}) {
        PR_RIG rig;
        VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(DEVICE);
        PRB::FRAME f;
        f.payload = PR_RIG::payload(5);
        f.region = 7;
        f.bad_crc = bad_crc;
        rig.write_pr_file(0, PRB::build({f}));
        EXPECT_FALSE(rig.engage());
        // The status words read, from the debug log.
        bool both = false;
        for (const std::string& line : rig.recorder.debug_lines()) {
            const auto at = line.find("PR IP INFO is 0x");
            if (at != std::string::npos)
                both = both || (std::stoul(line.substr(at + 16, 8), nullptr, 16) & 0x4400u) == 0x4400u;
        }
        EXPECT_EQ(both, bad_crc);
        EXPECT_EQ(rig.texts_between(),
                  (std::vector<std::string>{
                      INTERNAL_HOST, STARTED,
                      "Partial Reconfiguration status: Detected incompatible PR bitstream during operation",
                      FAILED_AT_1, "Operation failed"}))
            << bad_crc;
        EXPECT_EQ(region_of(fpga), std::vector<u16>(PR_RIG::REGION_WORDS, 0));
    }
}

struct DOUBLE_CASE {
    const char* label;
    u32 frames;
    bool compressed;
    bool double_cycle;
};

void PrintTo(const DOUBLE_CASE& c, std::ostream* os) { *os << c.label; }

class PrDoubleCycle : public ::testing::TestWithParam<DOUBLE_CASE> {};

// Two patterns: a double cycle with the pause after the first pattern's word +15
// (plain) or +8 (run-length); one or three patterns: no pause.
TEST_P(PrDoubleCycle, PauseFollowsThePatternCount)
{
    const DOUBLE_CASE& c = GetParam();
    PR_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(DEVICE);
    std::vector<PRB::FRAME> frames;
    for (u32 i = 0; i < c.frames; ++i) {
        PRB::FRAME f;
        f.payload = PR_RIG::payload(static_cast<u8>(10 + i));
        f.compressed = c.compressed;
        frames.push_back(f);
    }
    const std::vector<u16> words = PRB::build(frames);
    rig.write_pr_file(0, words);
    const bool ok = rig.engage();

    const auto t = rig.texts_between();
    const bool found2 = std::find(t.begin(), t.end(),
                                  "Partial Reconfiguration status: Found 2 PR_DONE instructions in the specified "
                                  "bitstream") != t.end();
    const bool configured =
        std::find(t.begin(), t.end(),
                  "Partial Reconfiguration status: Configuring Partial Reconfiguration IP to handle double PR "
                  "cycle") != t.end();
    EXPECT_EQ(found2, c.double_cycle);
    EXPECT_EQ(configured, c.double_cycle);
    const auto& instructions = rig.pr_node(0).instructions();
    EXPECT_EQ(std::count(instructions.begin(), instructions.end(), 2u), c.double_cycle ? 1 : 0);

    // Where the first pattern starts, from the file's own words.
    const u16 first_word = c.compressed ? PRB::COMPRESSED_DONE[0] : PRB::PLAIN_DONE[0];
    const u64 first = static_cast<u64>(std::find(words.begin(), words.end(), first_word) - words.begin());
    const u64 after = first + (c.compressed ? 8 : 15) + 1;  // words sent when the pause comes
    std::vector<u64> pauses;
    for (u64 w : rig.pr_node(0).idle_runs_after_words(5000))
        if (w > 0 && w < words.size())
            pauses.push_back(w);
    if (c.double_cycle) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(pauses, std::vector<u64>{after});
        EXPECT_EQ(rig.pr_node(0).frames_written(), 2u);
        EXPECT_EQ(region_of(fpga), frames.back().payload);
    } else {
        // (A refused run ends with reset clocks, which are not the pause.)
        EXPECT_EQ(std::count(pauses.begin(), pauses.end(), after), 0);
        EXPECT_EQ(ok, c.frames == 1);
    }
    EXPECT_TRUE(rig.nothing_open());
}

INSTANTIATE_TEST_SUITE_P(Patterns, PrDoubleCycle,
                         ::testing::Values(DOUBLE_CASE{"plain_one", 1, false, false},
                                           DOUBLE_CASE{"plain_two", 2, false, true},
                                           DOUBLE_CASE{"plain_three", 3, false, false},
                                           DOUBLE_CASE{"compressed_one", 1, true, false},
                                           DOUBLE_CASE{"compressed_two", 2, true, true},
                                           DOUBLE_CASE{"compressed_three", 3, true, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PrEngage, TwoFramesWithoutTheDoubleCycleSwitchAreAPrError)
{
    // Three frames: no double cycle is asked for, so the second frame is refused.
    PR_RIG rig;
    rig.add_fpga(DEVICE);
    rig.write_pr_file(0, frame_stream({PR_RIG::payload(1), PR_RIG::payload(2), PR_RIG::payload(3)}));
    EXPECT_FALSE(rig.engage());
    const auto t = rig.texts_between();
    // The first cycle was done (bit 12) when the second frame latched PR_ERROR (bit 11).
    EXPECT_NE(std::find(t.begin(), t.end(), "Partial Reconfiguration status: Detected PR_ERROR goes high during operation"),
              t.end());
    EXPECT_EQ(std::find(t.begin(), t.end(), DONE), t.end());
    EXPECT_EQ(t.back(), "Operation failed");
}

TEST(PrEngage, EnhancedCompressedStreamOnVersionOneIsRefusedBeforeAnyData)
{
    PR_RIG rig;
    VB_PR_IP_PARAMS p;
    p.version = 1;
    rig.add_fpga(DEVICE, true, p);
    std::vector<PRB::FRAME> frames(1);
    frames[0].payload = PR_RIG::payload(6);
    rig.write_pr_file(0, PRB::build(frames, true));
    EXPECT_FALSE(rig.engage());
    const auto t = rig.texts_between();
    EXPECT_NE(std::find(t.begin(), t.end(),
                        "Partial Reconfiguration status: This bitstream is enhanced compressed, but enhanced "
                        "decompression isn't enabled in the PR IP."),
              t.end());
    EXPECT_TRUE(rig.pr_node(0).words().empty());
    EXPECT_TRUE(rig.nothing_open());
}

TEST(PrEngage, EnhancedCompressedStreamWaitsForTheFifo)
{
    PR_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(DEVICE);
    std::vector<PRB::FRAME> frames(1);
    frames[0].payload = PR_RIG::payload(7);
    const std::vector<u16> words = PRB::build(frames, true);
    rig.write_pr_file(0, words);
    ASSERT_TRUE(rig.engage());
    EXPECT_EQ(rig.pr_node(0).words(), words);
    EXPECT_EQ(region_of(fpga), frames[0].payload);
}

TEST(PrEngage, StuckFrozenIpGivesTheResetTextAfterEightResets)
{
    PR_RIG rig;
    rig.add_fpga(DEVICE);
    rig.pr_node(0).set_frozen(true);
    rig.pr_node(0).set_stuck_frozen(true);
    rig.write_pr_file(0, frame_stream({PR_RIG::payload(8)}));
    EXPECT_FALSE(rig.engage());
    const auto t = rig.texts_between();
    EXPECT_NE(std::find(t.begin(), t.end(),
                        "Partial Reconfiguration status: Can't reset the PR IP. This issue occured because the design "
                        "was corrupted by an incompatible PR bitstream in the previous PR operation. You must "
                        "reconfigure the device with a good design."),
              t.end());
    EXPECT_EQ(rig.pr_node(0).resets(), 8u);
    EXPECT_TRUE(rig.pr_node(0).words().empty());
}

TEST(PrEngage, FrozenIpIsResetBeforeTheRequest)
{
    PR_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(DEVICE);
    rig.pr_node(0).set_frozen(true);
    const std::vector<u16> payload = PR_RIG::payload(9);
    rig.write_pr_file(0, frame_stream({payload}));
    ASSERT_TRUE(rig.engage());
    EXPECT_EQ(rig.pr_node(0).resets(), 1u);
    EXPECT_EQ(region_of(fpga), payload);
}

TEST(PrEngage, NeverReadyTimesOutOnTheClock)
{
    PR_RIG rig;
    rig.add_fpga(DEVICE);
    rig.pr_node(0).set_never_ready(true);
    rig.clock.set_step_per_reading(std::chrono::seconds(1));
    rig.write_pr_file(0, frame_stream({PR_RIG::payload(10)}));
    EXPECT_FALSE(rig.engage());
    const auto t = rig.texts_between();
    EXPECT_NE(std::find(t.begin(), t.end(),
                        "Partial Reconfiguration status: Cannot access the Partial Reconfiguration IP in JTAG debug "
                        "mode."),
              t.end());
    // One report: which device's PR IP stayed busy, in which step, after how long.
    std::vector<std::string> reports;
    std::copy_if(t.begin(), t.end(), std::back_inserter(reports),
                 [](const std::string& s) { return s.find("still busy after") != std::string::npos; });
    ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(t);
    EXPECT_TRUE(std::regex_match(reports.front(), std::regex(std::string("Programming error: the PR IP in ") + DEVICE +
                                                             " at position 1: PR request still busy after "
                                                             "([0-9]+ ms|[0-9]+\\.[0-9] s)")))
        << reports.front();
    EXPECT_EQ(t.back(), "Operation failed");
    EXPECT_TRUE(rig.pr_node(0).words().empty());
    EXPECT_TRUE(rig.nothing_open());
}

TEST(PrEngage, OddBitCountSendsAPaddedLastWord)
{
    // 16n + k bits: n + 1 words, the last one's bits from k on 0 whatever the file's
    // bytes after the data would hold.
    struct CASE {
        u32 extra_bits;
        u16 last_word;
    };
    for (const CASE c : {CASE{8, 0x00A5}, CASE{3, 0x0005}, CASE{1, 0x0001}, CASE{12, 0x0EA5}, CASE{15, 0x7EA5}}) {
        SCOPED_TRACE(c.extra_bits);
        PR_RIG rig;
        rig.add_fpga(DEVICE);
        std::vector<u16> words = frame_stream({PR_RIG::payload(11)});
        std::vector<u8> bytes = PRB::to_bytes(words);
        bytes.push_back(0xA5);
        bytes.push_back(0xFE);
        const u64 bits = static_cast<u64>(words.size()) * 16 + c.extra_bits;
        rig.write_pr_file(0, bytes, bits);
        ASSERT_TRUE(rig.engage());
        const auto& sent = rig.pr_node(0).words();
        ASSERT_EQ(sent.size(), words.size() + 1);
        EXPECT_EQ(sent.back(), c.last_word);
        EXPECT_TRUE(std::equal(words.begin(), words.end(), sent.begin()));
    }
}

TEST(PrEngage, ElementWithAPrFileIsNeverConfiguredBySram)
{
    PR_RIG rig;
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(DEVICE);
    rig.write_pr_file(0, frame_stream({PR_RIG::payload(12)}));
    rig.chain()[0]->set_operation_mask(PGM_OP_PROGRAM);
    ASSERT_TRUE(rig.engage());
    EXPECT_EQ(fpga.program_count(), 0u);
    EXPECT_EQ(rig.pr_node(0).frames_written(), 1u);
}

struct BAD_FILE {
    const char* label;
    std::vector<u8> (*make)();
};

void PrintTo(const BAD_FILE& c, std::ostream* os) { *os << c.label; }

class PrBadFile : public ::testing::TestWithParam<BAD_FILE> {};

std::vector<u8> good_file_bytes()
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = DEVICE;
    file.operation_mask = PGM_OP_PROGRAM;
    const std::vector<u16> words = frame_stream({PR_RIG::payload(13)});
    file.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_PR, PRB::to_bytes(words), words.size() * 16ull);
    return file.to_bytes();
}

TEST_P(PrBadFile, RefusedWithAMessageAndNothingStreamed)
{
    PR_RIG rig;
    rig.add_fpga(DEVICE);
    rig.write_raw_file(0, GetParam().make(), PGM_OP_PROGRAM);
    EXPECT_FALSE(rig.engage());
    const auto records = rig.recorder.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const MSG_RECORD& r) { return r.type == MSG_POST_ERROR && r.text.find(".pgf") != std::string::npos; }));
    EXPECT_NE(std::find(rig.texts_between().begin(), rig.texts_between().end(), FAILED_AT_1), rig.texts_between().end());
    EXPECT_TRUE(rig.pr_node(0).words().empty());
    EXPECT_TRUE(rig.nothing_open());
}

INSTANTIATE_TEST_SUITE_P(
    Files, PrBadFile,
    ::testing::Values(BAD_FILE{"truncated",
                               [] {
                                   std::vector<u8> b = good_file_bytes();
                                   b.resize(b.size() / 2);
                                   return b;
                               }},
                      BAD_FILE{"bit_flipped",
                               [] {
                                   std::vector<u8> b = good_file_bytes();
                                   b[b.size() / 2] ^= 0x10;
                                   return b;
                               }},
                      BAD_FILE{"empty", [] { return std::vector<u8>{}; }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PrEngage, StopFromTheProgressFunctionCancels)
{
    static DORV_PROGRAMMER* s_programmer = nullptr;
    PR_RIG rig;
    rig.add_fpga(DEVICE);
    rig.write_pr_file(0, frame_stream({PR_RIG::payload(14)}));
    s_programmer = &rig.programmer;
    rig.programmer.set_progress_func([](unsigned int percent) {
        if (percent >= 10 && s_programmer != nullptr)
            s_programmer->set_user_stop(true);
    });
    // A second frame's worth of words so the progress passes 10 % before the end.
    EXPECT_FALSE(rig.engage());
    s_programmer = nullptr;
    EXPECT_EQ(rig.texts_between().back(), "Operation canceled");
    EXPECT_TRUE(rig.nothing_open());
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

// A stream long enough for the hub's queue to run on its own between two status reads,
// and a stop asked for while that run's scans go out: the stream ends at the word after
// the run, as a look at the stop flag before every word has it.
TEST(PrEngage, AStopDuringALongQueueRunEndsTheStreamAfterThatRun)
{
    // Status reads every tenth of the stream: a tenth longer than the queue's 65536
    // operations lets the queue run on its own in between.
    constexpr u32 WORDS = 700000;
    PR_RIG rig;
    VB_PR_IP_PARAMS pr;
    pr.region_bits = u64{WORDS} * 16;
    rig.add_fpga("HX1G280", true, pr);
    const std::vector<u16> stream = frame_stream({PR_RIG::payload(21, WORDS)});
    rig.write_pr_file(0, stream);
    // The data words start after the frame's header; the first status read comes after
    // word n / 100 + 1 of the stream (n its length in words), and empties the queue. The
    // data instruction loaded after it and the next 65535 words fill the queue, which then
    // runs: the stop asked for during that run is seen before the next word.
    const u32 n = static_cast<u32>(stream.size());
    const u32 first_read = n / 100 + 1;
    const u32 words_sent = first_read + 1 + 65535;
    u64 data_scans = 0;
    rig.board.set_call_listener([&](const std::string& function) {
        if (function == "scx_access_dr" && ++data_scans == first_read + 30000)
            rig.programmer.set_user_stop(true);
    });
    EXPECT_FALSE(rig.engage());
    rig.board.set_call_listener(nullptr);
    EXPECT_EQ(rig.texts_between().back(), "Operation canceled");
    const std::vector<u16>& got = rig.pr_node(0).words();
    ASSERT_EQ(got.size(), words_sent);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin()));
    EXPECT_TRUE(rig.nothing_open());
}

TEST(PrEngage, NodeLockErrorsAreMapped)
{
    struct CASE {
        i32 scx_code;
        std::string text;
    };
    for (const CASE& c : {CASE{SCX_ERR_CHAIN_IN_USE, "Device chain in use"},
                          CASE{SCX_ERR_UNKNOWN_HARDWARE, "Unknown hardware detected"}}) {
        PR_RIG rig;
        rig.add_fpga(DEVICE);
        rig.write_pr_file(0, frame_stream({PR_RIG::payload(15)}));
        // The hub's open takes the device lock first; the node lock is the second.
        rig.board.faults().fail_call("scx_lock", c.scx_code, 2);
        EXPECT_FALSE(rig.engage()) << c.text;
        const auto t = rig.texts_between();
        EXPECT_NE(std::find(t.begin(), t.end(), c.text), t.end()) << testing::PrintToString(t);
        EXPECT_TRUE(rig.pr_node(0).words().empty());
        EXPECT_TRUE(rig.nothing_open());
    }
}

}  // namespace

namespace {

// Client errors in the node traffic after the lock: at the status read of init, in
// the data and at the release; each fails the run and leaves nothing open.
TEST(PrEngage, TrafficErrorsFailTheRun)
{
    for (u32 nth : {1u, 3u, 12u, 40u}) {
        PR_RIG rig;
        rig.add_fpga(DEVICE);
        rig.write_pr_file(0, frame_stream({PR_RIG::payload(16)}));
        rig.board.faults().fail_call("scx_access_dr_multiple", SCX_ERR_CHAIN_IN_USE, nth);
        rig.board.faults().fail_call("scx_access_dr", SCX_ERR_CHAIN_IN_USE, nth);
        EXPECT_FALSE(rig.engage()) << nth;
        EXPECT_EQ(rig.texts_between().back(), "Operation failed") << nth;
        EXPECT_TRUE(rig.nothing_open()) << nth;
    }
}

}  // namespace

namespace {

// A device the hub sees that the chain does not hold (a TAP switched in after the
// first device's reconfiguration): the second device's PR stops with the reason.
TEST(PrEngage, AHubDeviceCountOtherThanTheChainsIsReported)
{
    PR_RIG rig;
    rig.add_fpga(DEVICE);
    rig.add_fpga(DEVICE);
    rig.write_pr_file(0, frame_stream({PR_RIG::payload(1)}));
    rig.write_pr_file(1, frame_stream({PR_RIG::payload(2)}));
    VB_BASIC_DEVICE late("LATE", 10, 0x0BADC0DF);
    rig.board.add_detached_device(late);
    // The message sink is the recorder's; the switch-in rides on it.
    MSG_SINK recorder = msg_set_sink(nullptr);
    msg_set_sink([&](const MSG_RECORD& record) {
        recorder(record);
        if (record.text == SUCCEEDED && !rig.board.is_connected(late))
            rig.board.connect_device(late, nullptr);
    });

    EXPECT_FALSE(rig.engage());
    msg_set_sink(recorder);

    const std::vector<std::string> texts = rig.texts_between();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Partial Reconfiguration status: The debug hub found 3 device(s) in the JTAG chain; the device "
                        "chain has 2"),
              texts.end())
        << testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "Operation failed");
    EXPECT_TRUE(rig.nothing_open());
}

}  // namespace
