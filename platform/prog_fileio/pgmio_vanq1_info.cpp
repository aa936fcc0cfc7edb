/*
 * Supplies the built-in programming record of a device by name and converts between a packed bit
 * image and per-address word tables. create_pcf_tree checks the record before sizing tables from
 * it, then fills the file words from the image. svf_update_tree walks the read words in the same
 * address, word and bit order, so the two loops must change together. A tree keeps a pointer to
 * its record, which must outlive it.
 */
#include "prog_fileio/pgmio_vanq1_info.h"

#include "prog_fileio/pgm_socket_device_data.h"

#include <fmt/format.h>

#include <map>

u32 PGMIO_VANQ1_INFO::flags() const
{
    return parameter(0) | parameter(1) << 16;
}

// The first failing test sets reason; on success reason is left as it was. With the erased-words
// flag, address 1024 itself must hold data, so 1024 data addresses fail and 1025 pass.
bool PGMIO_VANQ1_INFO::check(std::string& reason) const
{
    if (parameters.size() < PARAMETER_WORDS)
        reason = fmt::format("parameter record of {} words, {} needed", parameters.size(), PARAMETER_WORDS);
    else if (data_addresses > addresses || words == 0)
        reason = "address tables do not fit the address count";
    else if ((flags() & FLAG_ERASED_WORDS) != 0 && data_addresses <= ERASED_MARK_ADDRESS)
        reason = "the erased-words adjustment needs more than 1024 addresses with data";
    else if (candidates.empty() || siid.empty())
        reason = "no silicon ID";
    else
        return true;
    return false;
}

namespace {

PGMIO_VANQ1_INFO vq1_c16()
{
    PGMIO_VANQ1_INFO info;
    // The pin table of the device's adapter, then the programming words.
    info.parameters = pgm_socket_device_data("VQ1-C16")->pin_tables.at(0).pins();
    // Sizing to 72 words comes first, since words 69 and 71 are then written by index.
    info.parameters.resize(PGMIO_VANQ1_INFO::PARAMETER_WORDS, 0);
    info.parameters[0] = PGMIO_VANQ1_INFO::FLAG_ERASED_WORDS;
    info.parameters[PGMIO_VANQ1_INFO::WORD_PROGRAM_SELECTOR] = 0x0C;
    info.parameters[PGMIO_VANQ1_INFO::WORD_ADDRESS_VALUE] = 0x5A;
    info.addresses = 1040;
    info.data_addresses = 1032;
    info.words = 16;
    info.first_index = 2;
    info.siid = {{0x51, 0, 12}};
    // "VQ1-C16 " and the number 0x116.
    PGMIO_ZELMAE_CANDIDATE c;
    c.expected = {'V', 'Q', '1', '-', 'C', '1', '6', ' ', 0x16, 0x01, 0x00, 0x00};
    c.masks = std::vector<u16>(12, 0xFF);
    info.candidates = {c};
    // The VQ1-C16 reports every cell of every word reliably: it has no special columns.
    info.special = {};
    return info;
}

}  // namespace

const PGMIO_VANQ1_INFO* pgmio_vanq1_info(const std::string& device_name)
{
    // Built on the first call and kept until exit, so trees can hold the returned pointers.
    static const std::map<std::string, PGMIO_VANQ1_INFO> records = {{"VQ1-C16", vq1_c16()}};
    auto it = records.find(device_name);
    return it == records.end() ? nullptr : &it->second;
}

bool PGMIO_VANQ1_TREE::create_pcf_tree(const PGMIO_VANQ1_INFO& info, const u8* image, u64 n_bits,
                                       PGMIO_VANQ1_TREE& out, std::string& reason)
{
    if (!info.check(reason))
        return false;
    if (image != nullptr && n_bits != info.image_bits()) {
        reason = fmt::format("the image holds {} bits, the device takes {}", n_bits, info.image_bits());
        return false;
    }
    out.info = &info;
    // Drops tables left from an earlier use; addresses from data_addresses up keep empty vectors.
    out.tables.assign(info.addresses, {});
    u64 bit = 0;
    for (u32 a = 0; a < info.data_addresses; ++a) {
        PGMIO_VANQ1_TABLE& t = out.tables[a];
        t.first_index = info.first_index;
        t.file.assign(info.words, 0xFFFF);
        t.read.assign(info.words, 0);
        t.program_verify_mask.assign(info.words, info.word_mask);
        t.verify_mask.assign(info.words, info.word_mask);
        if (image == nullptr)
            continue;
        for (u32 w = 0; w < info.words; ++w) {
            u32 v = 0;
            // bit runs on across words and addresses: with 16 words per address, word 0 of address
            // 1 starts at bit 256, byte 32.
            for (u32 b = 0; b < 16; ++b, ++bit)
                v |= u32((image[bit / 8] >> (bit % 8)) & 1u) << b;
            t.file[w] = v;
        }
    }
    return true;
}

std::vector<u8> PGMIO_VANQ1_TREE::svf_update_tree() const
{
    if (info == nullptr)
        return {};
    std::vector<u8> image((info->image_bits() + 7) / 8, 0);
    u64 bit = 0;
    // bit advances even where a read word is missing, so later words keep their place and the gap
    // stays zero.
    for (u32 a = 0; a < info->data_addresses && a < tables.size(); ++a)
        for (u32 w = 0; w < info->words; ++w)
            for (u32 b = 0; b < 16; ++b, ++bit)
                if (w < tables[a].read.size() && ((tables[a].read[w] >> b) & 1u) != 0)
                    image[bit / 8] = static_cast<u8>(image[bit / 8] | 1u << (bit % 8));
    return image;
}
