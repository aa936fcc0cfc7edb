#pragma once
// Fuse banks as an algorithm element carries them: the rows a file asks to write (a
// bit vector of the bank), the write and read masks, the hidden rows, and after a
// read the bank as the device gave it.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

struct PGMALGO_FUSE_INFO {
    PGMALGO_FUSE_INFO(u32 a, u32 b, u32 c, u32 d) : bank(a), start_row(b), row_count(c), hidden(d) {}
    u32 bank;
    u32 start_row;
    u32 row_count;
    u32 hidden;
};

class PGMALGO_FUSE_BANK_INFO {
public:
    // bv: one u32 per row of the bank, the values to write (not owned: the fuse record's).
    PGMALGO_FUSE_BANK_INFO(u32 bank, u32 start_row, u32 row_count, const std::vector<u32>* bv,
                           std::vector<u32> write_mask, std::vector<u32> read_mask)
        : m_bank(bank), m_start_row(start_row), m_row_count(row_count), m_bv(bv),
          m_write_mask(std::move(write_mask)), m_read_mask(std::move(read_mask))
    {
    }
    u32 get_bank() const { return m_bank; }
    u32 get_start_row() const { return m_start_row; }
    u32 get_row_count() const { return m_row_count; }
    const std::vector<u32>* get_bv() const { return m_bv; }
    const std::vector<u32>& get_write_mask() const { return m_write_mask; }
    const std::vector<u32>& get_read_mask() const { return m_read_mask; }
    void add_fuse_info(PGMALGO_FUSE_INFO info) { m_infos.push_back(info); }
    const std::vector<PGMALGO_FUSE_INFO>& get_fuse_infos() const { return m_infos; }
    // One u32 per row after a read.
    std::vector<u32>& get_readback_bv() { return m_readback; }
    const std::vector<u32>& get_readback_bv() const { return m_readback; }

private:
    u32 m_bank, m_start_row, m_row_count;
    const std::vector<u32>* m_bv;
    std::vector<u32> m_write_mask, m_read_mask;
    std::vector<PGMALGO_FUSE_INFO> m_infos;
    std::vector<u32> m_readback;
};

// What a fuse file says beyond its rows.
struct PGMALGO_FUSE_DETAILS {
    u32 security_options = 0;
    u32 vab_counters = 0;
    u32 other_counters = 0;
    u32 user_fuse_info = 0;
    bool gdr_sp0_access = false;
    // The named fuse of the decommission path (bank, first row, rows; ~0 and 0 when absent).
    u32 basic_bank = ~0u;
    u32 basic_row = ~0u;
    u32 basic_row_count = 0;
};
