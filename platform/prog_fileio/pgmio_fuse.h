#pragma once
// The fuse record of a device with a secure device manager: its fuse map (banks of
// 32-bit rows, per family, with the rows a user may write and read and the hidden
// ones), the rows a fuse file asks to write, and the rows read back.
// The fuse file format: pgmio_sdm_file_formats.md.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <array>
#include <string>
#include <vector>

class PGM_DEVICE;

struct PGMIO_FUSE_BANK_MAP {
    u32 bank = 0;
    const char* name = "";
    u32 start_row = 0;        // global row number of the bank's first row
    u32 row_count = 0;
    u32 write_mask = 0;       // per row: bits a file may set
    u32 read_mask = 0;        // per row: bits a read shows
    std::vector<u32> hidden;  // rows (global numbers) a read never shows
    bool counter = false;     // rows that only grow (each bit blown stays)
};

class PGMIO_FUSE {
public:
    // The map of the device's family; false (no banks) for a device without one.
    bool init(const PGM_DEVICE* device);
    u32 get_fuse_bank_count() const { return static_cast<u32>(m_banks.size()); }
    // Bank c: its number, first row, row count, the rows to write (bv, one u32 per
    // row; owned by the record) and the write and read masks (one u32 per row).
    bool get_fuse_bank_info(u32 c, u32& bank, u32& start_row, u32& row_count, std::vector<u32>** bv,
                            std::vector<u32>& write_mask, std::vector<u32>& read_mask);
    // One entry of four words per hidden row: bank, row, 1, 1 (hidden).
    std::vector<std::array<u32, 4>> get_fuse_info_list(u32 c) const;
    const PGMIO_FUSE_BANK_MAP* bank_map(u32 c) const { return c < m_banks.size() ? &m_banks[c] : nullptr; }

    // Reads a fuse file into the rows to write; with `strict` a row outside the map or
    // a bit outside a row's write mask refuses the file. False with the reason.
    bool read_fuse_file(const std::string& path, bool strict, std::string* error = nullptr);
    bool parse_fuse_text(const std::string& text, bool strict, std::string* error);
    // The bank as the device gave it (one u32 per row).
    void set_fuse_bank_info(u32 c, const std::vector<u32>& readback);
    const std::vector<u32>& get_readback(u32 c) const;
    // The bank and row of the fuse named so in the map ("Decommission FIPS" ...);
    // false when the map has none. The type text is accepted for the callers' sake.
    bool get_fuse_info_based_on_user_name(const std::string& name, const std::string& type, u32& bank, u32& row,
                                          u32& row_count) const;

    // Details a fuse file gives beyond rows.
    u32 get_security_options() const { return m_security_options; }
    u32 get_vab_counters() const { return m_vab_counters; }
    u32 get_other_counters() const { return m_other_counters; }
    u32 get_user_fuse_info() const { return m_user_fuse_info; }
    bool get_gdr_sp0_access() const { return m_gdr_sp0_access; }

    // Writes a fuse file of the rows given (bank c's rows from readback, or bv).
    static std::string format_fuse_text(const std::vector<std::pair<u32, u32>>& rows);

private:
    std::vector<PGMIO_FUSE_BANK_MAP> m_banks;
    std::vector<std::vector<u32>> m_bv;
    std::vector<std::vector<u32>> m_readback;
    u32 m_security_options = 0;
    u32 m_vab_counters = 0;
    u32 m_other_counters = 0;
    u32 m_user_fuse_info = 0;
    bool m_gdr_sp0_access = false;
};
