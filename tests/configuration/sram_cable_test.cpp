// Long bitstreams on the old network cable, whose firmware limits one shift, and a
// stop request during a long shift.
#include "sram_rig.h"

#include "base_settings/cfg_settings.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using TEXTS = std::vector<std::string>;

// The shift is the stream (sync, length, options, payload, CRC) plus 32 trailing ones.
constexpr u64 STREAM_OVERHEAD_BITS = 96 + 32 + 32;
constexpr u64 CABLE_LIMIT_BITS = 0x6000000;
constexpr u64 AT_LIMIT_PAYLOAD = CABLE_LIMIT_BITS - STREAM_OVERHEAD_BITS;
// A device of the table whose stream is longer than the limit.
constexpr const char* LARGE_FPGA = "HX1G400";
const std::string LARGE_FPGA_IDCODE = "Device 1 contains JTAG ID code 0x05C40EFF";

const std::string TOO_LARGE =
    "The firmware of the connected EthernetVextor download cable does not support configuration of the HX1G400 "
    "device at position 1.  Upgrade the EthernetVextor firmware to the latest available version to configure this "
    "device.";

struct DR_SCAN {
    u64 bits;
    u64 flags;
};

// The configuration shift's client calls: every DR scan longer than a status read.
std::vector<DR_SCAN> long_dr_scans(const VB_BOARD& board)
{
    std::vector<DR_SCAN> scans;
    for (const VB_LOG_ENTRY* e : const_cast<VB_BOARD&>(board).log().calls("scx_access_dr_multiple"))
        if (e->args.size() >= 3 && e->args[2] > 64)
            scans.push_back({e->args[2], e->args[1]});
    return scans;
}

class SramCable : public SRAM_SETTINGS_TEST {};

