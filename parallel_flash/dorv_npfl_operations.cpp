// The NAND loader's erase, program and read-back (verify, blank check, examine), one
// block at a time: a block's pages and their status reads go out in one flush.
#include "parallel_flash/dorv_npfl_algorithm.h"

#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "parallel_flash/dorv_npfl_page_wait.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>
#include <cstring>

namespace {

// Runs erase, program and the read-back checks over the blocks that block_walk gives for one chain
// element. An erase first reads the bytes other partitions keep in those blocks into
// m_kept_images; a plain erase writes them back block by block, while a program run merges them
// into the block images it writes. A bad block is served by a block of the reserved area, found
// through its table entry or noted in the paired lists run_bad and run_replacement, which
// end_of_run receives. m_hub_error separates a lost link, which ends the run, from a NAND fault,
// for which a replacement is sought.
constexpr u32 DATA_WRITE = 2;
constexpr u32 DATA_READ = 3;
constexpr u32 HEADER_MODE = 6;
constexpr u32 HEADER_IDLE_CLOCKS = 133;
// A queued read that came back ready counts as the first try, which leaves two more for a page
// whose code fails.
constexpr u32 READ_TRIES = 3;
constexpr u32 LONGEST_PROGRAM_WAIT_US = 5000;
constexpr u32 FIRST_PROGRAM_WAIT_US = 50;
// A block's pages go out in flushes of this many: a stop is seen between them, so it
// ends the run within a few pages, at a few round trips per block.
constexpr u32 PAGES_PER_FLUSH = 8;

template <typename... ARGS>
void debug(const char* format, const ARGS&... args)
{
    dorv_debug(2, "%s", dorv_format_to_string(format, args...).c_str());
}

}  // namespace

// ---- partitions -----------------------------------------------------------------------------

std::vector<DORV_NPFL_ALGORITHM::PARTITION> DORV_NPFL_ALGORITHM::partitions(PGM_CHAIN_ELEMENT& element,
                                                                            u32 op_mask, bool taking_part) const
{
    // Children ahead of the chosen NAND child are left out whatever their mask. From that child
    // on, taking_part selects those whose mask shares a bit with op_mask, and false selects the
    // rest, so the two calls split the children between them.
    std::vector<PARTITION> out;
    // An element built without children (by a host) has no partition.
    if (element.get_n_children() < 1)
        return out;
    u32 nand_seen = 0;
    bool from_nand = false;
    for (u32 i = 0; i < element.get_n_children(); ++i) {
        const bool nand = element.get_child_user_display_name(i).find("NAND") != std::string::npos;
        bool is_nand_partition = false;
        // nand_seen counts NAND names only until the wanted one is found. With m_nand_index 1, the
        // first NAND child compares 0 with 1 and is passed over, and the second compares 1 with 1
        // and is taken.
        if (!from_nand && nand && nand_seen++ == m_nand_index) {
            from_nand = true;
            is_nand_partition = true;
        }
        if (!from_nand || ((element.get_child_operation_mask(i) & op_mask) != 0) != taking_part)
            continue;
        PARTITION p;
        p.child = i;
        p.start = element.get_child_start_addr(i);
        // Rounded up, so a child of 12 bits takes 2 bytes.
        p.bytes = (element.get_child_bit_size(i) + 7) / 8;
        p.data = element.get_child_data(i);
        p.nand = is_nand_partition;
        if (p.bytes == 0 && is_nand_partition && taking_part)
            p.bytes = m_nand_size_bits / 8;  // a name query's placeholder: the whole NAND
        // A child without bytes has no blocks to walk.
        if (p.empty())
            continue;
        out.push_back(p);
    }
    return out;
}

// The bad-block table is handed over as it stands now, so a search for it has to come before this
// call; otherwise the blocks carry no table entries.
DORV_NPFL_BLOCK_WALK DORV_NPFL_ALGORITHM::block_walk(PGM_CHAIN_ELEMENT& element, u32 op_mask, bool whole_chip) const
{
    DORV_NPFL_BLOCK_WALK::GEOMETRY geometry;
    geometry.block_bytes = block_bytes();
    geometry.n_blocks = m_nand_n_blocks;
    geometry.rba_first_block = m_rba_first_block;
    geometry.rba_last_block = m_rba_last_block;
    DORV_NPFL_BLOCK_WALK walk(partitions(element, op_mask), geometry, m_nand_bbt_bad, m_nand_bbt_total_bad_block,
                              whole_chip);
    if (!whole_chip)
        walk.keep(partitions(element, op_mask, false), geometry.block_bytes);
    return walk;
}

