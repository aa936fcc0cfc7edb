// The serial-flash part table: one row per part, with the figures of its datasheet. The
// engine and the loaders read every fact of a part from here (identification, size,
// the loader's size code, the legacy flow's signatures); the board's SPI NOR models are
// written apart, from the same datasheets, so a wrong row here fails their tests.
#include "prog_devices/pgmdev_flash_manager.h"

namespace {

// Sizes are given in Mbit and stored as a 32-bit count of bits: the largest part here, 1024 Mbit,
// gives 1073741824. The product would wrap to 0 at 4096 Mbit.
constexpr u32 MBIT = 1024 * 1024;

using SIGNATURES = std::array<u8, 6>;

// Makes the row of a part that is recognised by its electronic signature. The three JEDEC bytes
// stay 0, which flash_id_database_mapping() relies on to leave such rows out of a JEDEC match.
// Names are kept as pointers, so they must be string literals or live as long as the table.
PGMDEV_FLASH_RECORD signature_row(const char* name, u8 signature, u32 mbit, u32 sector_kb, u8 protect, u8 division,
                                  u32 erase_s, SIGNATURES legacy)
{
    PGMDEV_FLASH_RECORD r;
    r.manufacturer_name = "SORVIK";
    r.device_name = name;
    r.sorvik_id = signature;
    r.signature_capable = true;
    // These rows name themselves as default part; rows built in other ways keep the value "NONE".
    r.default_dev = name;
    r.device_bit_size = mbit * MBIT;
    r.device_sector_byte = sector_kb * 1024;
    r.sec_erase_time = erase_s;
    r.protection_value = protect;
    r.protection_division = division;
    r.program_utime = 5000;
    r.legacy_signatures = legacy;
    return r;
}

// Makes the row of a part that is recognised by its JEDEC bytes. The code goes into sorvik_id for
// information, but signature_capable stays false, so a signature lookup passes the row by.
PGMDEV_FLASH_RECORD quad_row(const char* name, u8 type, u8 capacity, u32 mbit, u8 dies, u8 code, u8 division,
                             u8 size_code, SIGNATURES legacy)
{
    PGMDEV_FLASH_RECORD r;
    r.manufacturer_name = "SORVIK";
    r.device_name = name;
    r.mfc_id = 0x20;
    r.memory_type = type;
    r.memory_id = capacity;
    r.sorvik_id = code;
    r.micron_flow = 1;
    r.flag_status = 1;
    r.die_count = dies;
    r.device_bit_size = mbit * MBIT;
    r.device_sector_byte = 64 * 1024;
    // Three address bytes reach 16 MiB, which is 128 Mbit, so a 128-Mbit part still manages with
    // them and a 256-Mbit part needs the fourth.
    r.byte4_addressing = mbit >= 256 ? 1 : 0;
    r.sec_erase_time = 3;
    // The mask has four bits, 2, 3, 4 and 6, and so holds block-protect values up to 15. The
    // divisions passed for these parts run from 9 to 12 and would not fit in the three bits of
    // 0x1C.
    r.protection_value = 0x5C;
    r.bottom_value = 0x20;
    r.protection_division = division;
    r.sdm_support = 1;
    r.program_utime = 5000;
    r.sfl_size_code = size_code;
    r.legacy_signatures = legacy;
    return r;
}

// The position of a row is the index that the manager stores and returns, and searches stop at the
// first match. Inserting or reordering rows therefore changes the indices, and can change the part
// found when two rows share an identification.
std::vector<PGMDEV_FLASH_RECORD> build()
{
    std::vector<PGMDEV_FLASH_RECORD> t;
    // name, signature, Mbit, sector KB, BP bits, division, sector erase s, legacy signatures
    t.push_back(signature_row("VANQS1", 0x10, 1, 32, 0x0C, 3, 3, {16}));
    t.push_back(signature_row("VANQS4", 0x12, 4, 64, 0x1C, 4, 3, {18, 68, 102, 141}));
    t.push_back(signature_row("VANQS16", 0x14, 16, 64, 0x1C, 6, 3, {20, 65, 69, 70, 142}));
    t.push_back(signature_row("VANQS32", 0x15, 32, 64, 0x1C, 7, 3, {21, 71, 74}));
    t.push_back(signature_row("VANQS64", 0x16, 64, 64, 0x1C, 7, 3, {22, 72}));
    {
        PGMDEV_FLASH_RECORD r = signature_row("VANQS128", 0x18, 128, 256, 0x1C, 7, 6, {24});
        // Only this signature part has a size code; the rows before it keep 0, which leaves the
        // user setting alone.
        r.sfl_size_code = 1;
        t.push_back(r);
    }
    // name, type, capacity, Mbit, dies, code, division, size code, legacy signatures
    t.push_back(quad_row("VANQQ128", 0xBA, 0x18, 128, 1, 0x18, 9, 2, {}));
    t.push_back(quad_row("VANQQ256", 0xBA, 0x19, 256, 1, 0x19, 10, 3, {25}));
    t.push_back(quad_row("VANQQ512", 0xBA, 0x20, 512, 2, 0x20, 11, 4, {32}));
    t.push_back(quad_row("VANQQ1024", 0xBA, 0x21, 1024, 4, 0x21, 12, 5, {33}));
    {
        // Size and capacity byte equal those of the 512-Mbit row above; the type byte, 0xBB
        // instead of 0xBA, is what separates the two in a JEDEC match. It takes no legacy
        // signature, as 32 is spoken for.
        PGMDEV_FLASH_RECORD r = quad_row("N25Q512", 0xBB, 0x20, 512, 2, 0x20, 11, 4, {});
        r.manufacturer_name = "KELVOSEMI";
        t.push_back(r);
    }
    {
        PGMDEV_FLASH_RECORD r;
        r.manufacturer_name = "MACRONIX";
        r.device_name = "MX25Z256";
        r.mfc_id = 0xC2;
        r.memory_type = 0x20;
        r.memory_id = 0x19;
        // This value also appears in the 128-Mbit rows. Without signature_capable it is never
        // compared, so it cannot make a lookup ambiguous.
        r.sorvik_id = 0x18;
        r.device_bit_size = 256 * MBIT;
        r.device_sector_byte = 64 * 1024;
        r.byte4_addressing = 1;
        r.sec_erase_time = 2;
        r.protection_value = 0x3C;
        r.protection_division = 10;
        r.program_utime = 3000;
        t.push_back(r);
    }
    {
        PGMDEV_FLASH_RECORD r;
        r.manufacturer_name = "TARRENFLASH";
        r.device_name = "S25FLZ256";
        r.mfc_id = 0x01;
        r.memory_type = 0x02;
        r.memory_id = 0x19;
        r.sorvik_id = 0x18;
        r.spansion_flow = 1;
        r.device_bit_size = 256 * MBIT;
        r.device_sector_byte = 64 * 1024;
        r.byte4_addressing = 1;
        r.sec_erase_time = 3;
        r.protection_value = 0x1C;
        r.bottom_value = 0x20;
        r.protection_division = 9;
        r.program_utime = 2000;
        t.push_back(r);
    }
    {
        PGMDEV_FLASH_RECORD r;
        r.manufacturer_name = "HALDENSEMI";
        r.device_name = "VANQH8";
        r.mfc_id = 0x1F;
        r.memory_type = 0x85;
        r.memory_id = 0x01;
        r.sorvik_id = 0x13;  // the 8-Mbit silicon-ID code: the part answers no signature read
        r.device_bit_size = 8 * MBIT;
        r.device_sector_byte = 64 * 1024;
        r.half_size = 1;
        r.sec_erase_time = 2;
        r.protection_value = 0x0C;
        r.protection_division = 255;
        r.program_utime = 3000;
        t.push_back(r);
    }
    {
        PGMDEV_FLASH_RECORD r;
        r.manufacturer_name = "WENDERSEMI";
        r.device_name = "VANQW8";
        r.mfc_id = 0xBF;
        r.memory_type = 0x25;
        r.memory_id = 0x8E;
        r.sorvik_id = 0x13;  // the 8-Mbit silicon-ID code: the part answers no signature read
        r.aai_mode = 1;
        r.startup_protected = 1;
        r.device_bit_size = 8 * MBIT;
        r.device_sector_byte = 64 * 1024;
        r.sec_erase_time = 1;
        r.protection_value = 0x1C;
        r.protection_division = 4;
        // Ten microseconds, against thousands in the other rows, because this part programs word
        // by word (aai_mode). In a mixed chain the slower parts decide the longest program time.
        r.program_utime = 10;
        t.push_back(r);
    }
    {
        PGMDEV_FLASH_RECORD r;
        r.manufacturer_name = "GENERIC";
        r.device_name = "GENQ64";
        r.mfc_id = 0xEF;
        r.memory_type = 0x40;
        r.memory_id = 0x17;
        r.sorvik_id = 0x16;
        r.device_bit_size = 64 * MBIT;
        r.device_sector_byte = 64 * 1024;
        r.sec_erase_time = 2;
        r.protection_value = 0x1C;
        r.bottom_value = 0x20;
        r.protection_division = 255;
        r.program_utime = 3000;
        t.push_back(r);
    }
    return t;
}

}  // namespace

const std::vector<PGMDEV_FLASH_RECORD>& PGMDEV_FLASH_MANAGER::table()
{
    // Built on the first call and never changed, so row pointers taken from it stay valid until
    // the program ends.
    static const std::vector<PGMDEV_FLASH_RECORD> rows = build();
    return rows;
}
