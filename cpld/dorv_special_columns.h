#pragma once
// The special columns of an address-by-address device: read bits the device does not
// report reliably, forced in the read words of every address and word they cover
// before the words are judged. Set for a device whose ID record asks for it (bit 7 of
// its first byte, or tolerance 1), cleared otherwise. Shared by the ZELMAE CPLDs and
// the VANQ1 EPROMs, whose address tables both keep their read words in `read`.
#include "prog_fileio/pgmio_zelmae_info.h"

#include <vector>

inline bool dorv_special_columns_set(u8 id_byte0, u32 tolerance) { return (id_byte0 & 0x80u) != 0 || tolerance == 1; }

template <class TABLE>
void dorv_fix_special_columns(const std::vector<PGMIO_ZELMAE_SPECIAL_COLUMN>& special, bool set,
                              std::vector<TABLE>& tables)
{
    for (const PGMIO_ZELMAE_SPECIAL_COLUMN& s : special) {
        for (u64 a = s.first_address; a < u64{s.first_address} + s.address_count && a < tables.size(); ++a) {
            std::vector<u32>& read = tables[a].read;
            for (u64 w = s.first_word; w < u64{s.first_word} + s.word_count && w < read.size(); ++w)
                read[w] = set ? (read[w] | s.mask) : (read[w] & ~s.mask);
        }
    }
}
