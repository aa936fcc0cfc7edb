/*
 * Packs and unpacks the hub's bit layouts without touching hardware. Information and node words
 * are split into fields, and a node instruction is built with the instruction in the low bits and
 * the node address directly above it.
 */
#include "debughub_api/sld_hub_words.h"

#include <algorithm>
#include <bit>

namespace {

// Only sets bits and never clears them, so the target must be zeroed first.
void put_bits(u8* bits, u32 offset, u32 n, u64 value)
{
    for (u32 i = 0; i < n && i < 64; ++i)
        if ((value >> i) & 1u) bits[(offset + i) / 8] |= static_cast<u8>(1u << ((offset + i) % 8));
}

}  // namespace

bool sld_is_hub_word(u32 hub_word) { return (hub_word & 0x3FF00u) == (SLD_HUB_MAKER_ID << 8); }

SLD_HUB_INFO sld_decode_hub_word(u32 hub_word)
{
    SLD_HUB_INFO info;
    info.instruction_width = hub_word & 0xFF;
    info.node_count = (hub_word >> 19) & 0xFF;
    info.version = (hub_word >> 27) & 0x1F;
    return info;
}

SLD_NODE_INFO sld_decode_node_word(u32 node_word)
{
    SLD_NODE_INFO info;
    info.instance = static_cast<u8>(node_word & 0xFF);
    info.maker_id = static_cast<u16>((node_word >> 8) & 0x7FF);
    info.node_id = static_cast<u8>((node_word >> 19) & 0xFF);
    info.version = static_cast<u8>((node_word >> 27) & 0x1F);
    return info;
}

// Address 0 belongs to the hub, so node_count itself must fit: 3 nodes need 2 bits, 4 need 3.
u32 sld_address_bits(u32 node_count) { return static_cast<u32>(std::bit_width(node_count)); }

std::vector<u8> sld_node_instruction_bits(u32 address, u32 instruction, u32 width, u32 address_bits)
{
    std::vector<u8> bits((address_bits + width + 7) / 8, 0);
    sld_node_instruction_bits(address, instruction, width, address_bits, bits.data());
    return bits;
}

void sld_node_instruction_bits(u32 address, u32 instruction, u32 width, u32 address_bits, u8* bits)
{
    // Address 2 and instruction 3 with width 5 and 2 address bits give one byte, 0x43.
    std::fill_n(bits, (address_bits + width + 7) / 8, u8{0});
    put_bits(bits, 0, width, instruction);
    put_bits(bits, width, address_bits, address);
}

u32 sld_instruction_field(const u8* captured, u32 width)
{
    u32 value = 0;
    // A field wider than 32 bits yields only its low 32.
    for (u32 i = 0; i < std::min<u32>(width, 32); ++i)
        if ((captured[i / 8] >> (i % 8)) & 1u) value |= 1u << i;
    return value;
}
