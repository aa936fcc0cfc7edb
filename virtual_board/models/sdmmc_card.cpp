/*
 * Keeps a card's contents as a sparse map from block number to 512 bytes, where a block without an
 * entry reads as zeros. write_block applies the busy time and read_block the stuck bits, both
 * within the capacity; read_range, fill and flip_bit reach the stored bytes directly.
 */
#include "virtual_board/models/sdmmc_card.h"

#include <cstring>

VB_SDMMC_CARD::VB_SDMMC_CARD(u64 block_count, u64 block_busy_ns) : m_block_count(block_count), m_block_busy_ns(block_busy_ns)
{
}

VB_SDMMC_CARD::BLOCK& VB_SDMMC_CARD::block_at(u64 block)
{
    auto [it, added] = m_blocks.try_emplace(block);
    if (added)
        it->second.fill(0);
    return it->second;
}

bool VB_SDMMC_CARD::write_block(u64 block, const u8* data, u64 now_ns)
{
    if (busy(now_ns) || block >= m_block_count)
        return false;
    std::memcpy(block_at(block).data(), data, BLOCK_BYTES);
    m_busy_until_ns = now_ns + m_block_busy_ns;
    m_busy_total_ns += m_block_busy_ns;
    ++m_blocks_written;
    return true;
}

bool VB_SDMMC_CARD::read_block(u64 block, u8* out) const
{
    if (block >= m_block_count)
        return false;
    const auto it = m_blocks.find(block);
    if (it == m_blocks.end())
        std::memset(out, 0, BLOCK_BYTES);
    else
        std::memcpy(out, it->second.data(), BLOCK_BYTES);
    // Stuck bits are laid over the copy in out, so the stored block keeps what was written; a
    // later entry for the same bit wins.
    for (const STUCK& s : m_stuck) {
        if (s.address / BLOCK_BYTES != block)
            continue;
        u8& b = out[s.address % BLOCK_BYTES];
        b = static_cast<u8>(s.value ? b | 1u << s.bit : b & ~(1u << s.bit));
    }
    return true;
}

// Shows the stored bytes, without stuck bits and without a capacity check.
std::vector<u8> VB_SDMMC_CARD::read_range(u64 address, u64 n) const
{
    std::vector<u8> out(n, 0);
    for (u64 k = 0; k < n; ++k) {
        const auto it = m_blocks.find((address + k) / BLOCK_BYTES);
        if (it != m_blocks.end())
            out[k] = it->second[(address + k) % BLOCK_BYTES];
    }
    return out;
}

void VB_SDMMC_CARD::fill(u64 address, const std::vector<u8>& bytes)
{
    for (u64 k = 0; k < bytes.size(); ++k)
        block_at((address + k) / BLOCK_BYTES)[(address + k) % BLOCK_BYTES] = bytes[k];
}

void VB_SDMMC_CARD::flip_bit(u64 address, u32 bit)
{
    block_at(address / BLOCK_BYTES)[address % BLOCK_BYTES] ^= static_cast<u8>(1u << (bit & 7));
}
