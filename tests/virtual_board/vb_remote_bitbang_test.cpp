#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_remote_bitbang_server.h"
#include "virtual_board/vb_tap_state.h"

#include "support/same_tap_counters.h"
#include "support/svf_player.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {
int connect_to(u16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

std::string read_n(int fd, size_t n)
{
    std::string out;
    char buf[256];
    while (out.size() < n) {
        const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// One clock in protocol bytes: TCK low with TMS/TDI, then TCK high.
std::string clock_bytes(bool tms, bool tdi)
{
    const int v = (tms ? 2 : 0) | (tdi ? 1 : 0);
    return std::string(1, static_cast<char>('0' + v)) + std::string(1, static_cast<char>('0' + (4 | v)));
}

// A chain with loop-back registers of several lengths (their TDO depends on what was
// shifted before) and an FPGA whose configuration register is a stream.
struct MIXED_RIG {
    MIXED_RIG() : fpga(fpga_params())
    {
        a = &board.add_basic_device("A", 4, 0x0A001EFFu);
        a->add_register(0x5, 16, vb_bits_of(0xC3A5, 16));
        board.add_device(fpga);
        b = &board.add_basic_device("B", 6, std::nullopt);
        b->add_register(0x11, 37);
        c = &board.add_basic_device("C", 8, 0x0C003EFFu);
        c->add_register(0x2, 5, vb_bits_of(0x15, 5));
    }
    static VB_FPGA_SRAM_PARAMS fpga_params()
    {
        VB_FPGA_SRAM_PARAMS p;
        p.idcode = 0x0D004EFFu;
        p.config_bits = 512;
        p.initialize_us = 0;
        return p;
    }
    // Instructions of the four TAPs as one IR scan, bits of the TAP next to TDO first.
    std::vector<bool> ir_bits(u64 ins_a, u64 ins_fpga, u64 ins_b, u64 ins_c) const
    {
        std::vector<bool> bits;
        const std::pair<u64, u32> taps[] = {{ins_c, 8}, {ins_b, 6}, {ins_fpga, 10}, {ins_a, 4}};
        for (const auto& [ins, length] : taps)
            for (u32 i = 0; i < length; ++i) bits.push_back((ins >> i) & 1);
        return bits;
    }

    VB_BOARD board;
    VB_BASIC_DEVICE* a = nullptr;
    VB_FPGA_SRAM_MODEL fpga;
    VB_BASIC_DEVICE* b = nullptr;
    VB_BASIC_DEVICE* c = nullptr;
};

// Builds a protocol stream the way pin-level clients write it, with reads, blinks,
// level repeats and reset lines at awkward places; tracks the TAP state to navigate.
class STREAM_BUILDER {
public:
    explicit STREAM_BUILDER(u32 seed) : m_random(seed) {}

    const std::string& bytes() const { return m_bytes; }
    // Offsets just past the reads chosen as the ends of the pieces a waiting client sends.
    const std::vector<size_t>& piece_ends() const { return m_piece_ends; }
    bool chance(u32 percent) { return m_random() % 100 < percent; }
    u32 below(u32 n) { return static_cast<u32>(m_random() % n); }

    void read()
    {
        m_bytes += 'R';
        if (chance(3)) m_piece_ends.push_back(m_bytes.size());
    }
    void pins(bool tck, bool tms, bool tdi) { m_bytes += static_cast<char>('0' + (tck ? 4 : 0) + (tms ? 2 : 0) + (tdi ? 1 : 0)); }
    // One TCK cycle: TCK low with TMS/TDI, then high; reads before, between or after.
    void clock(bool tms, bool tdi, u32 read_percent)
    {
        if (chance(read_percent)) read();
        pins(false, tms, tdi);
        if (chance(read_percent)) read();
        if (chance(3)) pins(false, !tms, !tdi);  // levels change with TCK low: no edge
        if (chance(3)) m_bytes += chance(50) ? 'B' : 'b';
        if (chance(3)) pins(false, tms, tdi);
        pins(true, tms, tdi);
        if (chance(read_percent)) read();
        if (chance(3)) pins(true, !tms, !tdi);  // and with TCK high: no edge either
        if (chance(2)) pins(false, false, false);  // rests with TCK low
        m_state = vb_tap_next_state(m_state, tms);
    }
    void move_to(VB_TAP_STATE target)
    {
        for (bool tms : vb_tms_path(m_state, target)) clock(tms, chance(50), 5);
    }
    void reset_lines(char line)
    {
        m_bytes += line;
        if (((line - 'r') & 2) != 0) m_state = VB_TAP_STATE::TEST_LOGIC_RESET;
    }
    // Shifts `bits` in SHIFT-IR or SHIFT-DR, sometimes pausing on the way; exits on the last.
    void shift(VB_TAP_STATE shift_state, const std::vector<bool>& bits, u32 read_percent)
    {
        move_to(shift_state);
        for (size_t i = 0; i < bits.size(); ++i) {
            const bool last = i + 1 == bits.size();
            clock(last, bits[i], read_percent);
            if (!last && chance(1)) {
                // SHIFT -> EXIT1 -> PAUSE (a few clocks) -> EXIT2 -> SHIFT
                const VB_TAP_STATE pause =
                    shift_state == VB_TAP_STATE::SHIFT_IR ? VB_TAP_STATE::PAUSE_IR : VB_TAP_STATE::PAUSE_DR;
                ++i;
                clock(true, bits[i], read_percent);
                move_to(pause);
                for (u32 k = below(4); k > 0; --k) clock(false, false, read_percent);
                move_to(shift_state);
            }
        }
    }
    std::vector<bool> random_bits(size_t n)
    {
        std::vector<bool> bits(n);
        for (size_t i = 0; i < n; ++i) bits[i] = chance(50);
        return bits;
    }

private:
    std::mt19937 m_random;
    std::string m_bytes;
    std::vector<size_t> m_piece_ends;
    VB_TAP_STATE m_state = VB_TAP_STATE::TEST_LOGIC_RESET;
};

std::string mixed_stream(const MIXED_RIG& rig, STREAM_BUILDER& s)
{
    const u64 program = rig.fpga.params().ins_program;
    for (u32 op = 0; op < 400; ++op) {
        switch (s.below(6)) {
        case 0:  // instructions: registers, the FPGA's stream, or anything
            if (s.chance(60))
                s.shift(VB_TAP_STATE::SHIFT_IR, rig.ir_bits(0x5, s.chance(50) ? program : 0x3FF, 0x11, 0x2), 10);
            else
                s.shift(VB_TAP_STATE::SHIFT_IR, s.random_bits(28), 10);
            break;
        case 1:
        case 2: {  // data of every length: single bits, short runs and long ones
            const u32 kind = s.below(3);
            const size_t n = kind == 0 ? 1 + s.below(15) : kind == 1 ? 16 + s.below(200) : 1000 + s.below(4000);
            s.shift(VB_TAP_STATE::SHIFT_DR, s.random_bits(n), s.chance(30) ? 40 : 3);
            break;
        }
        case 3:  // Run-Test/Idle clocks
            s.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
            for (u32 k = 1 + s.below(300); k > 0; --k) s.clock(false, s.chance(50), 2);
            break;
        case 4:  // clocks with TMS 1 in TEST-LOGIC-RESET, or the reset lines
            if (s.chance(50))
                s.move_to(VB_TAP_STATE::TEST_LOGIC_RESET);
            else
                s.reset_lines(static_cast<char>('r' + s.below(4)));
            for (u32 k = s.below(3); k > 0; --k) s.clock(true, false, 20);
            break;
        default:  // a stable pause
            s.move_to(s.chance(50) ? VB_TAP_STATE::PAUSE_DR : VB_TAP_STATE::PAUSE_IR);
            for (u32 k = s.below(20); k > 0; --k) s.clock(false, s.chance(50), 20);
            break;
        }
    }
    // The stream register ends with data in it.
    s.shift(VB_TAP_STATE::SHIFT_IR, rig.ir_bits(0x5, program, 0x11, 0x2), 10);
    s.shift(VB_TAP_STATE::SHIFT_DR, s.random_bits(3000), 3);
    s.read();
    return s.bytes();
}

// The protocol applied byte by byte, each TCK edge on its own: what the answers must be.
std::string apply_edge_by_edge(VB_BOARD& board, const std::string& bytes)
{
    std::string answers;
    for (const char c : bytes) {
        if (c >= '0' && c <= '7')
            board.drive(((c - '0') & 4) != 0, ((c - '0') & 2) != 0, ((c - '0') & 1) != 0);
        else if (c == 'R')
            answers += board.tdo() ? '1' : '0';
        else if (c >= 'r' && c <= 'u')
            board.set_trst(((c - 'r') & 2) != 0);
    }
    return answers;
}

void expect_same_boards(const MIXED_RIG& served, const MIXED_RIG& reference)
{
    EXPECT_EQ(served.board.state(), reference.board.state());
    EXPECT_EQ(served.board.tck(), reference.board.tck());
    EXPECT_EQ(served.board.tdo(), reference.board.tdo());
    EXPECT_EQ(served.board.now_ns(), reference.board.now_ns());
    const VB_COUNTERS& s = served.board.counters();
    const VB_COUNTERS& r = reference.board.counters();
    expect_same_tap_counters(s, r);
    for (u32 t = 0; t < served.board.tap_count(); ++t) {
        EXPECT_EQ(served.board.tap(t).instruction_history(), reference.board.tap(t).instruction_history()) << t;
        EXPECT_EQ(served.board.tap(t).last_update_bits(), reference.board.tap(t).last_update_bits()) << t;
    }
    for (auto [device, ins] : {std::pair{&MIXED_RIG::a, 0x5ull}, {&MIXED_RIG::b, 0x11ull}, {&MIXED_RIG::c, 0x2ull}}) {
        EXPECT_EQ((served.*device)->register_bits(ins), (reference.*device)->register_bits(ins)) << ins;
        EXPECT_EQ((served.*device)->update_count(ins), (reference.*device)->update_count(ins)) << ins;
        EXPECT_EQ((served.*device)->rti_clocks(), (reference.*device)->rti_clocks()) << ins;
    }
    EXPECT_EQ(served.fpga.stream_bits(), reference.fpga.stream_bits());
    EXPECT_EQ(served.fpga.program_count(), reference.fpga.program_count());
    EXPECT_EQ(served.fpga.configuration_memory(), reference.fpga.configuration_memory());
}

}  // namespace

// Runs of edges applied in bulk answer every read as edge-by-edge clocking does, whether
// the stream arrives at once or in pieces that end at awkward places (TCK high inside a
// shift, inside idle clocks, right after a reset line).
TEST(RemoteBitbang, BulkRunsAnswerEveryReadAsEdgeByEdgeClockingDoes)
{
    for (const bool in_pieces : {false, true}) {
        SCOPED_TRACE(in_pieces ? "in pieces" : "at once");
        MIXED_RIG served, reference;
        STREAM_BUILDER builder(in_pieces ? 7 : 11);
        const std::string stream = mixed_stream(served, builder);
        const std::string expected = apply_edge_by_edge(reference.board, stream);
        ASSERT_NE(expected.find('0'), std::string::npos);
        ASSERT_NE(expected.find('1'), std::string::npos);
        ASSERT_GT(reference.a->update_count(0x5), 0u);
        ASSERT_GT(reference.fpga.stream_bits(), 0u);
        ASSERT_GT(builder.piece_ends().size(), 20u);

        VB_REMOTE_BITBANG_SERVER server(served.board);
        server.set_real_time_waits(false);  // board time compared with the reference's
        ASSERT_TRUE(server.start());
        const int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        std::vector<size_t> ends = in_pieces ? builder.piece_ends() : std::vector<size_t>{};
        ends.push_back(stream.size());
        std::string answers;
        size_t begin = 0, pieces = 0;
        for (const size_t end : ends) {
            if (end <= begin) continue;
            const std::string piece = stream.substr(begin, end - begin);
            send_all(fd, piece);
            // The client waits for this piece's answers before it sends the next one.
            answers += read_n(fd, static_cast<size_t>(std::count(piece.begin(), piece.end(), 'R')));
            begin = end;
            ++pieces;
        }
        send_all(fd, "Q");
        EXPECT_EQ(read_n(fd, 1), "");
        ::close(fd);
        server.stop();

        ASSERT_EQ(answers.size(), expected.size());
        EXPECT_EQ(answers.find_first_not_of("01"), std::string::npos);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(answers[i], expected[i]) << "read " << i << " of " << expected.size();
        EXPECT_EQ(server.reads_answered(), expected.size());
        if (in_pieces) {
            EXPECT_GE(server.round_trips(), pieces);
        }
        expect_same_boards(served, reference);
    }
}

TEST(RemoteBitbang, ProtocolClocksTheBoardAndReadsTdo)
{
    VB_BOARD board;
    board.add_basic_device("A", 4, 0x0A001EFFu);
    board.add_basic_device("B", 6, 0x0B002EFFu);
    VB_REMOTE_BITBANG_SERVER server(board);
    ASSERT_TRUE(server.start());
    ASSERT_NE(server.port(), 0);
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    // TRST, then reset -> idle -> shift-DR, then read 64 bits: B's ID first.
    std::string s = "tr";
    for (int i = 0; i < 5; ++i) s += clock_bytes(true, false);
    for (bool tms : {false, true, false, false}) s += clock_bytes(tms, false);
    for (int i = 0; i < 64; ++i) s += "0R" + clock_bytes(false, false).substr(1);
    s += "B";
    send_all(fd, s);
    const std::string bits = read_n(fd, 64);
    ASSERT_EQ(bits.size(), 64u);
    u64 value = 0;
    for (int i = 0; i < 64; ++i) value |= static_cast<u64>(bits[i] == '1') << i;
    EXPECT_EQ(value & 0xFFFFFFFFu, 0x0B002EFFu);
    EXPECT_EQ(value >> 32, 0x0A001EFFu);
    send_all(fd, "Q");
    EXPECT_EQ(read_n(fd, 1), "");  // the server closes after 'Q'
    ::close(fd);
    server.stop();
    EXPECT_EQ(server.sessions_ended(), 1u);
    EXPECT_EQ(board.state(), VB_TAP_STATE::SHIFT_DR);
}

// By default a client that waits for an answer and then pauses finds at least that
// pause passed on the board, as on hardware; with real-time waits off only TCK moves
// the board's time.
TEST(RemoteBitbang, RealTimeWaitsOfTheClientPassOnTheBoard)
{
    for (const bool waits : {true, false}) {
        SCOPED_TRACE(waits);
        VB_BOARD board;
        board.add_basic_device("A", 4, 0x0A001EFFu);
        VB_REMOTE_BITBANG_SERVER server(board);
        if (!waits)
            server.set_real_time_waits(false);
        ASSERT_TRUE(server.start());
        const int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        send_all(fd, "R");
        ASSERT_EQ(read_n(fd, 1).size(), 1u);
        u64 before = 0;
        {
            std::lock_guard<std::recursive_mutex> hold(board.mutex());
            before = board.now_ns();
        }
        constexpr u64 PAUSE_NS = 20'000'000;
        std::this_thread::sleep_for(std::chrono::nanoseconds(PAUSE_NS));
        send_all(fd, "R");
        ASSERT_EQ(read_n(fd, 1).size(), 1u);
        send_all(fd, "Q");
        EXPECT_EQ(read_n(fd, 1), "");
        ::close(fd);
        server.stop();
        if (waits)
            EXPECT_GE(board.now_ns() - before, PAUSE_NS);
        else
            EXPECT_EQ(board.now_ns(), before);
    }
}

TEST(RemoteBitbang, TrstAssertedResetsEveryTap)
{
    VB_BOARD board;
    board.add_basic_device("A", 4, 0x0A001EFFu);
    board.add_basic_device("B", 6, std::nullopt);
    VB_REMOTE_BITBANG_SERVER server(board);
    ASSERT_TRUE(server.start());
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    // Reset, idle, then load BYPASS into both TAPs and stop in SHIFT-DR.
    std::string s = "r";
    for (bool tms : {true, true, true, true, true, false, true, true, false, false}) s += clock_bytes(tms, false);
    for (int i = 0; i < 10; ++i) s += clock_bytes(i == 9, true);
    for (bool tms : {true, true, false, false}) s += clock_bytes(tms, false);
    s += "R";  // answered once everything before it has been applied
    send_all(fd, s);
    ASSERT_EQ(read_n(fd, 1).size(), 1u);
    EXPECT_EQ(board.state(), VB_TAP_STATE::SHIFT_DR);
    EXPECT_EQ(board.tap(0).instruction(), 0xFu);

    struct CASE {
        char command;
        VB_TAP_STATE state;
        u64 instruction_of_a;
    };
    // 's' drives only the system reset, which the TAPs do not see; 't' and 'u' assert TRST.
    for (const CASE c : {CASE{'s', VB_TAP_STATE::SHIFT_DR, 0xF}, CASE{'t', VB_TAP_STATE::TEST_LOGIC_RESET, 0x6}}) {
        send_all(fd, std::string(1, c.command) + "R");
        ASSERT_EQ(read_n(fd, 1).size(), 1u);
        EXPECT_EQ(board.state(), c.state) << c.command;
        EXPECT_EQ(board.tap(0).instruction(), c.instruction_of_a) << c.command;
    }
    EXPECT_EQ(board.tap(1).instruction(), 0x3Fu) << "a device without ID code resets to BYPASS";
    send_all(fd, "Q");
    ::close(fd);
    server.stop();
}

TEST(RemoteBitbang, AnSvfPlayerFindsTheChainAndReplaysAFile)
{
    VB_BOARD board;
    board.add_basic_device("MVX100", 10, 0x020A1FFFu);
    auto& middle = board.add_basic_device("MVX040", 4, 0x020B2FFFu);
    middle.add_register(0x5, 16, vb_bits_of(0x1234, 16));
    board.add_basic_device("MVX080", 8, 0x020C3FFFu);
    VB_REMOTE_BITBANG_SERVER server(board);
    ASSERT_TRUE(server.start());

    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("vb_bitbang_" + std::to_string(::getpid()) + "_" + std::to_string(server.port()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path svf = dir / "chain.svf";
    {
        // Chain bits, TDO side first: MVX080, MVX040, MVX100.
        std::ofstream f(svf);
        f << "TRST OFF;\nENDIR IDLE;\nENDDR IDLE;\nSTATE RESET;\nSTATE IDLE;\n"
             "SDR 96 TDI (000000000000000000000000) TDO (020A1FFF020B2FFF020C3FFF) MASK (FFFFFFFFFFFFFFFFFFFFFFFF);\n"
             "SIR 22 TDI (3FF5FF) TDO (001101) MASK (3FFFFF);\n"
             "SDR 18 TDI (17DDE) TDO (02468) MASK (3FFFE);\n"
             "SDR 18 TDI (00000) TDO (17DDE) MASK (3FFFE);\n"
             "SDR 18 TDI (17DDE);\n"
             "RUNTEST 100 TCK;\n";
    }
    const SVF_PLAY_RESULT run = svf_play(server.port(), svf.string());
    server.stop();
    std::filesystem::remove_all(dir);
    // The ID codes, the instruction captures and the register's data all matched.
    EXPECT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.statements, 11u);
    // The last SDR left its data in the middle device's register.
    EXPECT_EQ(vb_get_bits(middle.register_bits(0x5).data(), 0, 16), 0xBEEFu);
}

// A client that leaves without reading its answers is the client's end, not the host
// process's (no SIGPIPE); the server serves the next one.
TEST(RemoteBitbang, AClientGoneBeforeItsAnswersLeavesTheServerServing)
{
    VB_BOARD board;
    board.add_basic_device("A", 4, 0x0A001EFFu);
    VB_REMOTE_BITBANG_SERVER server(board);
    ASSERT_TRUE(server.start());
    {
        const int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        send_all(fd, std::string(4u << 20, 'R'));
        ::close(fd);
    }
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    std::string s = "tr";
    for (bool tms : {false, true, false, false}) s += clock_bytes(tms, false);
    for (int i = 0; i < 32; ++i) s += "0R" + clock_bytes(false, false).substr(1);
    send_all(fd, s);
    const std::string bits = read_n(fd, 32);
    ASSERT_EQ(bits.size(), 32u);
    u32 id = 0;
    for (int i = 0; i < 32; ++i) id |= static_cast<u32>(bits[i] == '1') << i;
    EXPECT_EQ(id, 0x0A001EFFu);
    ::close(fd);
    server.stop();
}

// stop() ends a session that is still open, and the client sees the connection close.
TEST(RemoteBitbang, StopEndsAnOpenSession)
{
    VB_BOARD board;
    board.add_basic_device("A", 4, 0x0A001EFFu);
    VB_REMOTE_BITBANG_SERVER server(board);
    ASSERT_TRUE(server.start());
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, clock_bytes(true, false) + "R");
    ASSERT_EQ(read_n(fd, 1).size(), 1u);
    server.stop();
    EXPECT_EQ(read_n(fd, 1), "");
    ::close(fd);
}

// A client that writes on a non-blocking socket and gives up the first time the socket
// is full: about 16 Mbit of clocks (a configuration stream's worth) written in the
// pieces such a client writes, at the pace of a client that builds each piece (a short
// pause between pieces stands for that work), while other threads keep the machine busy. The server's reader drains the socket ahead of the board, so the
// client never meets a full socket, and every clock reaches the board.
TEST(RemoteBitbang, ANonBlockingWriterThatGivesUpOnAFullSocketSendsAConfigurationStream)
{
    VB_BOARD board;
    board.add_basic_device("A", 4, 0x0A001EFFu);
    VB_REMOTE_BITBANG_SERVER server(board);
    ASSERT_TRUE(server.start());
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    // Into Run-Test/Idle, then plain clocks there.
    std::string start = "r" + clock_bytes(true, false);
    for (int i = 0; i < 5; ++i) start += clock_bytes(true, false);
    start += clock_bytes(false, false);
    send_all(fd, start);
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);

    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        load.emplace_back([&done] {
            volatile u64 x = 0;
            while (!done) x = x + 1;
        });

    constexpr u64 CLOCKS = u64{16} << 20;
    constexpr size_t PIECE_CLOCKS = 4096;  // one scan's worth of protocol bytes per write
    constexpr auto BUILD_PIECE = std::chrono::microseconds(50);
    std::string piece;
    for (size_t i = 0; i < PIECE_CLOCKS; ++i) piece += clock_bytes(false, (i * 7 % 5) == 0);
    u64 sent_clocks = 0;
    std::string gave_up;
    while (sent_clocks < CLOCKS && gave_up.empty()) {
        size_t at = 0;
        while (at < piece.size()) {
            const ssize_t n = ::send(fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                gave_up = n < 0 && errno == EAGAIN ? "EAGAIN after " + std::to_string(sent_clocks) + " clocks"
                                                    : std::string(std::strerror(errno));
                break;
            }
        }
        sent_clocks += PIECE_CLOCKS;
        std::this_thread::sleep_for(BUILD_PIECE);
    }
    done = true;
    for (std::thread& t : load) t.join();
    EXPECT_EQ(gave_up, "");

    // The answer to a last read comes once everything before it was applied.
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
    send_all(fd, "R");
    EXPECT_EQ(read_n(fd, 1).size(), 1u);
    ::close(fd);
    server.stop();
    if (gave_up.empty()) {
        EXPECT_GE(board.counters().rti_cycles, CLOCKS);
    }
}