// Reads everything to be kept before the caller erases anything, so a failure here leaves the NAND
// as it was. Each image covers a whole block, with 0xFF where nothing is kept, since such bytes
// need no programming.
bool DORV_NPFL_ALGORITHM::read_kept_bytes(const DORV_NPFL_BLOCK_WALK& walk, u32 position)
{
    m_kept_images.clear();
    const u64 bb = block_bytes();
    const u32 pb = static_cast<u32>(page_bytes());
    std::vector<u8> read, spare;
    for (const DORV_NPFL_BLOCK& step : walk.blocks()) {
        if (step.reserved || step.kept.empty())
            continue;
        const u64 block_start = u64(step.block) * bb;
        // The bytes are read from the replacement when the block has one, but the image is filed
        // under the partition's own block number, which is what the erase and program loops look
        // up.
        const u32 source = step.table_entry >= 0 ? m_nand_bbt_replacement[step.table_entry] : step.block;
        std::vector<u8> image(bb, 0xFF);
        for (const DORV_NPFL_SEGMENT& seg : step.kept) {
            if (stopped())
                return false;
            // Whole pages are read and only the kept part is copied. With pages of 0x800 and a
            // block at 0x20000, bytes 0x20900 to 0x21900 need pages 1 to 3; read_start is 0x20800,
            // so the copy goes from offset 0x100 of the read to offset 0x900 of the image.
            const u32 first_page = static_cast<u32>((seg.from - block_start) / pb);
            const u32 last_page = static_cast<u32>((seg.to - 1 - block_start) / pb);
            const u64 read_start = block_start + u64(first_page) * pb;
            bool uncorrectable = false;
            const bool read_ok =
                read_nand_block(source, first_page, last_page - first_page + 1, read, spare, &uncorrectable, read_start);
            // A stop by the user is no read fault, so it ends the run without the error below.
            if (!read_ok && stopped())
                return false;
            if (!read_ok || uncorrectable) {
                const PARTITION& p = walk.kept_partitions()[seg.partition];
                const std::string text = dorv_format_to_string(
                    "NAND partition at 0x%08X of %d bytes on device %d shares block %d with the data to erase and "
                    "could not be read to keep it: nothing was erased",
                    static_cast<u32>(p.start), static_cast<u32>(p.bytes), position + 1, step.block);
                dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
                return false;
            }
            std::memcpy(image.data() + (seg.from - block_start), read.data() + (seg.from - read_start),
                        seg.to - seg.from);
        }
        m_kept_images[step.block] = KEPT_IMAGE{std::move(image), position, false};
    }
    return true;
}

// Having nothing kept for the block counts as success. The block is the key of the image and
// target the place it is written to; they differ when the block is replaced.
bool DORV_NPFL_ALGORITHM::restore_kept_bytes(u32 block, u32 target, u32 position)
{
    const auto kept = m_kept_images.find(block);
    if (kept == m_kept_images.end())
        return true;
    const std::vector<u8> image = std::move(kept->second.image);
    // Taken out of the map before programming, so write_back_kept_bytes does not try the same
    // image a second time after a failure.
    m_kept_images.erase(kept);
    u32 fails = 0;
    // While this is set stopped() ignores the user: the block is already erased and the image is
    // the only copy of its bytes.
    m_writing_back = true;
    const bool ok = program_nand_block(target, image, &fails);
    m_writing_back = false;
    if (!ok && m_hub_error == 0)
        dorv_post(EDORV_PROCESSING_ERROR(
            dorv_format_to_string("The data kept in NAND block %d on device %d could not be programmed back", block,
                                  position + 1)
                .c_str()));
    return ok;
}

// Restores the blocks that were erased but not programmed afterwards. Images not marked erased are
// dropped, because their bytes are still in the NAND.
void DORV_NPFL_ALGORITHM::write_back_kept_bytes()
{
    // The blocks are listed first because restore_kept_bytes removes entries from m_kept_images,
    // which must not happen under the loop that walks it.
    std::vector<std::pair<u32, u32>> pending;  // (block, position)
    for (const auto& [block, kept] : m_kept_images)
        if (kept.erased)
            pending.emplace_back(block, kept.position);
    for (const auto& [block, position] : pending) {
        if (m_hub_error != 0)
            break;
        const i32 entry = table_index(block);
        restore_kept_bytes(block, entry >= 0 ? m_nand_bbt_replacement[entry] : block, position);
    }
    m_kept_images.clear();
}

// True means refused: the error has been posted and the caller has to end the run.
bool DORV_NPFL_ALGORITHM::refuse_reserved_overlap(const DORV_NPFL_BLOCK_WALK& walk, u32 position)
{
    // The reserved area holds the table and the replacement blocks: a partition's bytes
    // there could be neither written nor read back.
    const PARTITION* p = walk.partition_in_reserved_area();
    if (p == nullptr)
        return false;
    const std::string text = dorv_format_to_string(
        "NAND partition at 0x%08X of %d bytes on device %d overlaps the reserved block area 0x%08X-0x%08X",
        static_cast<u32>(p->start), static_cast<u32>(p->bytes), position + 1, m_rba_start, m_rba_end);
    dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
    return true;
}

void DORV_NPFL_ALGORITHM::debug_partition(const PARTITION& p)
{
    debug("The start address (byte addressing) of the child %d is 0x%08X or %d", p.child, static_cast<u32>(p.start),
          static_cast<u32>(p.start));
    debug("The size (in byte) of the child %d is 0x%08X or %d", p.child, static_cast<u32>(p.bytes),
          static_cast<u32>(p.bytes));
}

bool DORV_NPFL_ALGORITHM::stopped() { return !m_writing_back && get_user_stop(); }

