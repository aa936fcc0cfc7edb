/*
 * Matches identification bytes against the part table and remembers, for each chain position, the
 * row that was found. The position-based queries go from the stored index through record() to the
 * row, and fall back to an empty string or 0 when nothing is mapped. Only
 * flash_id_database_mapping() and set_flash_mapping_index() change this state.
 */
#include "prog_devices/pgmdev_flash_manager.h"

#include <algorithm>
#include <cstring>

PGMDEV_FLASH_MANAGER::PGMDEV_FLASH_MANAGER(bool sfl, u32 n_positions, bool, bool)
    : m_sfl(sfl), m_mapping(n_positions, NO_MAPPING), m_second(n_positions, NO_MAPPING)
{
}

const PGMDEV_FLASH_RECORD* PGMDEV_FLASH_MANAGER::get_record(u32 index) const
{
    return index < table().size() ? &table()[index] : nullptr;
}

u32 PGMDEV_FLASH_MANAGER::find_by_name(const std::string& device_name)
{
    for (u32 i = 0; i < table().size(); ++i)
        if (device_name == table()[i].device_name)
            return i;
    return NO_MAPPING;
}

std::string PGMDEV_FLASH_MANAGER::legacy_name(u32 signature)
{
    // Unused entries of legacy_signatures are 0, so a search for 0 would hit the first row with a
    // spare entry.
    if (signature == 0)
        return "";
    for (const PGMDEV_FLASH_RECORD& r : table())
        if (std::find(r.legacy_signatures.begin(), r.legacy_signatures.end(), signature) != r.legacy_signatures.end())
            return r.device_name;
    return "";
}

u32 PGMDEV_FLASH_MANAGER::sfl_size_code(const std::string& device_name)
{
    const u32 row = find_by_name(device_name);
    // NO_MAPPING is larger than any row number, so this one comparison also handles an unknown
    // name.
    return row < table().size() ? table()[row].sfl_size_code : 0;
}

bool PGMDEV_FLASH_MANAGER::flash_id_database_mapping(bool kind, u32 position, const u8* bytes)
{
    if (bytes == nullptr || position >= m_mapping.size() || !m_sfl)
        return false;
    for (u32 i = 0; i < table().size(); ++i) {
        const PGMDEV_FLASH_RECORD& r = table()[i];
        // The first matching row wins. Several rows carry 0x18 in sorvik_id, and signature_capable
        // leaves just the one that answers the signature read. Rows known only by signature have
        // zero JEDEC bytes, so the last condition keeps an all-zero answer from matching them.
        const bool match = kind ? r.signature_capable && r.sorvik_id == bytes[0]
                                : r.memory_id == bytes[0] && r.memory_type == bytes[1] && r.mfc_id == bytes[2] &&
                                      (r.mfc_id != 0 || r.memory_type != 0);
        if (!match)
            continue;
        m_mapping[position] = i;
        // A signature match leaves the second mapping as it was, so an earlier JEDEC result
        // survives it.
        if (!kind)
            m_second[position] = i;
        return true;
    }
    return false;
}

u32 PGMDEV_FLASH_MANAGER::get_flash_mapping_index(u32 position, bool second) const
{
    if (position >= m_mapping.size())
        return NO_MAPPING;
    return second ? m_second[position] : m_mapping[position];
}

void PGMDEV_FLASH_MANAGER::set_flash_mapping_index(u32 position, u32 index)
{
    if (position < m_mapping.size())
        m_mapping[position] = index;
}

std::string PGMDEV_FLASH_MANAGER::sfl_get_device_name(u32 position) const
{
    const PGMDEV_FLASH_RECORD* r = record(position);
    return r != nullptr ? r->device_name : "";
}

std::string PGMDEV_FLASH_MANAGER::sfl_get_manufacturer_name(u32 position) const
{
    const PGMDEV_FLASH_RECORD* r = record(position);
    return r != nullptr ? r->manufacturer_name : "";
}

u32 PGMDEV_FLASH_MANAGER::sfl_get_chain_longest_program_utime() const
{
    u32 longest = 0;
    // Unmapped positions hold NO_MAPPING, for which get_record() returns null, and so drop out of
    // the maximum.
    for (u32 index : m_mapping)
        if (const PGMDEV_FLASH_RECORD* r = get_record(index))
            longest = std::max(longest, r->program_utime);
    return longest;
}

u8 PGMDEV_FLASH_MANAGER::sfl_get_protection_mask(u32 position) const
{
    const PGMDEV_FLASH_RECORD* r = record(position);
    return r != nullptr ? r->protection_value : 0;
}
