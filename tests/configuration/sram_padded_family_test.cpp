// The byte-aligned family takes its stream in bytes of what it receives: the sync
// word must start on a byte boundary of the bits entering its TDI, which carry one
// bit for every other TAP of the physical chain (dummy positions included). Every
// placement of the device in a chain configures it.
#include "sram_rig.h"

#include "base_settings/cfg_settings.h"
#include "virtual_board/vb_bits.h"

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* BYTE_FPGA = "BX1A10";
constexpr const char* OTHER = "GEN-X8";

// A chain around the device: 'F' the FPGA, 'O' another device of the chain, 'D' a
// dummy position (on the board, not in the host's chain).
struct PLACEMENT {
    const char* what;
    std::string layout;
    i32 extra;
    u64 sync_offset;  // where the sync word starts in the bits the device receives
};

class ByteAlignedFamily : public SRAM_SETTINGS_TEST {};

TEST_F(ByteAlignedFamily, ConfiguresInEveryPlacement)
{
    // Offsets by hand: other TAPs + pad lands on the next byte boundary (0 when alone).
    const PLACEMENT placements[] = {
        {"alone", "F", 0, 0},
        {"behind one", "OF", 0, 8},
        {"behind three", "OOOF", 0, 8},
        {"one after it", "FO", 0, 8},
        {"between two", "OFO", 0, 8},
        {"dummy before it", "DF", 0, 8},
        {"dummy after it", "FD", 0, 8},
        {"dummies and devices on both sides", "ODFDO", 0, 8},
        {"nine others", "OOOOFOOOOO", 0, 16},
        {"cable adds eight clocks", "FO", 8, 8},
    };
    for (const PLACEMENT& p : placements) {
        SCOPED_TRACE(p.what);
        CFG_SCOPED_RESET settings;
        cfg_set_value("DORV_JTAG_PGM_EXTRA_TCK_CYCLES", std::to_string(p.extra));
        SRAM_RIG rig;
        VB_FPGA_SRAM_MODEL* fpga = nullptr;
        u32 position = 0;
        u32 host_elements = 0;
        for (char c : p.layout) {
            if (c == 'F') {
                position = host_elements++;
                fpga = &rig.add_fpga(BYTE_FPGA);
            } else if (c == 'O') {
                ++host_elements;
                rig.add_other(OTHER);
            } else {
                rig.board.add_hidden_basic_device("DUMMY", 1, std::nullopt);
            }
        }
        ASSERT_NE(fpga, nullptr);
        ASSERT_EQ(fpga->params().sync_alignment, 8u);
        rig.write_file(position, 21);

        EXPECT_TRUE(rig.engage());

        EXPECT_TRUE(fpga->conf_done());
        EXPECT_TRUE(fpga->user_mode());
        EXPECT_EQ(fpga->configuration_memory(), rig.payload(position));
        EXPECT_EQ(fpga->last_sync_offset(), p.sync_offset);
        EXPECT_TRUE(rig.board.sessions().idle()) << rig.board.sessions().describe();
    }
}

// The model judges the alignment from the bits entering its TDI: behind a bypassed
// TAP every bit of the host's stream arrives one clock late.
TEST(ByteAlignedModel, AlignmentCountsTheBitsTheDeviceReceives)
{
    constexpr u32 BYPASS_IR = 8;
    constexpr u32 FPGA_IR = 10;
    constexpr u64 PAYLOAD_BITS = 64;
    for (const auto& [host_pad, configured] : {std::pair{7u, true}, std::pair{8u, false}, std::pair{15u, true}}) {
        SCOPED_TRACE(host_pad);
        VB_BOARD board;
        board.add_basic_device("BEFORE", BYPASS_IR, std::nullopt);
        VB_FPGA_SRAM_PARAMS params;
        params.config_bits = PAYLOAD_BITS;
        params.sync_alignment = 8;
        params.initialize_us = 10;
        VB_FPGA_SRAM_MODEL& fpga = board.emplace_device<VB_FPGA_SRAM_MODEL>(params);
        board.add_basic_device("AFTER", BYPASS_IR, std::nullopt);
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);

        // IR: the TAP nearest TDO takes the first bits; both others go to BYPASS.
        std::vector<u8> ir(vb_bytes_for_bits(BYPASS_IR * 2 + FPGA_IR), 0xFF);
        vb_set_bits(ir.data(), BYPASS_IR, FPGA_IR, params.ins_program);
        board.move_to(VB_TAP_STATE::SHIFT_IR);
        board.shift(ir.data(), 0, nullptr, 0, BYPASS_IR * 2 + FPGA_IR, true);
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
        board.wait_ns(100'000);

        // The host's stream: pad, sync, length, options, payload, CRC, trailing ones.
        std::vector<u8> payload(PAYLOAD_BITS / 8);
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<u8>(0x3D * (i + 1));
        boost::crc_32_type crc;
        crc.process_bytes(payload.data(), payload.size());
        const u64 n = host_pad + 32 * 3 + PAYLOAD_BITS + 32 + 32 + 1;  // +1: the TAP after the FPGA
        std::vector<u8> stream(vb_bytes_for_bits(n), 0);
        u64 at = host_pad;
        for (u32 word : {VB_FPGA_SRAM_MODEL::SYNC_WORD, static_cast<u32>(PAYLOAD_BITS), 0u}) {
            vb_set_bits(stream.data(), at, 32, word);
            at += 32;
        }
        vb_copy_bits(stream.data(), at, payload.data(), 0, PAYLOAD_BITS);
        at += PAYLOAD_BITS;
        vb_set_bits(stream.data(), at, 32, crc.checksum());
        at += 32;
        vb_fill_bits(stream.data(), at, n - at, true);
        board.move_to(VB_TAP_STATE::SHIFT_DR);
        board.shift(stream.data(), 0, nullptr, 0, n, true);
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);

        EXPECT_EQ(fpga.conf_done(), configured);
        if (configured) {
            EXPECT_EQ(fpga.last_sync_offset(), host_pad + 1);
            EXPECT_EQ(fpga.configuration_memory(), payload);
        } else {
            EXPECT_EQ(fpga.images_received(), 0u);
        }
    }
}

}  // namespace
