// The engine through the remote_bitbang cable, over a real socket on 127.0.0.1 to the
// board's remote_bitbang server on a thread of its own: an FPGA configured from its
// file (JTAG SRAM), a byte-code program writing a memory, and a server that closes in
// the middle of a scan.
#include "support/message_recorder.h"

#include "engine/dorv_message_ids.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/jbi_assembler.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_cable.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/jam_test_memory.h"
#include "virtual_board/models/jam_test_memory_program.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_remote_bitbang_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The key the fixture registers its cable under. The ScxRemoteBitbangName tests use HARDWARE + 1
// and HARDWARE + 2, so their refused names never touch this entry.
constexpr u32 HARDWARE = 6161;
constexpr const char* FPGA = "HV5F30";
constexpr const char* BYPASSED = "GEN-X8";

// The name must be one the device index knows, since the lookup result is dereferenced unchecked.
// The board models and the SRAM file both take their ID code from here, so they agree.
u32 idcode_of(const char* name) { return PGM_DEVICE_INDEX::lookup_device(name)->jtag_info().first_idcode(); }

// Repeatable filler from a 32-bit xorshift generator that keeps the low byte of each state. The
// same seed gives the same bytes on every run. The seed must not be 0, because the shifts and XORs
// would then yield nothing but zeros.
std::vector<u8> pattern(size_t bytes, u32 seed)
{
    std::vector<u8> out(bytes);
    for (u8& b : out) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        b = static_cast<u8>(seed);
    }
    return out;
}

// Stands between the cable and the board's server on 127.0.0.1 and passes everything
// on, until the cable has sent `cut_after` bytes: then it closes both connections, as
// a server that goes away in the middle of a scan.
class CUTTING_PROXY {
public:
    // Listens on a port the kernel picks and serves from its own thread. If a socket call in the
    // condition below fails, the constructor returns with m_port still 0 and no thread started, so
    // callers must check port() before using it.
    CUTTING_PROXY(u16 upstream_port, u64 cut_after) : m_upstream(upstream_port), m_cut_after(cut_after)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // sin_port was left at 0, which asks for any free port; getsockname then reads back the
        // one assigned.
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 1) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~CUTTING_PROXY()
    {
        // serve() looks at this flag between polls of at most 50 ms. The join comes before the
        // listening socket is closed because the thread may still be polling it.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listen);
    }
    u16 port() const { return m_port; }
    // Counts only bytes from the cable towards the server, not the replies. It is atomic because
    // the test reads it while serve() may still be running.
    u64 forwarded() const { return m_forwarded; }

