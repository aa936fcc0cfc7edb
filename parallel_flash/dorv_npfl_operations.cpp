// The NAND loader's erase, program and read-back (verify, blank check, examine), one
// block at a time: a block's pages and their status reads go out in one flush.
#include "parallel_flash/dorv_npfl_algorithm.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "parallel_flash/dorv_npfl_page_wait.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr u32 DATA_WRITE = 2;
constexpr u32 DATA_READ = 3;
constexpr u32 HEADER_MODE = 6;
constexpr u32 HEADER_IDLE_CLOCKS = 133;
constexpr u32 READ_TRIES = 3;
constexpr u32 LONGEST_PROGRAM_WAIT_US = 5000;
constexpr u32 FIRST_PROGRAM_WAIT_US = 50;

template <typename... ARGS>
void debug(const char* format, const ARGS&... args)
{
    dorv_debug(2, "%s", dorv_format_to_string(format, args...).c_str());
}

}  // namespace

// ---- partitions -----------------------------------------------------------------------------

std::vector<DORV_NPFL_ALGORITHM::PARTITION> DORV_NPFL_ALGORITHM::partitions(PGM_CHAIN_ELEMENT& element,
                                                                            u32 op_mask) const
{
    if (element.get_n_children() < 1)
        DORV_INTERNAL_ERROR("element->get_n_children() >= 1");
    std::vector<PARTITION> out;
    u32 nand_seen = 0;
    bool from_nand = false;
    for (u32 i = 0; i < element.get_n_children(); ++i) {
        const bool nand = element.get_child_user_display_name(i).find("NAND") != std::string::npos;
        bool is_nand_partition = false;
        if (!from_nand && nand && nand_seen++ == m_nand_index) {
            from_nand = true;
            is_nand_partition = true;
        }
        if (!from_nand || (element.get_child_operation_mask(i) & op_mask) == 0)
            continue;
        PARTITION p;
        p.child = i;
        p.start = element.get_child_start_addr(i);
        p.bytes = (element.get_child_bit_size(i) + 7) / 8;
        p.data = element.get_child_data(i);
        p.nand = is_nand_partition;
        if (p.bytes == 0 && is_nand_partition)
            p.bytes = m_nand_size_bits / 8;  // a name query's placeholder: the whole NAND
        out.push_back(p);
    }
    return out;
}

void DORV_NPFL_ALGORITHM::debug_partition(const PARTITION& p)
{
    debug("The start address (byte addressing) of the child %d is 0x%08X or %d", p.child, static_cast<u32>(p.start),
          static_cast<u32>(p.start));
    debug("The size (in byte) of the child %d is 0x%08X or %d", p.child, static_cast<u32>(p.bytes),
          static_cast<u32>(p.bytes));
}

void DORV_NPFL_ALGORITHM::count_nand_work(u64* bytes, u64* blocks, u32 op_mask)
{
    *bytes = 0;
    *blocks = 0;
    PGM_CHAIN_ELEMENT* element = active_element();
    if (element == nullptr || block_bytes() == 0)
        return;
    for (const PARTITION& p : partitions(*element, op_mask)) {
        *bytes += p.bytes;
        *blocks += (p.start + p.bytes - 1) / block_bytes() - p.start / block_bytes() + 1;
    }
}

bool DORV_NPFL_ALGORITHM::stopped() { return get_user_stop(); }

void DORV_NPFL_ALGORITHM::progress(u64 done, u64 total) { set_percent_complete(done, total); }

// ---- erase ------------------------------------------------------------------------------------

