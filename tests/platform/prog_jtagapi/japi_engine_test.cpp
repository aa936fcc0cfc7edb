// The batched engine on a board of two flash FPGAs around a device in BYPASS: one chain
// scan per send, reads landing in bound buffers at the flush, errors at the flush.
#include "prog_jtagapi/japi_engine.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/zelm10_model.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Two flash FPGAs (positions 0 and 2) with a device between them.
struct TWO_FLASH_FPGAS {
    TWO_FLASH_FPGAS()
    {
        VB_ZELM10_PARAMS p;
        p.sram.idcode = 0x05F08EFF;
        p.flash_width = 64;
        p.block_start[1] = 4096;
        p.block_bytes[1] = 4096;
        p.block_bytes[6] = 2048;
        p.done_address = 2048;
        first = &board.emplace_device<VB_ZELM10_MODEL>(p);
        board.add_basic_device("OTHER", 8, 0x020A2FFFu);
        second = &board.emplace_device<VB_ZELM10_MODEL>(p);
        std::vector<u8> a(16), b(16);
        for (u32 i = 0; i < 16; ++i) {
            a[i] = static_cast<u8>(i + 1);
            b[i] = static_cast<u8>(0xF0 - i);
        }
        first->set_flash(4096, a);
        second->set_flash(4096 + 8, b);
        reg = std::make_unique<SCX_HARDWARE_REGISTRATION>(9931, "USB-Vextor [USB-0]", board);
        EXPECT_EQ(scx_find_hardware(9931, &rec, 0), SCX_OK);
    }
    // Queues a 23-bit address, most significant bit first, for an element.
    static void address(JAPI_ENGINE& engine, u32 position, u32 word_address)
    {
        engine.set_instruction(position, 10, 0x203);
        engine.set_dr_access(23, 0, 0, position);
        u8* data = engine.get_element_write_dr_data(position);
        for (u32 k = 0; k < 23; ++k)
            if ((word_address >> k) & 1u)
                data[(22 - k) / 8] |= static_cast<u8>(1u << ((22 - k) % 8));
    }
    VB_BOARD board;
    VB_ZELM10_MODEL* first = nullptr;
    VB_ZELM10_MODEL* second = nullptr;
    SCX_HARDWARE rec{};
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> reg;
};

TEST(JapiEngine, OneScanPerSendReadsIntoBoundBuffersAtTheFlush)
{
    TWO_FLASH_FPGAS t;
    JAPI_ENGINE engine("Engine test", t.rec.chain, 3);
    engine.setup_element(0, 75);
    engine.setup_element(2, 75);
    EXPECT_FALSE(engine.is_possibly_active(1));
    ASSERT_EQ(engine.open_scx_devices(), SCX_OK);

    engine.set_instruction(0, 10, 0x2CC);  // enter ISP
    engine.set_instruction(2, 10, 0x2CC);
    engine.send_instruction(16, false);
    engine.delay(10000);
    TWO_FLASH_FPGAS::address(engine, 0, 1024);
    TWO_FLASH_FPGAS::address(engine, 2, 1026);
    engine.send_instruction(16, false);
    engine.send_dr(1);
    ASSERT_EQ(engine.flush(), SCX_OK);

    engine.reset();
    engine.set_instruction(0, 10, 0x2A7);
    engine.set_instruction(2, 10, 0x2A7);
    engine.send_instruction(16, false);
    u8 a[16] = {}, b[16] = {};
    const u64 scans_before = t.board.counters().dr_scans;
    const u64 trips_before = t.board.counters().round_trips;
    for (u32 w = 0; w < 4; ++w) {
        engine.set_dr_read_access_ptr(0, 32, a + 4 * w);
        engine.set_dr_read_access_ptr(2, 32, b + 4 * w);
        engine.send_dr(3);
    }
    EXPECT_EQ(a[0], 0);  // deferred: nothing before the flush
    ASSERT_EQ(engine.flush(), SCX_OK);
    EXPECT_EQ(t.board.counters().dr_scans - scans_before, 4u);
    EXPECT_EQ(t.board.counters().round_trips - trips_before, 1u);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(a[i], i + 1) << i;
        EXPECT_EQ(b[i], 0xF0 - i) << i;
    }
    engine.close_scx_devices();
    EXPECT_TRUE(t.board.sessions().idle());
}

TEST(JapiEngine, ErrorsOfQueuedCallsComeBackAtTheFlush)
{
    TWO_FLASH_FPGAS t;
    {
        JAPI_ENGINE engine("Engine test", t.rec.chain, 3);
        engine.setup_element(0, 75);
        ASSERT_EQ(engine.open_scx_devices(), SCX_OK);
        t.board.faults().fail_call("scx_run_test_idle", 2, 1);
        engine.set_instruction(0, 10, 0x059);
        EXPECT_EQ(engine.send_instruction(16, false), 2);
        EXPECT_EQ(engine.flush(), 2);
        EXPECT_EQ(engine.flush(), SCX_OK);  // reported once
        // An element that was never opened cannot take part.
        engine.set_instruction(2, 10, 0x059);
        engine.send_instruction(16, false);
        EXPECT_NE(engine.flush(), SCX_OK);
    }
    // The destructor closed what was open.
    EXPECT_TRUE(t.board.sessions().idle());
}

}  // namespace
