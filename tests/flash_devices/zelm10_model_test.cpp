// The ZELM 10 flash model driven with plain scans: what its faults do to erases and
// margin reads (a bit stuck at 0 survives every kind of erase, a weak bit reads
// inverted only under the margin reads), bit by bit, inside and around the range.
#include "support/board_scans.h"
#include "virtual_board/models/zelm10_model.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr u32 ADDRESS_BITS = 23;

VB_ZELM10_PARAMS layout()
{
    VB_ZELM10_PARAMS p;
    p.flash_width = 64;
    const u32 start[7] = {0, 4096, 8192, 12288, 20480, 28672, 0};
    const u32 bytes[7] = {0, 4096, 4096, 8192, 8192, 16384, 2048};
    for (u32 t = 1; t <= 6; ++t) {
        p.block_start[t] = start[t];
        p.block_bytes[t] = bytes[t];
    }
    p.done_address = 2048;
    return p;
}

struct BENCH {
    BENCH() : model(board.emplace_device<VB_ZELM10_MODEL>(layout()))
    {
        board.move_to(VB_TAP_STATE::RUN_TEST_IDLE);
        ir(model.zelm10_params().ins_isp_enable);
        board.wait_ns(u64{model.zelm10_params().isp_entry_us} * 1000);
    }

    void ir(u64 code) { board_ir(board, code, 10); }
    u32 dr(u32 value, u32 n) { return static_cast<u32>(board_dr(board, value, n)); }
    // The word-address register shifts the most significant bit first.
    void address(u32 word)
    {
        ir(model.zelm10_params().ins_address);
        dr(msb_first(word, ADDRESS_BITS), ADDRESS_BITS);
    }
    u32 read(u32 word, u64 instruction)
    {
        address(word);
        ir(instruction);
        return dr(0, 32);
    }
    // An erase instruction at a word address, given its whole time.
    void erase(u64 instruction, u32 word)
    {
        address(word);
        ir(instruction);
        board.wait_ns(u64{model.zelm10_params().erase_us} * 1000);
    }

    VB_BOARD board;
    VB_ZELM10_MODEL& model;
};

// Bytes [start, start + n) as an erase leaves them: ones, but the stuck (byte, bit)s at 0.
std::vector<u8> erased_with(u32 n, u32 start, const std::vector<std::pair<u32, u32>>& stuck)
{
    std::vector<u8> bytes(n, 0xFF);
    for (const auto& [byte, bit] : stuck)
        if (byte >= start && byte < start + n)
            bytes[byte - start] = static_cast<u8>(bytes[byte - start] & ~(1u << bit));
    return bytes;
}

std::vector<u8> slice(const std::vector<u8>& flash, u32 start, u32 n)
{
    return {flash.begin() + start, flash.begin() + start + n};
}

TEST(Zelm10Model, StuckBitsStayZeroThroughEveryEraseAndOnlyThere)
{
    const VB_ZELM10_PARAMS p = layout();
    // Stuck bits at both ends of the UFM1 block's first page, one in the next page, one
    // in block 2 and one in the ICB area (before every block).
    const std::vector<std::pair<u32, u32>> stuck{{4096, 0}, {4096 + 2047, 7}, {4096 + 2048, 3}, {8192 + 5, 6}, {100, 2}};
    struct CASE {
        const char* what;
        u64 instruction;
        u32 word;                // where the erase instruction is given
        u32 first, bytes;        // what it erases
    };
    const CASE cases[] = {
        {"page", p.ins_erase, 4096 / 4 + 3, 4096, 2048},
        {"sector of block 1", p.ins_erase, 0x100000 + VB_ZELM10_MODEL::SECTOR_LOW_BITS, 4096, 4096},
        {"sector of block 2", p.ins_erase, 0x200000 + VB_ZELM10_MODEL::SECTOR_LOW_BITS, 8192, 4096},
        {"whole array", p.ins_dsm_clear, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        BENCH b;
        const u32 size = static_cast<u32>(b.model.flash().size());
        b.model.set_flash(0, std::vector<u8>(size, 0x00));
        for (const auto& [byte, bit] : stuck)
            b.model.stick_bit_at_zero(byte, bit);
        b.erase(c.instruction, c.word);
        const u32 first = c.bytes == 0 ? 0 : c.first;
        const u32 n = c.bytes == 0 ? size : c.bytes;
        EXPECT_EQ(slice(b.model.flash(), first, n), erased_with(n, first, stuck));
        // Nothing around the range moved.
        if (first > 0) {
            EXPECT_EQ(b.model.flash()[first - 1], 0x00);
        }
        if (first + n < size) {
            EXPECT_EQ(b.model.flash()[first + n], 0x00);
        }
    }
}

TEST(Zelm10Model, WeakBitsReadInvertedUnderTheMarginReadsOnly)
{
    BENCH b;
    const VB_ZELM10_PARAMS& p = b.model.zelm10_params();
    const u32 word = 4096 / 4 + 7;  // UFM1
    b.model.set_flash(4 * word - 4, {0x11, 0x22, 0x33, 0x44, 0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD});
    // Bits 0, 13 and 31 of the word; the words before and after have none.
    b.model.weaken_bit(4 * word, 0);
    b.model.weaken_bit(4 * word + 1, 5);
    b.model.weaken_bit(4 * word + 3, 7);
    EXPECT_EQ(b.read(word, p.ins_read), 0x12345678u);
    EXPECT_EQ(b.read(word, p.ins_read_low), 0x12345678u ^ 0x80002001u);
    EXPECT_EQ(b.read(word, p.ins_read_high), 0x12345678u ^ 0x80002001u);
    EXPECT_EQ(b.read(word - 1, p.ins_read_low), 0x44332211u);
    EXPECT_EQ(b.read(word + 1, p.ins_read_high), 0xDDCCBBAAu);
}

}  // namespace