bool DORV_NPFL_ALGORITHM::erase(u32 position, bool for_program)
{
    dorv_post(IDORV_PERFORMING_ERASE(""));
    set_percent_complete(0);
    const u32 op_mask = for_program ? PGM_OP_PROGRAM : PGM_OP_ERASE;
    set_active_device(0xFFFFFFFF, PGM_OP_ERASE | (for_program ? PGM_OP_PROGRAM : 0), position, false, false);
    PGM_CHAIN_ELEMENT* element = active_element();
    if (element == nullptr)
        return false;
    u64 work_bytes = 0, work_blocks = 0;
    count_nand_work(&work_bytes, &work_blocks, op_mask);
    std::vector<u32> run_bad, run_replacement;
    u32 manufacturer = 0, developed = 0, counter = m_rba_first_block;
    bool nand_processed = false, blank_asked = false, full_chip = false, announced = false;
    m_nand_bbt_block = 0;
    m_nand_bbt_total_bad_block = 0;
    m_nand_bbt_complete = false;
    const bool found_table = nand_find_bad_block_table();
    const u32 table_block = m_nand_bbt_block != 0 ? m_nand_bbt_block : m_rba_last_block;
    u64 blocks_done = 0;

    // A new replacement when there is no table: the counter runs upward over the run.
    auto replace_without_table = [&](u32 bad) -> bool {
        for (; counter <= m_rba_last_block; ++counter) {
            if (counter == table_block || is_replacement_in_use(counter, run_replacement) || !is_good_block(counter))
                continue;
            info(dorv_format_to_string("Erasing the replaced block address %d to replace the bad block address %d",
                                       counter, bad));
            if (erase_nand_block(counter)) {
                run_bad.push_back(bad);
                run_replacement.push_back(counter++);
                return true;
            }
        }
        return false;
    };
    auto replace_with_table = [&](u32 bad, u32* count) -> bool {
        u32 replacement = 0;
        if (!find_replacement_block(&replacement, run_bad, run_replacement, count, bad))
            return false;
        run_bad.push_back(bad);
        run_replacement.push_back(replacement);
        return true;
    };

    auto no_replacement = [&](u32 bad) {
        if (m_hub_error == 0)
            info(dorv_format_to_string("No replacement block left in the reserved block area for bad block address %d",
                                       bad));
        return false;
    };
    const u32 pos1 = element->get_chain_position() + 1;
    for (const PARTITION& p : partitions(*element, op_mask)) {
        if (!announced) {
            info(dorv_format_to_string("Erasing NAND flash device at device chain position %d", pos1));
            announced = true;
        }
        debug_partition(p);
        if ((element->get_child_operation_mask(p.child) & PGM_OP_BLANK_CHECK) != 0)
            blank_asked = true;
        const bool full = m_full_chip_erase && p.nand && !for_program;
        full_chip = full_chip || full;
        const u32 from = full ? 0 : p.first_block(block_bytes());
        const u32 to = full ? m_nand_n_blocks - 1 : p.last_block(block_bytes());
        for (u32 b = from; b <= to; ++b) {
            if (stopped())
                return false;
            if (in_rba(b) && !full) {
                ++blocks_done;
                continue;
            }
            const i32 entry = found_table ? table_index(b) : -1;
            if (entry >= 0 && !full) {
                const u32 r = m_nand_bbt_replacement[entry];
                bool erased = false;
                if (is_good_block(r)) {
                    info(dorv_format_to_string("Erasing the replaced block address %d to replace the bad block address %d",
                                               r, b));
                    erased = erase_nand_block(r);
                }
                if (!erased) {
                    u32 replacement = 0, count = 0;
                    if (!find_replacement_block(&replacement, run_bad, run_replacement, &count, b))
                        return no_replacement(b);
                    m_nand_bbt_replacement[entry] = replacement;
                    m_nand_bbt_pending = true;
                }
            } else {
                const bool check_marker = !found_table || !m_nand_bbt_complete || full;
                if (check_marker && !is_good_block(b)) {
                    // With a table the replacement search counts the block itself.
                    if (!found_table || full)
                        ++manufacturer;
                    if (!full && !(found_table ? replace_with_table(b, &manufacturer) : replace_without_table(b)))
                        return no_replacement(b);
                } else {
                    debug("Erasing NAND flash block address %d", b);
                    if (!erase_nand_block(b)) {
                        if (m_hub_error != 0)
                            return false;
                        ++developed;
                        u32 count = 0;
                        if (!full && !(found_table ? replace_with_table(b, &count) : replace_without_table(b)))
                            return no_replacement(b);
                    }
                }
            }
            ++blocks_done;
            if (work_blocks != 0)
                progress(blocks_done, work_blocks);
        }
        nand_processed = nand_processed || p.nand;
    }
    if (full_chip) {
        // The reserved area (and the table in it) went with the whole chip.
        m_nand_bbt_block = 0;
        m_nand_bbt_total_bad_block = 0;
        m_nand_bbt_complete = false;
        run_bad.clear();
        run_replacement.clear();
    }
    const bool ok = end_of_run(true, for_program, nand_processed, full_chip, found_table && !full_chip, run_bad,
                               run_replacement, manufacturer, developed, blank_asked);
    if (!for_program) {
        m_nand_bbt_block = 0;
        m_nand_bbt_total_bad_block = 0;
        m_nand_bbt_bad.assign(1, 0);
        m_nand_bbt_replacement.assign(1, 0);
    }
    if (ok)
        set_percent_complete(100);
    return ok;
}

