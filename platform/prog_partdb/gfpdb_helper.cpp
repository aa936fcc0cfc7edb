/*
 * Looks up flash parts in one built-in table, by name, JEDEC bytes, flash ID or size. A manager
 * holds just a family number and filters the shared table by it, so a part of another family is
 * not found through it. Table and managers are function statics: the pointers handed out stay
 * valid until the program ends and are not the caller's to free.
 */
#include "prog_partdb/gfpdb_helper.h"

#include <algorithm>
#include <cctype>

namespace {
bool same_name(const std::string& a, const std::string& b)
{
    // The size test comes first, as std::equal would otherwise read past a shorter `b`. The casts
    // matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

const std::vector<GFPDB_PART>& GFPDB_HELPER::parts()
{
    // Row order counts, since each lookup returns the first match. The QSPI names count megabits
    // and the card names megabytes: QSPI64MB has 8 << 20 bytes, SDMMC_4MB has 4 << 20.
    static const std::vector<GFPDB_PART> table = {
        {"QSPI8MB", FAMILY_SERIAL_NOR, {0x1F, 0x85, 0x01}, 1u << 20},
        {"QSPI64MB", FAMILY_SERIAL_NOR, {0xEF, 0x40, 0x17}, 8u << 20},
        {"QSPI256MB_A", FAMILY_SERIAL_NOR, {0xC2, 0x20, 0x19}, 32u << 20},
        {"QSPI256MB_B", FAMILY_SERIAL_NOR, {0x01, 0x02, 0x19}, 32u << 20},
        {"SDMMC_4MB", FAMILY_SDMMC, {0, 0, 0}, 4u << 20},
        {"SDMMC_1GB", FAMILY_SDMMC, {0, 0, 0}, 1u << 30},
    };
    return table;
}

const GFPDB_PART* GFPDB_FLASH_MANAGER::get_part(const std::string& name) const
{
    for (const GFPDB_PART& part : GFPDB_HELPER::parts())
        if (part.family == m_family && same_name(part.name, name))
            return &part;
    return nullptr;
}

const GFPDB_PART* GFPDB_FLASH_MANAGER::get_part_by_jedec(const u8* bytes) const
{
    // Reads three bytes from `bytes`. The cards all hold zeros here, so three zero bytes give the
    // first card.
    for (const GFPDB_PART& part : GFPDB_HELPER::parts())
        if (part.family == m_family && std::equal(part.jedec.begin(), part.jedec.end(), bytes))
            return &part;
    return nullptr;
}

const GFPDB_PART* GFPDB_FLASH_MANAGER::get_part_by_flash_id(u32 id) const
{
    for (const GFPDB_PART& part : GFPDB_HELPER::parts())
        if (part.family == m_family && part.flash_id() == (id & 0xFFFFFFu))
            return &part;
    return nullptr;
}

const GFPDB_PART* GFPDB_FLASH_MANAGER::get_part_by_memory_info(u32 memory_info) const
{
    // Swaps the outer bytes to get the flash-ID order: 0xEF4017 becomes 0x1740EF, which is
    // QSPI64MB.
    return get_part_by_flash_id((memory_info >> 16 & 0xFFu) | (memory_info & 0xFF00u) | (memory_info & 0xFFu) << 16);
}

const GFPDB_PART* GFPDB_FLASH_MANAGER::get_part_by_size(u64 size_bytes) const
{
    // Sizes are not unique: 32 << 20 in the NOR family gives QSPI256MB_A, the earlier of two rows.
    for (const GFPDB_PART& part : GFPDB_HELPER::parts())
        if (part.family == m_family && part.size_bytes == size_bytes)
            return &part;
    return nullptr;
}

const GFPDB_FLASH_MANAGER* GFPDB_HELPER::get_flash_manager(u32 family, bool)
{
    static const GFPDB_FLASH_MANAGER nor(FAMILY_SERIAL_NOR);
    static const GFPDB_FLASH_MANAGER card(FAMILY_SDMMC);
    if (family == FAMILY_SERIAL_NOR)
        return &nor;
    if (family == FAMILY_SDMMC)
        return &card;
    return nullptr;
}

const GFPDB_FLASH_MANAGER* GFPDB_HELPER::get_flash_manager(const std::string& name, bool, bool)
{
    // Both families are known to the other overload, so `manager` is not null here.
    for (u32 family : {FAMILY_SERIAL_NOR, FAMILY_SDMMC}) {
        const GFPDB_FLASH_MANAGER* manager = get_flash_manager(family, true);
        if (manager->get_part(name) != nullptr)
            return manager;
    }
    return nullptr;
}

bool GFPDB_HELPER::is_gfpdb_flash(const std::string& name, u32 family, bool, bool)
{
    // The name alone picks the manager; the family is compared afterwards, which works as no name
    // stands in two families.
    const GFPDB_FLASH_MANAGER* manager = get_flash_manager(name, true, true);
    return manager != nullptr && manager->get_family() == family;
}
