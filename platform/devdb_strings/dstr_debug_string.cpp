/*
 * Finds a family's debug name by using the family number as an index into a constant table, so an
 * entry's position is its meaning, and adding or removing one in the middle renames every family
 * after it. Numbers outside the table and null entries inside it both end as DSTR_UNKNOWN_FAMILY,
 * so callers can print the result or join it to a key without a null test.
 */
#include "devdb_strings/dstr_debug_string.h"

#include <array>

namespace {

// Debug name of each family number, by value; null where the number names no family.
constexpr std::array<const char*, 77> FAMILY_DEBUG_NAMES = {
    nullptr, // 0
    "QORIN1K",
    "VULDAR20K",
    "VULDAR20KC",
    "VULDAR20KE",
    "VULDARII",
    "PELBROOK",
    "OSMUNDIIGZ",
    "OSMUNDV",
    "OSMUNDVGZ",
    "ASC",
    "TINDLE",
    "QUILLON",
    "BS",
    "WEFTA",
    "HURDEL10GX",
    "HURDEL10LP",
    "HURDELII",
    "HURDELIVE",
    "HURDELV",
    "ZEMPH",
    "DEVICE_EMULATOR",
    "DEVICE_HARDWARE",
    "OSTRABEL",
    "EMBEDDED_PROCESSOR",
    "VANQ1",
    "VANQ2",
    "RINDEL_ARM",
    "MIRVALE",
    "GORSETT",
    "GORSETT_EMULATOR",
    "PLOVAN",
    "DUNMOR10K",
    "DUNMOR10KA",
    "DUNMOR10KB",
    "DUNMOR10KE",
    "DUNMOR6K",
    "DUNMOR8000",
    "KAPPEL",
    "QUENT",
    "BALTOR",
    "KELVO_CFI",
    nullptr, // 42
    nullptr, // 43
    "ZELM3000A",
    "ZELM7000A",
    "ZELM7000AE",
    "ZELM7000B",
    "ZELM7000S",
    "ZELM9000",
    "ZELMV",
    "FENNICK",
    "FENNICK_EMULATOR",
    "DUSKMERE",
    "PERIPHERY",
    "PGM_DUMMY_FAMILY",
    "PGM_EOL_FAMILY",
    "WOBRECK",
    "SDMMC",
    "SOC_HPS",
    "WENDRICK",
    "KORVELQT",
    "KORVELIIGX",
    "KORVELIIGXLITE",
    "KORVELV",
    "VELLIMAR",
    "SYN",
    "HOLLIN",
    "VOLMAR",
    "BRUXEL",
    "JASTREL",
    "GRENDAL",
    "ASHCOMBE",
    "VIRTUAL_JTAG_TAP",
    "PINDREL",
    "MOSSGRAVE",
    "GENERIC",
};

} // namespace

const char* dstr_get_debug_string(i32 family)
{
    // With 77 entries the last valid number is 76. Negative numbers are refused before the cast to
    // an unsigned index is used.
    if (family < 0 || static_cast<std::size_t>(family) >= FAMILY_DEBUG_NAMES.size())
        return DSTR_UNKNOWN_FAMILY;
    const char* name = FAMILY_DEBUG_NAMES[static_cast<std::size_t>(family)];
    // A gap inside the range, such as 42, passes the test above and is caught here.
    return name ? name : DSTR_UNKNOWN_FAMILY;
}
