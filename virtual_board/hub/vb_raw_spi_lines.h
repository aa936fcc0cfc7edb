#pragma once
// The loaders' raw-lines mode: the host drives the SPI lines of the flashes itself,
// one clock per scan.
#include "base_types/base_types.h"
#include "virtual_board/models/spi_nor_flash.h"

#include <vector>

// One clock of raw lines to `flashes`; the first clock of a transfer selects them
// (`selected` tells). Symbol bits 0..3 carry IO3..IO0.
inline void vb_raw_spi_clock(const std::vector<VB_SPI_NOR_FLASH*>& flashes, bool& selected, u32 symbol)
{
    if (!selected) {
        for (auto* f : flashes)
            f->select();
        selected = true;
    }
    const u8 io = static_cast<u8>(((symbol >> 3) & 1u) | ((symbol >> 2) & 1u) << 1 | ((symbol >> 1) & 1u) << 2 |
                                  (symbol & 1u) << 3);
    for (auto* f : flashes)
        f->clock_lines(io);
}
