/*
 * Keeps a device's fuse rows by bank and converts fuse rows from and to a text closed by a CRC.
 * init has to come first: it picks the bank map by family and sizes the row values and readbacks,
 * which the other methods index by the bank's position in that map. Parsing fills local copies and
 * replaces the stored values only when the whole text has passed. format_fuse_text uses none of
 * this state, just the rows it is given.
 */
#include "prog_fileio/pgmio_fuse.h"

#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <boost/crc.hpp>
#include <fmt/format.h>

#include <sstream>

namespace {
// Fuse maps of the SDM families: banks of 32-bit rows.
std::vector<PGMIO_FUSE_BANK_MAP> fuse_map(u32 family)
{
    // Rows are numbered across the banks, not within each: family 51 has rows 0 to 7, 8 to 15 and
    // 16 to 19. The security bank must stay first, because the decommission lookup takes entry 0.
    switch (family) {
    case 51:
        return {
            {0, "security", 0, 8, 0x0000FFFF, 0x0000FFFF, {7}, false},
            {1, "user", 8, 8, 0xFFFFFFFF, 0xFFFFFFFF, {}, false},
            {2, "counters", 16, 4, 0xFFFFFFFF, 0xFFFFFFFF, {}, true},
        };
    case 29:
        return {
            {0, "security", 0, 4, 0x000000FF, 0x000000FF, {}, false},
            {1, "user", 4, 4, 0xFFFFFFFF, 0xFFFFFFFF, {}, false},
        };
    default:
        return {};
    }
}

u32 text_crc(const std::string& text)
{
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    return crc.checksum();
}
}  // namespace

// Sets the rows to zero and drops earlier readbacks. A null device, one that is not SDM or a
// family without a map leaves no banks and gives false.
bool PGMIO_FUSE::init(const PGM_DEVICE* device)
{
    m_banks = device != nullptr && device->is_sdm() ? fuse_map(device->family()) : std::vector<PGMIO_FUSE_BANK_MAP>{};
    m_bv.assign(m_banks.size(), {});
    m_readback.assign(m_banks.size(), {});
    for (std::size_t c = 0; c < m_banks.size(); ++c)
        m_bv[c].assign(m_banks[c].row_count, 0);
    return !m_banks.empty();
}

// c is a position in the map. The pointer given through bv leads into m_bv, so writes through it
// change the stored rows; don't keep it across init or a successful parse.
bool PGMIO_FUSE::get_fuse_bank_info(u32 c, u32& bank, u32& start_row, u32& row_count, std::vector<u32>** bv,
                                    std::vector<u32>& write_mask, std::vector<u32>& read_mask)
{
    if (c >= m_banks.size())
        return false;
    const PGMIO_FUSE_BANK_MAP& map = m_banks[c];
    bank = map.bank;
    start_row = map.start_row;
    row_count = map.row_count;
    if (bv != nullptr)
        *bv = &m_bv[c];
    write_mask.assign(map.row_count, map.write_mask);
    read_mask.assign(map.row_count, map.read_mask);
    // Hidden rows use device-wide numbers, so start_row is taken off to get the index. A hidden
    // row loses its read mask but keeps its write mask.
    for (u32 row : map.hidden)
        if (row >= map.start_row && row < map.start_row + map.row_count)
            read_mask[row - map.start_row] = 0;
    return true;
}

// For position 0 of family 51 the list is one entry, {0, 7, 1, 1}. A position past the map gives
// an empty list.
std::vector<std::array<u32, 4>> PGMIO_FUSE::get_fuse_info_list(u32 c) const
{
    std::vector<std::array<u32, 4>> list;
    if (c < m_banks.size())
        for (u32 row : m_banks[c].hidden)
            list.push_back({m_banks[c].bank, row, 1, 1});
    return list;
}

bool PGMIO_FUSE::read_fuse_file(const std::string& path, bool strict, std::string* error)
{
    std::vector<u8> bytes;
    if (!PGMIO_PROGRAMMING_FILE::read_file_bytes(FIO_PATH(path), bytes)) {
        if (error != nullptr)
            *error = "cannot be read";
        return false;
    }
    return parse_fuse_text(std::string(bytes.begin(), bytes.end()), strict, error);
}

