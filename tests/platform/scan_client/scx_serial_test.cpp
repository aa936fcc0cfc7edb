/*
 * Drives the client's passive and active serial calls against two small device models that see the
 * traffic bit by bit. The passive model stores the bits it accepts, and its stored count decides
 * both when it refuses and when it is done. The flash model takes the first byte after a select as
 * its command and answers the bytes that follow from it. Each test attaches its models to the
 * board before opening the chain, since opening registers the board.
 */
#include "scx_test_board.h"

#include "virtual_board/vb_bits.h"

namespace {
// A device that needs `size` bits and refuses data after `refuse_at` bits.
struct PS_DEVICE : VB_PASSIVE_SERIAL_PORT {
    PS_DEVICE(u64 size_, u64 refuse_at_ = ~0ull) : size(size_), refuse_at(refuse_at_) {}
    u64 size, refuse_at;
    std::vector<bool> bits;
    bool answers = true;
    bool ps_reset() override
    {
        bits.clear();
        return answers;
    }
    bool ps_accept_bit(bool bit) override
    {
        // The refused bit is not stored, so a device refusing at 1500 ends with exactly 1500 bits.
        if (bits.size() >= refuse_at) return false;
        bits.push_back(bit);
        return true;
    }
    bool ps_conf_done() const override { return bits.size() >= size; }
};

// A flash answering read-status with a busy bit for a number of polls.
struct SPI_FLASH : VB_ACTIVE_SERIAL_PORT {
    // Status bytes still to be answered busy; each completed one takes one off.
    int busy_polls = 3;
    std::vector<u8> command;
    u32 bit = 0;
    u8 shift_in = 0;
    u8 out = 0;
    bool selected = false;
    void as_select(bool s) override
    {
        selected = s;
        bit = 0;
        // Cleared on select only, so a test can still read the command after the flash is
        // deselected.
        if (s) command.clear();
    }
    bool as_exchange_bit(bool mosi) override
    {
        shift_in = static_cast<u8>((shift_in << 1) | mosi);
        bool miso = false;
        if (command.size() == 1 && command[0] == 0x05) {  // read status: busy bit 0
            // Bits leave most significant first, so bit 0 of the status byte is the eighth one
            // exchanged.
            miso = (bit % 8 == 7) && busy_polls > 0;
        }
        // Every byte after the command repeats 0xC2: position 0 shifts by 7 and gives 1, position
        // 7 shifts by 0 and gives 0.
        if (command.size() == 1 && command[0] == 0x9F) miso = (0xC2 >> (7 - bit % 8)) & 1;
        // The answer bit was chosen before this count, so a status byte reads busy to its end.
        // With 3 busy polls, the first three bytes read busy and the fourth ready.
        if (++bit % 8 == 0) {
            if (command.empty()) command.push_back(shift_in);
            else if (command[0] == 0x05 && busy_polls > 0) --busy_polls;
        }
        return miso;
    }
};
}  // namespace

TEST(ScxPassiveSerial, DataFlowsDeviceByDeviceAndRefusalsReportTheBitsSent)
{
    struct CASE {
        u64 refuse_second_at;
        u32 n_bits;
        SCX_ERROR expected;
        // A refusal at bit 1500 of the second device gives 1000 + 1500 = 2500. With 2000 bits all
        // are sent, but the second device holds only 1000 of its 2000 and never reports done. The
        // 100 surplus bits of the last case count as sent.
        u32 sent;
    };
    // Devices of 1,000 and 2,000 bits.
    for (const CASE c : {CASE{~0ull, 3000, SCX_OK, 3000}, CASE{1500, 3000, SCX_ERR_DOWNLOAD_REFUSED, 2500},
                         CASE{~0ull, 2000, SCX_ERR_NOT_RESPONDING, 2000}, CASE{~0ull, 3100, SCX_OK, 3100}}) {
        SCX_TEST_BOARD t;
        PS_DEVICE first(1000), second(2000, c.refuse_second_at);
        t.board.add_passive_serial_device(first);
        t.board.add_passive_serial_device(second);
        SCX_HANDLE_CLOSER h{t.open_chain(SCX_CHAIN_PASSIVE_SERIAL)};
        std::vector<u8> data(vb_bytes_for_bits(c.n_bits), 0);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
        // A value no case expects, so a count left unwritten on failure would show.
        u32 sent = 12345;
        EXPECT_EQ(scx_passive_serial_download(h.h, data.data(), c.n_bits, &sent), c.expected) << c.n_bits;
        EXPECT_EQ(sent, c.sent);
        ASSERT_GE(second.bits.size(), 1u);
        // The first device is done after bits 0 to 999, so the second must start with bit 1000.
        EXPECT_EQ(second.bits[0], vb_get_bit(data.data(), 1000));
    }
}