private:
    void serve()
    {
        pollfd accept_poll{m_listen, POLLIN, 0};
        // poll returns 0 on a timeout, so the wait for the cable wakes every 50 ms to see m_stop.
        // Without the timeout, the destructor would hang if no cable ever connected.
        while (!m_stop && ::poll(&accept_poll, 1, 50) == 0) {}
        if (m_stop) return;
        const int client = ::accept(m_listen, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_upstream);
        if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        std::vector<char> buffer(1 << 16);
        while (!m_stop && m_forwarded < m_cut_after) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            // Any event counts, not just POLLIN: after a hang-up or an error, read returns 0 or
            // less and the loop ends.
            if (fds[0].revents) {
                // The read is capped at what is left before the cut, so m_forwarded lands exactly
                // on m_cut_after. With a cut at 100000, the first read takes at most 65536 bytes;
                // if it takes them all, the next may take at most 34464.
                const ssize_t n = ::read(client, buffer.data(), std::min<u64>(buffer.size(), m_cut_after - m_forwarded));
                // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise
                // SIGPIPE would end the whole test process. A short send also ends the relay.
                if (n <= 0 || ::send(server, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                m_forwarded += static_cast<u64>(n);
            }
            if (fds[1].revents) {
                const ssize_t n = ::read(server, buffer.data(), buffer.size());
                if (n <= 0 || ::send(client, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
        }
        ::close(client);
        ::close(server);
    }

    int m_listen = -1;
    u16 m_port = 0;
    u16 m_upstream;
    u64 m_cut_after;
    std::atomic<u64> m_forwarded{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Holds one board, its server and one programmer per test. A test adds its models to the board,
// connects, engages, and then stops the server before reading a model the server thread may still
// be changing.
class ScxRemoteBitbangEngage : public ::testing::Test {
protected:
    void SetUp() override
    {
        PGMDEV_DEV_INFO_MANAGER::install();
        dorv_progress_reset_for_tests();
        // The process ID and the test name keep test processes running side by side from sharing
        // or deleting each other's files.
        dir = std::filesystem::temp_directory_path() /
              ("scx_rbb_engage_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the cable goes while its
        // server still exists. Some tests have already unregistered it by then; the result is
        // ignored here.
        scx_unregister_hardware(HARDWARE);
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Starts the board's server and registers the cable to it by name (to `port`, when
    // given, instead of the server's).
    bool connect(u16 port = 0)
    {
        // The proxy test has already started the server when it gets here, so start() on a running
        // server has to report success.
        if (!server.start()) return false;
        const std::string name = "remote_bitbang 127.0.0.1:" + std::to_string(port ? port : server.port());
        // Registration comes first: set_hardware refuses a number that has no registered cable.
        return scx_register_hardware(HARDWARE, name.c_str(), nullptr) == SCX_OK && programmer.set_hardware(HARDWARE);
    }

    // An SRAM file of `bits` bits for the FPGA; returns its payload.
    std::vector<u8> write_sram_file(const std::string& path, u64 bits)
    {
        // Rounds up to whole bytes: 13 bits take (13 + 7) / 8 = 2 bytes.
        std::vector<u8> payload = pattern((bits + 7) / 8, 0x13572468u);
        // Clears the padding above the last bit, so the payload can be compared byte for byte with
        // the model's memory. For 13 bits the mask is (1 << 5) - 1 = 0x1F. A whole number of bytes
        // must skip this, as the mask would be 0 and wipe the last byte.
        if (bits % 8) payload.back() &= static_cast<u8>((1u << (bits % 8)) - 1);
        std::string error;
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(FPGA);
        EXPECT_TRUE(PGMIO_SRAM_FILE_WRITER::write(
            path, PGMIO_SRAM_IMAGE::make(FPGA, device->family(), idcode_of(FPGA), payload, static_cast<u32>(bits)),
            error))
            << error;
        return payload;
    }

    // The FPGA (TDI side) asked to take its file, then the bypassed device.
    PGM_CHAIN sram_chain(const std::string& file)
    {
        // The order must match the board's: position 0 is the FPGA, position 1 the bypassed
        // device. Only position 0 gets a file and an operation.
        PGM_CHAIN chain{FPGA, BYPASSED};
        chain[0]->m_file_path = FIO_PATH(file);
        chain[0]->m_selected = 1;
        chain[0]->set_operation_mask(PGM_OP_PROGRAM);
        PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false,
                                                0);
        return chain;
    }

    // Extra text for a failed expectation; empty when no cable is registered. The cast is there
    // because log() is called on a cable obtained as const.
    std::string cable_log() const
    {
        const SCX_CABLE* cable = scx_cable_of(HARDWARE);
        return cable ? const_cast<SCX_CABLE*>(cable)->log().to_string() : std::string();
    }

    // The loss of the server at `port` is one error naming the cable and its address,
    // then the operation fails.
    void expect_loss_told_once(u16 port)
    {
        const std::string lost = "remote_bitbang 127.0.0.1:" + std::to_string(port) + ": connection lost";
        std::vector<std::string> errors;
        for (const auto& r : messages.records())
            if (r.type == MSG_POST_ERROR) errors.push_back(r.text);
        // An ASSERT, because the lines below index both entries; it leaves only this helper, not
        // the calling test.
        ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(messages.texts());
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // reason inside the parentheses is left open.
        EXPECT_EQ(errors[0].rfind("Can't access programming hardware " + lost + " (", 0), 0u) << errors[0];
        EXPECT_EQ(errors[1], "Operation failed");
    }

    std::filesystem::path dir;
    VB_BOARD board;
    // Declared after the board it refers to, so it is destroyed before it.
    VB_REMOTE_BITBANG_SERVER server{board};
    MESSAGE_RECORDER messages;
    DORV_PROGRAMMER programmer;
};

TEST_F(ScxRemoteBitbangEngage, TheFpgaTakesItsFileThroughTheCable)
{
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params(FPGA));
    const u64 BITS = fpga.params().config_bits;
    board.add_device(fpga);
    board.add_basic_device(BYPASSED, 8, idcode_of(BYPASSED));
    const std::string file = (dir / "fpga.dsb").string();
    const std::vector<u8> payload = write_sram_file(file, BITS);
    ASSERT_TRUE(connect());
    PGM_CHAIN chain = sram_chain(file);

    EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));

    const std::vector<std::string> texts = messages.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Configuration succeeded -- 1 device(s) configured"), texts.end())
        << ::testing::PrintToString(texts);
    ASSERT_NE(scx_cable_of(HARDWARE), nullptr);
    EXPECT_TRUE(scx_cable_of(HARDWARE)->sessions().idle()) << scx_cable_of(HARDWARE)->sessions().describe();
    // Shows that the scans really went over the cable and waited for answers from the server.
    EXPECT_GT(scx_cable_of(HARDWARE)->client_counters().round_trips, 0u);
    scx_unregister_hardware(HARDWARE);  // the server has carried out everything once the cable quit
    server.stop();
    EXPECT_TRUE(fpga.user_mode());
    EXPECT_EQ(fpga.configuration_memory(), payload);
}

// Both FPGAs take the same file, one on each side of the bypassed device, so data shifted by a
// wrong number of bypass bits would show up in one of the memories.
TEST_F(ScxRemoteBitbangEngage, TwoFpgasAroundABypassedDeviceTakeTheirFiles)
{
    VB_FPGA_SRAM_MODEL first(vb_sram_fpga_params(FPGA));
    VB_FPGA_SRAM_MODEL second(vb_sram_fpga_params(FPGA));
    const u64 BITS = first.params().config_bits;
    board.add_device(first);
    board.add_basic_device(BYPASSED, 8, idcode_of(BYPASSED));
    board.add_device(second);
    const std::string file = (dir / "fpga.dsb").string();
    const std::vector<u8> payload = write_sram_file(file, BITS);
    ASSERT_TRUE(connect());
    PGM_CHAIN chain{FPGA, BYPASSED, FPGA};
    for (u32 p : {0u, 2u}) {
        chain[p]->m_file_path = FIO_PATH(file);
        chain[p]->m_selected = 1;
        chain[p]->set_operation_mask(PGM_OP_PROGRAM);
        PGM_CHAIN_ELEMENT::create_chain_element(chain[p], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false,
                                                0);
    }

    EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr))
        << ::testing::PrintToString(messages.texts()) << cable_log();

    // Has to come before the unregistering below, after which there is no cable to look up.
    EXPECT_TRUE(scx_cable_of(HARDWARE)->sessions().idle()) << scx_cable_of(HARDWARE)->sessions().describe();
    scx_unregister_hardware(HARDWARE);
    server.stop();
    EXPECT_TRUE(first.user_mode());
    EXPECT_TRUE(second.user_mode());
    EXPECT_EQ(first.configuration_memory(), payload);
    EXPECT_EQ(second.configuration_memory(), payload);
}

TEST_F(ScxRemoteBitbangEngage, AByteCodeProgramWritesTheMemoryThroughTheCable)
{
    constexpr u32 IDCODE = 0x0A724EFF;  // the device the program names checks this ID code
    JAM_TEST_MEMORY memory(IDCODE, 1024, 2000, 50000);
    board.add_device(memory);
    // As long as the model's memory, so the final comparison covers all 1024 bytes.
    const std::vector<u8> data = pattern(1024, 0x2468ACE1u);
    std::vector<u8> image;
    std::string error;
    ASSERT_TRUE(jbc_try_assemble(jam_test_memory_program(IDCODE, R"(
    .note DEVICE "ZLV-V24"
    .action PROGRAM P_PROGRAM DO_VERIFY
    .procedure P_PROGRAM
        CALL CHECK_ID
        CALL ERASE_CHIP
        CALL WRITE_ALL
        RET
)"),
                                 {{"image", data}, {"ones", std::vector<u8>(128, 0xFF)}}, &image, &error))
        << error;
    const std::filesystem::path file = dir / "memory.jbc";
    {
        // The inner scope closes the stream, so the whole image is on disk before the chain
        // element is created from it.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    ASSERT_TRUE(connect());
    PGM_CHAIN chain{"ZLV-V24"};
    chain[0]->m_file_path = FIO_PATH(file.string());
    ASSERT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                        false, 0));
    chain[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);

    EXPECT_TRUE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr)) << ::testing::PrintToString(messages.texts());

    EXPECT_TRUE(scx_cable_of(HARDWARE)->sessions().idle()) << scx_cable_of(HARDWARE)->sessions().describe();
    scx_unregister_hardware(HARDWARE);
    server.stop();
    EXPECT_EQ(memory.memory(), data);
    // A single erase shows the action ran once and was not repeated.
    EXPECT_EQ(memory.erases(), 1u);
}

