#pragma once
// Our programming-file format: what to program into one device and the flash
// behind it, and which operations the file asks for. The layout is documented in
// share/doc/dorv/pgmio_programming_file_format.md.
#include "dorv/dorv_export.h"
#include "base_files/fio_path.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgmio_file_view.h"
#include "prog_fileio/pgmio_icb_option.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class DORV_API PGMIO_PROGRAMMING_FILE {
public:
    static constexpr u32 SECTION_DEVICE = 0;
    // A partial-reconfiguration bitstream in place of the device's data: the file is a PR file.
    static constexpr u32 SECTION_PR = 1;
    // The design security key and the security fuse bits of key programming.
    static constexpr u32 SECTION_KEY = 2;
    static constexpr u32 SECTION_FUSE = 3;
    // The only key length of the format.
    static constexpr u64 KEY_BITS = 256;
    static constexpr u64 MAX_FUSE_BITS = 4096;
    static constexpr u32 SECTION_FLASH = 8;
    // A flash CPLD's user flash (UFM), laid out as kind 0.
    static constexpr u32 SECTION_UFM = 9;
    // A partition of the device's own data (serial configuration devices): records
    // operations (3) and partition (5) of a flash section, no data.
    static constexpr u32 SECTION_PARTITION = 10;
    // A ZELM 10 flash image's speed-mode design: a whole SRAM bitstream file (.dsb),
    // laid out as kind 0 (at most one, whole bytes).
    static constexpr u32 SECTION_SPEEDMODE = 12;
    // A ZELM 10 flash image's ICB option list (at most one): a u32 count, then per
    // record six u32 (type, ICB bit, ICB bits, backup bit, backup bits, keep 0/1).
    static constexpr u32 SECTION_ICB_OPTIONS = 13;
    static constexpr u32 FORMAT_VERSION = 2;
    static constexpr u32 MAX_STRING = 4096;
    static constexpr u32 MAX_OPTIONS = 1024;
    static constexpr u32 MAX_SECTIONS = 256;
    static constexpr u32 MAX_PARTITIONS = 256;

    // Record tags of a flash section.
    enum FLASH_RECORD : u32 {
        RECORD_DEVICE = 1,
        RECORD_START = 2,
        RECORD_OPERATIONS = 3,
        RECORD_FLASH_INDEX = 4,
        RECORD_PARTITION = 5,
        RECORD_OPTION = 6,
        RECORD_DATA = 7,
        // Device partitions (kind 10) only: the flash-map type (2, 4 or 8) of a flash
        // FPGA's partition.
        RECORD_FLASH_MAP_TYPE = 8,
    };

    // A named byte range of a flash image (absolute flash addresses).
    struct PARTITION {
        std::string name;
        u64 start_address = 0;
        u64 n_bytes = 0;
        bool operator==(const PARTITION&) const = default;
    };

    struct SECTION {
        u32 kind = SECTION_DEVICE;
        // Flash sections only.
        std::string device_name;      // the flash device the data is for
        u32 operation_mask = 0;       // PGM_OP_ bits asked of the flash
        u64 start_address = 0;        // flash byte address of the first data byte
        u32 flash_index = 0;          // which flash behind the device
        std::vector<PARTITION> partitions;
        std::map<std::string, u64> options;  // the loader families' own settings
        u32 flash_map_type = 0;              // device partitions: 0, or 2, 4, 8
        std::vector<PGMIO_ICB_OPTION> icb_options;  // ICB option list sections only
        // The data: n_bits bits, bit i in byte i/8 at bit i%8.
        u64 n_bits = 0;
        std::vector<u8> bytes;              // held in memory (built, or parsed from memory)
        std::shared_ptr<PGMIO_FILE_VIEW> view;  // or viewed in the file it was read from
        u64 view_offset = 0;

        u64 n_bytes() const { return (n_bits + 7) / 8; }
        // Null when the section holds no data.
        const u8* data() const;
    };

    std::string device_name;
    u32 operation_mask = 0;
    std::map<std::string, u32> options;
    std::vector<SECTION> sections;

    // Adds a kind-0 section holding n_bits of data.
    void set_device_data(std::vector<u8> bytes, u64 n_bits);
    // Adds a section of a kind whose body is a bit count and the bits (0, 1, 2, 3).
    void add_bits_section(u32 kind, std::vector<u8> bytes, u64 n_bits);
    // The section of that kind (kinds 0..3 appear at most once); null without one.
    const SECTION* find_section(u32 kind) const;
    // A PR file: it holds a PR bitstream.
    bool is_pr_file() const { return find_section(SECTION_PR) != nullptr; }
    // Adds a kind-9 (user flash) section holding n_bits of data.
    void set_ufm_data(std::vector<u8> bytes, u64 n_bits);
    // Adds a flash section; the caller may then add partitions and options to it.
    SECTION& add_flash_section(std::string flash_device, u32 operation_mask, std::vector<u8> bytes, u64 n_bits,
                               u64 start_address = 0, u32 flash_index = 0);

    // Adds a kind-10 section: a partition [start, start + n_bytes) of the device's own data.
    SECTION& add_device_partition(u64 start_address, u64 n_bytes, u32 operation_mask, std::string name = "partition",
                                  u32 flash_map_type = 0);

    // Adds a kind-13 section: the ICB option list of a ZELM 10 flash image.
    SECTION& add_icb_option_list(std::vector<PGMIO_ICB_OPTION> options);

    std::vector<u8> to_bytes() const;
    // Parses a whole file image; every section's data is copied. On failure
    // returns false and says why in error.
    static bool from_bytes(const u8* data, std::size_t size, PGMIO_PROGRAMMING_FILE& out, std::string& error);
    // Parses a mapped file; the flash sections' data stay views into it.
    static bool from_view(std::shared_ptr<PGMIO_FILE_VIEW> view, PGMIO_PROGRAMMING_FILE& out, std::string& error);

    bool write(const FIO_PATH& path, std::string* error = nullptr) const;
    // Maps the file and parses it (flash data is not copied).
    static bool read(const FIO_PATH& path, PGMIO_PROGRAMMING_FILE& out, std::string& error);

    // The whole content of a file; false when it can't be opened or read.
    static bool read_file_bytes(const FIO_PATH& path, std::vector<u8>& out);

    // True when the file starts with the magic of this format.
    static bool has_magic(const FIO_PATH& path);
};
