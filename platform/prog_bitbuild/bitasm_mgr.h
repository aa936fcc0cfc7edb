#pragma once
// Reads what the bitstream assembler put in files: the sub-device ID of an SDM
// stream, and the key block of a key file (.mky, pgmio_sdm_file_formats.md).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>

class PGMIO_BITFIELD;

class BITASM_MGR {
public:
    // The sub-device ID the element's SDM stream names; 0 when it holds none.
    static u32 get_dminfo_subdevice_id(const PGMIO_BITFIELD* bitfield);
    // The key block of a key file in a malloc'd buffer (std::free), its size in *size;
    // null with *size 0 for a missing or malformed file (`strict` also refuses a key
    // block of a size other than 32 bytes per key).
    static u8* get_mky_fuse_info(const std::string& path, u32* size, bool strict);
};
