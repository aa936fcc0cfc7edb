// The NAND loader's bad blocks: factory markers, the bad-block table stored in the
// reserved block area (RBA), replacement blocks. Replacement blocks never take the
// block the table is in (or will be written to), and the table never goes into a
// block that holds a replacement, so neither can wipe the other.
#include "parallel_flash/dorv_npfl_algorithm.h"

#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"

#include <algorithm>

namespace {

// The first value of a table page. Bit 0 set (0xA101) marks the table complete; a search accepts
// either value as the start of a table.
constexpr u32 HEADER = 0xA100;
constexpr u32 HEADER_COMPLETE = 0xA101;
// Both copies sit in one block. A search takes the first copy that passes its checks, while a
// write counts as good only when both pages programmed.
constexpr u32 COPY_PAGES[2] = {0, 16};
constexpr u32 CLEAR_ATTEMPTS = 100;

template <typename... ARGS>
void debug(const char* format, const ARGS&... args)
{
    dorv_debug(2, "%s", dorv_format_to_string(format, args...).c_str());
}

}  // namespace

// Only small-page parts have their markers read; for other parts the answer is true without
// touching the NAND. A marker that can't be queued or flushed makes the block count as bad, so an
// unreadable block is not handed out.
bool DORV_NPFL_ALGORITHM::is_good_block(u32 block)
{
    if (!m_small_page)
        return true;
    // Both markers in one flush; page 1 counts only when page 0 passed.
    u8* slots[2] = {};
    bool queued = true;
    for (u32 page = 0; page < 2 && queued; ++page) {
        set_nand_address(block, page, m_nand_marker_column - 1);
        // The slot is filled only by the flush after this loop, so its bytes mean nothing before
        // then.
        slots[page] = capture_slot();
        queued = nand_page_read_command(false, true, false) && queue_read(slots[page], m_data_bus_width);
    }
    const bool read = queued && flush();
    const u32 erased = m_data_bus_width == 16 ? 0xFFFF : 0xFF;
    bool good = read;
    for (u32 page = 0; page < 2 && good; ++page) {
        // The mask drops the second slot byte on an 8-bit bus. After it the value can't exceed the
        // erased pattern, so a single cleared bit is enough to fail: 0xFE against 0xFF means a bad
        // block.
        const u32 value = (slots[page][0] | (u32(slots[page][1]) << 8)) & erased;
        debug("Bad block checking at block address %d page %d is 0x%08X.", block, page, value);
        good = value >= erased;
    }
    drop_captures();
    return good;
}

i32 DORV_NPFL_ALGORITHM::table_index(u32 block) const
{
    // The search goes by the count, not the vector size: a table loaded with no entries still has
    // one zero element, which would otherwise match block 0.
    for (u32 i = 0; i < m_nand_bbt_total_bad_block; ++i)
        if (m_nand_bbt_bad[i] == block)
            return static_cast<i32>(i);
    return -1;
}

// Looks at stored entries and at those given out in the current run, which join the table only in
// end_of_run.
bool DORV_NPFL_ALGORITHM::is_replacement_in_use(u32 block, const std::vector<u32>& run_replacement) const
{
    for (u32 i = 0; i < m_nand_bbt_total_bad_block; ++i)
        if (m_nand_bbt_replacement[i] == block)
            return true;
    return std::find(run_replacement.begin(), run_replacement.end(), block) != run_replacement.end();
}

bool DORV_NPFL_ALGORITHM::read_table_header(u32 block, u32 page, u32* header)
{
    *header = 0;
    set_nand_address(block, page, 0);
    u8 status = 0;
    // Polling leaves the NAND sending its status, so the 0x00 command switches it back to page
    // data before the header is read.
    if (!nand_page_read_command(false, false, false) || !wait_nand_ready(&status, !m_small_page, "page read") ||
        !write_nand_command(0x00))
        return false;
    if (m_data_bus_width == 16) {
        u64 word = 0;
        if (!read_nand_word(&word))
            return false;
        *header = static_cast<u32>(word);
        return true;
    }
    u32 value = 0;
    if (!read_nand_words(2, &value))
        return false;
    *header = value;
    return true;
}