// strict refuses rows outside the map and bits outside the write mask; without it such rows are
// skipped and such bits cleared. The CRC is checked before the lines are read. If a row is
// repeated, its last value counts.
bool PGMIO_FUSE::parse_fuse_text(const std::string& text, bool strict, std::string* error)
{
    auto refuse = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    // The last line is "crc 0x<8 hex>" over every byte before it.
    const std::size_t crc_at = text.rfind("crc 0x");
    // The match must begin a line, so the same characters inside a comment are not taken for the
    // CRC line.
    if (crc_at == std::string::npos || (crc_at != 0 && text[crc_at - 1] != '\n'))
        return refuse("no CRC line");
    unsigned long crc = 0;
    try {
        std::size_t used = 0;
        crc = std::stoul(text.substr(crc_at + 6, 8), &used, 16);
        // stoul would also accept fewer digits, so all 8 must have been used.
        if (used != 8)
            return refuse("bad CRC line");
    } catch (...) {
        return refuse("bad CRC line");
    }
    // The prefix is 6 characters and the digits 8. Both were just matched, so position crc_at + 14
    // is within the text or at its end.
    const std::string rest = text.substr(crc_at + 14);
    if (!(rest.empty() || rest == "\n"))
        return refuse("text after the CRC line");
    if (text_crc(text.substr(0, crc_at)) != crc)
        return refuse("CRC mismatch");
    std::vector<std::vector<u32>> bv(m_banks.size());
    for (std::size_t c = 0; c < m_banks.size(); ++c)
        bv[c].assign(m_banks[c].row_count, 0);
    u32 security = 0, vab = 0, counters = 0, user = 0;
    bool gdr = false;
    std::istringstream lines(text.substr(0, crc_at));
    std::string line;
    u32 line_no = 0;
    u32 n_rows = 0;
    while (std::getline(lines, line)) {
        ++line_no;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string head, value_text, extra;
        words >> head >> value_text;
        // Exactly two words are wanted. A line of blanks is refused here, although an empty one
        // was skipped above.
        if (head.empty() || value_text.empty() || (words >> extra))
            return refuse(fmt::format("line {} is not '<row> <value>' or '<option> <value>'", line_no));
        u32 value = 0;
        try {
            std::size_t used = 0;
            // Base 0 lets the prefix choose: 0x10 is 16, 010 is 8 and 10 is ten. The range test
            // matters where unsigned long has 64 bits, and its throw ends in the same message as a
            // failed conversion.
            const unsigned long v = std::stoul(value_text, &used, 0);
            if (used != value_text.size() || v > 0xFFFFFFFFul)
                throw std::out_of_range("value");
            value = static_cast<u32>(v);
        } catch (...) {
            return refuse(fmt::format("line {}: bad value {}", line_no, value_text));
        }
        if (head == "security_options") security = value;
        else if (head == "vab_counters") vab = value;
        else if (head == "other_counters") counters = value;
        else if (head == "user_fuse_info") user = value;
        else if (head == "gdr_sp0_access") gdr = value != 0;
        else {
            u32 row = 0;
            try {
                std::size_t used = 0;
                // Row numbers are always decimal, so 010 is row 10 here. The length test turns
                // down names such as 7x.
                row = static_cast<u32>(std::stoul(head, &used, 10));
                if (used != head.size())
                    throw std::invalid_argument("row");
            } catch (...) {
                return refuse(fmt::format("line {}: unknown name {}", line_no, head));
            }
            bool placed = false;
            // Row 17 of family 51 falls in the bank that starts at 16 and is stored there at index
            // 1.
            for (std::size_t c = 0; c < m_banks.size() && !placed; ++c) {
                const PGMIO_FUSE_BANK_MAP& map = m_banks[c];
                if (row < map.start_row || row >= map.start_row + map.row_count)
                    continue;
                if (strict && (value & ~map.write_mask) != 0)
                    return refuse(fmt::format("line {}: row {} may not set bits 0x{:08X}", line_no, row,
                                              value & ~map.write_mask));
                // Without strict, 0x12345678 for row 3 of family 51 is stored as 0x5678.
                bv[c][row - map.start_row] = value & map.write_mask;
                placed = true;
            }
            if (!placed && strict)
                return refuse(fmt::format("line {}: row {} is not in the device's fuse map", line_no, row));
            ++n_rows;
        }
    }
    // Option lines don't count as rows, so a text with options alone is refused.
    if (n_rows == 0)
        return refuse("no fuse rows");
    m_bv = std::move(bv);
    // An option the text doesn't name becomes 0 or false instead of keeping its earlier value.
    m_security_options = security;
    m_vab_counters = vab;
    m_other_counters = counters;
    m_user_fuse_info = user;
    m_gdr_sp0_access = gdr;
    return true;
}

// The readback is kept as given, without fitting it to the bank's row count; a position past the
// map is ignored.
void PGMIO_FUSE::set_fuse_bank_info(u32 c, const std::vector<u32>& readback)
{
    if (c < m_readback.size())
        m_readback[c] = readback;
}

const std::vector<u32>& PGMIO_FUSE::get_readback(u32 c) const
{
    // A static empty vector gives the returned reference something to refer to when c is out of
    // range.
    static const std::vector<u32> none;
    return c < m_readback.size() ? m_readback[c] : none;
}

bool PGMIO_FUSE::get_fuse_info_based_on_user_name(const std::string& name, const std::string&, u32& bank,
                                                  u32& row, u32& row_count) const
{
    // The decommission fuse is the last row of the security bank: one row.
    if (name != "Decommission FIPS" || m_banks.empty())
        return false;
    bank = m_banks[0].bank;
    // For family 51 this is 0 + 8 - 1 = 7, for family 29 it is row 3.
    row = m_banks[0].start_row + m_banks[0].row_count - 1;
    row_count = 1;
    return true;
}

std::string PGMIO_FUSE::format_fuse_text(const std::vector<std::pair<u32, u32>>& rows)
{
    std::string text = "# fuse rows: <row> <value>\n";
    for (const auto& [row, value] : rows)
        text += fmt::format("{} 0x{:08X}\n", row, value);
    // text_crc runs before the append, so it covers the comment line and the rows, the same bytes
    // parse_fuse_text checks. With no rows the text is still made, but that parser refuses it.
    text += fmt::format("crc 0x{:08X}\n", text_crc(text));
    return text;
}
