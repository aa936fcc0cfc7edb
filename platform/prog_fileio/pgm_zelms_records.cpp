// The ZELMS devices of our device table. They share one array organisation: 96
// programming rows below the upper half (every eighth a short row of 16 words, the
// others 80 words), two security rows after them, the silicon-ID row 130 and the
// timing row 131 in the upper half. Words have four cells (eight on devices 714 and
// 730). What sets them apart is listed per device.
#include "prog_fileio/pgm_zelms_records.h"

#include <map>

namespace {

constexpr u32 CELLS = 4;
constexpr u32 WIDE_CELLS = 8;
constexpr u32 DATA_ROWS = 96;
constexpr u32 SECURITY_ROW_A = 96;
constexpr u32 SECURITY_ROW_B = 97;
constexpr u32 SIID_ROW = 130;
constexpr u32 TIMING_ROW = 131;
// The top cell of an 80-word row's last word is the row's parity cell: neither
// verified nor blank-checked.
// A security option lives in cell 3 of words 0..2 of rows 0 and 1.
constexpr u32 OPTION_BIT = 0x8;

// Millivolts of the pin-voltage words (see the header).
std::array<u16, 26> voltages(u16 second_verify, u16 blank)
{
    std::array<u16, 26> v{};
    v[2] = 5000;
    v[5] = 5000;
    v[6] = 5000;
    v[14] = 5250;
    v[15] = second_verify;
    v[19] = 5000;
    v[24] = blank;
    return v;
}

PGM_ZELMS_RECORDS organisation(const char* name, u32 number, const std::vector<u8>& siid, u32 cells = CELLS)
{
    const u32 cell_mask = (1u << cells) - 1;
    PGM_ZELMS_RECORDS r;
    r.device_name = name;
    r.device_number = number;
    r.pin_voltages = voltages(4750, 5500);
    r.geometry = {0, 0, 0, static_cast<u16>(cells)};
    r.siid_rows = {{SIID_ROW, 0, static_cast<u32>(siid.size())}};
    r.siid_candidates = {{name, number, siid, std::vector<u8>(siid.size(), 0xFF)}};
    r.timing_rows = {TIMING_ROW};
    for (u32 row = 0; row < SECURITY_ROW_B + 1; ++row) {
        PGM_ZELMS_ROW entry;
        if (row < DATA_ROWS) {
            entry.word_count = row % 8 == 7 ? 16 : 80;
            entry.verify_mask.assign(entry.word_count, cell_mask);
            if (entry.word_count == 80)
                entry.verify_mask.back() = cell_mask >> 1;
            // The security option's cells read as the device's security state says.
            if (row < 2)
                for (u32 w = 0; w < 3; ++w)
                    entry.verify_mask[w] &= ~OPTION_BIT;
            entry.blank_mask = entry.verify_mask;
        }
        r.rows.push_back(entry);
    }
    r.security_regions = {{PGM_ZELMS_RECORDS::SECURITY_OPTION_KIND, 0, 2, 0, 3, OPTION_BIT}};
    std::vector<u32> mask_a(16, 0), mask_b(16, 0);
    mask_a[0] = 0x1;
    mask_b[15] = 0x3;
    r.security_rows = {{SECURITY_ROW_A, mask_a}, {SECURITY_ROW_B, mask_b}};
    return r;
}

const std::map<std::string, PGM_ZELMS_RECORDS>& table()
{
    static const std::map<std::string, PGM_ZELMS_RECORDS> records = [] {
        std::map<std::string, PGM_ZELMS_RECORDS> m;
        auto add = [&m](PGM_ZELMS_RECORDS r) { m.emplace(r.device_name, std::move(r)); };
        // The plain one: no special path.
        add(organisation("ZLS-S32", 2111, {0x5A, 0x07, 0x32, 0x11, 0xC3}));
        // Devices whose device numbers take their own paths (bit order of the
        // silicon-ID columns for 714 and 730, the output stepping of 725, the
        // security-indicator bits).
        add(organisation("ZLS-T14", 714, {0x5A, 0x07, 0x14, 0x12, 0xC3}, WIDE_CELLS));
        add(organisation("ZLS-T25", 725, {0x5A, 0x07, 0x25, 0x13, 0xC3}));
        {
            // A second voltage for the verify reads from row 89 on is absent here.
            PGM_ZELMS_RECORDS r = organisation("ZLS-T26", 726, {0x5A, 0x07, 0x26, 0x14, 0xC3});
            r.pin_voltages[15] = 0;
            add(r);
        }
        {
            // Its last silicon-ID column (a revision) may differ.
            PGM_ZELMS_RECORDS r = organisation("ZLS-T27", 727, {0x5A, 0x07, 0x27, 0x15, 0xC3});
            r.flags = PGM_ZELMS_RECORDS::FLAG_TOLERANT_SIID;
            r.variant = 1;
            add(r);
        }
        {
            // Erased without MT; shipped secured.
            PGM_ZELMS_RECORDS r = organisation("ZLS-T29", 729, {0x5A, 0x07, 0x29, 0x16, 0xC3});
            r.timing_flags = PGM_ZELMS_RECORDS::TIMING_NO_MT_ERASE;
            r.security_record = {0, 0, 0, 0x80};
            add(r);
        }
        add(organisation("ZLS-T30", 730, {0x5A, 0x07, 0x30, 0x17, 0xC3}, WIDE_CELLS));
        return m;
    }();
    return records;
}

}  // namespace

u32 PGM_ZELMS_RECORDS::data_row_count() const
{
    u32 n = 0;
    for (const auto& row : rows)
        n += row.word_count != 0 ? 1 : 0;
    return n;
}

u64 PGM_ZELMS_RECORDS::image_bytes() const
{
    u64 n = 0;
    for (const auto& row : rows)
        n += row.word_count;
    return n;
}

const PGM_ZELMS_RECORDS* pgm_zelms_records(const std::string& device_name)
{
    auto it = table().find(device_name);
    return it == table().end() ? nullptr : &it->second;
}

std::vector<std::string> pgm_zelms_device_names()
{
    std::vector<std::string> names;
    for (const auto& [name, records] : table())
        names.push_back(name);
    return names;
}
