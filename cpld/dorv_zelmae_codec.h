#pragma once
// Between a ZELMAE device's data register and the word tables of its programming
// information, and the pieces read from the information words: free functions over
// (programming-information record, device code), shared by the JTAG algorithm and
// the in-socket one.
//
// Register of one address: R·80 + G bits; bits [0, H·80) the first half of the rows
// (H = R/2), then the G GIA bits, then the second half. Word k < 80 holds one bit per
// row slot at position k; the row order depends on the device code (group A, group B
// or plain).
#include "base_types/base_types.h"
#include "prog_fileio/pgmio_zelmae_info.h"
#include "prog_fileio/pgmio_zelmae_tree.h"

#include <optional>
#include <string>
#include <vector>

enum class DORV_ZELMAE_ROW_ORDER { PLAIN, GROUP_A, GROUP_B };

DORV_ZELMAE_ROW_ORDER dorv_zelmae_row_order(u32 device_code);

// Fills words (words_per_address of the record) from the register bits.
void dorv_zelmae_decode_register(const u8* reg, u32* words, const PGMIO_ZELMAE_INFO& info, u32 device_code);
// Builds the register bits (register_bits of the record) from words.
void dorv_zelmae_encode_register(const u32* words, u8* reg, const PGMIO_ZELMAE_INFO& info, u32 device_code);
// Information word index (8 bits) of a decoded word table.
u32 dorv_zelmae_read_info_word(const u32* words, u32 index, const PGMIO_ZELMAE_INFO& info, u32 device_code);

// The display text "%s (%X)" of the first candidate the ID words match; none when
// no candidate matches.
std::optional<std::string> dorv_zelmae_match_silicon_id(const std::vector<u32>& id_words,
                                                         const PGMIO_ZELMAE_INFO& info);

struct DORV_ZELMAE_TIMING {
    u32 vpp_mv = 0;
    u32 tprogram_ms = 0;  // whole milliseconds
    u32 terase_ms = 0;
    std::vector<std::string> debug;  // the debug lines, in order
};
// The pulse times from the timing words W8 and W9 (0 for family 44) and the
// record's flag bit 18.
DORV_ZELMAE_TIMING dorv_zelmae_select_timing(u32 w8, u32 w9, const PGMIO_ZELMAE_INFO& info);

// Words of the tables whose read value differs from the file under the
// program-verify mask (after programming) or the verify mask, counted only when
// the file or the read side shows data under the verify mask (see the tolerance
// value); 0 otherwise.
u32 dorv_zelmae_count_mismatches(bool after_program, const PGMIO_ZELMAE_TREE& tree);
// Sets (tolerant devices) or clears the special columns' bits in the read words.
void dorv_zelmae_fix_special_columns(PGMIO_ZELMAE_TREE& tree);
