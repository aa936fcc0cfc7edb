#pragma once
// The words a debug hub reports and the value of its node-instruction register.
//  H  = instruction width (bits 0-7) | maker 0x6E (bits 8-17) | node count (bits 19-26)
//       | hub version (bits 27-31)
//  Wj = instance (bits 0-7) | maker (bits 8-18) | node id (bits 19-26) | version (bits 27-31)
// The node-instruction register holds {node address (high), node instruction (low)};
// the address field has as many bits as the node count has significant bits.
#include "base_types/base_types.h"
#include "debughub_api/sld_api.h"

#include <vector>

inline constexpr u32 SLD_HUB_MAKER_ID = 0x6E;
// Nibbles per word of the hub's information window.
inline constexpr u32 SLD_NIBBLES_PER_WORD = 8;

struct SLD_HUB_INFO {
    u32 instruction_width = 0;
    u32 node_count = 0;
    u32 version = 0;
};

// True when H carries the hub maker in bits 8-17 (bit 18 is not part of the check).
bool sld_is_hub_word(u32 hub_word);
SLD_HUB_INFO sld_decode_hub_word(u32 hub_word);
SLD_NODE_INFO sld_decode_node_word(u32 node_word);
// Width of the node address field for `node_count` nodes.
u32 sld_address_bits(u32 node_count);
// The node-instruction register value, `address_bits + width` bits, as a bit buffer.
std::vector<u8> sld_node_instruction_bits(u32 address, u32 instruction, u32 width, u32 address_bits);
// The longest such value in bytes: the hub word gives the width 8 bits and counts at most
// 255 nodes, so the address takes at most 8 bits.
inline constexpr u32 SLD_NODE_INSTRUCTION_MAX_BYTES = (255 + 8 + 7) / 8;
// The same value into `bits` (its bytes beyond the value untouched), for a caller that
// writes one per scan.
void sld_node_instruction_bits(u32 address, u32 instruction, u32 width, u32 address_bits, u8* bits);
// The instruction field (low `width` bits) of a captured node-instruction register.
u32 sld_instruction_field(const u8* captured, u32 width);