TEST_F(ScxRemoteBitbangEngage, AServerClosingMidScanFailsTheOperationAndLeavesNothingHeld)
{
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params(FPGA));
    const u64 BITS = fpga.params().config_bits;
    board.add_device(fpga);
    board.add_basic_device(BYPASSED, 8, idcode_of(BYPASSED));
    const std::string file = (dir / "fpga.dsb").string();
    write_sram_file(file, BITS);
    // Started here rather than in connect(), because the proxy needs the server's port first.
    ASSERT_TRUE(server.start());
    // Two protocol bytes per configuration bit: the cut falls halfway through the data.
    ASSERT_GT(BITS, 1024u);
    // The limit counts protocol bytes, not bits: for 1000000 configuration bits the proxy closes
    // after 1000000 bytes, while the data alone needs about 2000000.
    CUTTING_PROXY proxy(server.port(), BITS);
    // Port 0 means the proxy failed to start. It must be caught here, because connect(0) would
    // fall back to the server's own port and the scan would run uncut.
    ASSERT_NE(proxy.port(), 0);
    ASSERT_TRUE(connect(proxy.port()));
    PGM_CHAIN chain = sram_chain(file);

    EXPECT_FALSE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));
    server.stop();  // it may still be applying what reached it; the models live in this scope

    // The cable knows only the proxy's address, so that is the port the message names.
    expect_loss_told_once(proxy.port());
    EXPECT_EQ(proxy.forwarded(), BITS);
    // The loss does not unregister the cable: it can still be looked up, and the failed operation
    // has released its sessions.
    const SCX_CABLE* cable = scx_cable_of(HARDWARE);
    ASSERT_NE(cable, nullptr);
    EXPECT_TRUE(cable->sessions().idle()) << cable->sessions().describe();
    EXPECT_FALSE(fpga.user_mode());
}

