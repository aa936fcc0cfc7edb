/*
 * Turns configuration images into the bits to shift into one device or a chain. For one element,
 * the parts builder takes or loads the image, checks it against the device and returns a head
 * (padding and header), a payload and a tail (CRC and padding), which the concatenating method
 * joins into one buffer. The chain overload joins images that are already loaded, in chain order,
 * with nothing between them. A rejected image is posted as a message, and the caller gets null and
 * a false ok.
 */
#include "prog_fileio/pgm_bitstream_f2p.h"

#include "prog_fileio/pgmio_sdm_bitstream.h"

#include "base_messages/msg_base.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "prog_fileio/pgmio_sram_file_reader.h"
#include "prog_fileio/pgmio_sram_image.h"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

namespace {

constexpr u32 ID_EPGMIO_SRAM_FILE_ERROR = 211301;

void post_file_error(const std::string& file, const std::string& device, const std::string& why)
{
    MSG_E msg;
    msg.fill_args("Can't use programming file %1!s! for device %2!s! -- %3!s!/EPGMIO_SRAM_FILE_ERROR", file, device,
                  why);
    msg.set_id(ID_EPGMIO_SRAM_FILE_ERROR);
    msg.post();
}

// The reason an image does not fit the element's device, or empty when it fits or the
// device's configuration length is not known. A device refuses an image of another
// length only after the whole shift, with CONF_DONE low, which looks like a cabling
// fault; naming both lengths here says what is wrong.
std::string length_mismatch(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD& data)
{
    const PGM_DEVICE* device = element.get_device();
    // Without a device the expected length is 0, which skips the comparison; past the next test
    // device is therefore not null.
    const u64 expected = device != nullptr ? device->configuration_bits() : 0;
    if (expected == 0 || data.get_bit_size() == expected)
        return {};
    // The device is named only when the file states one that differs from the element's.
    const std::string made_for = data.device_name().empty() || data.device_name() == device->name()
                                     ? std::string()
                                     : " (made for device " + data.device_name() + ")";
    return fmt::format("the configuration image in the file{} is {} bits long; device {} takes {} bits", made_for,
                       data.get_bit_size(), device->name(), expected);
}

// Returning nullptr_t lets the same helper end functions with different unique_ptr results. ok is
// optional.
std::nullptr_t fail(bool* ok)
{
    if (ok != nullptr)
        *ok = false;
    return nullptr;
}

}  // namespace

std::unique_ptr<PGMIO_BIT_VECTOR> PGMIO_F2P::create_concatenated_bitstream(PGM_CHAIN_ELEMENT* element, bool* ok,
                                                                           bool with_header, bool with_crc,
                                                                           u32 prepad_bits, u32 postpad_bits,
                                                                           bool msb_first,
                                                                           const PGMIO_BITFIELD* source)
{
    // This call also sets ok, for success and failure alike, so nothing below touches it.
    const std::unique_ptr<PGMIO_BITSTREAM_PARTS> parts =
        create_bitstream_parts(element, ok, with_header, with_crc, prepad_bits, postpad_bits, msb_first, source);
    if (parts == nullptr)
        return nullptr;
    auto stream = std::make_unique<PGMIO_BIT_VECTOR>(static_cast<u32>(parts->bit_count()));
    const u64 head_bits = parts->head.get_bit_count();
    // Only get_bit_count() bits are taken from head and tail, so their own trailing ones don't end
    // up inside the stream.
    stream->put_bits(0, parts->head.get_base_address(), head_bits);
    stream->put_bits(head_bits, parts->payload, parts->payload_bits);
    stream->put_bits(head_bits + parts->payload_bits, parts->tail.get_base_address(), parts->tail.get_bit_count());
    return stream;
}