// ---- program ----------------------------------------------------------------------------------

bool DORV_NPFL_ALGORITHM::page_has_data(const u8* bytes) const
{
    return std::any_of(bytes, bytes + page_bytes(), [](u8 b) { return b != 0xFF; });
}

void DORV_NPFL_ALGORITHM::queue_page_program(u32 block, u32 page, const u8* bytes)
{
    const bool data = page_has_data(bytes);
    set_nand_address(block, page, 0);
    if (m_small_page)
        write_nand_command(data || m_ecc_disabled ? 0x00 : 0x50);
    write_nand_command(0x80);
    write_nand_address_cycles(4);
    load_node_ir(DATA_WRITE);
    const u32 word_bytes = m_data_bus_width / 8;
    const u32 n = static_cast<u32>(page_bytes());
    if (data || m_ecc_disabled)
        for (u32 i = 0; i < n; i += word_bytes)
            write_data_word(word_bytes == 2 ? (bytes[i] | (bytes[i + 1] << 8)) : bytes[i]);
    if (m_small_page && !m_ecc_disabled) {
        std::vector<u8> sequence = ecc_spare_sequence(bytes, n);
        if (sequence.size() % word_bytes != 0)
            sequence.push_back(0xFF);
        for (u32 i = 0; i < sequence.size(); i += word_bytes)
            write_data_word(word_bytes == 2 ? (sequence[i] | (sequence[i + 1] << 8)) : sequence[i]);
    }
    write_nand_command(0x10);
}

bool DORV_NPFL_ALGORITHM::program_nand_block(u32 block, const std::vector<u8>& image, u32* fail_count)
{
    const u32 pb = static_cast<u32>(page_bytes());
    std::vector<u32> pages;
    for (u32 page = 0; page < m_nand_pages_per_block; ++page)
        if (page_has_data(image.data() + u64(page) * pb) || (m_small_page && !m_ecc_disabled))
            pages.push_back(page);
    std::size_t next = 0;
    while (next < pages.size()) {
        std::vector<PAGE_WAIT> waits(pages.size() - next);
        for (std::size_t i = next; i < pages.size(); ++i) {
            queue_page_program(block, pages[i], image.data() + u64(pages[i]) * pb);
            queue_ready_wait(waits[i - next], m_program_wait_us);
        }
        if (m_hub_error != 0 || !flush()) {
            m_captures.clear();
            return false;
        }
        std::size_t resume = pages.size();
        for (std::size_t i = next; i < pages.size(); ++i) {
            const PAGE_WAIT& wait = waits[i - next];
            u8 status = 0;
            const bool ready = queued_ready(wait, &status);
            if ((wait.slots.front()[0] & 0x80) == 0) {
                m_captures.clear();
                info("Device is write-protected");
                return false;
            }
            if (!ready) {
                // The pages after it went out while the NAND was busy: wait, then send them again.
                // Small steps: every microsecond waited too long is paid on every page.
                m_program_wait_us = m_program_wait_us == 0
                                        ? FIRST_PROGRAM_WAIT_US
                                        : std::min(m_program_wait_us + std::max(m_program_wait_us / 8, 10u),
                                                   LONGEST_PROGRAM_WAIT_US);
                m_captures.clear();
                if (!wait_nand_ready(&status, false)) {
                    ++*fail_count;
                    debug("The PROGRAM operation FAILED at block address %d page %d. The Status Register value is "
                          "0x%08X.",
                          block, pages[i], static_cast<u32>(status));
                    return false;
                }
                resume = i + 1;
                break;
            }
            if ((status & 0x01) != 0) {
                m_captures.clear();
                ++*fail_count;
                debug("The PROGRAM operation FAILED at block address %d page %d. The Status Register value is 0x%08X.",
                      block, pages[i], static_cast<u32>(status));
                return false;
            }
        }
        m_captures.clear();
        next = resume;
    }
    return true;
}

