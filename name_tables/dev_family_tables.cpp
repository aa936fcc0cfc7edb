#include "name_tables/name_tables_internal.h"

#include "devdb_strings/dstr_part_constants.h"

#include <iterator>

namespace {

struct NAME_VALUE_SOURCE {
    const char* name;
    i32 value;
};

// Family names in their stored order (not value order); the empty row ends the table.
constexpr NAME_VALUE_SOURCE FAMILY_NAMES[] = {
    {"QORIN1K", 1}, // row 0
    {"VULDAR20K", 2}, // row 1
    {"VULDAR20KC", 3}, // row 2
    {"VULDAR20KE", 4}, // row 3
    {"VULDARII", 5}, // row 4
    {"PELBROOK", 6}, // row 5
    {"OSMUNDIIGZ", 7}, // row 6
    {"OSMUNDV", 8}, // row 7
    {"OSMUNDVGZ", 9}, // row 8
    {"ASC", 10}, // row 9
    {"TINDLE", 11}, // row 10
    {"QUILLON", 12}, // row 11
    {"BS", 13}, // row 12
    {"WEFTA", 14}, // row 13
    {"HURDEL10GX", 15}, // row 14
    {"HURDELII", 17}, // row 15
    {"HURDELIVE", 18}, // row 16
    {"HURDEL10LP", 16}, // row 17
    {"HURDELV", 19}, // row 18
    {"ZEMPH", 20}, // row 19
    {"DEVICE_EMULATOR", 21}, // row 20
    {"DEVICE_HARDWARE", 22}, // row 21
    {"OSTRABEL", 23}, // row 22
    {"EMBEDDED_PROCESSOR", 24}, // row 23
    {"VANQ1", 25}, // row 24
    {"VANQ2", 26}, // row 25
    {"RINDEL_ARM", 27}, // row 26
    {"GORSETT", 29}, // row 27
    {"GORSETT_EMULATOR", 30}, // row 28
    {"PLOVAN", 31}, // row 29
    {"DUNMOR10K", 32}, // row 30
    {"DUNMOR10KA", 33}, // row 31
    {"DUNMOR10KB", 34}, // row 32
    {"DUNMOR10KE", 35}, // row 33
    {"DUNMOR6K", 36}, // row 34
    {"DUNMOR8000", 37}, // row 35
    {"KAPPEL", 38}, // row 36
    {"QUENT", 39}, // row 37
    {"BALTOR", 40}, // row 38
    {"KELVO_CFI", 41}, // row 39
    {"ZELM3000A", 44}, // row 40
    {"ZELM7000A", 45}, // row 41
    {"ZELM7000AE", 46}, // row 42
    {"ZELM7000B", 47}, // row 43
    {"ZELM7000S", 48}, // row 44
    {"ZELM9000", 49}, // row 45
    {"ZELMV", 50}, // row 46
    {"FENNICK", 51}, // row 47
    {"FENNICK_EMULATOR", 52}, // row 48
    {"DUSKMERE", 53}, // row 49
    {"PERIPHERY", 54}, // row 50
    {"PGM_DUMMY_FAMILY", 55}, // row 51
    {"PGM_EOL_FAMILY", 56}, // row 52
    {"WOBRECK", 57}, // row 53
    {"SDMMC", 58}, // row 54
    {"SOC_HPS", 59}, // row 55
    {"WENDRICK", 60}, // row 56
    {"KORVELQT", 61}, // row 57
    {"KORVELIIGX", 62}, // row 58
    {"KORVELIIGXLITE", 63}, // row 59
    {"KORVELV", 64}, // row 60
    {"MIRVALE", 28}, // row 61
    {"VELLIMAR", 65}, // row 62
    {"SYN", 66}, // row 63
    {"HOLLIN", 67}, // row 64
    {"VOLMAR", 68}, // row 65
    {"BRUXEL", 69}, // row 66
    {"JASTREL", 70}, // row 67
    {"GRENDAL", 71}, // row 68
    {"ASHCOMBE", 72}, // row 69
    {"VIRTUAL_JTAG_TAP", 73}, // row 70
    {"PINDREL", 74}, // row 71
    {"MOSSGRAVE", 75}, // row 72
    {"GENERIC", 76}, // row 73
    {"", 0}, // row 74
};

// Family numbers, bitstream block numbers and one configuration scheme, as named.
constexpr NAME_VALUE_SOURCE FAMILY_CONSTANTS[] = {
    {"DEV_FAMILY_PELBROOK", 6}, // row 0
    {"DEV_FAMILY_BRUXEL", 69}, // row 1
    {"DEV_FAMILY_KORVELV", 64}, // row 2
    {"DEV_FAMILY_DUSKMERE", 53}, // row 3
    {"NPCF_BLOCK_CRAM", 37}, // row 4
    {"NPCF_BLOCK_ERAM", 38}, // row 5
    {"NPCF_BLOCK_CB_HEADER2", 6}, // row 6
    {"PGMIO_SLST_X8", 20}, // row 7
    {"DEV_FAMILY_WOBRECK", 57}, // row 8
    {"DEV_FAMILY_HOLLIN", 67}, // row 9
    {"DEV_FAMILY_MOSSGRAVE", 75}, // row 10
    {"NPCF_BLOCK_POSTAMBLE", 39}, // row 11
    {"", -1}, // row 12
};

static_assert(std::size(FAMILY_NAMES) == DEV_FAMILY_NAME_TABLE_SIZE);
static_assert(std::size(FAMILY_CONSTANTS) == DEV_FAMILY_CONSTANT_PAIR_COUNT);

// The number the part database gives its generic family.
constexpr i32 GENERIC_PART_FAMILY = 0x4C1;

template <std::size_t N>
void fill(std::array<DEV_NAME_VALUE, N>& table, const NAME_VALUE_SOURCE (&rows)[N])
{
    for (std::size_t i = 0; i < N; ++i)
        table[i] = DEV_NAME_VALUE{rows[i].name, rows[i].value};
}

} // namespace

DEV_FAMILY_TABLES::DEV_FAMILY_TABLES()
{
    fill(dev_family_name_table, FAMILY_NAMES);
    fill(dev_family_constant_pairs, FAMILY_CONSTANTS);
    generic_family_pair = {DEV_NAME_VALUE{"GENERIC", GENERIC_PART_FAMILY}, DEV_NAME_VALUE{"", 0}};
    generic_part_pair = {DEV_NAME_VALUE{"GENERIC", DEV_PART_GENERIC}, DEV_NAME_VALUE{"", DEV_PART_INVALID}};
}
