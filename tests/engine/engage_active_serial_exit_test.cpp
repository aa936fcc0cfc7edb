// The active-serial road's sector-protection check on a serial flash of the cable: one
// status read decides it, and a flash in 4-byte addressing gets its exit sequence
// before the flash's handle is unlocked.
#include "drive_test_support.h"

#include "engine/dorv_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A serial flash on the active-serial pins: remembers the commands (the first byte
// of every selection) and answers read-status (0x05) with its status register, most
// significant bit first, for as long as the chip stays selected.
struct STATUS_FLASH : VB_ACTIVE_SERIAL_PORT {
    u8 status = 0;
    std::vector<u8> commands;
    u32 bit = 0;
    u8 shifted = 0;
    void as_select(bool) override
    {
        bit = 0;
        shifted = 0;
    }
    bool as_exchange_bit(bool mosi) override
    {
        const bool reading_status = bit >= 8 && !commands.empty() && commands.back() == 0x05;
        const bool miso = reading_status && ((status >> (7 - (bit % 8))) & 1u);
        if (bit < 8) {
            shifted = static_cast<u8>((shifted << 1) | (mosi ? 1 : 0));
            if (bit == 7) commands.push_back(shifted);
        }
        ++bit;
        return miso;
    }
};

// The active-serial family: its init opens and locks the cable's active-serial handle,
// as the algorithm does; its other calls answer from the script.
class ACTIVE_SERIAL_STAND_IN : public FAKE_ACTIVE_SERIAL {
public:
    ACTIVE_SERIAL_STAND_IN(DRIVE_SCRIPT& script, const DORV_DRIVE_CONTEXT& context) : FAKE_ACTIVE_SERIAL(script, context)
    {
        SCX_HARDWARE record{};
        EXPECT_EQ(scx_find_hardware(ENGAGE_BENCH::HARDWARE_ID, &record, 0), SCX_OK);
        EXPECT_EQ(scx_open_entire_device_chain(record.chain, &m_open, SCX_CHAIN_ACTIVE_SERIAL, "Morvane Programmer"),
                  SCX_OK);
        EXPECT_EQ(scx_lock(m_open, 10000, 0), SCX_OK);
    }
    ~ACTIVE_SERIAL_STAND_IN() override { scx_close_device(m_open); }
    SCX_OPEN* first_open() const override { return m_open; }

private:
    SCX_OPEN* m_open = nullptr;
};

struct ACTIVE_SERIAL_CASE {
    ENGAGE_BENCH bench{{"ASC-S16"}};
    DRIVE_SCRIPT script;
    DORV_DRIVE_FAMILIES families;
    STATUS_FLASH flash;
    MESSAGE_RECORDER recorder;
    DORV_PROGRAMMER programmer;

    explicit ACTIVE_SERIAL_CASE(u8 status)
    {
        flash.status = status;
        bench.board.set_active_serial_device(&flash);
        script.work["ACTIVE_SERIAL"] = 1;
        script.steps_succeed = true;
        script.answers["ACTIVE_SERIAL.AS_FOUR_BYTE_ADDRESSING"] = 1;
        script.answers["ACTIVE_SERIAL.AS_STORE_PROTECTION_MASK"] = 0x1C;  // block-protect bits
        script.answers["ACTIVE_SERIAL.AS_STATUS_VALUE"] = 0x00;
        families.set<DORV_ACTIVE_SERIAL_PORT>(
            [this](const DORV_DRIVE_CONTEXT& context) -> std::unique_ptr<DORV_ACTIVE_SERIAL_PORT> {
                return std::make_unique<ACTIVE_SERIAL_STAND_IN>(script, context);
            },
            &any_device_family);
        EXPECT_TRUE(bench.attach(programmer));
        programmer.set_drive_families(&families);
    }

    bool engage()
    {
        PGM_CHAIN chain{"ASC-S16"};
        chain[0]->set_operation_mask(PGM_OP_PROGRAM);
        return programmer.engage(PGM_ACTIVE_SERIAL, chain.get(), false, nullptr);
    }

    // Index in the board's log of the first call of `function` whose data starts with `byte`.
    std::size_t log_index(const std::string& function, int byte = -1)
    {
        const auto& entries = bench.board.log().entries();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].function == function && (byte < 0 || (!entries[i].data.empty() && entries[i].data[0] == byte)))
                return i;
        return entries.size();
    }
};

}  // namespace

TEST(EngageActiveSerial, AnUnprotectedFlashPassesTheOneStatusReadAndIsErased)
{
    ACTIVE_SERIAL_CASE c(0x00);
    EXPECT_TRUE(c.engage());
    const auto repeats = c.bench.board.log().calls("scx_active_serial_command_repeat");
    ASSERT_EQ(repeats.size(), 1u);
    EXPECT_EQ(repeats[0]->args.back(), 1u) << "exactly one status exchange";
    EXPECT_EQ(std::count(c.flash.commands.begin(), c.flash.commands.end(), u8{0x05}), 1);
    EXPECT_THAT(c.script.log, ::testing::Contains("ACTIVE_SERIAL.ERASE"));
    EXPECT_THAT(c.recorder.texts(), ::testing::Contains("Successfully performed operation(s)"));
}

TEST(EngageActiveSerial, AProtectedFlashIsRefusedAndLeaves4ByteModeBeforeItsHandleIsUnlocked)
{
    ACTIVE_SERIAL_CASE c(0x1C);
    EXPECT_FALSE(c.engage());
    EXPECT_THAT(c.recorder.ids(), ::testing::Contains(dorv_msg_id::EDORV_SECTOR_PROTECT_ERROR));
    EXPECT_THAT(c.script.log, ::testing::Not(::testing::Contains("ACTIVE_SERIAL.ERASE")));
    // Write enable, enter 4-byte mode, read status, write enable, exit 4-byte mode.
    EXPECT_EQ(c.flash.commands, (std::vector<u8>{0x06, 0xB7, 0x05, 0x06, 0xE9}));
    const std::size_t exit = c.log_index("scx_active_serial_command", 0xE9);
    const std::size_t unlock = c.log_index("scx_unlock");
    ASSERT_LT(exit, c.bench.board.log().entries().size());
    EXPECT_LT(exit, unlock) << "the exit sequence goes out while the flash is still locked";
    EXPECT_EQ(c.bench.board.sessions().unbalanced_unlocks(), 0u);
}
