#pragma once
// Raw SDM traffic through a started custom engine (engine type 19), for provisioning.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

class PGMALGO;

class PGMALGO_DO_SDM_UTIL {
public:
    // The whole command `words` (header and payload, pgmalgo_sdm_mailbox.h) in one
    // scan; the response (its header first) in a malloc'd buffer the caller frees.
    // False (nothing allocated) when the engine is not a started custom engine, the
    // packet is empty or its header's length does not match n, or no answer came.
    static bool send_packet(PGMALGO* engine, const u32* words, u32 n, u32** response, u32* n_response, void* reserved);
    // Writes the wrapped key (n words, little-endian bytes) to the last 64-KB sector of
    // the flash at chip select 0, erased first, and waits until it is written.
    static bool qspi_write_puf_wkey(PGMALGO* engine, const u32* words, u32 n);
};