bool DORV_NPFL_ALGORITHM::program_partitions(u32 position)
{
    dorv_post(IDORV_PERFORMING_PROGRAM());
    set_percent_complete(0);
    set_active_device(0xFFFFFFFF, PGM_OP_PROGRAM, position, false, false);
    PGM_CHAIN_ELEMENT* element = active_element();
    if (element == nullptr)
        return false;
    u64 work_bytes = 0, work_blocks = 0;
    count_nand_work(&work_bytes, &work_blocks, PGM_OP_PROGRAM);
    std::vector<u32> run_bad, run_replacement;
    u32 developed = 0;
    bool nand_processed = false, announced = false;
    u64 bytes_done = 0;
    const u32 pos1 = element->get_chain_position() + 1;
    const u64 bb = block_bytes();
    for (const PARTITION& p : partitions(*element, PGM_OP_PROGRAM)) {
        if (!announced) {
            info(dorv_format_to_string("Programming NAND flash device at device chain position %d", pos1));
            announced = true;
        }
        debug_partition(p);
        for (u32 b = p.first_block(bb); b <= p.last_block(bb); ++b) {
            if (stopped())
                return false;
            const u64 block_start = u64(b) * bb;
            const u64 from = std::max(block_start, p.start);
            const u64 to = std::min(block_start + bb, p.start + p.bytes);
            if (in_rba(b)) {
                bytes_done += to - from;
                continue;
            }
            std::vector<u8> image(bb, 0xFF);
            if (p.data != nullptr)
                std::memcpy(image.data() + (from - block_start), p.data + (from - p.start), to - from);
            u32 fails = 0;
            const i32 entry = table_index(b);
            // Programs the block's data into replacements until one takes it; blocks
            // that failed stay out of the search.
            auto to_replacement = [&](u32 failed_block, u32* replacement) -> bool {
                std::vector<u32> excluded = run_replacement;
                if (in_rba(failed_block))
                    excluded.push_back(failed_block);
                for (;;) {
                    u32 count = 0;
                    if (!find_replacement_block(replacement, run_bad, excluded, &count, b)) {
                        if (m_hub_error == 0)
                            info(dorv_format_to_string(
                                "No replacement block left in the reserved block area for bad block address %d", b));
                        return false;
                    }
                    info(dorv_format_to_string(
                        "Programming NAND flash replaced block address %d to replace bad block address %d",
                        *replacement, entry >= 0 ? failed_block : b));
                    u32 fails_here = 0;
                    if (program_nand_block(*replacement, image, &fails_here))
                        return true;
                    if (m_hub_error != 0 || fails_here == 0)
                        return false;
                    debug("Erasing replaced block address %d to replace bad block address %d", *replacement, b);
                    excluded.push_back(*replacement);
                }
            };
            if (entry >= 0) {
                const u32 target = m_nand_bbt_replacement[entry];
                info(dorv_format_to_string("Programming NAND flash replaced block address %d to replace bad block address %d",
                                           target, b));
                if (!program_nand_block(target, image, &fails)) {
                    u32 replacement = 0;
                    if (m_hub_error != 0 || fails == 0 || !to_replacement(target, &replacement))
                        return false;
                    m_nand_bbt_replacement[entry] = replacement;
                    m_nand_bbt_pending = true;
                }
            } else if (!program_nand_block(b, image, &fails)) {
                u32 replacement = 0;
                if (m_hub_error != 0 || fails == 0 || !to_replacement(b, &replacement))
                    return false;
                ++developed;
                run_bad.push_back(b);
                run_replacement.push_back(replacement);
            }
            bytes_done += to - from;
            progress(bytes_done, work_bytes + 1);
        }
        nand_processed = nand_processed || p.nand;
    }
    if (!end_of_run(false, true, nand_processed, false, m_nand_bbt_block != 0, run_bad, run_replacement, 0, developed,
                    false))
        return false;
    set_percent_complete(100);
    return true;
}

// ---- read-back --------------------------------------------------------------------------------