TEST(ScxPassiveSerial, NoDeviceAnsweringTheResetSendsNothing)
{
    SCX_TEST_BOARD t;
    PS_DEVICE dev(100);
    dev.answers = false;
    t.board.add_passive_serial_device(dev);
    SCX_HANDLE_CLOSER h{t.open_chain(SCX_CHAIN_PASSIVE_SERIAL)};
    u8 data[16] = {};
    u32 sent = 1;
    EXPECT_EQ(scx_passive_serial_download(h.h, data, 100, &sent), SCX_ERR_NOT_RESPONDING);
    EXPECT_EQ(sent, 0u);
    SCX_HANDLE_CLOSER jtag{t.open_chain(SCX_CHAIN_JTAG)};
    // The same call on a JTAG handle is refused as a wrong argument.
    EXPECT_EQ(scx_passive_serial_download(jtag.h, data, 100, &sent), SCX_ERR_INVALID_ARGUMENT);
}

TEST(ScxActiveSerial, CommandsExchangeMostSignificantBitFirstAndRepeatUntilReady)
{
    SCX_TEST_BOARD t;
    SPI_FLASH flash;
    t.board.set_active_serial_device(&flash);
    SCX_HANDLE_CLOSER h{t.open_chain(SCX_CHAIN_ACTIVE_SERIAL)};
    const u8 read_id = 0x9F;
    u8 id[3] = {};
    ASSERT_EQ(scx_active_serial_command(h.h, 8, &read_id, 24, id), SCX_OK);
    EXPECT_EQ(flash.command, std::vector<u8>{0x9F});
    EXPECT_EQ(id[0], 0xC2);
    const u8 status = 0x05;
    u8 in = 0xFF;
    // Busy mask 1, expected 0: three busy answers, then ready.
    ASSERT_EQ(scx_active_serial_command_repeat(h.h, 8, &status, 8, &in, 1, 0, 0, 0, 10), SCX_OK);
    // The last logged argument is the number of status reads: three busy and one ready.
    EXPECT_EQ(t.board.log().calls("scx_active_serial_command_repeat")[0]->args.back(), 4u);
    // More busy answers than the bound of 10 allows, so the repeat gives up.
    flash.busy_polls = 100;
    EXPECT_EQ(scx_active_serial_command_repeat(h.h, 8, &status, 8, &in, 1, 0, 0, 0, 10), SCX_ERR_NOT_RESPONDING);
}

TEST(ScxActiveSerial, RepeatWithBoundZeroExchangesExactlyOnce)
{
    // Bound 0 is a single status check: it reads the status once and answers by it.
    struct CASE {
        int busy_polls;
        SCX_ERROR expected;
    };
    for (const CASE c : {CASE{0, SCX_OK}, CASE{5, SCX_ERR_NOT_RESPONDING}}) {
        SCX_TEST_BOARD t;
        SPI_FLASH flash;
        flash.busy_polls = c.busy_polls;
        t.board.set_active_serial_device(&flash);
        SCX_HANDLE_CLOSER h{t.open_chain(SCX_CHAIN_ACTIVE_SERIAL)};
        const u8 status = 0x05;
        // Bit 0 of 0xAA is clear, so the 1 expected in the busy case can only come from the flash.
        u8 in = 0xAA;
        EXPECT_EQ(scx_active_serial_command_repeat(h.h, 8, &status, 8, &in, 1, 0, 0, 0, 0), c.expected);
        EXPECT_EQ(flash.command, std::vector<u8>{0x05});
        EXPECT_EQ(in & 1, c.busy_polls > 0 ? 1 : 0) << "the status byte read";
        // One read takes 5 down to 4; a flash already at 0 stays there.
        EXPECT_EQ(flash.busy_polls, std::max(c.busy_polls - 1, 0)) << "one status read";
        EXPECT_EQ(t.board.log().calls("scx_active_serial_command_repeat")[0]->args.back(), 1u);
    }
}