// A server stopped while the FPGA takes its file: told once, the operation fails.
TEST_F(ScxRemoteBitbangEngage, AServerStoppedMidRunIsToldOnce)
{
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params(FPGA));
    const u64 BITS = fpga.params().config_bits;
    board.add_device(fpga);
    board.add_basic_device(BYPASSED, 8, idcode_of(BYPASSED));
    const std::string file = (dir / "fpga.dsb").string();
    write_sram_file(file, BITS);
    ASSERT_TRUE(connect());
    PGM_CHAIN chain = sram_chain(file);
    // Once part of the configuration data has reached the board (each bit takes more
    // than one protocol byte).
    server.stop_after_bytes(BITS / 2);

    EXPECT_FALSE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));
    // No proxy here: the cable connected straight to the server, so the message carries the
    // server's own port.
    expect_loss_told_once(server.port());
    EXPECT_FALSE(fpga.user_mode());
}

TEST(ScxRemoteBitbangName, ANameOfAnotherFormOrNoServerIsRefused)
{
    // The malformed names lack an address or a port, give port 0, a port that is not a number or
    // one above 65535, or name another kind of cable. The last case is well formed and fails only
    // on connecting, hence its different code.
    struct CASE {
        const char* name;
        SCX_ERROR code;
    };
    // Port 1 on the loopback address: nothing listens there.
    for (const CASE& c : {CASE{"remote_bitbang", SCX_ERR_INVALID_ARGUMENT}, CASE{"remote_bitbang 127.0.0.1", SCX_ERR_INVALID_ARGUMENT},
                          CASE{"remote_bitbang 127.0.0.1:0", SCX_ERR_INVALID_ARGUMENT},
                          CASE{"remote_bitbang 127.0.0.1:x1", SCX_ERR_INVALID_ARGUMENT},
                          CASE{"remote_bitbang 127.0.0.1:70000", SCX_ERR_INVALID_ARGUMENT},
                          CASE{"USB-Vextor [USB-0]", SCX_ERR_INVALID_ARGUMENT},
                          CASE{"remote_bitbang 127.0.0.1:1", SCX_ERR_SERVER_NOT_RUNNING}}) {
        EXPECT_EQ(scx_register_hardware(HARDWARE + 1, c.name, nullptr), c.code) << c.name;
        EXPECT_STRNE(scx_get_error_info(), "") << c.name;
        SCX_HARDWARE record{};
        // A refused registration leaves no entry behind under that number.
        EXPECT_EQ(scx_find_hardware(HARDWARE + 1, &record, 0), SCX_ERR_UNKNOWN_HARDWARE) << c.name;
    }
}

