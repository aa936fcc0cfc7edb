// The remote_bitbang cable through a real socket on 127.0.0.1, against the board's
// remote_bitbang server on a thread of its own: the client's scans reach the board's
// TAPs as they do in process.
#include "scan_client/scan_client.h"
#include "scan_client/scx_cable.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_remote_bitbang_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr u32 HARDWARE = 5151;

// A board behind its server, and the cable registered by name.
struct RBB_RIG {
    VB_BOARD board;
    VB_REMOTE_BITBANG_SERVER server{board};

    std::string name() const { return "remote_bitbang 127.0.0.1:" + std::to_string(server.port()); }
    SCX_CHAIN* connect()
    {
        if (!server.start()) return nullptr;
        if (scx_register_hardware(HARDWARE, name().c_str(), nullptr) != SCX_OK) return nullptr;
        SCX_HARDWARE record{};
        return scx_find_hardware(HARDWARE, &record, 0) == SCX_OK ? record.chain : nullptr;
    }
    ~RBB_RIG() { scx_unregister_hardware(HARDWARE); }
};

TEST(ScxRemoteBitbangCable, LearnsTheChainAndScansThroughTheServer)
{
    RBB_RIG rig;
    VB_BASIC_DEVICE& first = rig.board.add_basic_device("first", 10, 0x020A10DDu);
    rig.board.add_basic_device("second", 8, 0x0BADF00Du);
    first.add_register(0x0A5, 24);
    SCX_CHAIN* chain = rig.connect();
    ASSERT_NE(chain, nullptr);

    u32 count = 0;
    EXPECT_EQ(scx_read_device_chain(chain, &count, nullptr, false), SCX_ERR_NOT_AVAILABLE);
    EXPECT_EQ(scx_read_device_chain(chain, &count, nullptr, true), SCX_ERR_BUFFER_NEEDED);
    ASSERT_EQ(count, 2u);
    std::vector<SCX_DEVICE> devices(count);
    ASSERT_EQ(scx_read_device_chain(chain, &count, devices.data(), false), SCX_OK);
    EXPECT_EQ(devices[0].id, 0x020A10DDu);
    EXPECT_EQ(devices[0].ir_length, 10u);
    EXPECT_EQ(devices[1].id, 0x0BADF00Du);
    EXPECT_EQ(devices[1].ir_length, 8u);

    SCX_OPEN* open = nullptr;
    ASSERT_EQ(scx_open_device(chain, 0, &open, nullptr, 0, "Test Programmer"), SCX_OK);
    ASSERT_EQ(scx_lock(open, 1000), SCX_OK);
    u32 captured = 0;
    ASSERT_EQ(scx_access_ir(open, 0x0A5u, &captured, 0), SCX_OK);
    EXPECT_EQ(captured & 3u, 1u);
    // Writes go out without waiting; the flush is the barrier before the board is read.
    ASSERT_EQ(scx_flush(open), SCX_OK);
    {
        std::lock_guard<std::recursive_mutex> hold(rig.board.mutex());
        EXPECT_EQ(rig.board.tap(0).instruction(), 0x0A5u);
        EXPECT_EQ(rig.board.tap(1).instruction(), 0xFFu);
    }
    const std::vector<u8> written = vb_bits_of(0xC0FFEEu, 24);
    ASSERT_EQ(scx_access_dr(open, 24, 0, 0, 24, written.data(), 0, 0, nullptr), SCX_OK);
    std::vector<u8> read(3, 0);
    ASSERT_EQ(scx_access_dr(open, 24, 0, 0, 0, nullptr, 0, 24, read.data()), SCX_OK);
    EXPECT_EQ(read, written);
    EXPECT_EQ(scx_flush(open), SCX_OK);
    EXPECT_EQ(scx_unlock(open), SCX_OK);
    EXPECT_EQ(scx_close_device(open), SCX_OK);
    EXPECT_TRUE(scx_cable_of(HARDWARE)->sessions().idle());
}

