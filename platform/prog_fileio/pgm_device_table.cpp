// The device database: our own fictional devices, one row each. Family numbers
// are the device-family numbers; device numbers are unique; every ID code carries
// our maker field (see pgm_device_table.h). A version mask of 0x0FFFFFFF lets any
// silicon revision match.
#include "prog_fileio/pgm_device_table.h"

namespace {

// Family numbers used by the rows.
enum : u32 {
    FAM_KEYED_A = 6,
    FAM_OSMUNDV = 8,
    FAM_ASC = 10,
    FAM_HURDEL10GX = 15,
    FAM_HURDEL10LP = 16,
    FAM_HURDELV = 19,
    FAM_VANQ1 = 25,
    FAM_VANQ2 = 26,
    FAM_SDM_B = 29,
    FAM_KELVO_CFI = 41,
    FAM_ZELM3000A = 44,
    FAM_ZELM7000A = 45,
    FAM_ZELM7000AE = 46,
    FAM_ZELM7000B = 47,
    FAM_ZELM7000S = 48,
    FAM_ZELM9000 = 49,
    FAM_ZELMV = 50,
    FAM_SDM_A = 51,
    FAM_DUMMY = PGM_DUMMY_FAMILY,
    FAM_KEYED_B = 57,
    FAM_SDMMC = 58,
    FAM_KORVELV = 64,
    FAM_KEYED_C = 67,
    FAM_BRUXEL = 69,
    FAM_GRENDAL = 71,
    FAM_ASHCOMBE = 72,
    FAM_MOSSGRAVE = 75,
    FAM_GENERIC = 76,
};

// Kind words of the configuration EPROMs. VANQ2 devices seated in a socket (adapter
// mapping 1) are reached only through the programming adapter.
constexpr u32 KIND_VANQ1 = 25;
constexpr u32 KIND_VANQ2 = 26;

constexpr u32 ANY_VERSION = 0x0FFFFFFFu;

// SRAM FPGAs, 10-bit IR.
//   0 bypass, 1 sample/preload, 3 idcode, 12 configure (the configuration data
//   register follows), 16 status (CONF_DONE), 19 start-up, 22 halt the configuration
//   clock / shift IO control bits, 23 and 24 debug-hub data and instruction,
//   28 leave the configuration mode, 38 and 39 engage and release the active
//   configuration pins, 40 preamble.
constexpr PGM_INSTR_TABLE SRAM_FPGA_INSTRUCTIONS = pgm_make_instr_table({
    {0, 0x3FF}, {1, 0x055}, {3, 0x059}, {12, 0x0C2}, {16, 0x0D4}, {19, 0x0E3}, {22, 0x0A6},
    {23, 0x0E8}, {24, 0x0E9}, {28, 0x0B1}, {38, 0x1C8}, {39, 0x1C9}, {40, 0x1D0},
});

// FPGAs with key storage: the SRAM set plus the key instructions
//   28 leave the configuration mode, which also enters key programming,
//   29 fuse programming, 30 non-volatile key preparation, 31 non-volatile key,
//   32 volatile key, 33 key status, 34 non-volatile and 35 volatile tamper
//   protection, 36 tamper confirmation, 37 key set-up, 52 non-volatile key lock,
//   53 tamper fuse enable, 54 tamper fuse programming.
constexpr PGM_INSTR_TABLE KEY_FPGA_INSTRUCTIONS = pgm_make_instr_table({
    {0, 0x3FF}, {1, 0x055}, {3, 0x059}, {12, 0x0C2}, {16, 0x0D4}, {19, 0x0E3}, {22, 0x0A6},
    {23, 0x0E8}, {24, 0x0E9}, {28, 0x0B1}, {29, 0x131}, {30, 0x132}, {31, 0x133}, {32, 0x134},
    {33, 0x135}, {34, 0x136}, {35, 0x137}, {36, 0x138}, {37, 0x139}, {38, 0x1C8}, {39, 0x1C9},
    {40, 0x1D0}, {52, 0x13A}, {53, 0x13B}, {54, 0x13C},
});

// Flash FPGA: the SRAM set plus its internal flash
//   5 ISP enable, 7 ISP exit, 10 address shift, 15 flash read, 45 flash write,
//   47 flash erase, 48 flash busy status.
constexpr PGM_INSTR_TABLE FLASH_FPGA_INSTRUCTIONS = pgm_make_instr_table({
    {0, 0x3FF}, {1, 0x055}, {3, 0x059}, {5, 0x2CC}, {7, 0x201}, {10, 0x203}, {12, 0x0C2},
    {15, 0x2A7}, {16, 0x0D4}, {19, 0x0E3}, {22, 0x0A6}, {23, 0x0E8}, {24, 0x0E9}, {28, 0x0B1},
    {38, 0x1C8}, {39, 0x1C9}, {40, 0x1D0}, {45, 0x2B4}, {47, 0x2B2}, {48, 0x2B8},
});

// ZELM 10 flash FPGAs: the flash FPGA set (SRAM, hub and internal flash) plus the
// in-system programming of its flash
//   2 boundary-scan preload, 6 ISP enable with the I/O clamped, 11 flash erase (a
//   sector or a page at the loaded address), 13 and 14 low- and high-margin flash
//   read, 25 and 26 enter and leave real-time ISP, 44 flash program.
constexpr PGM_INSTR_TABLE ZELM10_INSTRUCTIONS = pgm_make_instr_table({
    {0, 0x3FF}, {1, 0x055}, {2, 0x001}, {3, 0x059}, {5, 0x2CC}, {6, 0x2CD}, {7, 0x201}, {10, 0x203},
    {11, 0x2F2}, {12, 0x0C2}, {13, 0x2A5}, {14, 0x2A6}, {15, 0x2A7}, {16, 0x0D4}, {19, 0x0E3},
    {22, 0x0A6}, {23, 0x0E8}, {24, 0x0E9}, {25, 0x2CE}, {26, 0x2CF}, {28, 0x0B1}, {38, 0x1C8},
    {39, 0x1C9}, {40, 0x1D0}, {44, 0x2B3}, {45, 0x2B4}, {47, 0x2B2}, {48, 0x2B8},
});

// Flash CPLDs, 10-bit IR.
//   0 bypass, 1 sample/preload, 3 idcode, 5 ISP enable, 7 ISP exit, 10 address
//   shift, 11 erase, 12 program, 13..15 array read (low margin, high margin,
//   normal), 23 debug-hub data (0x00C) and 24 debug-hub node instruction (0x00E:
//   its data register takes the node instruction code | 0x400), 25 ISP enable in the
//   background, 26 ISP exit in the background, 27 override before ISP enable.
constexpr PGM_INSTR_TABLE FLASH_CPLD_INSTRUCTIONS = pgm_make_instr_table({
    {0, 0x3FF}, {1, 0x055}, {3, 0x059}, {5, 0x2CC}, {7, 0x201}, {10, 0x203}, {11, 0x2F2},
    {12, 0x2F4}, {13, 0x2A5}, {14, 0x2A6}, {15, 0x2A7}, {23, 0x00C}, {24, 0x00E}, {25, 0x2CD},
    {26, 0x202}, {27, 0x2CF},
});

// Flash configuration devices (ASHCOMBE, and VANQE: the same device on GRENDAL
// silicon), 10-bit IR: 0 bypass, 1 sample/preload, 3 and 6 idcode (of the silicon),
// 5 ISP mode, 7 ISP exit (wait), 10 address, 11 block erase, 12 program, 15 program
// set-up and read, 18 start configuration, 21 silicon ID, 43 arm the erase after an
// ISP entry (VANQE). A VANQE takes 5..43 through its silicon's debug hub, whose node
// instruction register takes code | 0x400.
constexpr PGM_INSTR_TABLE ASHCOMBE_INSTRUCTIONS = pgm_make_instr_table({
    {0, 0x3FF}, {1, 0x055}, {3, 0x059}, {5, 0x2CC}, {6, 0x059}, {7, 0x201}, {10, 0x203}, {11, 0x2F2},
    {12, 0x2F4}, {15, 0x2A7}, {18, 0x2E8}, {21, 0x2E9}, {43, 0x2EA},
});

// EEPROM CPLDs and configuration EPROMs, 10-bit IR: 0 bypass, 1 sample/preload,
// 3 idcode, 5 ISP enable, 7 ISP exit, 10 address shift, 11 erase, 12 program,
// 15 read.
constexpr PGM_INSTR_TABLE EEPROM_INSTRUCTIONS = pgm_make_instr_table({
    {0, 0x3FF}, {1, 0x055}, {3, 0x059}, {5, 0x2CC}, {7, 0x201}, {10, 0x203}, {11, 0x2F2},
    {12, 0x2F4}, {15, 0x2A7},
});

// EEPROM configuration devices (VANQ2), 10-bit IR: 0 bypass, 1 sample/preload,
// 3 idcode, 5 ISP enable, 7 ISP exit, 8 load the first data word, 9 start of a
// programming or read pass, 10 address, 11 bulk erase, 12 program, 15 read,
// 16 status, 17 silicon ID, 18 initiate configuration.
constexpr PGM_INSTR_TABLE VANQ2_INSTRUCTIONS = pgm_make_instr_table({
    {0, 0x3FF}, {1, 0x055}, {3, 0x059}, {5, 0x2CC}, {7, 0x201}, {8, 0x2E1}, {9, 0x2E2}, {10, 0x203},
    {11, 0x2F2}, {12, 0x2F4}, {15, 0x2A7}, {16, 0x2E6}, {17, 0x2E7}, {18, 0x2E8},
});

// FPGAs with a secure device manager, 10-bit IR: 0 bypass, 1 sample/preload, 3 idcode
// (their configuration, flash, keys and fuses go through the SDM's mailbox, 0x0F0).
constexpr PGM_INSTR_TABLE SDM_FPGA_INSTRUCTIONS = pgm_make_instr_table({{0, 0x3FF}, {1, 0x055}, {3, 0x059}});

// Devices that only know the mandatory instructions.
constexpr PGM_INSTR_TABLE PLAIN_8_INSTRUCTIONS = pgm_make_instr_table({{0, 0xFF}, {1, 0x05}, {3, 0x09}});
constexpr PGM_INSTR_TABLE PLAIN_4_INSTRUCTIONS = pgm_make_instr_table({{0, 0xF}, {1, 0x5}});

PGM_JTAG_INFO jtag(u32 ir_length, u32 part)
{
    return PGM_JTAG_INFO(ir_length, {PGM_IDCODE{pgm_table_idcode(0, part), ANY_VERSION}});
}

PGM_JTAG_INFO no_jtag() { return PGM_JTAG_INFO(); }

// ID codes the devices' own silicon fixes, outside our maker field: every flash
// configuration device of family 72 answers the first (its size comes from its silicon
// ID), and the GRENDAL silicon that VANQE devices are built on answers the second,
// the ID code of flash CPLD 1147.
constexpr u32 CONFIGURATION_DEVICE_IDCODE = 0x0100A0DD;
constexpr u32 GRENDAL_1147_IDCODE = 0x020A40DD;

PGM_JTAG_INFO fixed_jtag(u32 idcode) { return PGM_JTAG_INFO(10, {PGM_IDCODE{idcode, ANY_VERSION}}); }

}  // namespace

