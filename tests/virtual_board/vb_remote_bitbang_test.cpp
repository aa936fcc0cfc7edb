#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_remote_bitbang_server.h"

#include "support/openocd_svf_runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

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

TEST(RemoteBitbang, AnIndependentJtagClientFindsTheChainAndReplaysAnSvfFile)
{
    const std::string openocd = find_on_path("openocd");
    if (openocd.empty()) GTEST_SKIP() << "openocd is not installed";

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
    const std::filesystem::path log = dir / "openocd.log";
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
    // The client declares TAPs from the one next to TDO.
    const OPENOCD_RUN run = openocd_replay_svf(server.port(),
                                               {{"c", 8, 0x020C3FFFu}, {"b", 4, 0x020B2FFFu}, {"a", 10, 0x020A1FFFu}},
                                               svf.string(), log.string());
    server.stop();
    std::filesystem::remove_all(dir);
    const std::string& text = run.log;

    ASSERT_TRUE(run.found);
    ASSERT_TRUE(run.exited) << "openocd did not finish\n" << text;
    EXPECT_TRUE(openocd_succeeded(run)) << text;
    for (const char* id : {"0x020a1fff", "0x020b2fff", "0x020c3fff"})
        EXPECT_NE(text.find(std::string("tap/device found: ") + id), std::string::npos) << id << "\n" << text;
    EXPECT_EQ(text.find("UNEXPECTED"), std::string::npos) << text;
    EXPECT_EQ(text.find("IR capture error"), std::string::npos) << text;
    EXPECT_NE(text.find("with 0 errors"), std::string::npos) << text;
    // The last SDR left its data in the middle device's register.
    EXPECT_EQ(vb_get_bits(middle.register_bits(0x5).data(), 0, 16), 0xBEEFu);
}
