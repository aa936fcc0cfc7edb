#pragma once
// Our programming-file format: what to program into one device (and the flash
// behind it), and which operations the file asks for.
//
// Layout (all integers little-endian; a "string" is a u32 length and that many
// bytes, at most 4096):
//   8 bytes   magic "DORVPGF1"
//   u32       format version (1)
//   string    device name (a name of the device database)
//   u32       operation mask the file sets (PGM_OP_ bits)
//   u32       option count, then per option: string key, u32 value
//   u32       section count, then per section:
//               u32 kind (0: the device's own configuration data; 8: data for a
//                   flash partition behind the device)
//               string device name (the flash device of a kind-8 section; "" for kind 0)
//               u32 operation mask (of the kind-8 partition; ignored for kind 0)
//               u64 bit count n, then ceil(n / 8) data bytes, bit i in byte i/8 at bit i%8
//   u32       CRC-32 (reflected, polynomial 0x04C11DB7, initial and final XOR
//             0xFFFFFFFF) of every byte before it
// Nothing may follow the CRC. At most one kind-0 section; options apply to the
// element and its bit field (see PGM_CHAIN_ELEMENT::create_chain_element).
#include "base_files/fio_path.h"
#include "base_types/base_types.h"

#include <map>
#include <string>
#include <vector>

class PGMIO_PROGRAMMING_FILE {
public:
    static constexpr u32 SECTION_DEVICE = 0;
    static constexpr u32 SECTION_FLASH = 8;
    static constexpr u32 FORMAT_VERSION = 1;
    static constexpr u32 MAX_STRING = 4096;
    static constexpr u32 MAX_OPTIONS = 1024;
    static constexpr u32 MAX_SECTIONS = 256;

    struct SECTION {
        u32 kind = SECTION_DEVICE;
        std::string device_name;
        u32 operation_mask = 0;
        u64 n_bits = 0;
        std::vector<u8> bytes;  // ceil(n_bits / 8) bytes
    };

    std::string device_name;
    u32 operation_mask = 0;
    std::map<std::string, u32> options;
    std::vector<SECTION> sections;

    // Adds a kind-0 section holding n_bits of data.
    void set_device_data(std::vector<u8> bytes, u64 n_bits);
    // Adds a kind-8 section for a flash partition.
    void add_flash_section(std::string flash_device, u32 operation_mask, std::vector<u8> bytes, u64 n_bits);

    std::vector<u8> to_bytes() const;
    // Parses a whole file image. On failure returns false and says why in error.
    static bool from_bytes(const u8* data, std::size_t size, PGMIO_PROGRAMMING_FILE& out, std::string& error);

    bool write(const FIO_PATH& path, std::string* error = nullptr) const;
    static bool read(const FIO_PATH& path, PGMIO_PROGRAMMING_FILE& out, std::string& error);

    // The whole content of a file; false when it can't be opened or read.
    static bool read_file_bytes(const FIO_PATH& path, std::vector<u8>& out);

    // True when the file starts with the magic of this format.
    static bool has_magic(const FIO_PATH& path);
};