bool DORV_NPFL_ALGORITHM::nand_find_bad_block_table()
{
    // With an empty reserved area there is nothing to search, and this counts as success with the
    // table members left unchanged.
    if (m_rba_last_block < m_rba_first_block)
        return true;
    const u32 page_size = static_cast<u32>(page_bytes());
    const u32 spare_size = m_nand_spare_size * (m_data_bus_width / 8);
    std::vector<u8> data(page_size), spare(spare_size);
    // The search runs from the last block down, so the highest block with a valid copy wins. The
    // test for b > 0 keeps the unsigned counter from wrapping when the area starts at block 0; a
    // table block of 0 means "no table" elsewhere.
    for (u32 b = m_rba_last_block; b >= m_rba_first_block && b > 0; --b) {
        for (u32 page : COPY_PAGES) {
            if (page >= m_nand_pages_per_block)
                continue;
            u32 header = 0;
            // Reading just the header first spares a full page read for each block that holds no
            // table.
            if (!read_table_header(b, page, &header) || (header != HEADER && header != HEADER_COMPLETE))
                continue;
            if (!read_nand_page_slow(b, page, data.data(), spare.data()))
                continue;
            if (m_small_page && !m_ecc_disabled &&
                !ecc_page_check(data.data(), page_size, spare.data(), spare_size, m_extended_debug))
                continue;
            auto value = [&](u32 i) -> u32 {
                // The byte order follows the bus: 0xA101 is stored as A1 01 on an 8-bit bus and as
                // 01 A1 on a 16-bit one. nand_program_bad_block_table writes the same order.
                const u8 a = data[2 * i], c = data[2 * i + 1];
                return m_data_bus_width == 16 ? (a | (c << 8)) : ((a << 8) | c);
            };
            const u32 n = value(1);
            // The count comes from flash, so it is bounded before it sizes anything. One reserved
            // block must remain for the table itself, and the header, count and pairs must fit the
            // page: with 512 bytes, 2 * (2 + 2 * 127) = 512, so 127 entries is the limit.
            if (n > m_rba_last_block - m_rba_first_block || 2 * (2 + 2 * n) > page_size)
                continue;
            m_nand_bbt_complete = value(0) == HEADER_COMPLETE;
            m_nand_bbt_total_bad_block = n;
            m_nand_bbt_bad.assign(std::max<u32>(n, 1), 0);
            m_nand_bbt_replacement.assign(std::max<u32>(n, 1), 0);
            for (u32 i = 0; i < n; ++i) {
                m_nand_bbt_bad[i] = value(2 + 2 * i);
                m_nand_bbt_replacement[i] = value(3 + 2 * i);
            }
            m_nand_bbt_block = b;
            debug("m_nand_bbt_total_bad_block: 0x%08X or %d", n, n);
            debug("Successfully found the bad block table at block address %d", b);
            return true;
        }
    }
    debug("There is no bad block table in this NAND flash");
    return false;
}

// Programs one page in a single operation: command, address, data words, code bytes, then the
// confirm command. `image` must be exactly one page long, because the code bytes follow the data
// directly and reach the spare area only by running past its end.
bool DORV_NPFL_ALGORITHM::program_table_page(u32 block, u32 page, const std::vector<u8>& image)
{
    set_nand_address(block, page, 0);
    if (m_small_page && !write_nand_command(0x00))
        return false;
    if (!write_nand_command(0x80) || !write_nand_address_cycles(4) || !load_node_ir(2))
        return false;
    const u32 word_bytes = m_data_bus_width / 8;
    for (u32 i = 0; i < image.size(); i += word_bytes)
        if (!write_data_word(word_bytes == 2 ? (image[i] | (image[i + 1] << 8)) : image[i]))
            return false;
    if (m_small_page && !m_ecc_disabled) {
        std::vector<u8> sequence = ecc_spare_sequence(image.data(), static_cast<u32>(image.size()));
        // A 512-byte page has 4 chunks and so 3 * 4 + 3 = 15 code bytes; a 16-bit bus needs one
        // more to fill the last word, and 0xFF leaves those cells erased.
        if (sequence.size() % word_bytes != 0)
            sequence.push_back(0xFF);
        for (u32 i = 0; i < sequence.size(); i += word_bytes)
            if (!write_data_word(word_bytes == 2 ? (sequence[i] | (sequence[i + 1] << 8)) : sequence[i]))
                return false;
    }
    u8 status = 0;
    if (!write_nand_command(0x10) || !wait_nand_ready(&status, false, "page program")) {
        debug("The PROGRAM operation FAILED at block address %d page %d. The Status Register value is 0x%08X.", block,
              page, static_cast<u32>(status));
        return false;
    }
    return true;
}

