#pragma once
// The quad-SPI parts the quad-SPI flash loader knows, one row per part, looked up by
// JEDEC ID (first match). Constant data; the table ends with a row whose maker ID,
// device ID and sector bytes are 0 and whose part name is empty.
#include "base_types/base_types.h"

struct DORV_QPFL_FLASH_INFO {
    const char* maker_name;
    const char* part_name;
    u32 selector;              // maker-selection bits ("PGM_PFL_QSPI_MFC"); ~0: always eligible
    u32 maker_id;
    u32 device_id;             // second and third JEDEC ID bytes, second high
    u32 variant;               // fifth ID byte (maker 0x01, device IDs 0x2018 and 0x0219)
    u32 density;               // bits of one flash
    u32 sector_bytes;
    u32 page_program_time;     // microseconds
    u32 program_opcode;
    u32 die_count;
    u32 erase_flags;           // byte 0: flag-status read after erase and program; byte 1: bulk erase is 0xC7
    u32 bulk_erase_time;       // seconds
    u32 sector_erase_time;     // seconds
    u32 sector_erase_opcode;
    u32 addessing_bit;         // 24 or 32
    u32 read_opcode;
    u32 read_status_size;
    u32 expected_status;       // (status & protection mask) when unprotected and quad-enabled
    u32 protection_mask;
    u32 write_status_size;     // 8 or 16
    u32 unprotect_value;
    u32 configuration_flags;   // byte 0: quad enable in a configuration register; byte 1: written with 0x3E
    u32 read_configuration_opcode;
    u32 read_cfg_size;
    u32 configuration_quad_enable_mask;
    u32 configuration_write_size;
    u32 configuration_write_value;
};

// The 55 rows and the sentinel.
extern const DORV_QPFL_FLASH_INFO DORV_QPFL_FLASH_TABLE[56];
