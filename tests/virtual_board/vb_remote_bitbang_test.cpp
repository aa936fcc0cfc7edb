#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_remote_bitbang_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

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

std::string find_on_path(const char* program)
{
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::filesystem::path p = std::filesystem::path(dir) / program;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}
}  // namespace

TEST(RemoteBitbang, ProtocolClocksTheBoardAndReadsTdo)
{
    VB_BOARD board;
    board.add_basic_device("A", 4, 0x0A0011FFu);
    board.add_basic_device("B", 6, 0x0B0022FFu);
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
    EXPECT_EQ(value & 0xFFFFFFFFu, 0x0B0022FFu);
    EXPECT_EQ(value >> 32, 0x0A0011FFu);
    send_all(fd, "Q");
    EXPECT_EQ(read_n(fd, 1), "");  // the server closes after 'Q'
    ::close(fd);
    server.stop();
    EXPECT_EQ(server.sessions_ended(), 1u);
    EXPECT_EQ(board.state(), VB_TAP_STATE::SHIFT_DR);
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
    const std::string port = std::to_string(server.port());
    // The client declares TAPs from the one next to TDO.
    std::vector<std::string> args = {
        openocd,
        "-c", "adapter driver remote_bitbang",
        "-c", "remote_bitbang host 127.0.0.1",
        "-c", "remote_bitbang port " + port,
        "-c", "transport select jtag",
        "-c", "jtag newtap c tap -irlen 8 -expected-id 0x020c3fff",
        "-c", "jtag newtap b tap -irlen 4 -expected-id 0x020b2fff",
        "-c", "jtag newtap a tap -irlen 10 -expected-id 0x020a1fff",
        "-c", "init",
        "-c", "svf " + svf.string(),
        "-c", "shutdown",
    };
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, openocd.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Bound the run: a hung client is killed (a guard, not a measurement).
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 1200 && !exited; ++i) {
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    server.stop();
    std::stringstream out;
    out << std::ifstream(log).rdbuf();
    const std::string text = out.str();
    std::filesystem::remove_all(dir);

    ASSERT_TRUE(exited) << "openocd did not finish\n" << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    for (const char* id : {"0x020a1fff", "0x020b2fff", "0x020c3fff"})
        EXPECT_NE(text.find(std::string("tap/device found: ") + id), std::string::npos) << id << "\n" << text;
    EXPECT_EQ(text.find("UNEXPECTED"), std::string::npos) << text;
    EXPECT_EQ(text.find("IR capture error"), std::string::npos) << text;
    EXPECT_NE(text.find("with 0 errors"), std::string::npos) << text;
    // The last SDR left its data in the middle device's register.
    EXPECT_EQ(vb_get_bits(middle.register_bits(0x5).data(), 0, 16), 0xBEEFu);
}