bool DORV_NPFL_ALGORITHM::nand_program_bad_block_table(bool complete)
{
    const u32 n = m_nand_bbt_total_bad_block;
    // Sorting moves each replacement along with its bad block, so the pairs stay matched by index.
    if (n >= 2)
        quick_sort(m_nand_bbt_bad.data(), m_nand_bbt_replacement.data(), 0, static_cast<int>(n) - 1);
    std::vector<u32> values = {HEADER | (complete ? 1u : 0u), n};
    for (u32 i = 0; i < n; ++i) {
        values.push_back(m_nand_bbt_bad[i]);
        values.push_back(m_nand_bbt_replacement[i]);
    }
    std::vector<u8> image(page_bytes(), 0xFF);
    if (values.size() * 2 > image.size()) {
        info(dorv_format_to_string("Bad block table (%d entries) does not fit in one page", n));
        return false;
    }
    for (u32 i = 0; i < values.size(); ++i) {
        const u8 high = static_cast<u8>(values[i] >> 8), low = static_cast<u8>(values[i]);
        image[2 * i] = m_data_bus_width == 16 ? low : high;
        image[2 * i + 1] = m_data_bus_width == 16 ? high : low;
    }
    const std::vector<u32> no_run;
    const u32 found = m_nand_bbt_block;
    // Starts at the block that already holds the table, or at the last reserved block when there
    // is none, and moves down after each failure.
    for (u32 c = found != 0 ? found : m_rba_last_block; c >= m_rba_first_block && c > 0; --c) {
        // A block holding a replacement keeps its data.
        if (is_replacement_in_use(c, no_run))
            continue;
        if (c != found && !is_good_block(c))
            continue;
        if (erase_nand_block(c) && program_table_page(c, COPY_PAGES[0], image) &&
            program_table_page(c, COPY_PAGES[1], image)) {
            debug("The bad block table was programmed successfully at block address %d.", c);
            m_nand_bbt_block = c;
            return true;
        }
        // Leave no header behind in the failed block.
        bool cleared = false;
        // Searches go from the top down, so a header left here would be found before the table
        // written to a lower block. Erasing is repeated until neither copy page shows a header.
        for (u32 attempt = 0; attempt < CLEAR_ATTEMPTS && !cleared; ++attempt) {
            erase_nand_block(c);
            u32 h0 = 0, h16 = 0;
            read_table_header(c, COPY_PAGES[0], &h0);
            read_table_header(c, COPY_PAGES[1], &h16);
            cleared = h0 != HEADER && h0 != HEADER_COMPLETE && h16 != HEADER && h16 != HEADER_COMPLETE;
        }
        if (!cleared)
            debug("Failed to clear the header of the bad block table stored in the bad block address %d after %d "
                  "attempts.",
                  c, CLEAR_ATTEMPTS);
        // Zero stands for "no table block", so a later write starts again from the last reserved
        // block.
        if (c == found)
            m_nand_bbt_block = 0;
    }
    return false;
}

// Finds a free reserved block with good markers and erases it, ready for use. `*replacement` is
// meaningful only when the result is true, as it is set before the candidate is tested. `*counter`
// goes up for each erase tried, failed ones included.
bool DORV_NPFL_ALGORITHM::find_replacement_block(u32* replacement, std::vector<u32>& run_bad,
                                                 std::vector<u32>& run_replacement, u32* counter, u32 bad_block)
{
    (void)run_bad;
    u32 candidate = m_rba_first_block;
    // Starts just past the highest replacement given out in this run, or else past the highest
    // stored one: with 1000 and 1001 stored, the first candidate is 1002. Blocks passed over below
    // that point are not tried again.
    if (!run_replacement.empty()) {
        candidate = *std::max_element(run_replacement.begin(), run_replacement.end()) + 1;
    } else if (m_nand_bbt_total_bad_block != 0) {
        candidate = *std::max_element(m_nand_bbt_replacement.begin(),
                                      m_nand_bbt_replacement.begin() + m_nand_bbt_total_bad_block) + 1;
    }
    candidate = std::max(candidate, m_rba_first_block);
    // Without a table, the table will go to the RBA's last block: keep it free.
    const u32 table_block = m_nand_bbt_block != 0 ? m_nand_bbt_block : m_rba_last_block;
    for (; candidate <= m_rba_last_block; ++candidate) {
        if (candidate == table_block || is_replacement_in_use(candidate, run_replacement))
            continue;
        *replacement = candidate;
        if (!is_good_block(candidate))
            continue;
        info(dorv_format_to_string("Erasing NAND flash replaced block address %d to replace bad block address %d",
                                   candidate, bad_block));
        ++*counter;
        if (erase_nand_block(candidate))
            return true;
    }
    return false;
}