bool DORV_NPFL_ALGORITHM::read_nand_page_slow(u32 block, u32 page, u8* data, u8* spare)
{
    set_nand_address(block, page, 0);
    u8 status = 0;
    if (!nand_page_read_command(false, false, false) || !wait_nand_ready(&status, !m_small_page) ||
        !write_nand_command(0x00))
        return false;
    const i32 locked = sld_node_lock_manual(m_pfl_node, 0);
    if (locked != SLD_OK && locked != SLD_ERR_ALREADY_LOCKED) {
        hub_ok(locked);
        report_jtag_error(locked);
        return false;
    }
    const u32 wb = m_data_bus_width / 8;
    static const u8 zeros[4] = {};
    if (!load_node_ir(DATA_READ))
        return false;
    for (u32 i = 0; i < m_nand_page_size; ++i)
        if (!hub_ok(sld_node_access_dr(m_pfl_node, m_data_bus_width, zeros, data + u64(i) * wb, 0)) || !node_rti(1))
            return false;
    for (u32 i = 0; i < m_nand_spare_size; ++i)
        if (!hub_ok(sld_node_access_dr(m_pfl_node, m_data_bus_width, zeros, spare + u64(i) * wb, 0)) || !node_rti(1))
            return false;
    return flush();
}

bool DORV_NPFL_ALGORITHM::read_nand_page_with_header(u32 block, u32 page, u8* data, u8* spare)
{
    constexpr u32 PART_WORDS = 512, GROUP_WORDS = 32;
    set_nand_address(block, page, 0);
    u8 status = 0;
    if (!nand_page_read_command(false, false, false) || !wait_nand_ready(&status, !m_small_page))
        return false;
    u8 header[4] = {};
    if (!load_node_ir(HEADER_MODE))
        return false;
    for (u32 i = 0; i < 4; ++i)
        if (!node_rti(HEADER_IDLE_CLOCKS) || !hub_ok(sld_node_access_dr(m_pfl_node, 8, nullptr, &header[i], 0)) ||
            !node_rti(1))
            return false;
    if (!flush())
        return false;
    const u32 value = header[0] | (header[1] << 8) | (header[2] << 16) | (u32(header[3]) << 24);
    if (m_extended_debug)
        debug("header_value : 0x%08llX", static_cast<unsigned long long>(value));
    // The page again, from its first word: uniform words take a one-bit scan each.
    if (!nand_page_read_command(false, false, false) || !wait_nand_ready(&status, false) ||
        !write_nand_command(0x00) || !load_node_ir(DATA_READ))
        return false;
    const u32 wb = m_data_bus_width / 8;
    static const u8 zeros[4] = {};
    u8 sink[4];
    for (u32 i = 0; i < m_nand_page_size; ++i) {
        const u32 group = (i % PART_WORDS) / GROUP_WORDS;
        const u8 byte = header[group / 4];
        const bool uniform = (byte & (0x80 >> (group % 4))) != 0;
        if (uniform) {
            std::memset(data + u64(i) * wb, (byte & (0x08 >> (group % 4))) != 0 ? 0xFF : 0x00, wb);
            if (!hub_ok(sld_node_access_dr(m_pfl_node, 1, zeros, sink, 0)) || !node_rti(1))
                return false;
        } else if (!hub_ok(sld_node_access_dr(m_pfl_node, m_data_bus_width, zeros, data + u64(i) * wb, 0)) ||
                   !node_rti(1)) {
            return false;
        }
    }
    for (u32 i = 0; i < m_nand_spare_size; ++i)
        if (!hub_ok(sld_node_access_dr(m_pfl_node, m_data_bus_width, zeros, spare + u64(i) * wb, 0)) || !node_rti(1))
            return false;
    return flush();
}

