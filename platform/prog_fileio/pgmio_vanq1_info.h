#pragma once
// The programming information of the VANQ1 configuration EPROMs (family 25), which
// are programmed in a programming adapter's socket address by address.
//
// - The parameter record: 16-bit words that are also the adapter's pin table (word 2
//   the socket supply, words 5..68 the pin-step supplies); words 0-1 a 32-bit flag
//   word (bit 13: the erased-words adjustment applies), word 69 the pass selector for
//   programming, word 71 the value sent with each programmed address.
// - A addresses; addresses below `data_addresses` hold `words` 16-bit words each,
//   read and written from word index `first_index` on; the others hold none.
// - Silicon-ID descriptors (a value selecting the ID words, the first word index and
//   the count) and the candidates the words are matched against, with the ID record
//   (bit 7 of its first byte, the tolerance value).
// - Special columns (kind 1024, as the ZELMAE records have them): read bits the device
//   does not report reliably, forced before the words are judged.
// The image (see pgmio_cpld_image_format.md) holds the words of the addresses with
// data in address order, 16 bits each, least significant bit first.
#include "base_types/base_types.h"
#include "prog_fileio/pgmio_zelmae_info.h"

#include <string>
#include <vector>

struct PGMIO_VANQ1_SIID_DESCRIPTOR {
    u32 value = 0;
    u32 first_index = 0;
    u32 count = 0;
};

class PGMIO_VANQ1_INFO {
public:
    static constexpr u32 FLAG_ERASED_WORDS = 1u << 13;
    static constexpr u32 WORD_PROGRAM_SELECTOR = 69;
    static constexpr u32 WORD_ADDRESS_VALUE = 71;
    static constexpr u32 PARAMETER_WORDS = 72;
    // The adjustment looks at this many first words of address 0 and at this address.
    static constexpr u32 ERASED_CHECK_WORDS = 64;
    static constexpr u32 ERASED_MARK_ADDRESS = 1024;

    std::vector<u16> parameters;
    u32 addresses = 0;
    u32 data_addresses = 0;
    u32 words = 0;
    u32 first_index = 0;
    u32 word_mask = 0xFFFF;  // the program-verify and verify mask of every word
    std::vector<PGMIO_VANQ1_SIID_DESCRIPTOR> siid;
    std::vector<PGMIO_ZELMAE_CANDIDATE> candidates;
    u8 id_byte0 = 0;
    u32 tolerance = 0;
    std::vector<PGMIO_ZELMAE_SPECIAL_COLUMN> special;

    u32 flags() const;
    u32 parameter(u32 k) const { return k < parameters.size() ? parameters[k] : 0; }
    u64 image_bits() const { return u64{data_addresses} * words * 16; }
    bool check(std::string& reason) const;
};

// The record of a device by its name; null for a device without one.
const PGMIO_VANQ1_INFO* pgmio_vanq1_info(const std::string& device_name);

struct PGMIO_VANQ1_TABLE {
    u32 first_index = 0;
    std::vector<u32> file;
    std::vector<u32> read;
    std::vector<u32> program_verify_mask;
    std::vector<u32> verify_mask;
};

class PGMIO_VANQ1_TREE {
public:
    // One table per address (empty for addresses without data). image may be null
    // (every file word erased, all ones); else it holds exactly the record's image
    // bits. False with the reason otherwise.
    static bool create_pcf_tree(const PGMIO_VANQ1_INFO& info, const u8* image, u64 n_bits, PGMIO_VANQ1_TREE& out,
                                std::string& reason);
    // The image of the read words (after an examine), in the file's layout.
    std::vector<u8> svf_update_tree() const;

    const PGMIO_VANQ1_INFO* info = nullptr;
    std::vector<PGMIO_VANQ1_TABLE> tables;
};
