#pragma once
// Our part database of flash behind devices: serial NOR flash (family 10) and SD/MMC
// cards (family 58), each under a generic name, with its JEDEC bytes (maker, memory
// type, capacity; the same for every die of a stacked part), flash ID and size.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <array>
#include <string>
#include <vector>

struct GFPDB_PART {
    std::string name;
    u32 family = 0;
    std::array<u8, 3> jedec{};  // 0x9F bytes 0..2; all zero for cards
    u64 size_bytes = 0;
    // maker | memory type << 8 | capacity << 16
    u32 flash_id() const { return u32{jedec[0]} | u32{jedec[1]} << 8 | u32{jedec[2]} << 16; }
    // The parts are kept under their generic names.
    const std::string& generic_name() const { return name; }
};

// The parts of one family.
class GFPDB_FLASH_MANAGER {
public:
    explicit GFPDB_FLASH_MANAGER(u32 family) : m_family(family) {}
    u32 get_family() const { return m_family; }
    // The part of that name (case-insensitive); null when the family has none.
    const GFPDB_PART* get_part(const std::string& name) const;
    // The part answering with these JEDEC bytes; null when none.
    const GFPDB_PART* get_part_by_jedec(const u8* bytes) const;
    // The part whose flash ID (maker | type << 8 | capacity << 16, bits above 23
    // ignored) is `id`, whichever die answered; null when none.
    const GFPDB_PART* get_part_by_flash_id(u32 id) const;
    // The part whose read-ID bytes a loader gives as the memory-info word (maker << 16 |
    // type << 8 | capacity), whichever die answered; null when none.
    const GFPDB_PART* get_part_by_memory_info(u32 memory_info) const;
    // The part of exactly `size_bytes` bytes; null when none.
    const GFPDB_PART* get_part_by_size(u64 size_bytes) const;

private:
    u32 m_family;
};

class GFPDB_HELPER {
public:
    static constexpr u32 FAMILY_SERIAL_NOR = 10;
    static constexpr u32 FAMILY_SDMMC = 58;

    // The manager of the family that holds the part `name`; null for an unknown name.
    // The two flags are accepted for the callers' sake.
    static const GFPDB_FLASH_MANAGER* get_flash_manager(const std::string& name, bool, bool);
    // The manager of a family (FAMILY_SERIAL_NOR or FAMILY_SDMMC); null for another.
    // The flag is accepted for the callers' sake.
    static const GFPDB_FLASH_MANAGER* get_flash_manager(u32 family, bool);
    // Whether the database holds `name` in `family`.
    static bool is_gfpdb_flash(const std::string& name, u32 family, bool, bool);
    static const std::vector<GFPDB_PART>& parts();
};
