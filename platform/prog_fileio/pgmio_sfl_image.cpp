/*
 * Serves the flash image that a chain element or a programming file carries for a serial flash
 * loader. The option getters read flash section 0 through section_option(), so a missing bit
 * field, section or key ends in the same default. pgm_init_sec_bitfield() overwrites a section's
 * stored bits, while pgmio_check_sfl_file() walks a file's flash sections and stops at the first
 * reason to refuse it. The geometry lookup stands apart and uses a constant table; no state is
 * kept between calls.
 */
#include "prog_fileio/pgmio_sfl_image.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr u16 PAGE_BYTES = 256;
constexpr u32 SERIAL_CONFIGURATION_FAMILY = 10;

struct GEOMETRY_ROW {
    // Matched exactly against a lowered name, so a row containing a capital letter would never be
    // found.
    const char* device;  // lower case
    u16 sector_kb;
};

// Sector sizes of the flash devices' images (page 256 bytes everywhere).
constexpr GEOMETRY_ROW GEOMETRY[] = {
    {"asc-s1", 32},    {"asc-s4", 64},    {"asc-s16", 64},   {"asc-s32", 64},    {"asc-s64", 64},
    {"asc-s128", 256}, {"asc-q128", 64},  {"asc-q256", 64},  {"asc-q512", 64},   {"asc-q768", 64},
    {"asc-q1g", 64},   {"asc-q1536", 64}, {"asc-m256", 64},  {"asc-p256", 64},   {"asc-g64", 64},
    {"asc-h8", 64},    {"asc-w8", 64},
};

std::string lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 0x7F can give.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An option of the element's first flash section (the serial flash loader's image).
u64 section_option(const PGM_CHAIN_ELEMENT& element, const char* key, u64 absent)
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    const PGMIO_BITFIELD::SECTION* section = bitfield != nullptr ? bitfield->section(0) : nullptr;
    if (section == nullptr)
        return absent;
    // find() keeps a stored 0 apart from a missing key: the first returns 0, the second returns
    // `absent`.
    const auto it = section->options.find(key);
    return it != section->options.end() ? it->second : absent;
}

}  // namespace

bool pgmio_flash_geometry(const std::string& device_name, PGMIO_FLASH_GEOMETRY& out)
{
    const std::string name = lower(device_name);
    for (const auto& row : GEOMETRY)
        if (name == row.device) {
            // The first two words stay 0. For "ASC-S128" the record is {0, 0, 256, 256}: 256-byte
            // pages and 256 KB sectors. A name without a row leaves `out` untouched.
            out = PGMIO_FLASH_GEOMETRY{{0, 0, PAGE_BYTES, row.sector_kb}};
            return true;
        }
    return false;
}

bool pgm_get_asc_dev_info(const PGM_CHAIN_ELEMENT& element, const PGM_DEVICE*& device, u32& cascaded_count)
{
    device = element.get_sec_device(0);
    const u64 count = section_option(element, PGMIO_OPT_SFL_CASCADE_COUNT, 1);
    // A count too large for 32 bits becomes 0, which lies outside 1 to 3, instead of being cut to
    // a plausible number: 0x100000001 would otherwise read as 1.
    cascaded_count = count > 0xFFFFFFFFu ? 0 : static_cast<u32>(count);
    return device != nullptr;
}

u32 pgm_get_asc_mode_info(const PGM_CHAIN_ELEMENT& element)
{
    return static_cast<u32>(section_option(element, PGMIO_OPT_SFL_MODE, 0));
}

bool pgm_get_full_erase(const PGM_CHAIN_ELEMENT& element)
{
    return section_option(element, PGMIO_OPT_SFL_FULL_ERASE, 0) != 0;
}

std::string pgm_get_sec_device_name(const PGM_CHAIN_ELEMENT& element, u32 index)
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    return bitfield != nullptr ? bitfield->get_sec_device_name(index) : "";
}

bool pgm_init_sec_bitfield(PGM_CHAIN_ELEMENT& element, const u8* buffer, u32 index)
{
    PGMIO_BITFIELD* bitfield = element.get_bitfield();
    if (bitfield == nullptr || buffer == nullptr || bitfield->section(index) == nullptr)
        return false;
    // Bits round up to whole bytes, so a 12-bit section copies 2 bytes. `buffer` comes without a
    // length and must hold at least that many.
    const u64 bytes = (bitfield->get_qword_sec_bit_size(index) + 7) / 8;
    if (u8* data = bitfield->get_sec_base_address(index))
        std::memcpy(data, buffer, bytes);
    return true;
}

bool pgmio_is_sfl_file(const PGMIO_PROGRAMMING_FILE& file)
{
    // One of these keys with a nonzero value is enough; a key present with value 0 does not mark
    // the file.
    for (const char* key : {PGMIO_OPT_SFL, "sfl_loader", "sfl_loader2"}) {
        const auto it = file.options.find(key);
        if (it != file.options.end() && it->second != 0)
            return true;
    }
    return false;
}

bool pgmio_check_sfl_file(const PGMIO_PROGRAMMING_FILE& file, std::string& reason)
{
    if (!pgmio_is_sfl_file(file))
        return true;
    for (const auto& s : file.sections) {
        if (s.kind != PGMIO_PROGRAMMING_FILE::SECTION_FLASH)
            continue;
        const auto cascade = s.options.find(PGMIO_OPT_SFL_CASCADE_COUNT);
        // A missing count passes, since pgm_get_asc_dev_info() then takes it as 1. The message
        // spells out the limit 3, so it has to change together with the constant.
        if (cascade != s.options.end() &&
            (cascade->second < 1 || cascade->second > PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT)) {
            reason = "flash cascade count " + std::to_string(cascade->second) + " is not 1 to 3";
            return false;
        }
        if (s.n_bits % 8 != 0) {
            reason = "flash section for " + s.device_name + " holds " + std::to_string(s.n_bits) +
                     " bits, not whole bytes";
            return false;
        }
        const auto info = PGM_PCF_CONTAINER::get().get_pcf_file_info(lower(s.device_name));
        // A flash the database does not know is left for the engine to report; only the
        // serial configuration devices are the loader's.
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(s.device_name);
        // The empty() test has to stay ahead of the front() call below. Sections skipped here have
        // still passed the cascade and whole-byte checks.
        if (info.empty() || device == nullptr || device->family() != SERIAL_CONFIGURATION_FAMILY)
            continue;
        if (info.front()->get_device_bit_count() != s.n_bits) {
            reason = "flash section for " + s.device_name + " holds " + std::to_string(s.n_bits) +
                     " bits, but the device's image is " + std::to_string(info.front()->get_device_bit_count()) +
                     " bits";
            return false;
        }
    }
    return true;
}
