/*
 * Builds the table that the device-information manager serves, indexed directly by family number.
 * Two compact constant lists hold the data: one for configuration timing and status registers, one
 * for the additions of the SDM families. make_records() numbers the rows, then overlays the first
 * list and after it the second. The result is built once, on first use, and is read-only from then
 * on.
 */
#include "prog_devices/pgmdev_family_records.h"

namespace {

// One row per family that has JTAG or passive-serial configuration data; every
// other family keeps a record with its number and nothing else.
struct ROW {
    // The initialisers in ROWS are positional, so the order of these fields is the order of the
    // columns there; a field added or moved here shifts the meaning of each row.
    u32 family;
    bool passive_serial;
    bool initialize_in_rti;
    bool apf_disengage;
    u32 initialize_microsec;
    u32 prepad_bits;
    u32 startup_tck;
    bool preamble;
    bool two_pass;
    bool read_operations;
    u32 special_treatment;
    u32 iocsr_bits;
    // The length also decides whether the record gets a status register at all, so conf_done_bit
    // counts for nothing when this is 0.
    u32 status_length;     // 0: no status register
    u32 conf_done_bit;
};

// The treatments are numbered, while the record stores a bit mask: treatments 0 and 2 become 1 and
// 4, so IOCSR | INTOSC stores 5, which has_special_treatment() tests bit by bit.
constexpr u32 IOCSR = 1u << PGMDEV_TREAT_IOCSR_RELOAD;
constexpr u32 INTOSC = 1u << PGMDEV_TREAT_INTOSC_BYPASS;

// family  ps     rti    apf    init_us prepad startup preamble 2pass  readops special        iocsr status bit
constexpr ROW ROWS[] = {
    {1,  true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {2,  true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {3,  true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {4,  true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {5,  true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {6,  true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {7,  true,  false, false, 1000, 0,  150, false, false, false, 0,              0,   8,  1},
    {8,  true,  false, false, 1000, 0,  150, false, false, false, IOCSR | INTOSC, 200, 8,  1},
    {9,  true,  false, false, 1000, 0,  150, false, false, false, IOCSR | INTOSC, 200, 8,  1},
    {11, true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {12, true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {15, true,  true,  false, 2000, 0,  256, false, false, false, 0,              0,   32, 11},
    {16, true,  true,  false, 2000, 0,  256, false, false, false, 0,              0,   32, 11},
    {17, true,  true,  false, 2000, 0,  256, false, false, false, 0,              0,   32, 11},
    {18, true,  true,  false, 2000, 0,  256, false, false, false, 0,              0,   32, 11},
    {19, true,  true,  false, 2000, 0,  256, false, false, false, 0,              0,   32, 11},
    {32, true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {33, true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {34, true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {35, true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {36, true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {37, true,  false, false, 1000, 0,  128, false, false, false, 0,              0,   8,  0},
    {61, true,  true,  true,  3000, 32, 512, true,  true,  false, 0,              0,   64, 37},
    {62, true,  true,  true,  3000, 32, 512, true,  true,  false, 0,              0,   64, 37},
    {63, true,  true,  true,  3000, 32, 512, true,  true,  false, 0,              0,   64, 37},
    {64, true,  true,  true,  3000, 32, 512, true,  true,  false, 0,              0,   64, 37},
    {65, true,  true,  false, 2000, 0,  256, false, false, false, 0,              0,   32, 11},
    {69, true,  true,  false, 1500, 0,  200, false, false, false, 0,              0,   16, 3},
    {75, false, true,  false, 2500, 16, 300, false, false, false, 0,              0,   32, 5},
    // SDM families: configured through the SDM's mailbox; the clearing time is that of
    // the SDM taking a new stream.
    {29, false, false, false, 1000, 0,  128, false, false, true,  0,              0,   32, 0},
    {51, false, false, false, 1000, 0,  128, false, false, true,  0,              0,   32, 0},
};

// The SDM families' own information.
struct SDM_ROW {
    // A family listed here also needs a row in ROWS, as 29 and 51 have: that row supplies its
    // clearing time, startup clocks and status register, which this one does not carry.
    u32 family;
    bool flash_via_sdm;
    bool flag_bit17;
    u32 puf_type;
    u32 max_mky_files;
};
constexpr SDM_ROW SDM_ROWS[] = {
    {29, true, false, 1, 1},
    {51, true, true, 2, 4},
};

// Both lists index the array by family number without a check, so a family number in them must
// stay below 77, the numbered part of the table.
PGMDEV_FAMILY_RECORDS make_records()
{
    PGMDEV_FAMILY_RECORDS records{};
    // Numbers the rows before the lists are applied. Family 10 is in neither list and so ends up
    // with its number alone. Rows 77 to 83 keep family 0, which is how family_info() tells a spare
    // row from a real one.
    for (u32 i = 0; i < 77; ++i)
        records[i].family = i;
    for (const ROW& r : ROWS) {
        PGMDEV_DEVICE_INFO& info = records[r.family];
        info.passive_serial = r.passive_serial;
        info.jtag_program_initialize_in_rti = r.initialize_in_rti;
        info.issue_apf_disengage = r.apf_disengage;
        info.jtag_program_initialize_microsec = r.initialize_microsec;
        info.jtag_configuration_prepad_bits = r.prepad_bits;
        info.jtag_program_startup_tck = r.startup_tck;
        info.jtag_program_preamble = r.preamble;
        info.two_pass_configuration = r.two_pass;
        info.read_operations = r.read_operations;
        info.special_treatment = r.special_treatment;
        info.iocsr_bits = r.iocsr_bits;
        // One register at most comes from a row, although the record has room for two. Family 61
        // gets a 64-bit register with CONF_DONE at bit 37; with a length of 0 the count stays 0
        // and conf_done_status() returns null.
        if (r.status_length > 0) {
            info.n_status_registers = 1;
            info.status_registers[0] = {r.status_length, r.conf_done_bit};
        }
    }
    // Runs second and adds to the record without clearing it: family 51 keeps read_operations from
    // ROWS and gains its SDM flags, PUF type 2 and four key files here.
    for (const SDM_ROW& r : SDM_ROWS) {
        PGMDEV_DEVICE_INFO& info = records[r.family];
        info.sdm = true;
        info.flash_via_sdm = r.flash_via_sdm;
        info.sdm_flag_bit17 = r.flag_bit17;
        info.puf_type = r.puf_type;
        info.max_mky_files = r.max_mky_files;
        // The SDM takes the root operations 0x800 (clear the fabric) and 0x1000 (its trace level).
        info.extra_operations = true;
    }
    return records;
}

}  // namespace

const PGMDEV_FAMILY_RECORDS& pgmdev_family_records()
{
    // A function-local static is built on the first call, even when that call comes from another
    // file's static initialiser, and its address stays valid for the pointers that the manager
    // hands out.
    static const PGMDEV_FAMILY_RECORDS records = make_records();
    return records;
}