// A host that engages on hardware whose cable was refused is told the client's reason,
// not "Unknown".
TEST(ScxRemoteBitbangName, EngageOnARefusedCablePostsTheClientsReason)
{
    struct CASE {
        const char* name;
        const char* reason;
    };
    for (const CASE& c : {CASE{"remote_bitbang 127.0.0.1:1", "cannot connect to 127.0.0.1:1: Connection refused"},
                          CASE{"remote_bitbang nowhere", "no cable by the name \"remote_bitbang nowhere\""}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(scx_register_hardware(HARDWARE + 2, c.name, nullptr), SCX_OK);
        // Created anew for each case and after the registration attempt, so the count of three
        // below covers only this case's set_hardware and engage.
        MESSAGE_RECORDER recorder;
        DORV_PROGRAMMER programmer;
        // The refusal is deliberately not the end of the test: engage must still run and report
        // why there is no hardware.
        EXPECT_FALSE(programmer.set_hardware(HARDWARE + 2));
        PGM_CHAIN chain{"GEN-X8"};
        EXPECT_FALSE(programmer.engage(PGM_JTAG, chain.get(), false, nullptr));
        const auto records = recorder.records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[1].id, dorv_msg_id::EDORV_HARDWARE_UNAVAILABLE);
        // The message must hold both the client's reason and the full cable name, so the user can
        // tell which cable failed and why.
        EXPECT_NE(records[1].text.find(c.reason), std::string::npos) << records[1].text;
        EXPECT_NE(records[1].text.find(c.name), std::string::npos) << records[1].text;
    }
}

}  // namespace
