/*
 * Converts between a flat byte image and 32-bit words kept per device address. create_pcf_tree
 * validates first, then fills the file words and masks; svf_update_tree walks addresses and words
 * in the same order and turns the examined words back into bytes. The tree keeps only a pointer to
 * the record, so the record must outlive it.
 */
#include "prog_fileio/pgmio_zelmae_tree.h"

#include <fmt/format.h>

bool PGMIO_ZELMAE_TREE::create_pcf_tree(const PGMIO_ZELMAE_INFO& info, const u8* image, u64 n_bits,
                                        PGMIO_ZELMAE_TREE& out, std::string& reason)
{
    if (!info.check(reason))
        return false;
    // Both checks run before the first write to out, so a failed call leaves an earlier tree as it
    // was.
    if (image != nullptr && n_bits != info.image_bits()) {
        reason = fmt::format("the image holds {} bits, the device holds {}", n_bits, info.image_bits());
        return false;
    }
    const u32 words = info.words_per_address();
    out.info = &info;
    out.tables.assign(info.addresses, PGMIO_ZELMAE_TABLE{});
    u64 at = 0;
    for (u32 a = 2; a < info.addresses; ++a) {
        PGMIO_ZELMAE_TABLE& t = out.tables[a];
        t.word_count = words;
        t.file.assign(words, ~0u);
        t.read.assign(words, 0);
        t.examined.assign(words, 0);
        t.program_verify_mask.resize(words);
        t.verify_mask.resize(words);
        for (u32 w = 0; w < words; ++w) {
            t.program_verify_mask[w] = t.verify_mask[w] = info.word_mask(w);
            if (image != nullptr) {
                u32 value = 0;
                // Bytes are little-endian: 78 56 34 12 (hex) become the word 0x12345678.
                for (u32 b = 0; b < 4; ++b)
                    value |= u32{image[at + b]} << (8 * b);
                t.file[w] = value;
                at += 4;
            }
        }
    }
    return true;
}

std::vector<u8> PGMIO_ZELMAE_TREE::svf_update_tree() const
{
    std::vector<u8> bytes;
    if (info == nullptr)
        return bytes;
    bytes.reserve(info->image_bits() / 8);
    for (u32 a = 2; a < tables.size(); ++a)
        for (u32 w = 0; w < tables[a].word_count; ++w)
            for (u32 b = 0; b < 4; ++b)
                bytes.push_back(static_cast<u8>(tables[a].examined[w] >> (8 * b)));
    return bytes;
}