void DORV_NPFL_ALGORITHM::progress(u64 done, u64 total) { set_percent_complete(done, total); }

// ---- erase ------------------------------------------------------------------------------------

bool DORV_NPFL_ALGORITHM::erase(u32 position, bool for_program)
{
    dorv_post(IDORV_PERFORMING_ERASE(""));
    set_percent_complete(0);
    // An erase ahead of programming takes the partitions marked for program, not those marked for
    // erase, so the two runs walk the same blocks.
    const u32 op_mask = for_program ? PGM_OP_PROGRAM : PGM_OP_ERASE;
    set_active_device(0xFFFFFFFF, PGM_OP_ERASE | (for_program ? PGM_OP_PROGRAM : 0), position, false, false);
    PGM_CHAIN_ELEMENT* element = active_element();
    if (element == nullptr)
        return false;
    std::vector<u32> run_bad, run_replacement;
    // counter is the next reserved block to try when there is no table. It lives outside the
    // lambda so that it goes on from one bad block to the next.
    u32 manufacturer = 0, developed = 0, counter = m_rba_first_block;
    bool nand_processed = false, blank_asked = false;
    // The search must start from a clean state, or a table found on an earlier run would seem to
    // be present when this search finds none.
    m_nand_bbt_block = 0;
    m_nand_bbt_total_bad_block = 0;
    m_nand_bbt_complete = false;
    const bool found_table = nand_find_bad_block_table();
    // With no table found, the last reserved block takes its place and is passed over when
    // replacements are handed out.
    const u32 table_block = m_nand_bbt_block != 0 ? m_nand_bbt_block : m_rba_last_block;
    u64 blocks_done = 0;
    std::vector<PARTITION> parts = partitions(*element, op_mask);
    // The whole chip is wiped only when the NAND partition itself takes part and nothing is to be
    // programmed. An erase of other children alone stays within their blocks, even with the option
    // set.
    const bool full_chip =
        m_full_chip_erase && !for_program && std::any_of(parts.begin(), parts.end(), [](const PARTITION& p) { return p.nand; });
    const DORV_NPFL_BLOCK_WALK walk = block_walk(*element, op_mask, full_chip);
    // A whole-chip erase takes the reserved area as well, so an overlap is no obstacle there.
    if (!full_chip && refuse_reserved_overlap(walk, element->get_chain_position()))
        return false;
    // Bytes of other partitions in the blocks to erase are read before any erase.
    if (!read_kept_bytes(walk, element->get_chain_position()))
        return false;
    const u64 work_blocks = walk.blocks().size();

    // A new replacement when there is no table: the counter runs upward over the run.
    auto replace_without_table = [&](u32 bad) -> bool {
        // The counter never goes back, so a reserved block that was refused or failed to erase is
        // not tried again. If 1000 is marked bad and 1001 erases, the bad block is paired with
        // 1001 and the next search starts at 1002.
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
        // run_bad and run_replacement are read by common index, so an entry is added to both or to
        // neither.
        run_bad.push_back(bad);
        run_replacement.push_back(replacement);
        return true;
    };

    auto no_replacement = [&](u32 bad) {
        // After a hub error the search failed for want of a link, so a message about used-up
        // replacements would mislead.
        if (m_hub_error == 0)
            info(dorv_format_to_string("No replacement block left in the reserved block area for bad block address %d",
                                       bad));
        return false;
    };
    const u32 pos1 = element->get_chain_position() + 1;
    if (!walk.blocks().empty())
        info(dorv_format_to_string("Erasing NAND flash device at device chain position %d", pos1));
    for (const PARTITION& p : walk.partitions()) {
        debug_partition(p);
        if ((element->get_child_operation_mask(p.child) & PGM_OP_BLANK_CHECK) != 0)
            blank_asked = true;
    }
    for (const DORV_NPFL_BLOCK& step : walk.blocks()) {
        const u32 b = step.block;
        if (stopped())
            return false;
        // Passed over but counted, or the progress would end short of work_blocks.
        if (step.reserved) {
            ++blocks_done;
            continue;
        }
        const i32 entry = step.table_entry;
        // The bad block itself is left alone and its replacement is erased in its place. If that
        // one is marked bad or fails, the table entry is pointed at another and flagged as
        // pending; no pair goes into run_bad, as the block already has an entry.
        if (entry >= 0) {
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
            // A complete table already names the bad blocks, so reading the markers again would
            // only cost time. A whole-chip erase reads them all the same, because the table goes
            // with the chip and a block marked bad must be left out of the erase.
            const bool check_marker = !found_table || !m_nand_bbt_complete || full_chip;
            if (check_marker && !is_good_block(b)) {
                // With a table the replacement search counts the block itself.
                if (!found_table || full_chip)
                    ++manufacturer;
                if (!full_chip && !(found_table ? replace_with_table(b, &manufacturer) : replace_without_table(b)))
                    return no_replacement(b);
            } else {
                debug("Erasing NAND flash block address %d", b);
                if (!erase_nand_block(b)) {
                    // Replacing a block helps only if the NAND refused the erase; after a hub
                    // error the next block would fail as well.
                    if (m_hub_error != 0)
                        return false;
                    ++developed;
                    // This count is thrown away: the block is already in developed and must not
                    // show up among the manufacturer's bad blocks too.
                    u32 count = 0;
                    if (!full_chip && !(found_table ? replace_with_table(b, &count) : replace_without_table(b)))
                        return no_replacement(b);
                }
            }
        }
        // A plain erase writes the kept bytes back now; a program run writes them with
        // the block's data, each page once.
        if (for_program) {
            // From here on the image is the only copy of these bytes. The mark lets
            // write_back_kept_bytes put them back if programming never gets to this block.
            if (const auto kept = m_kept_images.find(b); kept != m_kept_images.end())
                kept->second.erased = true;
        } else {
            // The kept bytes go where the block's data now lives: the table's replacement, which
            // may have changed just above, or the pair added in this turn, or else the block
            // itself. Looking at the last pair is enough, since one is added at most per turn.
            u32 target = b;
            if (entry >= 0)
                target = m_nand_bbt_replacement[entry];
            else if (!run_bad.empty() && run_bad.back() == b)
                target = run_replacement.back();
            if (!restore_kept_bytes(b, target, element->get_chain_position()))
                return false;
        }
        ++blocks_done;
        if (work_blocks != 0)
            progress(blocks_done, work_blocks);
    }
    for (const PARTITION& p : walk.partitions())
        nand_processed = nand_processed || p.nand;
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
    // Before a program run the table state and the kept images are left in place, because
    // program_partitions works from both without searching or reading again.
    if (!for_program) {
        m_kept_images.clear();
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
    // 0xFF is what an erased cell reads as, so a page full of it needs no data programmed.
    return std::any_of(bytes, bytes + page_bytes(), [](u8 b) { return b != 0xFF; });
}

// Only queues, and ignores the single results: a failure stays in m_hub_error, which
// program_nand_block checks. The block must be erased and the part ready when these commands
// arrive.
void DORV_NPFL_ALGORITHM::queue_page_program(u32 block, u32 page, const u8* bytes)
{
    const bool data = page_has_data(bytes);
    set_nand_address(block, page, 0);
    // A blank small page still gets its codes. The 0x50 moves the start to the spare area, so the
    // code sequence that follows lands there without the page's data ahead of it.
    if (m_small_page)
        write_nand_command(data || m_ecc_disabled ? 0x00 : 0x50);
    write_nand_command(0x80);
    write_nand_address_cycles(4);
    load_node_ir(DATA_WRITE);
    const u32 word_bytes = m_data_bus_width / 8;
    const u32 n = static_cast<u32>(page_bytes());
    // Each word is a data scan of its own with an idle clock, its bytes low byte first as
    // write_data_word shifts them.
    if (data || m_ecc_disabled)
        hub_ok(sld_node_access_dr_words(m_pfl_node, n / word_bytes, m_data_bus_width, bytes, word_bytes, nullptr, 0, 1));
    if (m_small_page && !m_ecc_disabled) {
        std::vector<u8> sequence = ecc_spare_sequence(bytes, n);
        // The bus takes whole words. A page of 512 bytes has a sequence of 2 + 12 + 1 = 15 bytes;
        // a 16-bit bus needs a sixteenth, and 0xFF leaves that byte unprogrammed.
        if (sequence.size() % word_bytes != 0)
            sequence.push_back(0xFF);
        hub_ok(sld_node_access_dr_words(m_pfl_node, static_cast<u32>(sequence.size() / word_bytes), m_data_bus_width,
                                        sequence.data(), word_bytes, nullptr, 0, 1));
    }
    write_nand_command(0x10);
}

// The image must cover the whole block. On a false result *fail_count tells why: it has gone up if
// the NAND failed a page, so another block may help, and is unchanged after a stop, a hub error or
// write protection, where none would.
bool DORV_NPFL_ALGORITHM::program_nand_block(u32 block, const std::vector<u8>& image, u32* fail_count)
{
    const u32 pb = static_cast<u32>(page_bytes());
    std::vector<u32> pages;
    // Pages of nothing but 0xFF are skipped, except where small pages carry codes, which a blank
    // page needs as well for its later check.
    for (u32 page = 0; page < m_nand_pages_per_block; ++page)
        if (page_has_data(image.data() + u64(page) * pb) || (m_small_page && !m_ecc_disabled))
            pages.push_back(page);
    auto failed = [&](u32 page, u8 status) {
        ++*fail_count;
        debug("The PROGRAM operation FAILED at block address %d page %d. The Status Register value is 0x%08X.", block,
              page, static_cast<u32>(status));
        return false;
    };
    // Each pass sends the pages still open and gathers those the part missed. The first page of a
    // pass always counts as taken, so the list gets shorter every time and the loop ends.
    while (!pages.empty()) {
        const std::size_t n = pages.size();
        std::vector<PAGE_WAIT> waits(n);
        // A stop ends the block at the page it finds: what was queued goes out (its
        // status reads land in the algorithm's own storage), nothing more is sent.
        std::size_t end = 0;
        bool stop = false;
        for (; end < n; ++end) {
            // A failed flush leaves m_hub_error set, so breaking out here leads to the failure
            // return after the loop.
            if (end % PAGES_PER_FLUSH == 0 && end != 0 && (m_hub_error != 0 || !flush()))
                break;
            if (stopped()) {
                stop = true;
                break;
            }
            queue_page_program(block, pages[end], image.data() + u64(pages[end]) * pb);
            queue_ready_wait(waits[end], m_program_wait_us);
        }
        if (m_hub_error != 0 || !flush() || stop) {
            drop_captures();
            return false;
        }
        // Bit 7 clear in the first status means the part takes no programming at all. The fail
        // count is left alone so that the caller doesn't use up replacement blocks on it.
        if (end > 0 && (waits[0].slots.front()[0] & 0x80) == 0) {
            drop_captures();
            info("Device is write-protected");
            return false;
        }
        // A page's commands were taken only when the part was ready as they came, that
        // is when the wait queued before them saw it ready; a page sent while the part
        // was busy went nowhere and is sent again. A page is programmed once: one that
        // went through is never sent again (its spare-area codes would be programmed
        // over, and a part allows few programs of a page).
        std::vector<bool> taken(end, false);
        // Say wait 0 never saw the part ready but wait 1 did: page 1 was missed, page 2 was taken,
        // and page 0 finds its result in wait 1. The first page needs no check, as the part was
        // idle before the pass.
        for (std::size_t i = 0; i < end; ++i) {
            u8 ignored = 0;
            taken[i] = i == 0 || queued_ready(waits[i - 1], &ignored);
        }
        std::vector<u32> again;
        bool missed = false;
        for (std::size_t i = 0; i < end; ++i) {
            if (!taken[i]) {
                again.push_back(pages[i]);
                missed = true;
                continue;
            }
            // Its result: the first ready status after it, before the next page taken.
            u8 status = 0;
            bool ready = false;
            for (std::size_t j = i; j < end && !ready; ++j)
                ready = queued_ready(waits[j], &status);
            // No queued status after this page was ready, so the part is asked directly before the
            // page is given up.
            if (!ready && !wait_nand_ready(&status, false, "page program")) {
                drop_captures();
                return failed(pages[i], status);
            }
            if ((status & 0x01) != 0) {
                drop_captures();
                return failed(pages[i], status);
            }
        }
        drop_captures();
        // The wait grows from 0 to 50, then by an eighth but at least 10: 50 becomes 60, 400
        // becomes 450, up to 5000. It is kept in the object, so later blocks start with what this
        // one learned.
        if (missed) {
            // Small steps: every microsecond waited too long is paid on every page.
            m_program_wait_us = m_program_wait_us == 0
                                    ? FIRST_PROGRAM_WAIT_US
                                    : std::min(m_program_wait_us + std::max(m_program_wait_us / 8, 10u),
                                               LONGEST_PROGRAM_WAIT_US);
            // The page before the first one missed may still be busy.
            u8 status = 0;
            if (!wait_nand_ready(&status, false, "page program"))
                return failed(again.front(), status);
        }
        pages = std::move(again);
    }
    return true;
}

// Relies on the erase that came before: the blocks are expected to be blank, and the table state
// and kept images are taken as erase left them. An early return leaves the unused images in
// m_kept_images, where write_back_kept_bytes finds them.
bool DORV_NPFL_ALGORITHM::program_partitions(u32 position)
{
    dorv_post(IDORV_PERFORMING_PROGRAM());
    set_percent_complete(0);
    set_active_device(0xFFFFFFFF, PGM_OP_PROGRAM, position, false, false);
    PGM_CHAIN_ELEMENT* element = active_element();
    if (element == nullptr)
        return false;
    const DORV_NPFL_BLOCK_WALK walk = block_walk(*element, PGM_OP_PROGRAM);
    if (refuse_reserved_overlap(walk, element->get_chain_position()))
        return false;
    const u64 work_bytes = walk.data_bytes();
    std::vector<u32> run_bad, run_replacement;
    u32 developed = 0;
    bool nand_processed = false;
    u64 bytes_done = 0;
    const u32 pos1 = element->get_chain_position() + 1;
    const u64 bb = block_bytes();
    if (!walk.blocks().empty())
        info(dorv_format_to_string("Programming NAND flash device at device chain position %d", pos1));
    for (const PARTITION& p : walk.partitions())
        debug_partition(p);
    {
        for (const DORV_NPFL_BLOCK& step : walk.blocks()) {
            const u32 b = step.block;
            if (stopped())
                return false;
            if (step.reserved) {
                bytes_done += step.data_bytes();
                continue;
            }
            // One image of the block over every partition in it: each page is programmed
            // once (a second pass would program the spare-area codes over the first's).
            const u64 block_start = u64(b) * bb;
            // The block's kept bytes now go with its image (and no longer wait for the end).
            std::vector<u8> image(bb, 0xFF);
            // The kept bytes form the base and the partitions' data is laid over them, so a page
            // shared by both is written once with the two together.
            if (const auto kept = m_kept_images.find(b); kept != m_kept_images.end()) {
                image = std::move(kept->second.image);
                m_kept_images.erase(kept);
            }
            for (const DORV_NPFL_SEGMENT& seg : step.segments) {
                const PARTITION& p = walk.partitions()[seg.partition];
                // A partition without data leaves its range at 0xFF and so adds nothing to
                // program.
                if (p.data != nullptr)
                    std::memcpy(image.data() + (seg.from - block_start), p.data + (seg.from - p.start),
                                seg.to - seg.from);
            }
            u32 fails = 0;
            const i32 entry = step.table_entry;
            // Programs the block's data into replacements until one takes it; blocks
            // that failed stay out of the search.
            auto to_replacement = [&](u32 failed_block, u32* replacement) -> bool {
                // A copy, because blocks that merely failed here must not appear in
                // run_replacement as replacements in use. A failed block outside the reserved area
                // needs no excluding, as the search is for reserved blocks.
                std::vector<u32> excluded = run_replacement;
                if (in_rba(failed_block))
                    excluded.push_back(failed_block);
                // Every block that fails is added to excluded, so each turn has one candidate
                // fewer and the loop ends with a success or an empty search.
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
                    // With no page failure counted, the block was not at fault: the user stopped,
                    // the part is protected or the link is gone, and another block would end the
                    // same way.
                    if (m_hub_error != 0 || fails_here == 0)
                        return false;
                    debug("Erasing replaced block address %d to replace bad block address %d", *replacement, b);
                    excluded.push_back(*replacement);
                }
            };
            // A block in the table is programmed into its replacement. If that fails, the existing
            // entry is changed in place, while a block that fails for the first time becomes a new
            // pair below.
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
                // Counted and paired only once the replacement holds the data, so end_of_run gets
                // no pair whose replacement was never programmed.
                ++developed;
                run_bad.push_back(b);
                run_replacement.push_back(replacement);
            }
            bytes_done += step.data_bytes();
            // One more than the real total keeps the display short of complete until end_of_run
            // has succeeded too.
            progress(bytes_done, work_bytes + 1);
        }
    }
    m_kept_images.clear();
    for (const PARTITION& p : walk.partitions())
        nand_processed = nand_processed || p.nand;
    if (!end_of_run(false, true, nand_processed, false, m_nand_bbt_block != 0, run_bad, run_replacement, 0, developed,
                    false))
        return false;
    set_percent_complete(100);
    return true;
}