bool DORV_NPFL_ALGORITHM::read_nand_block(u32 block, u32 first_page, u32 n_pages, std::vector<u8>& out,
                                          std::vector<u8>& spare, bool* uncorrectable, u64 first_address)
{
    *uncorrectable = false;
    const u32 pb = static_cast<u32>(page_bytes());
    const u32 wb = m_data_bus_width / 8;
    const u32 sb = m_nand_spare_size * wb;
    out.assign(u64(n_pages) * pb, 0xFF);
    spare.assign(u64(n_pages) * sb, 0xFF);
    const bool header = !m_disable_verify_with_header && m_nand_page_size >= 512;
    std::vector<bool> good(n_pages, false);
    // After a hub error nothing is queued: the reads would be left behind in the node's
    // queue, pointing into `out`, for the next flush to write through once it is gone.
    if (m_hub_error != 0)
        return false;
    if (!header) {
        std::vector<PAGE_WAIT> waits(n_pages);
        static const u8 zeros[4] = {};
        for (u32 i = 0; i < n_pages; ++i) {
            set_nand_address(block, first_page + i, 0);
            nand_page_read_command(false, false, false);
            queue_ready_wait(waits[i], 0);
            write_nand_command(0x00);
            load_node_ir(DATA_READ);
            u8* d = out.data() + u64(i) * pb;
            for (u32 w = 0; w < m_nand_page_size; ++w) {
                hub_ok(sld_node_access_dr(m_pfl_node, m_data_bus_width, zeros, d + u64(w) * wb, 0));
                node_rti(1);
            }
            u8* s = spare.data() + u64(i) * sb;
            for (u32 w = 0; w < m_nand_spare_size; ++w) {
                hub_ok(sld_node_access_dr(m_pfl_node, m_data_bus_width, zeros, s + u64(w) * wb, 0));
                node_rti(1);
            }
        }
        if (m_hub_error != 0 || !flush()) {
            m_captures.clear();
            return false;
        }
        for (u32 i = 0; i < n_pages; ++i) {
            u8 status = 0;
            good[i] = queued_ready(waits[i], &status) && check_ready_status(status, !m_small_page);
        }
        m_captures.clear();
    }
    for (u32 i = 0; i < n_pages; ++i) {
        u8* d = out.data() + u64(i) * pb;
        u8* s = spare.data() + u64(i) * sb;
        const bool checked = m_small_page && !m_ecc_disabled;
        std::vector<u8> copy;
        for (u32 attempt = 0; attempt < READ_TRIES; ++attempt) {
            if (attempt > 0 || !good[i]) {
                const bool read = header ? read_nand_page_with_header(block, first_page + i, d, s)
                                         : read_nand_page_slow(block, first_page + i, d, s);
                if (!read)
                    return false;
            }
            if (!checked || ecc_page_check(d, pb, s, sb, m_extended_debug)) {
                good[i] = true;
                break;
            }
            good[i] = false;
        }
        if (!good[i]) {
            debug("Uncorrectable page at block address %d page %d", block, first_page + i);
            *uncorrectable = true;
            m_uncorrectable_address = first_address + u64(i) * pb;
            return true;
        }
    }
    return true;
}

bool DORV_NPFL_ALGORITHM::compare_nand_data(const u8* read, const u8* expected, u32 count, u64 address, bool verify,
                                            u32 position)
{
    for (u32 i = 0; i < count; ++i) {
        const u8 want = verify ? expected[i] : 0xFF;
        if (read[i] != want) {
            const std::string text = dorv_format_to_string("%s (address 0x%08X)", verify ? "Verify" : "Blank-Check",
                                                           static_cast<u32>(address + i));
            dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(text.c_str(), position + 1));
            return false;
        }
    }
    return true;
}

u32 DORV_NPFL_ALGORITHM::blank_check(u32 position) { return verify_nand(position, false, false) ? 1 : 0; }
u32 DORV_NPFL_ALGORITHM::verify(u32 position) { return verify_nand(position, true, false) ? 1 : 0; }
u32 DORV_NPFL_ALGORITHM::exam(u32 position) { return verify_nand(position, false, true) ? 1 : 0; }

