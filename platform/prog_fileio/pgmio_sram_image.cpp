/*
 * Builds SRAM images, computes their CRCs and transfers them to a chain element's bit field.
 * make() normalizes the payload before taking its CRC, and both store_in() overloads end in the
 * one that gives the payload away.
 */
#include "prog_fileio/pgmio_sram_image.h"

#include "prog_fileio/pgmio_bitfield.h"

#include <boost/crc.hpp>

u32 pgmio_sram_crc32(const u8* data, std::size_t size)
{
    boost::crc_32_type crc;
    if (size > 0)
        crc.process_bytes(data, size);
    return crc.checksum();
}

u32 pgmio_sram_crc32_bits(const u8* data, u64 n_bits)
{
    boost::crc_32_type crc;
    const u64 whole = n_bits / 8;
    if (whole > 0)
        crc.process_bytes(data, static_cast<std::size_t>(whole));
    // The leftover bits are masked and fed as one more byte: 12 bits give one whole byte, then
    // data[1] & 0x0F. A whole-byte count never reads data[whole].
    if (const u32 rest = n_bits % 8; rest != 0)
        crc.process_byte(static_cast<u8>(data[whole] & ((1u << rest) - 1)));
    return crc.checksum();
}

PGMIO_SRAM_IMAGE PGMIO_SRAM_IMAGE::make(std::string device_name, u32 family, u32 idcode, std::vector<u8> payload,
                                        u32 n_bits)
{
    PGMIO_SRAM_IMAGE image;
    image.device_name = std::move(device_name);
    image.family = family;
    image.idcode = idcode;
    image.n_bits = n_bits;
    // Pads with zeros or cuts to the exact length. A remainder in n_bits implies at least one
    // byte, so back() below is valid.
    payload.resize((static_cast<u64>(n_bits) + 7) / 8);
    if (n_bits % 8 != 0)
        payload.back() &= static_cast<u8>((1u << (n_bits % 8)) - 1);
    image.payload = std::move(payload);
    image.image_crc = pgmio_sram_crc32_bits(image.payload.data(), n_bits);
    return image;
}

void PGMIO_SRAM_IMAGE::store_in(PGMIO_BITFIELD& bitfield) const&
{
    PGMIO_SRAM_IMAGE copy = *this;
    std::move(copy).store_in(bitfield);
}

void PGMIO_SRAM_IMAGE::store_in(PGMIO_BITFIELD& bitfield) &&
{
    // The payload is given away here, so the caller should not use it in this image afterwards;
    // the header fields are only read.
    bitfield.set_device_name(device_name);
    bitfield.set_data(std::move(payload), n_bits);
    bitfield.set_option(PGMIO_SRAM_OPT_IMAGE_CRC, image_crc);
    bitfield.set_option(PGMIO_SRAM_OPT_FAMILY, family);
    bitfield.set_option(PGMIO_SRAM_OPT_IDCODE, idcode);
}