// ---- read-back --------------------------------------------------------------------------------

bool DORV_NPFL_ALGORITHM::read_nand_page_slow(u32 block, u32 page, u8* data, u8* spare)
{
    // Reads one page with a live wait, as the second chance for a page whose queued read was not
    // ready or had a wrong code. The captures go straight into data and spare, which the caller
    // must keep until the flush here is over.
    set_nand_address(block, page, 0);
    u8 status = 0;
    // The wait leaves the part putting out its status; 0x00 without an address switches it back to
    // the page already loaded.
    if (!nand_page_read_command(false, false, false) || !wait_nand_ready(&status, !m_small_page, "page read") ||
        !write_nand_command(0x00))
        return false;
    const i32 locked = sld_node_lock_manual(m_pfl_node, 0);
    // A lock that is already held serves as well, so only other results count as errors.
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
    // No new address is needed, because the spare words follow the page's data in the same read.
    for (u32 i = 0; i < m_nand_spare_size; ++i)
        if (!hub_ok(sld_node_access_dr(m_pfl_node, m_data_bus_width, zeros, spare + u64(i) * wb, 0)) || !node_rti(1))
            return false;
    return flush();
}

// Reads the page twice: once so that the node can give a four-byte summary of it, and once for the
// data. Groups of 32 words that are all ones or all zeros are filled in locally, which saves most
// of their scan bits.
bool DORV_NPFL_ALGORITHM::read_nand_page_with_header(u32 block, u32 page, u8* data, u8* spare)
{
    SLD_CAPTURE_SCOPE pending_captures(m_pfl_node);  // `header` and `sink` are this frame's
    constexpr u32 PART_WORDS = 512, GROUP_WORDS = 32;
    set_nand_address(block, page, 0);
    u8 status = 0;
    if (!nand_page_read_command(false, false, false) || !wait_nand_ready(&status, !m_small_page, "page read"))
        return false;
    u8 header[4] = {};
    if (!load_node_ir(HEADER_MODE))
        return false;
    // The idle clocks come before each header byte, and the flush after the loop is needed at once
    // because the second read is laid out by the values.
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
    if (!nand_page_read_command(false, false, false) || !wait_nand_ready(&status, false, "page read") ||
        !write_nand_command(0x00) || !load_node_ir(DATA_READ))
        return false;
    const u32 wb = m_data_bus_width / 8;
    static const u8 zeros[4] = {};
    u8 sink[4];
    for (u32 i = 0; i < m_nand_page_size; ++i) {
        const u32 group = (i % PART_WORDS) / GROUP_WORDS;
        // Each header byte serves four groups: the high half says which are uniform, the low half
        // with which value. Word 40 is in group 1, so the masks are 0x40 and 0x04 of header[0],
        // and 0x44 there fills it with 0xFF. Word 200 is in group 6 and uses 0x20 and 0x02 of
        // header[1].
        const u8 byte = header[group / 4];
        const bool uniform = (byte & (0x80 >> (group % 4))) != 0;
        if (uniform) {
            std::memset(data + u64(i) * wb, (byte & (0x08 >> (group % 4))) != 0 ? 0xFF : 0x00, wb);
            // The scan still has to be made, though its bit goes to sink: it takes the part on to
            // the next word, and without it the words after this group would be read from the
            // wrong place.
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

// False means the read was broken off by a stop or the hub. A page that stays wrong gives true
// with *uncorrectable set, and the caller must look at both. first_address is the partition
// address of first_page and serves only for reporting, since block may be a replacement elsewhere
// on the chip.
bool DORV_NPFL_ALGORITHM::read_nand_block(u32 block, u32 first_page, u32 n_pages, std::vector<u8>& out,
                                          std::vector<u8>& spare, bool* uncorrectable, u64 first_address)
{
    *uncorrectable = false;
    const u32 pb = static_cast<u32>(page_bytes());
    const u32 wb = m_data_bus_width / 8;
    const u32 sb = m_nand_spare_size * wb;
    out.assign(u64(n_pages) * pb, 0xFF);
    spare.assign(u64(n_pages) * sb, 0xFF);
    // With headers nothing is read in advance: the good flags stay false, and the loop at the end
    // reads each page through read_nand_page_with_header.
    const bool header = !m_disable_verify_with_header && m_nand_page_size >= 512;
    std::vector<bool> good(n_pages, false);
    // Reads still queued into `out` or `spare` on an early return die with them.
    SLD_CAPTURE_SCOPE out_captures(m_pfl_node, out.data(), out.size());
    SLD_CAPTURE_SCOPE spare_captures(m_pfl_node, spare.data(), spare.size());
    // After a hub error nothing is queued: the reads would be left behind in the node's
    // queue, pointing into `out`, for the next flush to write through once it is gone.
    if (m_hub_error != 0)
        return false;
    if (!header) {
        std::vector<PAGE_WAIT> waits(n_pages);
        static const u8 zeros[4] = {};
        // A stop ends the block at the page it finds; the pages queued before it are
        // still flushed into `out` below.
        bool stop = false;
        for (u32 i = 0; i < n_pages; ++i) {
            if (i % PAGES_PER_FLUSH == 0 && i != 0 && (m_hub_error != 0 || !flush()))
                break;
            if (stopped()) {
                stop = true;
                break;
            }
            set_nand_address(block, first_page + i, 0);
            nand_page_read_command(false, false, false);
            // An expected time of 0 falls back to the part's own read delay, which is the shortest
            // wait queue_ready_wait allows.
            queue_ready_wait(waits[i], 0);
            // Takes the part from status back to the page's data; otherwise the scans below would
            // capture status words.
            write_nand_command(0x00);
            load_node_ir(DATA_READ);
            // Every word a scan of its own and an idle clock, queued page by page.
            hub_ok(sld_node_access_dr_words(m_pfl_node, m_nand_page_size, m_data_bus_width, zeros, 0,
                                            out.data() + u64(i) * pb, wb, 1));
            hub_ok(sld_node_access_dr_words(m_pfl_node, m_nand_spare_size, m_data_bus_width, zeros, 0,
                                            spare.data() + u64(i) * sb, wb, 1));
        }
        if (m_hub_error != 0 || !flush() || stop) {
            drop_captures();
            return false;
        }
        for (u32 i = 0; i < n_pages; ++i) {
            u8 status = 0;
            // A page that was not ready in time has captured garbage, and one with the fail bit
            // can't be relied on. Either is read again on its own below.
            good[i] = queued_ready(waits[i], &status) && check_ready_status(status, !m_small_page);
        }
        drop_captures();
    }
    for (u32 i = 0; i < n_pages; ++i) {
        u8* d = out.data() + u64(i) * pb;
        u8* s = spare.data() + u64(i) * sb;
        // Codes are checked for small pages only, and ecc_page_check repairs a single wrong bit in
        // out itself. Without codes the first completed read is accepted.
        const bool checked = m_small_page && !m_ecc_disabled;
        std::vector<u8> copy;
        for (u32 attempt = 0; attempt < READ_TRIES; ++attempt) {
            // The first turn uses the queued data if it was good. Later turns always read afresh,
            // since checking the same bytes again would give the same result.
            if (attempt > 0 || !good[i]) {
                if (stopped())
                    return false;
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
            // With first_address 0x20800 and pages of 0x800, a failure of the third page (i = 2)
            // is noted as 0x21800. The pages after it are not checked.
            m_uncorrectable_address = first_address + u64(i) * pb;
            return true;
        }
    }
    return true;
}

// Stops at the first differing byte, so a run posts one address and not a flood. For a blank check
// expected may be null, because every byte is then compared with 0xFF.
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

// Serves three operations with one loop: verify compares with the partition's data, a blank check
// compares with 0xFF, and examine takes precedence over verify and collects the bytes without
// judging them.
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
    m_nand_bbt_block = 0;
    m_nand_bbt_total_bad_block = 0;
    m_nand_bbt_complete = false;
    // The result is not needed: without a table the blocks have no entries and are read where they
    // are.
    nand_find_bad_block_table();
    const u32 chain_position = element->get_chain_position();
    const DORV_NPFL_BLOCK_WALK walk = block_walk(*element, op_mask);
    // Examine reads what the NAND holds and passes over the reserved area; a check
    // would leave bytes there unread.
    if (!examine && refuse_reserved_overlap(walk, chain_position))
        return false;
    const u64 work_bytes = walk.data_bytes();
    const u64 bb = block_bytes();
    const u32 pb = static_cast<u32>(page_bytes());
    u64 bytes_done = 0;
    std::vector<u8> examined;
    u32 examined_child = 0;
    bool has_examined = false;
    std::vector<u8> read, spare;
    if (!walk.blocks().empty()) {
        const char* what = examine ? "Examining" : verify ? "Verifying" : "Blank-checking";
        info(dorv_format_to_string("%s NAND flash device at device chain position %d", what, chain_position + 1));
    }
    for (const PARTITION& p : walk.partitions()) {
        debug_partition(p);
        // Only the NAND partition's bytes are collected. The buffer starts as 0xFF, which is what
        // passed-over reserved blocks show in the result.
        if (examine && p.nand) {
            examined.assign(p.bytes, 0xFF);
            examined_child = p.child;
            has_examined = true;
        }
        // Checked before any block is read, so the comparison below may use p.data without a test.
        if (verify && p.data == nullptr)
            return false;
    }
    for (const DORV_NPFL_BLOCK& step : walk.blocks()) {
        const u32 b = step.block;
        if (stopped())
            return false;
        if (step.reserved) {
            bytes_done += step.data_bytes();
            continue;
        }
        const u64 block_start = u64(b) * bb;
        u32 source = b;
        const i32 entry = step.table_entry;
        // Only the place of reading changes. Addresses and comparisons go on using the block's own
        // number, so messages name the partition's address and not the replacement's.
        if (entry >= 0) {
            source = m_nand_bbt_replacement[entry];
            debug("Block address %d is a bad block", b);
            debug("Reading the data stored in the replaced block address %d to replace the bad block address %d",
                  source, b);
        } else if (!m_nand_bbt_complete && !is_good_block(b)) {
            debug("Block address %d is a bad block", b);
        }
        // The pages of every partition in the block, read once.
        const u32 first_page = static_cast<u32>((step.from() - block_start) / pb);
        const u32 last_page = static_cast<u32>((step.to() - 1 - block_start) / pb);
        const u64 read_start = block_start + u64(first_page) * pb;
        bool uncorrectable = false;
        if (!read_nand_block(source, first_page, last_page - first_page + 1, read, spare, &uncorrectable, read_start))
            return false;
        if (uncorrectable) {
            // The page read three times without a correct code: report its first byte.
            const u64 at = std::max(step.from(), m_uncorrectable_address);
            const std::string text = dorv_format_to_string("%s (address 0x%08X)", verify ? "Verify" : "Blank-Check",
                                                           static_cast<u32>(at));
            // The text fits only the two checks, so an examine ends here with just the failed
            // result.
            if (!examine)
                dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(text.c_str(), chain_position + 1));
            return false;
        }
        for (const DORV_NPFL_SEGMENT& seg : step.segments) {
            const PARTITION& p = walk.partitions()[seg.partition];
            const u8* got = read.data() + (seg.from - read_start);
            if (examine) {
                if (p.nand)
                    std::memcpy(examined.data() + (seg.from - p.start), got, seg.to - seg.from);
            } else if (!compare_nand_data(got, verify ? p.data + (seg.from - p.start) : nullptr,
                                          static_cast<u32>(seg.to - seg.from), seg.from, verify, chain_position)) {
                return false;
            }
        }
        bytes_done += step.data_bytes();
        // As in programming, the extra one holds back the full figure until the result is
        // complete.
        progress(bytes_done, work_bytes + 1);
    }
    // Hands the bytes to the element as its new contents, together with the reserved area's
    // bounds, so the result can be treated as a NAND image. The buffer is moved and must not be
    // used afterwards.
    if (examine && has_examined) {
        const PGM_CHILD_ELEMENT* child = element->get_child(examined_child);
        element->init_sec_bitfield(std::move(examined), child != nullptr ? child->flash_index : 0);
        PGM_CHAIN_ELEMENT::NRB_INFO nrb = element->get_nrb_info();
        nrb.start = m_rba_start;
        nrb.end = m_rba_end;
        // The last byte address and not the size, hence the minus one.
        nrb.flash_end = m_nand_size_bits / 8 - 1;
        element->set_nrb_info(nrb);
        element->set_nand_flash_child(true);
        element->set_sfl(false);
        element->set_child_operation_mask(PGM_OP_EXAMINE, examined_child);
    }
    set_percent_complete(100);
    return true;
}

// Programs only; the erase with for_program set has to have run before it.
u32 DORV_NPFL_ALGORITHM::program(u32 position) { return program_partitions(position) ? 1 : 0; }