std::unique_ptr<PGMIO_BITSTREAM_PARTS> PGMIO_F2P::create_bitstream_parts(PGM_CHAIN_ELEMENT* element, bool* ok,
                                                                         bool with_header, bool with_crc,
                                                                         u32 prepad_bits, u32 postpad_bits,
                                                                         bool msb_first,
                                                                         const PGMIO_BITFIELD* source)
{
    if (element == nullptr)
        return fail(ok);
    const std::string path = element->get_file_path().text();
    const std::string device = element->get_name();
    // A given source takes precedence over the element's own image. The file is then not read,
    // even if source is empty; the emptiness test further down rejects that case.
    const PGMIO_BITFIELD* data = source != nullptr ? source : element->get_bitfield();
    if ((data == nullptr || data->get_bit_size() == 0) && source == nullptr) {
        if (path.empty()) {
            post_file_error("(none)", device, "no programming file");
            return fail(ok);
        }
        // Read into a separate object and handed over only on success, so a failed read doesn't
        // replace the element's bitfield.
        auto read = std::make_unique<PGMIO_BITFIELD>(path);
        std::string error;
        if (!PGMIO_SRAM_FILE_READER::read(path, *read, error)) {
            post_file_error(path, device, error);
            return fail(ok);
        }
        element->set_bitfield(std::move(read));
        // read has been moved from, so the pointer is fetched again from the element.
        data = element->get_bitfield();
    }
    // Catches an empty source as well as a file that was read but gave no bits.
    if (data == nullptr || data->get_bit_size() == 0) {
        post_file_error(path, device, "no configuration data");
        return fail(ok);
    }
    // The stream of a device with a secure device manager is its image: the SDM
    // frames and checks it itself.
    if (element->get_device() != nullptr && element->get_device()->is_sdm()) {
        // The bytes are parsed only for the verdict in why; the parsed stream itself is dropped
        // and the image goes out as it stands. The padding, header, CRC and bit-order arguments
        // have no effect on this path. The whole-byte test comes first because bits / 8 would
        // silently cut a partial byte.
        const u64 bits = data->get_bit_size();
        std::string why;
        PGMIO_SDM_BITSTREAM stream;
        if (bits % 8 != 0)
            why = "the SDM stream is not whole bytes";
        else if (bits > 0xFFFFFFFFull)
            why = "the SDM stream is too long";
        else
            PGMIO_SDM_BITSTREAM::from_bytes(data->get_base_address(), bits / 8, stream, why);
        if (!why.empty()) {
            post_file_error(path, device, why);
            return fail(ok);
        }
        auto parts = std::make_unique<PGMIO_BITSTREAM_PARTS>();
        // Points into the bitfield without copying, so the element's image, or source, must
        // outlive the returned parts.
        parts->payload = data->get_base_address();
        parts->payload_bits = bits;
        if (ok != nullptr)
            *ok = true;
        return parts;
    }
    // An image made for another device is refused here: the device would reject it
    // only after the whole shift, with a less helpful message.
    if (data->has_option(PGMIO_SRAM_OPT_FAMILY) && data->get_option(PGMIO_SRAM_OPT_FAMILY) != element->get_family()) {
        post_file_error(path, device,
                        fmt::format("the file is for device {} of family {}", data->device_name(),
                                    data->get_option(PGMIO_SRAM_OPT_FAMILY)));
        return fail(ok);
    }
    // Ahead of the ID-code check, so that a file for another device of the family is
    // refused with both lengths.
    if (const std::string why = length_mismatch(*element, *data); !why.empty()) {
        post_file_error(path, device, why);
        return fail(ok);
    }
    // An ID code of 0 counts as not stated. The check is also skipped when the element has no JTAG
    // information or lists no ID codes.
    const u32 idcode = data->get_option(PGMIO_SRAM_OPT_IDCODE);
    const PGM_JTAG_INFO* jtag = element->get_jtag_info();
    if (idcode != 0 && jtag != nullptr && jtag->n_idcodes() > 0 && !jtag->compare_idcode(idcode)) {
        post_file_error(path, device,
                        fmt::format("the file is for device {} with JTAG ID code 0x{:08X}", data->device_name(), idcode));
        return fail(ok);
    }

    const u64 n_payload = data->get_bit_size();
    // Starting the sum with a u64 keeps it from wrapping at 32 bits, so the limit below sees the
    // true total. That limit leaves room for the 32 trailing ones: the bit count plus 32 still
    // fits in a u32.
    const u64 total = u64{prepad_bits} + (with_header ? PGMIO_SRAM_STREAM_HEADER_BITS : 0) + n_payload +
                      (with_crc ? PGMIO_SRAM_STREAM_CRC_BITS : 0) + postpad_bits;
    if (total > 0xFFFFFFFFull - PGMIO_BIT_VECTOR::TRAILING_ONES) {
        post_file_error(path, device, "configuration data too large");
        return fail(ok);
    }
    auto parts = std::make_unique<PGMIO_BITSTREAM_PARTS>();
    // The vector starts as zeros, so the prepad bits need no writing and the header words follow
    // directly after them.
    parts->head = PGMIO_BIT_VECTOR(prepad_bits + (with_header ? PGMIO_SRAM_STREAM_HEADER_BITS : 0));
    if (with_header) {
        u32 options = 0;
        if (element->get_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED) != 0)
            options |= PGMIO_SRAM_OPTION_COLUMN_BITS_UPDATED;
        parts->head.put_word(prepad_bits, PGMIO_SRAM_SYNC_WORD);
        // The cast loses nothing, since the total checked above includes n_payload. The count
        // covers the image alone, without padding, header or CRC.
        parts->head.put_word(prepad_bits + 32, static_cast<u32>(n_payload));
        parts->head.put_word(prepad_bits + 64, options);
    }
    parts->payload = data->get_base_address();
    parts->payload_bits = n_payload;
    if (msb_first) {
        // The reversal works on a copy owned by the parts, leaving the element's bitfield in its
        // stored order for later use. Header and CRC words are not reversed.
        parts->reversed_payload.assign(data->get_base_address(), data->get_base_address() + data->get_byte_size());
        for (u8& b : parts->reversed_payload) {
            u8 r = 0;
            // Bit i moves to bit 7 - i: 0x01 becomes 0x80 and 0xB0 becomes 0x0D.
            for (int i = 0; i < 8; ++i)
                r = static_cast<u8>(r | (((b >> i) & 1) << (7 - i)));
            b = r;
        }
        // Valid only while reversed_payload is neither resized nor reassigned.
        parts->payload = parts->reversed_payload.data();
    }
    // The CRC word comes first and the postpad bits after it stay zero.
    parts->tail = PGMIO_BIT_VECTOR((with_crc ? PGMIO_SRAM_STREAM_CRC_BITS : 0) + postpad_bits);
    if (with_crc) {
        // A CRC recorded with the image wins over a computed one. The computed one runs over the
        // stored bit order, so msb_first doesn't change it.
        const u32 crc = data->has_option(PGMIO_SRAM_OPT_IMAGE_CRC)
                            ? data->get_option(PGMIO_SRAM_OPT_IMAGE_CRC)
                            : pgmio_sram_crc32_bits(data->get_base_address(), n_payload);
        parts->tail.put_word(0, crc);
    }
    if (ok != nullptr)
        *ok = true;
    return parts;
}

