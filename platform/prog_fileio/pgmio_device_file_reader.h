#pragma once
// Reads a device's programming file: one of our programming files
// (pgmio_programming_file.h) or an SRAM bitstream file (.dsb). Every refusal is
// posted as a message naming the file and what is wrong.
#include "base_files/fio_path.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgm_child_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// What a programming file holds, with its device names resolved.
struct PGMIO_DEVICE_FILE {
    struct FLASH {
        const PGM_DEVICE* device = nullptr;  // the flash device behind the file's device
        u32 operation_mask = 0;
        u64 start_address = 0;
        u64 n_bits = 0;
        u32 flash_index = 0;
        u32 section_index = 0;  // its data in the bit field
        u32 flash_map_type = 0; // a device partition's flash-map type (0: none)
        std::vector<PGM_CHILD_PARTITION> partitions;
        std::string display_name;  // empty: the flash device's name
    };

    const PGM_DEVICE* device = nullptr;
    std::unique_ptr<PGMIO_BITFIELD> bitfield;  // the device's data and the flash sections
    u32 operation_mask = 0;                    // the operations the file asks for
    bool is_pr = false;                        // the data is a PR bitstream
    std::vector<FLASH> flash;                  // one per flash section, in file order
    std::map<std::string, u32> options;
};

class PGMIO_DEVICE_FILE_READER {
public:
    static bool read(const FIO_PATH& path, PGMIO_DEVICE_FILE& out);

    // The device and the data of a programming file. second_path names a companion
    // file; none is supported, so it must be "none", empty or null (else the read is
    // refused with a message).
    static bool read_file(const FIO_PATH& path, const char* second_path, const PGM_DEVICE*& device,
                          std::unique_ptr<PGMIO_BITFIELD>& bitfield);
};