// Merges the run's bad blocks into the table, then either writes the table or leaves it pending
// for a later step. `run_bad` and `run_replacement` must have the same length, since the merged
// vectors are read as pairs under one count.
bool DORV_NPFL_ALGORITHM::end_of_run(bool is_erase, bool for_program, bool nand_processed, bool full_chip,
                                     bool found_table, std::vector<u32>& run_bad, std::vector<u32>& run_replacement,
                                     u32 manufacturer, u32 developed, bool blank_check_asked)
{
    const u32 stored = m_nand_bbt_total_bad_block;
    const u32 run = static_cast<u32>(run_bad.size());
    // This counts every reserved block, including the one the table needs. For blocks 1000 to 1019
    // it is 20, while the later check against the span allows only 19 entries.
    const u32 capacity = m_rba_last_block >= m_rba_first_block ? m_rba_last_block - m_rba_first_block + 1 : 0;
    // The bad blocks are the device's answers: more than the reserved area holds ends
    // the run as the check below does.
    if (stored + run > capacity) {
        info(dorv_format_to_string("Total bad block (%d blocks) exceed the size of reserved block area (%d blocks)",
                                   stored + run, capacity != 0 ? capacity - 1 : 0));
        return false;
    }
    if (run != 0) {
        std::vector<u32> bad = run_bad, replacement = run_replacement;
        bad.insert(bad.end(), m_nand_bbt_bad.begin(), m_nand_bbt_bad.begin() + stored);
        replacement.insert(replacement.end(), m_nand_bbt_replacement.begin(), m_nand_bbt_replacement.begin() + stored);
        m_nand_bbt_bad = bad;
        m_nand_bbt_replacement = replacement;
        m_nand_bbt_total_bad_block = stored + run;
    }
    const u32 total = m_nand_bbt_total_bad_block;
    if (is_erase)
        debug("Number of bad block marked by manufacturer = %d", manufacturer);
    debug("Bad block developed during operation = %d", developed);
    debug("Total bad block = %d", total);
    const u32 span = m_rba_last_block >= m_rba_first_block ? m_rba_last_block - m_rba_first_block : 0;
    if (total > span) {
        info(dorv_format_to_string("Total bad block (%d blocks) exceed the size of reserved block area (%d blocks)",
                                   total, span));
        return false;
    }
    const bool complete = m_nand_bbt_complete || nand_processed;
    // Steps other than erase write the table at once, but only if an erase left it pending or this
    // run added entries.
    if (!is_erase) {
        if (m_nand_bbt_pending || run != 0) {
            m_nand_bbt_complete = complete;
            if (!nand_program_bad_block_table(complete))
                return false;
            m_nand_bbt_pending = false;
        }
        return true;
    }
    if (!m_nand_bbt_complete && nand_processed)
        m_nand_bbt_pending = true;
    // The stored table already says everything, so its block is spared another erase.
    if (!m_nand_bbt_pending && found_table && run == 0)
        return true;
    // When a program step follows without a blank check, or the whole chip was erased, the write
    // is put off. The table is then written once, together with any bad blocks the later step
    // finds.
    if ((!for_program || blank_check_asked) && !full_chip) {
        m_nand_bbt_complete = complete;
        if (!nand_program_bad_block_table(complete))
            return false;
        m_nand_bbt_pending = false;
    } else {
        m_nand_bbt_pending = true;
    }
    return true;
}
