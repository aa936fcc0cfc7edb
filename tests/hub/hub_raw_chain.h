#pragma once
// Raw whole-chain scans, the way a programming algorithm reaches a hub without the
// hub library: one IR scan through every TAP (dummy positions included) and DR scans
// in which every TAP but the target adds its one BYPASS bit.
#include "scan_client/scan_client.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <vector>

class HUB_RAW_CHAIN {
public:
    HUB_RAW_CHAIN(VB_BOARD& board, SCX_CHAIN* chain) : m_board(board)
    {
        EXPECT_EQ(scx_open_entire_device_chain(chain, &m_open, SCX_CHAIN_JTAG, "Raw Hub Test"), SCX_OK);
        EXPECT_EQ(scx_lock(m_open, 10000, 1), SCX_OK);
    }
    ~HUB_RAW_CHAIN()
    {
        scx_unlock(m_open);
        scx_close_device(m_open);
    }

    // `code` into TAP `tap`, all ones (BYPASS) into every other TAP.
    SCX_ERROR load_ir(u32 tap, u64 code)
    {
        std::vector<u8> bits;
        u32 n = 0;
        // The TAP nearest TDO is shifted first.
        for (u32 t = m_board.tap_count(); t-- > 0;) {
            const u32 len = m_board.tap(t).ir_length();
            for (u32 i = 0; i < len; ++i) append(bits, n++, t == tap ? ((code >> i) & 1u) : 1u);
        }
        return scx_access_ir(m_open, n, bits.data(), nullptr, 0);
    }

    // A DR scan of `n_bits` of `tdi` into TAP `tap`; returns its captured bits.
    std::vector<u8> dr(u32 tap, u32 n_bits, const std::vector<u8>& tdi, SCX_ERROR* error = nullptr)
    {
        const u32 after = m_board.tap_count() - 1 - tap;  // TAPs nearer TDO
        const u32 before = tap;
        const u32 n = after + n_bits + before;
        std::vector<u8> bits((n + 7) / 8, 0), captured((n + 7) / 8, 0);
        for (u32 i = 0; i < n_bits; ++i) set(bits, after + i, (tdi[i / 8] >> (i % 8)) & 1u);
        const SCX_ERROR e = scx_access_dr(m_open, n, 16, 0, n, bits.data(), 0, n, captured.data());
        if (error) *error = e;
        EXPECT_EQ(scx_flush(m_open), SCX_OK);
        std::vector<u8> out((n_bits + 7) / 8, 0);
        for (u32 i = 0; i < n_bits; ++i) set(out, i, (captured[(after + i) / 8] >> ((after + i) % 8)) & 1u);
        return out;
    }

private:
    static void append(std::vector<u8>& bits, u32 n, u32 bit)
    {
        if (n / 8 >= bits.size()) bits.push_back(0);
        set(bits, n, bit);
    }
    static void set(std::vector<u8>& bits, u32 n, u32 bit)
    {
        if (bit) bits[n / 8] |= static_cast<u8>(1u << (n % 8));
    }

    VB_BOARD& m_board;
    SCX_OPEN* m_open = nullptr;
};