const std::vector<PGM_DEVICE_DESCRIPTION>& pgm_device_table()
{
    // name, base family, family, device number, kind, JTAG, instructions, display name,
    // configuration length
    static const std::vector<PGM_DEVICE_DESCRIPTION> table = {
        // SRAM FPGAs. The last number is the configuration length in bits: the image
        // a bitstream file must hold for the device. A two-pass device (KV2G40) takes
        // the same image in both passes. BX1A10 receives byte-alignment pads ahead of
        // its stream, which depend on its chain position; they are not part of the
        // image. OV4E20's IOCSR image is loaded apart and not counted.
        {"HV5F30", FAM_HURDELV, FAM_HURDELV, 2001, 0, jtag(10, 0x5A30), KEY_FPGA_INSTRUCTIONS, "", 2621440},
        {"HV5F60", FAM_HURDELV, FAM_HURDELV, 2002, 0, jtag(10, 0x5A60), KEY_FPGA_INSTRUCTIONS, "", 4718592},
        {"HV5F160", FAM_HURDELV, FAM_HURDELV, 2003, 0, jtag(10, 0x5AA0), KEY_FPGA_INSTRUCTIONS, "", 16777216},
        {"OV4E20", FAM_OSMUNDV, FAM_OSMUNDV, 2011, 0, jtag(10, 0x5B20), KEY_FPGA_INSTRUCTIONS, "", 1492992},
        {"HX1G70", FAM_HURDEL10GX, FAM_HURDEL10GX, 2021, 0, jtag(10, 0x5C70), KEY_FPGA_INSTRUCTIONS, "", 7340032},
        {"HX1G280", FAM_HURDEL10GX, FAM_HURDEL10GX, 2022, 0, jtag(10, 0x5C28), KEY_FPGA_INSTRUCTIONS, "", 83886080},
        // Its stream is longer than the old network cable takes in one shift.
        {"HX1G400", FAM_HURDEL10GX, FAM_HURDEL10GX, 2023, 0, jtag(10, 0x5C40), KEY_FPGA_INSTRUCTIONS, "", 104857600},
        {"BX1A10", FAM_BRUXEL, FAM_BRUXEL, 2031, 0, jtag(10, 0x5D10), KEY_FPGA_INSTRUCTIONS, "", 1245184},
        {"HL1P25", FAM_HURDEL10LP, FAM_HURDEL10LP, 2042, 0, jtag(10, 0x5E25), SRAM_FPGA_INSTRUCTIONS, "", 2883584},
        {"KV2G40", FAM_KORVELV, FAM_KORVELV, 2041, 0, jtag(10, 0x5E40), KEY_FPGA_INSTRUCTIONS, "", 3932160},
        // FPGAs with a secure device manager; their stream length is the stream's own.
        {"SA7M10", FAM_SDM_A, FAM_SDM_A, 2301, 0, jtag(10, 0x6A10), SDM_FPGA_INSTRUCTIONS, ""},
        {"SA7M40", FAM_SDM_A, FAM_SDM_A, 2302, 0, jtag(10, 0x6A40), SDM_FPGA_INSTRUCTIONS, ""},
        {"SB5N20", FAM_SDM_B, FAM_SDM_B, 2311, 0, jtag(10, 0x6B20), SDM_FPGA_INSTRUCTIONS, ""},
        // The TAP SA7M40 designs may switch in front of the device.
        {"SA7-HPS", FAM_GENERIC, FAM_GENERIC, 2303, 0, jtag(8, 0x6A4F), PLAIN_8_INSTRUCTIONS, ""},
        // FPGAs known here only for their keys.
        {"KA6K10", FAM_KEYED_A, FAM_KEYED_A, 2201, 0, jtag(10, 0x5E06), KEY_FPGA_INSTRUCTIONS, "", 1048576},
        {"KB5K20", FAM_KEYED_B, FAM_KEYED_B, 2202, 0, jtag(10, 0x5E57), KEY_FPGA_INSTRUCTIONS, ""},
        {"KC6K30", FAM_KEYED_C, FAM_KEYED_C, 2203, 0, jtag(10, 0x5E67), KEY_FPGA_INSTRUCTIONS, ""},
        // Flash FPGA (configurable in SRAM too; the length is that of its SRAM image).
        {"MG3S16", FAM_MOSSGRAVE, FAM_MOSSGRAVE, 2051, 0, jtag(10, 0x5F16), FLASH_FPGA_INSTRUCTIONS, "", 1703936},
        {"ZL10-M08", FAM_MOSSGRAVE, FAM_MOSSGRAVE, 2053, 0, jtag(10, 0x5F08), ZELM10_INSTRUCTIONS, "", 131072},
        {"ZL10-M16", FAM_MOSSGRAVE, FAM_MOSSGRAVE, 2054, 0, jtag(10, 0x5F10), ZELM10_INSTRUCTIONS, "", 262144},
        // Flash CPLDs; device 1147 is the one whose ID codes configuration devices of
        // family 72 may also answer with.
        // Their flash sizes, silicon IDs and marker bits: pgmio_zelmii_info.cpp.
        {"GRD-M02", FAM_GRENDAL, FAM_GRENDAL, 1137, 0, jtag(10, 0xA602), FLASH_CPLD_INSTRUCTIONS, ""},
        {"GRD-M04", FAM_GRENDAL, FAM_GRENDAL, 1140, 0, jtag(10, 0xA604), FLASH_CPLD_INSTRUCTIONS, ""},
        {"GRD-M07", FAM_GRENDAL, FAM_GRENDAL, 1143, 0, jtag(10, 0xA607), FLASH_CPLD_INSTRUCTIONS, ""},
        {"GRD-M07A", FAM_GRENDAL, FAM_GRENDAL, 1144, 0, jtag(10, 0xA608), FLASH_CPLD_INSTRUCTIONS, ""},
        {"GRD-M11", FAM_GRENDAL, FAM_GRENDAL, 1147, 0, fixed_jtag(GRENDAL_1147_IDCODE), FLASH_CPLD_INSTRUCTIONS, ""},
        {"GRD-M05", FAM_GRENDAL, FAM_GRENDAL, 2052, 0, jtag(10, 0xA605), FLASH_CPLD_INSTRUCTIONS, ""},
        {"ZLV-V24", FAM_ZELMV, FAM_ZELMV, 2061, 0, jtag(10, 0xA724), FLASH_CPLD_INSTRUCTIONS, ""},
        // Device 1159 and its early silicon, which a probe of the chain tells apart.
        {"ZLV-V40", FAM_ZELMV, FAM_ZELMV, 1159, 0, jtag(10, 0xA740), FLASH_CPLD_INSTRUCTIONS, ""},
        {"ZLV-V40E", FAM_ZELMV, FAM_ZELMV, 2062, 0, jtag(10, 0xA741), FLASH_CPLD_INSTRUCTIONS, ""},
        // EEPROM CPLDs.
        {"ZLA-A32", FAM_ZELM3000A, FAM_ZELM3000A, 2071, 0, jtag(10, 0xB332), EEPROM_INSTRUCTIONS, ""},
        {"ZLA-B64", FAM_ZELM7000A, FAM_ZELM7000A, 2081, 0, jtag(10, 0xB464), EEPROM_INSTRUCTIONS, ""},
        {"ZLE-C28", FAM_ZELM7000AE, FAM_ZELM7000AE, 2091, 0, jtag(10, 0xB528), EEPROM_INSTRUCTIONS, ""},
        {"ZLB-D56", FAM_ZELM7000B, FAM_ZELM7000B, 2101, 0, jtag(10, 0xB656), EEPROM_INSTRUCTIONS, ""},
        // EEPROM CPLDs whose device codes select the row orders of their data
        // registers (712: group A, 711: group B), and a full-size one.
        {"ZLE-G32", FAM_ZELM7000AE, FAM_ZELM7000AE, 712, 0, jtag(10, 0xB532), EEPROM_INSTRUCTIONS, ""},
        {"ZLB-G16", FAM_ZELM7000B, FAM_ZELM7000B, 711, 0, jtag(10, 0xB616), EEPROM_INSTRUCTIONS, ""},
        {"ZLE-C160", FAM_ZELM7000AE, FAM_ZELM7000AE, 2092, 0, jtag(10, 0xB560), EEPROM_INSTRUCTIONS, ""},
        {"ZLS-S32", FAM_ZELM7000S, FAM_ZELM7000S, 2111, 0, jtag(10, 0xB732), EEPROM_INSTRUCTIONS, ""},
        {"ZLS-S44", FAM_ZELM7000S, FAM_ZELM7000S, 2112, 0, jtag(10, 0xB744), EEPROM_INSTRUCTIONS, ""},
        // ZELMS CPLDs whose device numbers take their own in-socket paths (their
        // records: pgm_zelms_records.cpp).
        {"ZLS-T14", FAM_ZELM7000S, FAM_ZELM7000S, 714, 0, jtag(10, 0xB714), EEPROM_INSTRUCTIONS, ""},
        {"ZLS-T25", FAM_ZELM7000S, FAM_ZELM7000S, 725, 0, jtag(10, 0xB725), EEPROM_INSTRUCTIONS, ""},
        {"ZLS-T26", FAM_ZELM7000A, FAM_ZELM7000A, 726, 0, jtag(10, 0xB726), EEPROM_INSTRUCTIONS, ""},
        {"ZLS-T27", FAM_ZELM7000S, FAM_ZELM7000S, 727, 0, jtag(10, 0xB727), EEPROM_INSTRUCTIONS, ""},
        {"ZLS-T29", FAM_ZELM7000S, FAM_ZELM7000S, 729, 0, jtag(10, 0xB729), EEPROM_INSTRUCTIONS, ""},
        {"ZLS-T30", FAM_ZELM7000S, FAM_ZELM7000S, 730, 0, jtag(10, 0xB730), EEPROM_INSTRUCTIONS, ""},
        {"ZL9-N80", FAM_ZELM9000, FAM_ZELM9000, 2121, 0, jtag(10, 0xB880), EEPROM_INSTRUCTIONS, ""},
        // Configuration EPROMs.
        {"VQ1-C16", FAM_VANQ1, FAM_VANQ1, 2131, KIND_VANQ1, jtag(10, 0xC116), EEPROM_INSTRUCTIONS, ""},
        // VANQ2 configuration devices (their silicon IDs: pgm_cpld_device_data.h); the
        // second is a twin of the first with its own ID codes.
        {"VQ2-C64", FAM_VANQ2, FAM_VANQ2, 2141, KIND_VANQ2, jtag(10, 0xC264), VANQ2_INSTRUCTIONS, ""},
        {"VQ2-C64L", FAM_VANQ2, FAM_VANQ2, 2142, KIND_VANQ2, jtag(10, 0xC265), VANQ2_INSTRUCTIONS, ""},
        // Flash configuration device on the JTAG chain.
        // Their size, silicon IDs and blocks: pgmio_ashcombe_info.cpp.
        {"ASH-F04", FAM_ASHCOMBE, FAM_ASHCOMBE, 2150, 0, fixed_jtag(CONFIGURATION_DEVICE_IDCODE), ASHCOMBE_INSTRUCTIONS, ""},
        {"ASH-F08", FAM_ASHCOMBE, FAM_ASHCOMBE, 2151, 0, fixed_jtag(CONFIGURATION_DEVICE_IDCODE), ASHCOMBE_INSTRUCTIONS, ""},
        {"ASH-F16", FAM_ASHCOMBE, FAM_ASHCOMBE, 2152, 0, fixed_jtag(CONFIGURATION_DEVICE_IDCODE), ASHCOMBE_INSTRUCTIONS, ""},
        // The same devices on GRENDAL silicon (VANQE); the chain check admits them on
        // a board position answering the silicon's ID code.
        {"ASH-E04", FAM_ASHCOMBE, FAM_ASHCOMBE, 2153, 0, fixed_jtag(CONFIGURATION_DEVICE_IDCODE), ASHCOMBE_INSTRUCTIONS, ""},
        {"ASH-E08", FAM_ASHCOMBE, FAM_ASHCOMBE, 2154, 0, fixed_jtag(CONFIGURATION_DEVICE_IDCODE), ASHCOMBE_INSTRUCTIONS, ""},
        {"ASH-E16", FAM_ASHCOMBE, FAM_ASHCOMBE, 2155, 0, fixed_jtag(CONFIGURATION_DEVICE_IDCODE), ASHCOMBE_INSTRUCTIONS, ""},
        // Serial configuration devices (reached through an FPGA or in active-serial
        // mode; no TAP of their own).
        {"ASC-S16", FAM_ASC, FAM_ASC, 2161, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-S64", FAM_ASC, FAM_ASC, 2162, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-Q256", FAM_ASC, FAM_ASC, 2163, 0, no_jtag(), pgm_make_instr_table({}), ""},
        // Images for the serial flash loader, one row per flash size (cascade totals
        // included). Type codes 97, 102, 106, 110 and 114 make the loader identify the
        // part by its JEDEC bytes rather than by its signature.
        {"ASC-S1", FAM_ASC, FAM_ASC, 2164, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-S4", FAM_ASC, FAM_ASC, 2165, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-S32", FAM_ASC, FAM_ASC, 2166, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-S128", FAM_ASC, FAM_ASC, 2167, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-Q128", FAM_ASC, FAM_ASC, 97, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-M256", FAM_ASC, FAM_ASC, 102, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-P256", FAM_ASC, FAM_ASC, 106, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-G64", FAM_ASC, FAM_ASC, 110, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-Q1G", FAM_ASC, FAM_ASC, 114, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-Q512", FAM_ASC, FAM_ASC, 2168, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-Q768", FAM_ASC, FAM_ASC, 2169, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-Q1536", FAM_ASC, FAM_ASC, 2170, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-H8", FAM_ASC, FAM_ASC, 2172, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"ASC-W8", FAM_ASC, FAM_ASC, 2173, 0, no_jtag(), pgm_make_instr_table({}), ""},
        // Parallel flash and SD/MMC cards reached through loader logic.
        {"CFI-F128", FAM_KELVO_CFI, FAM_KELVO_CFI, 2171, 0, no_jtag(), pgm_make_instr_table({}), ""},
        // CFI flash densities of the parallel flash loader: device number 690 + log2(Mbit).
        {"CFI_8Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 693, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"CFI_16Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 694, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"CFI_32Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 695, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"CFI_64Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 696, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"CFI_128Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 697, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"CFI_256Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 698, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"CFI_512Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 699, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"CFI_1Gb", FAM_KELVO_CFI, FAM_KELVO_CFI, 700, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"CFI_2Gb", FAM_KELVO_CFI, FAM_KELVO_CFI, 701, 0, no_jtag(), pgm_make_instr_table({}), ""},
        // Quad-SPI flash images of the quad-SPI flash loader (parallel flashes: their total).
        {"QSPI_4Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2243, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI_8Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2244, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI_16Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2245, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI_32Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2246, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI_64Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2247, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI_128Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2248, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI_256Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2249, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI_512Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2250, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI_1024Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2251, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI_2Gb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2252, 0, no_jtag(), pgm_make_instr_table({}), ""},
        // NAND flash densities of the NAND flash loader (named by size, family 41).
        {"NAND_8Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2443, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"NAND_16Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2444, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"NAND_32Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2445, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"NAND_64Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2446, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"NAND_128Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2447, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"NAND_256Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2448, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"NAND_512Mb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2449, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"NAND_1Gb", FAM_KELVO_CFI, FAM_KELVO_CFI, 2450, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"SDM-C08", FAM_SDMMC, FAM_SDMMC, 2181, 0, no_jtag(), pgm_make_instr_table({}), ""},
        // Flash and cards behind a secure device manager, under the part database's
        // generic names (their sizes and IDs: prog_partdb/gfpdb_helper.cpp).
        {"QSPI8MB", FAM_ASC, FAM_ASC, 2320, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI64MB", FAM_ASC, FAM_ASC, 2321, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI256MB_A", FAM_ASC, FAM_ASC, 2322, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"QSPI256MB_B", FAM_ASC, FAM_ASC, 2323, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"SDMMC_4MB", FAM_SDMMC, FAM_SDMMC, 2324, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {"SDMMC_1GB", FAM_SDMMC, FAM_SDMMC, 2325, 0, no_jtag(), pgm_make_instr_table({}), ""},
        // Devices of no programmable family: one with an ID code, one without.
        {"GEN-X8", FAM_GENERIC, FAM_GENERIC, 2191, 0, jtag(8, 0xE008), PLAIN_8_INSTRUCTIONS, ""},
        {"NID-B4", FAM_GENERIC, FAM_GENERIC, 2192, 0, PGM_JTAG_INFO(4, {}, true), PLAIN_4_INSTRUCTIONS, ""},
        // Placeholders: a file for several devices, and a dummy JTAG position.
        {"MULTIPLE", 0, 0, 2901, 0, no_jtag(), pgm_make_instr_table({}), ""},
        {PGM_DUMMY_PART_NAME, FAM_DUMMY, FAM_DUMMY, 2902, 0, PGM_JTAG_INFO(1, {}, true), pgm_make_instr_table({{0, 0x1}}), ""},
    };
    return table;
}