std::unique_ptr<PGMIO_BIT_VECTOR> PGMIO_F2P::create_concatenated_bitstream(const std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                                                           bool* ok, u32, bool, u32, u32, const void*)
{
    if (chain == nullptr)
        return fail(ok);
    // The first pass checks each element and adds up the lengths before anything is allocated. It
    // doesn't load files: an element without a bitfield fails here, even if it has a path.
    u64 total = 0;
    for (std::size_t i = 0; i < chain->size(); ++i) {
        PGM_CHAIN_ELEMENT* element = (*chain)[i];
        const PGMIO_BITFIELD* data = element != nullptr ? element->get_bitfield() : nullptr;
        if (data == nullptr || data->get_bit_size() == 0) {
            const std::string path = element != nullptr ? element->get_file_path().text() : std::string();
            // Messages count devices from 1, so index 0 is reported as "(device 1)".
            const std::string device = (element != nullptr ? element->get_name() : std::string("(none)")) +
                                       " (device " + std::to_string(i + 1) + ")";
            post_file_error(path.empty() ? "(none)" : path, device, "no configuration data");
            return fail(ok);
        }
        if (const std::string why = length_mismatch(*element, *data); !why.empty()) {
            const std::string path = element->get_file_path().text();
            post_file_error(path.empty() ? "(none)" : path,
                            element->get_name() + " (device " + std::to_string(i + 1) + ")", why);
            return fail(ok);
        }
        total += data->get_bit_size();
    }
    if (total > 0xFFFFFFFFull - PGMIO_BIT_VECTOR::TRAILING_ONES) {
        post_file_error("(chain)", "(chain)", "configuration data too large");
        return fail(ok);
    }
    // An empty chain reaches this point with total 0 and gives a stream holding only the trailing
    // ones.
    auto stream = std::make_unique<PGMIO_BIT_VECTOR>(static_cast<u32>(total));
    u64 at = 0;
    // The first pass has ruled out null elements and empty images, so no checks are repeated.
    // Images are packed without byte alignment: after a 10-bit image the next one starts at bit
    // 10.
    for (PGM_CHAIN_ELEMENT* element : *chain) {
        const PGMIO_BITFIELD* data = element->get_bitfield();
        stream->put_bits(at, data->get_base_address(), data->get_bit_size());
        at += data->get_bit_size();
    }
    if (ok != nullptr)
        *ok = true;
    return stream;
}

bool PGMIO_F2P::create_output_file(const std::string& name, const u8* data, u64 size)
{
    // Null data is accepted only with size 0, which creates an empty file.
    if (name.empty() || (data == nullptr && size != 0))
        return false;
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    // fclose is evaluated first, so the file is closed even after a short write. Its result counts
    // because buffered data may fail to reach the disk only at that point.
    return std::fclose(file) == 0 && written;
}
