#pragma once
// The serial-flash part table and, per chain position, which part was found there.
//
// Identification lookup (flash_id_database_mapping):
//  - kind true: bytes[0] is the electronic signature (0xAB), matched against
//    sorvik_id of the rows whose parts answer it;
//  - kind false: the three JEDEC bytes as the loader decodes them, bytes[0] the
//    capacity (memory_id), bytes[1] the type (memory_type), bytes[2] the maker
//    (mfc_id).
// A found part sets the position's mapping index; a JEDEC match also sets the
// position's second mapping (the part is known by its JEDEC identification).
#include "base_types/base_types.h"
#include "prog_devices/pgmdev_flash_record.h"

#include <string>
#include <vector>

class PGMDEV_FLASH_MANAGER {
public:
    static constexpr u32 NO_MAPPING = ~0u;

    // sfl: the serial-flash-loader table; n_positions: chain positions to keep a
    // mapping for. The two flags are accepted for the library's other callers.
    PGMDEV_FLASH_MANAGER(bool sfl, u32 n_positions, bool, bool);

    static const std::vector<PGMDEV_FLASH_RECORD>& table();
    u32 get_n_records() const { return static_cast<u32>(table().size()); }
    // Null past the end.
    const PGMDEV_FLASH_RECORD* get_record(u32 index) const;
    // The row of a part name, ~0 when none.
    static u32 find_by_name(const std::string& device_name);
    // The part the legacy auto-detect flow names by an electronic signature; "" when none.
    static std::string legacy_name(u32 signature);
    // The loader's flash-size code of a part name; 0 when the part has none or is unknown.
    static u32 sfl_size_code(const std::string& device_name);

    bool flash_id_database_mapping(bool kind, u32 position, const u8* bytes);
    // The position's mapping index (second: the JEDEC one), ~0 when unset.
    u32 get_flash_mapping_index(u32 position, bool second = false) const;
    void set_flash_mapping_index(u32 position, u32 index);
    // The record of the part mapped at a position; null when none.
    const PGMDEV_FLASH_RECORD* record(u32 position) const { return get_record(get_flash_mapping_index(position)); }
    std::string sfl_get_device_name(u32 position) const;
    std::string sfl_get_manufacturer_name(u32 position) const;
    // The status bits that hold the block protection of the part mapped at a position
    // (0 when none is mapped): a status read whose bits under this mask differ from the
    // unprotected value means protected sectors.
    u8 sfl_get_protection_mask(u32 position) const;
    // The longest page-program time (µs) of the parts mapped in the chain; 0 when none.
    u32 sfl_get_chain_longest_program_utime() const;

private:
    bool m_sfl;
    std::vector<u32> m_mapping;
    std::vector<u32> m_second;
};
