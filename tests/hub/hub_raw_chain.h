#pragma once
// Raw whole-chain scans, the way a programming algorithm reaches a hub without the
// hub library: one IR scan through every TAP (dummy positions included) and DR scans
// in which every TAP but the target adds its one BYPASS bit.
#include "scan_client/scan_client.h"
#include "virtual_board/vb_bits.h"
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
        u32 n = 0;
        for (u32 t = 0; t < m_board.tap_count(); ++t) n += m_board.tap(t).ir_length();
        std::vector<u8> bits(vb_bytes_for_bits(n), 0);
        u32 offset = 0;
        // The TAP nearest TDO is shifted first.
        for (u32 t = m_board.tap_count(); t-- > 0;) {
            const u32 len = m_board.tap(t).ir_length();
            vb_set_bits(bits.data(), offset, len, t == tap ? code : ~0ull);
            offset += len;
        }
        return scx_access_ir(m_open, n, bits.data(), nullptr, 0);
    }

    // A DR scan of `n_bits` of `tdi` into TAP `tap`; returns its captured bits.
    std::vector<u8> dr(u32 tap, u32 n_bits, const std::vector<u8>& tdi, SCX_ERROR* error = nullptr)
    {
        const u32 after = m_board.tap_count() - 1 - tap;  // TAPs nearer TDO
        const u32 before = tap;
        const u32 n = after + n_bits + before;
        std::vector<u8> bits(vb_bytes_for_bits(n), 0), captured(vb_bytes_for_bits(n), 0);
        vb_copy_bits(bits.data(), after, tdi.data(), 0, n_bits);
        const SCX_ERROR e = scx_access_dr(m_open, n, 16, 0, n, bits.data(), 0, n, captured.data());
        if (error) *error = e;
        EXPECT_EQ(scx_flush(m_open), SCX_OK);
        std::vector<u8> out(vb_bytes_for_bits(n_bits), 0);
        vb_copy_bits(out.data(), 0, captured.data(), after, n_bits);
        return out;
    }

private:
    VB_BOARD& m_board;
    SCX_OPEN* m_open = nullptr;
};