// A host that opens a device (or reads the TAP table, as the debug hub does) before it
// read the chain finds the chain learnt by a scan, as a server scans on first use.
TEST(ScxRemoteBitbangCable, OpeningADeviceFirstLearnsTheChain)
{
    RBB_RIG rig;
    rig.board.add_basic_device("first", 10, 0x020A10DDu).add_register(0x0A5, 24);
    rig.board.add_basic_device("second", 8, 0x0BADF00Du);
    SCX_CHAIN* chain = rig.connect();
    ASSERT_NE(chain, nullptr);
    SCX_OPEN* open = nullptr;
    ASSERT_EQ(scx_open_device(chain, 1, &open, nullptr, 0, "Test Programmer"), SCX_OK) << scx_get_error_info();
    ASSERT_EQ(scx_lock(open, 1000), SCX_OK);
    u32 captured = 0;
    ASSERT_EQ(scx_access_ir(open, 0xFFu, &captured, 0), SCX_OK);
    EXPECT_EQ(captured & 3u, 1u);
    EXPECT_EQ(scx_unlock(open), SCX_OK);
    EXPECT_EQ(scx_close_device(open), SCX_OK);
    scx_unregister_hardware(HARDWARE);

    RBB_RIG table_first;
    table_first.board.add_basic_device("only", 6, 0x020A10DDu);
    chain = table_first.connect();
    ASSERT_NE(chain, nullptr);
    u32 count = 0;
    EXPECT_EQ(scx_read_tap_table(chain, &count, nullptr), SCX_ERR_BUFFER_NEEDED);
    EXPECT_EQ(count, 1u);
}

// IR lengths come from the captured pattern only where it allows one reading: a
// capture with a second "1, 0" inside lets the split fall in two places.
TEST(ScxRemoteBitbangCable, AnAmbiguousIrCaptureLeavesTheLengthsUnknown)
{
    RBB_RIG rig;
    rig.board.add_basic_device("first", 6, 0x020A10DDu).set_ir_capture(0b000101);
    rig.board.add_basic_device("second", 4, 0x0BADF00Du);
    rig.board.add_basic_device("third", 5, std::nullopt);
    SCX_CHAIN* chain = rig.connect();
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(scx_scan_device_chain(chain), SCX_OK);
    u32 count = 3;
    std::vector<SCX_DEVICE> devices(count);
    ASSERT_EQ(scx_read_device_chain(chain, &count, devices.data(), false), SCX_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(devices[0].id, 0x020A10DDu);
    EXPECT_EQ(devices[1].id, 0x0BADF00Du);
    EXPECT_EQ(devices[2].id, 0u);
    for (const SCX_DEVICE& d : devices) EXPECT_EQ(d.ir_length, 0u);
    // The ID-less device takes the length it is told; the others are not the host's to tell.
    SCX_DEVICE defined{};
    defined.ir_length = 5;
    EXPECT_EQ(scx_define_device(chain, 2, &defined), SCX_OK);
    defined.ir_length = 6;
    EXPECT_EQ(scx_define_device(chain, 0, &defined), SCX_ERR_INVALID_ARGUMENT);
}

// Once the server is gone every call on the cable answers 81 at once, with the reason.
TEST(ScxRemoteBitbangCable, AServerGoneGivesAClientErrorNotAHang)
{
    RBB_RIG rig;
    rig.board.add_basic_device("first", 4, 0x020A10DDu);
    SCX_CHAIN* chain = rig.connect();
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(scx_scan_device_chain(chain), SCX_OK);
    SCX_OPEN* open = nullptr;
    ASSERT_EQ(scx_open_device(chain, 0, &open, nullptr, 0, "Test Programmer"), SCX_OK);
    const u16 port = rig.server.port();
    rig.server.stop();
    // The first call to find the server gone says so, naming the cable and its address;
    // the later ones fail with nothing more to tell.
    u32 captured = 0;
    EXPECT_EQ(scx_access_ir(open, 0x2u, &captured, 0), SCX_ERR_NET_DOWN);
    const std::string lost = "remote_bitbang 127.0.0.1:" + std::to_string(port) + ": connection lost (";
    EXPECT_EQ(std::string(scx_get_error_info()).rfind(lost, 0), 0u) << scx_get_error_info();
    EXPECT_TRUE(scx_error_is_connection_lost());
    EXPECT_EQ(scx_flush(open), SCX_ERR_SILENT);
    EXPECT_EQ(scx_access_ir(open, 0x2u, &captured, 0), SCX_ERR_SILENT);
    EXPECT_EQ(std::string(scx_get_error_info()).rfind(lost, 0), 0u) << scx_get_error_info();
    EXPECT_EQ(scx_close_device(open), SCX_OK);
    EXPECT_TRUE(scx_cable_of(HARDWARE)->sessions().idle());
}

}  // namespace