TEST_F(SramCable, LongStreamsFollowTheCablesLimits)
{
    // A host's device whose stream is exactly as long as the old cable takes at once.
    const SRAM_USER_DEVICE at_limit("HV5F30", "HV5F30-AT-LIMIT", static_cast<u32>(AT_LIMIT_PAYLOAD));
    struct CASE {
        const char* what;
        const char* hardware;
        std::optional<u32> max_shift_len;
        std::string device;
        std::string idcode_text;
        bool result;
        u64 piece_bits;  // 0: the whole shift in one piece
    };
    const CASE cases[] = {
        {"old cable at the limit", "EthernetVextor [NET-1]", std::nullopt, at_limit.name(),
         "Device 1 contains JTAG ID code 0x05A30EFF", true, 0},
        {"old cable with its shift length", "EthernetVextor [NET-1]", 4000010, LARGE_FPGA, LARGE_FPGA_IDCODE, true,
         4000000},
        {"new network cable", "EthernetVextor II [NET-2]", std::nullopt, LARGE_FPGA, LARGE_FPGA_IDCODE, true, 0},
        {"other cable", "USB-Vextor [USB-0]", 1000, LARGE_FPGA, LARGE_FPGA_IDCODE, true, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        SRAM_RIG rig(c.hardware);
        VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(c.device);
        rig.write_file(0, 20);
        if (c.max_shift_len)
            rig.board.parameters().set("MaxShiftLen", *c.max_shift_len);

        EXPECT_EQ(rig.engage(), c.result);
        EXPECT_EQ(rig.texts_between(), (TEXTS{"Configuring device index 1", c.idcode_text,
                                              "Configuration succeeded -- 1 device(s) configured",
                                              "Successfully performed operation(s)"}));
        EXPECT_TRUE(fpga.user_mode());
        EXPECT_TRUE(fpga.configuration_memory() == rig.payload(0));

        const u64 length = fpga.params().config_bits + STREAM_OVERHEAD_BITS;
        const std::vector<DR_SCAN> scans = long_dr_scans(rig.board);
        if (c.piece_bits == 0) {
            ASSERT_EQ(scans.size(), 1u);
            EXPECT_EQ(scans[0].bits, length);
            EXPECT_EQ(scans[0].flags, 0u);
        } else {
            // One continued shift in pieces of the cable's length (rounded down to 32 bits).
            const u64 pieces = (length + c.piece_bits - 1) / c.piece_bits;
            ASSERT_EQ(scans.size(), pieces);
            for (u64 i = 0; i < pieces; ++i) {
                EXPECT_EQ(scans[i].bits, i + 1 < pieces ? c.piece_bits : length - c.piece_bits * (pieces - 1));
                const u64 flags = (i > 0 ? 0x40u : 0u) | (i + 1 < pieces ? 0x20u : 0u);
                EXPECT_EQ(scans[i].flags, flags) << "piece " << i;
            }
        }
    }
}

// Without a shift length from the cable, the engine's chunk setting is the only
// limit, read only for a one-device chain and rounded down to 32 bits.
TEST_F(SramCable, OldCableWithoutLimitsRefusesATooLongStreamAndShiftsNothing)
{
    struct CASE {
        const char* what;
        const char* chunk_setting;
        bool second_device;
    };
    for (const CASE& c : {CASE{"no setting", nullptr, false}, CASE{"setting below 32 bits", "31", false},
                          CASE{"setting on a two-device chain", "16000000", true}}) {
        SCOPED_TRACE(c.what);
        CFG_SCOPED_RESET settings;
        if (c.chunk_setting)
            cfg_set_value("dorv_sram_max_shift_size", c.chunk_setting);
        SRAM_RIG rig("EthernetVextor [NET-1]");
        VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(LARGE_FPGA);
        if (c.second_device)
            rig.add_other("GEN-X8");
        rig.write_file(0, 21);
        EXPECT_FALSE(rig.engage());
        EXPECT_EQ(rig.texts_between(), (TEXTS{"Configuring device index 1", LARGE_FPGA_IDCODE, TOO_LARGE,
                                              "Operation failed"}));
        EXPECT_EQ(fpga.stream_bits(), 0u);
        EXPECT_TRUE(long_dr_scans(rig.board).empty());
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

TEST_F(SramCable, EngineChunksSplitTheShiftIntoScans)
{
    // Read only for a one-device chain on an old cable that does not give its limit.
    cfg_set_value("dorv_sram_max_shift_size", "16000031");
    SRAM_RIG rig("EthernetVextor [NET-1]");
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(LARGE_FPGA);
    rig.write_file(0, 22);
    EXPECT_TRUE(rig.engage());
    EXPECT_TRUE(fpga.user_mode());
    const u64 length = fpga.params().config_bits + STREAM_OVERHEAD_BITS;
    const std::vector<DR_SCAN> scans = long_dr_scans(rig.board);
    ASSERT_EQ(scans.size(), (length + 15999999) / 16000000);
    for (const DR_SCAN& s : scans)
        EXPECT_EQ(s.flags, 0u);  // separate scans
    EXPECT_EQ(scans.front().bits, 16000000u);
}

TEST_F(SramCable, StopDuringALongShiftCancelsWithinOneChunk)
{
    constexpr u64 CHUNK = 8000000;
    cfg_set_value("dorv_sram_max_shift_size", std::to_string(CHUNK));
    SRAM_RIG rig("EthernetVextor [NET-1]");
    VB_FPGA_SRAM_MODEL& fpga = rig.add_fpga(LARGE_FPGA);
    rig.write_file(0, 23);
    std::optional<u64> bits_at_stop;
    rig.on_progress = [&](u32 percent) {
        if (percent >= 10 && !bits_at_stop) {
            bits_at_stop = fpga.stream_bits();
            rig.programmer.set_user_stop(true);
        }
    };
    EXPECT_FALSE(rig.engage());
    EXPECT_EQ(rig.texts_between(), (TEXTS{"Configuring device index 1", LARGE_FPGA_IDCODE, "Operation canceled"}));
    ASSERT_TRUE(bits_at_stop.has_value());
    EXPECT_LE(fpga.stream_bits(), *bits_at_stop + CHUNK);
    EXPECT_FALSE(fpga.conf_done());
    EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
}

}  // namespace
