#pragma once
// Our configuration stream of a device with a secure device manager (the SDM takes
// it through its mailbox): a header, the firmware section, then the fabric section
// (none in an "sdm_only" stream). The layout: pgmio_sdm_file_formats.md. It is the
// kind-0 data of the element's programming file, or a file of its own (.sci).
#include "dorv/dorv_export.h"
#include "base_files/fio_path.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

class PGMIO_SDM_BITSTREAM {
public:
    static constexpr u32 MAGIC = 0x4D445344;  // "DSDM"
    static constexpr u32 VERSION = 1;
    static constexpr u32 SECTION_FIRMWARE = 1;
    static constexpr u32 SECTION_FABRIC = 2;
    // A partial-reconfiguration stream holds this section alone: a region of a
    // configured base design.
    static constexpr u32 SECTION_PARTIAL = 3;
    // Design flags: the design switches a companion TAP in just before the device, or
    // takes it out.
    static constexpr u32 DESIGN_COMPANION_JOIN = 0x1;
    static constexpr u32 DESIGN_COMPANION_LEAVE = 0x2;
    static constexpr u32 MAX_SECTIONS = 2;

    struct SECTION {
        u32 kind = SECTION_FIRMWARE;
        u32 target_id = 0;      // the device's ID code
        u32 subdevice_id = 0;
        std::vector<u8> data;
    };

    u32 design_flags = 0;
    std::vector<SECTION> sections;

    // A stream for a device: firmware of firmware_bytes, then fabric (none when 0),
    // both filled from seed.
    static PGMIO_SDM_BITSTREAM make(u32 idcode, u32 subdevice_id, u64 firmware_bytes, u64 fabric_bytes, u8 seed,
                                    u32 design_flags = 0);

    std::vector<u8> to_bytes() const;
    // Checks the whole layout (header CRC, section order, each section's CRC); false
    // with the reason.
    static bool from_bytes(const u8* data, std::size_t size, PGMIO_SDM_BITSTREAM& out, std::string& error);
    // The sub-device ID of the first section of a stream held as bytes; 0 when the
    // bytes are no stream.
    static u32 peek_subdevice_id(const u8* data, std::size_t size);

    bool write(const FIO_PATH& path, std::string* error = nullptr) const;
    static bool read(const FIO_PATH& path, PGMIO_SDM_BITSTREAM& out, std::string& error);
};
