#pragma once
// One record of a ZELM 10 device's ICB option list: which ICB bits an option covers
// and which bits of the backup ICB (the 64 bits a flash image keeps in its first CFM
// block) restore it. Examine rebuilds the unreadable ICB from the backup with it.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

struct PGMIO_ICB_OPTION {
    u32 type = 0;         // 1..42
    u32 icb_addr = 0;     // first ICB bit
    u32 icb_bits = 0;
    u32 backup_addr = 0;  // first backup bit (0..63)
    u32 backup_bits = 0;
    bool keep = false;    // plain options: leave the ICB bits as they are
    bool operator==(const PGMIO_ICB_OPTION&) const = default;
};

// The backup ICB holds 64 bits.
constexpr u32 PGMIO_ICB_BACKUP_BITS = 64;
// A list holds at most this many records.
constexpr u32 PGMIO_ICB_MAX_OPTIONS = 1024;
// Option type whose bits give CFM_ADD, and the one that selects the dual-image layout.
constexpr u32 PGMIO_ICB_TYPE_CFM_ADD = 36;
constexpr u32 PGMIO_ICB_TYPE_DUAL_IMAGE = 37;

// How an option type restores its ICB bits.
enum class PGMIO_ICB_KIND {
    UNSUPPORTED,
    PLAIN,    // no backup bits; cleared unless kept
    COPY,     // as many backup bits as ICB bits, copied bit by bit
    PATTERN,  // one backup bit; set, it writes the done-word pattern into 32 ICB bits
    FLAG,     // one backup bit for one ICB bit; clear, it clears the ICB bit
};
DORV_API PGMIO_ICB_KIND pgmio_icb_kind(u32 type);

// Checks a list on its own (types, bit counts, backup range); false with the reason.
DORV_API bool pgmio_check_icb_option_list(const std::vector<PGMIO_ICB_OPTION>& list, std::string& reason);
