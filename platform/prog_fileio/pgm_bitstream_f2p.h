#pragma once
// Builds the configuration stream of a chain element from its programming data
// (pgmio_sram_file_format.md): pad, sync, length and options words, the payload
// and its CRC word, ready for a JTAG configuration shift.
#include "base_types/base_types.h"
#include "prog_fileio/pgm_bitstream_bit_vector.h"
#include "prog_fileio/pgm_bitstream_parts.h"

#include <memory>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;
class PGMIO_BITFIELD;

// Element option read by the builder: set on the second pass of a two-pass configuration.
inline constexpr u32 NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED = 70;

class PGMIO_F2P {
public:
    // The element's stream, or null with *ok false (a message says why). The data
    // comes from source when given, else from the element's programming data; an
    // element that has none yet is read from its file first. Data made for another
    // family or ID code, or whose length is not the device's configuration length
    // (when the device table gives one), is refused. with_header puts the
    // sync, length and options words ahead of the payload, with_crc the CRC word after
    // it; prepad_bits zero bits lead and postpad_bits zero bits follow; msb_first
    // sends each payload byte most significant bit first.
    static std::unique_ptr<PGMIO_BIT_VECTOR> create_concatenated_bitstream(PGM_CHAIN_ELEMENT* element, bool* ok,
                                                                           bool with_header, bool with_crc,
                                                                           u32 prepad_bits, u32 postpad_bits,
                                                                           bool msb_first,
                                                                           const PGMIO_BITFIELD* source);

    // The same stream in pieces, the payload left in the element's data (valid while
    // the element keeps them); null with *ok false as above.
    static std::unique_ptr<PGMIO_BITSTREAM_PARTS> create_bitstream_parts(PGM_CHAIN_ELEMENT* element, bool* ok,
                                                                         bool with_header, bool with_crc,
                                                                         u32 prepad_bits, u32 postpad_bits,
                                                                         bool msb_first,
                                                                         const PGMIO_BITFIELD* source);

    // The raw configuration data of every element of a chain, in chain order, back to
    // back (no header, no CRC: what a passive-serial chain takes). Null with *ok false
    // and a message naming the element when one has no data, or data whose length is
    // not its device's configuration length. The other arguments are
    // accepted for the callers' sake (0, true, 0, 0, null).
    static std::unique_ptr<PGMIO_BIT_VECTOR> create_concatenated_bitstream(const std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                                                           bool* ok, u32, bool, u32, u32, const void*);

    // A bitstream file taken as it is (its bytes, bit 0 of byte 0 first); null when the
    // file cannot be read, is empty or too long for a bit vector.
    static std::unique_ptr<PGMIO_BIT_VECTOR> create_bv_from_file(const std::string& path);

    // Writes size bytes of data (null when size is 0) to the file, replacing it; false
    // when the file cannot be written whole.
    static bool create_output_file(const std::string& name, const u8* data, u64 size);

    // Our certificate file (pgmio_cert_file.h) of a device's UID and challenge words;
    // false when either is empty or too long, or the file cannot be written.
    static bool create_cert(const std::string& path, const std::vector<u32>& uid, const std::vector<u32>& challenge,
                            u32 flags, const std::string& title);
    // Our device-information file (pgmio_device_info_file.h) of the packets; false when
    // there are none or too many, or the file cannot be written.
    static bool create_device_information_file(const std::string& path, const std::vector<std::vector<u32>>& packets);
    // The lines, each ended by a line feed.
    static bool create_output_text_file(const std::string& path, const std::vector<std::string>& lines);
};