bool DORV_NPFL_ALGORITHM::verify_nand(u32 position, bool verify, bool examine)
{
    u32 op_mask = PGM_OP_BLANK_CHECK;
    if (examine) {
        dorv_post(IDORV_PERFORMING_EXAMINE());
        op_mask = PGM_OP_EXAMINE;
    } else if (verify) {
        dorv_post(IDORV_PERFORMING_VERIFY("standard "));
        op_mask = PGM_OP_VERIFY;
    } else {
        dorv_post(IDORV_PERFORMING_BLANK_CHECK());
    }
    set_percent_complete(0);
    set_active_device(0xFFFFFFFF, op_mask, position, true, true);
    PGM_CHAIN_ELEMENT* element = active_element();
    if (element == nullptr)
        return false;
    u64 work_bytes = 0, work_blocks = 0;
    count_nand_work(&work_bytes, &work_blocks, op_mask);
    m_nand_bbt_block = 0;
    m_nand_bbt_total_bad_block = 0;
    m_nand_bbt_complete = false;
    const bool found_table = nand_find_bad_block_table();
    const u32 chain_position = element->get_chain_position();
    const u64 bb = block_bytes();
    const u32 pb = static_cast<u32>(page_bytes());
    u64 bytes_done = 0;
    bool announced = false;
    std::vector<u8> examined;
    u32 examined_child = 0;
    bool has_examined = false;
    std::vector<u8> read, spare;
    for (const PARTITION& p : partitions(*element, op_mask)) {
        if (!announced) {
            const char* what = examine ? "Examining" : verify ? "Verifying" : "Blank-checking";
            info(dorv_format_to_string("%s NAND flash device at device chain position %d", what, chain_position + 1));
            announced = true;
        }
        debug_partition(p);
        if (examine && p.nand) {
            examined.assign(p.bytes, 0xFF);
            examined_child = p.child;
            has_examined = true;
        }
        if (verify && p.data == nullptr)
            return false;
        for (u32 b = p.first_block(bb); b <= p.last_block(bb); ++b) {
            if (stopped())
                return false;
            const u64 block_start = u64(b) * bb;
            const u64 from = std::max(block_start, p.start);
            const u64 to = std::min(block_start + bb, p.start + p.bytes);
            if (in_rba(b)) {
                bytes_done += to - from;
                continue;
            }
            u32 source = b;
            const i32 entry = found_table ? table_index(b) : -1;
            if (entry >= 0) {
                source = m_nand_bbt_replacement[entry];
                debug("Block address %d is a bad block", b);
                debug("Reading the data stored in the replaced block address %d to replace the bad block address %d",
                      source, b);
            } else if (!m_nand_bbt_complete && !is_good_block(b)) {
                debug("Block address %d is a bad block", b);
            }
            const u32 first_page = static_cast<u32>((from - block_start) / pb);
            const u32 last_page = static_cast<u32>((to - 1 - block_start) / pb);
            bool uncorrectable = false;
            if (!read_nand_block(source, first_page, last_page - first_page + 1, read, spare, &uncorrectable,
                                 block_start + u64(first_page) * pb))
                return false;
            const u64 read_start = block_start + u64(first_page) * pb;
            const u8* got = read.data() + (from - read_start);
            if (uncorrectable) {
                // The page read three times without a correct code: report its first byte.
                const u64 at = std::max(from, m_uncorrectable_address);
                const std::string text = dorv_format_to_string("%s (address 0x%08X)", verify ? "Verify" : "Blank-Check",
                                                               static_cast<u32>(at));
                if (!examine)
                    dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(text.c_str(), chain_position + 1));
                return false;
            }
            if (examine) {
                if (p.nand)
                    std::memcpy(examined.data() + (from - p.start), got, to - from);
            } else if (!compare_nand_data(got, verify ? p.data + (from - p.start) : nullptr, static_cast<u32>(to - from),
                                          from, verify, chain_position)) {
                return false;
            }
            bytes_done += to - from;
            progress(bytes_done, work_bytes + 1);
        }
    }
    if (examine && has_examined) {
        const PGM_CHILD_ELEMENT* child = element->get_child(examined_child);
        element->init_sec_bitfield(std::move(examined), child != nullptr ? child->flash_index : 0);
        PGM_CHAIN_ELEMENT::NRB_INFO nrb = element->get_nrb_info();
        nrb.start = m_rba_start;
        nrb.end = m_rba_end;
        nrb.flash_end = m_nand_size_bits / 8 - 1;
        element->set_nrb_info(nrb);
        element->set_nand_flash_child(true);
        element->set_sfl(false);
        element->set_child_operation_mask(PGM_OP_EXAMINE, examined_child);
    }
    set_percent_complete(100);
    return true;
}

u32 DORV_NPFL_ALGORITHM::program(u32 position) { return program_partitions(position) ? 1 : 0; }
