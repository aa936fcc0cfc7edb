#pragma once
// An SD/MMC card as the SDM's card controller sees it: 512-byte blocks, a size
// register (the capacity in blocks, as the card's capacity register reports it), and
// a busy time after each block written during which the card takes no other block.
// Times are in the board's virtual nanoseconds, given by the caller.
#include "base_types/base_types.h"

#include <array>
#include <map>
#include <vector>

class VB_SDMMC_CARD {
public:
    static constexpr u32 BLOCK_BYTES = 512;

    // A card of block_count blocks (kept sparse: only blocks written take memory), erased to 0x00, busy for block_busy_ns after a write.
    VB_SDMMC_CARD(u64 block_count, u64 block_busy_ns);

    // The size register: the capacity in blocks.
    u64 read_size_register() const { return m_block_count; }
    bool busy(u64 now_ns) const { return now_ns < m_busy_until_ns; }
    u64 busy_until_ns() const { return m_busy_until_ns; }

    // Writes one block; refused (false) while busy or past the end.
    bool write_block(u64 block, const u8* data, u64 now_ns);
    // Reads one block; refused past the end.
    bool read_block(u64 block, u8* out) const;

    // ---- what tests read and set ----
    std::vector<u8> read_range(u64 address, u64 n) const;
    void fill(u64 address, const std::vector<u8>& bytes);
    void flip_bit(u64 address, u32 bit);
    // Fault: a cell that reads `value` whatever was written.
    void set_stuck_bit(u64 address, u32 bit, bool value) { m_stuck.push_back({address, bit & 7, value}); }
    u64 blocks_written() const { return m_blocks_written; }
    u64 busy_ns_total() const { return m_busy_total_ns; }

private:
    u64 m_block_count;
    u64 m_block_busy_ns;
    using BLOCK = std::array<u8, BLOCK_BYTES>;
    BLOCK& block_at(u64 block);
    std::map<u64, BLOCK> m_blocks;
    struct STUCK {
        u64 address;
        u32 bit;
        bool value;
    };
    std::vector<STUCK> m_stuck;
    u64 m_busy_until_ns = 0;
    u64 m_blocks_written = 0;
    u64 m_busy_total_ns = 0;
};
