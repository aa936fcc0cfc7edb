#pragma once
// The word tables of one ZELMAE device for one programming-information record: per
// address the file words, the words read back, the program-verify and verify masks
// and the examined words. Built from the record and the device's image (the
// programming file's kind-0 section, see pgmio_cpld_image_format.md); examined words
// give an image again.
#include "prog_fileio/pgmio_zelmae_info.h"

#include <string>
#include <vector>

struct PGMIO_ZELMAE_TABLE {
    u32 word_count = 0;
    std::vector<u32> file;
    std::vector<u32> read;
    std::vector<u32> program_verify_mask;
    std::vector<u32> verify_mask;
    std::vector<u32> examined;
};

class PGMIO_ZELMAE_TREE {
public:
    // Addresses 2..A-1 get tables of the record's words; 0 and 1 stay empty. image
    // may be null (no file: every file word is erased, all ones); else it must hold
    // exactly the record's image bits. False with the reason otherwise.
    static bool create_pcf_tree(const PGMIO_ZELMAE_INFO& info, const u8* image, u64 n_bits, PGMIO_ZELMAE_TREE& out,
                                std::string& reason);
    // The image of the examined words, in the file's layout.
    std::vector<u8> svf_update_tree() const;

    const PGMIO_ZELMAE_INFO* info = nullptr;
    std::vector<PGMIO_ZELMAE_TABLE> tables;  // one per address
};
