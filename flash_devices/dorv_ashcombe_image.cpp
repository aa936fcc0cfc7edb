/*
 * Turns an element's file data into words and ranges, and judges what was read back from the
 * device against it. The other helpers reach the bytes through dorv_ashcombe_data, which hands
 * them out only when the file has exactly the device's size, so the word bounds from
 * dorv_ashcombe_words hold for the buffer as well. The check steps build on
 * dorv_ashcombe_expected_word, because completing a device changes one bit of one word.
 */
#include "flash_devices/dorv_ashcombe_image.h"

#include "engine/dorv_algorithm.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_ashcombe_info.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <algorithm>
#include <cstring>
#include <memory>

u32 dorv_ashcombe_bit_count(const PGM_CHAIN_ELEMENT& element)
{
    return element.get_device() != nullptr ? static_cast<u32>(pgmio_ashcombe_bit_count(*element.get_device())) : 0;
}

const u8* dorv_ashcombe_data(const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    // A size that differs from the device's counts as no data at all, so callers can index up to
    // the device's last word once the pointer is not null.
    if (bitfield == nullptr || bitfield->get_base_address() == nullptr ||
        bitfield->get_bit_size() != dorv_ashcombe_bit_count(element))
        return nullptr;
    return bitfield->get_base_address();
}

bool dorv_ashcombe_file_blank(const PGM_CHAIN_ELEMENT& element, u32 first, u32 n)
{
    const u8* data = dorv_ashcombe_data(element);
    if (data == nullptr)
        return false;
    // The range is cut at the device's end, so a range that starts past it compares nothing and
    // counts as blank.
    const u32 end = std::min(dorv_ashcombe_words(element), first + n);
    for (u64 b = u64{first} * 2; b < u64{end} * 2; ++b)
        if (data[b] != 0xFF)
            return false;
    return true;
}

u16 dorv_ashcombe_file_word(const PGM_CHAIN_ELEMENT& element, u32 k)
{
    const u8* data = dorv_ashcombe_data(element);
    if (data == nullptr || k >= dorv_ashcombe_words(element))
        return 0xFFFF;
    // Low byte first: bytes 0x34, 0x12 give 0x1234.
    return static_cast<u16>(data[2 * static_cast<size_t>(k)] | data[2 * static_cast<size_t>(k) + 1] << 8);
}

void dorv_ashcombe_post_read_start(u32 op, u32 device_index)
{
    const bool all = device_index == DORV_ALGORITHM::ALL_DEVICES;
    if (op == PGM_OP_BLANK_CHECK)
        dorv_post(all ? IDORV_PERFORMING_BLANK_CHECK() : IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(device_index + 1));
    else if (op == PGM_OP_VERIFY && all)
        dorv_post(IDORV_PERFORMING_VERIFY(""));
    else if (op == PGM_OP_VERIFY)
        dorv_post(IDORV_PERFORMING_VERIFY_ON_DEVICE("", device_index + 1));
    else
        dorv_post(all ? IDORV_PERFORMING_EXAMINE() : IDORV_PERFORMING_EXAMINE_ON_DEVICE(device_index + 1));
}

u16 dorv_ashcombe_expected_word(const PGM_CHAIN_ELEMENT& element, u32 k, bool completed)
{
    const u16 word = dorv_ashcombe_file_word(element, k);
    // Bit 13 is 0x2000, so a file word of 0xFFFF is expected back as 0xDFFF.
    if (completed && k == DORV_ASHCOMBE_CONFIGURATION_WORD)
        return static_cast<u16>(word & ~(1u << DORV_ASHCOMBE_CONFIGURATION_BIT));
    return word;
}

bool dorv_ashcombe_check_read(const PGM_CHAIN_ELEMENT& element, const std::vector<u8>& read, u32 w, size_t bytes,
                              bool verify, bool completed)
{
    bool same = true;
    if (verify) {
        const u8* data = dorv_ashcombe_data(element);
        same = data != nullptr && std::memcmp(read.data(), data + 2 * static_cast<size_t>(w), bytes) == 0;
        // The configuration word of a completed device differs from the file in its start bit.
        const u64 k = DORV_ASHCOMBE_CONFIGURATION_WORD;
        // Taken when both bytes of the configuration word lie in this chunk. The plain comparison
        // is then replaced by three: the bytes before the word, the bytes after it, and the word
        // itself against its completed value. With w = 0x7000, the word is at byte 0x2000 of the
        // chunk.
        if (data != nullptr && completed && k >= w && 2 * (k - w) + 1 < bytes) {
            const size_t at = 2 * static_cast<size_t>(k - w);
            const u16 expected = dorv_ashcombe_expected_word(element, DORV_ASHCOMBE_CONFIGURATION_WORD, true);
            const bool rest_same = std::memcmp(read.data(), data + 2 * static_cast<size_t>(w), at) == 0 &&
                                   std::memcmp(read.data() + at + 2, data + 2 * static_cast<size_t>(w) + at + 2,
                                               bytes - at - 2) == 0;
            same = rest_same && read[at] == static_cast<u8>(expected) && read[at + 1] == static_cast<u8>(expected >> 8);
        }
    } else {
        // Just the first `bytes` count, as the buffer may be longer than what was read for this
        // element.
        same = std::all_of(read.begin(), read.begin() + static_cast<long>(bytes), [](u8 v) { return v == 0xFF; });
    }
    if (!same)
        dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(verify ? "Verify" : "Blank-Check", element.get_chain_position() + 1));
    return same;
}

void dorv_ashcombe_store_image(PGM_CHAIN_ELEMENT& element, const std::vector<u8>& image)
{
    auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
    bitfield->set_device_name(element.get_name());
    bitfield->set_data(image, dorv_ashcombe_bit_count(element));
    element.set_bitfield(std::move(bitfield));
}
