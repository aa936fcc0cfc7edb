// The quad-SPI loader's operations: the partition table, the selection of work per
// address, erase, program, and one driver for verify, blank check and examine.
#include "serial_flash/dorv_qpfl_algorithm.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_qpfl_image.h"
#include "serial_flash/dorv_qpfl_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>

namespace {

constexpr u32 OP_PROGRAM = PGM_OP_PROGRAM;
constexpr u32 OP_VERIFY = PGM_OP_VERIFY;
constexpr u32 OP_BLANK = PGM_OP_BLANK_CHECK;
constexpr u32 OP_EXAMINE = PGM_OP_EXAMINE;
constexpr u32 OP_ERASE = PGM_OP_ERASE;
constexpr u32 ALL_OPS = 0x8F;
constexpr u32 OP_BULK_ERASE_C7 = 0xC7;
constexpr u32 OP_BULK_ERASE_60 = 0x60;
// Limits how many on-chip pages are pending before the loader is asked for its result, and with
// that how many page buffers are held at once.
constexpr u32 PAGES_PER_DONE_CHECK = 64;
constexpr u32 PROGRAM_WAIT_ADD_SETTING = 84;
constexpr u32 PROGRAM_WAIT_SETTING = 85;
constexpr u32 ON_CHIP_SETTING = 81;

// The match is case-sensitive and may sit anywhere in the name. A child that matches gets no
// record in the partition table.
bool excluded(const std::string& name)
{
    return name.find("UFM") != std::string::npos || name.find("CFM") != std::string::npos;
}

// Whole seconds, cut off: 1.9 seconds gives 1.
int seconds_since(std::chrono::steady_clock::time_point start)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(gen_clock().steady_now() - start).count());
}

// The phase marks of an element for an operation.
void add_flags(DORV_ALG_OP_MASK& m, u32 mask, u32 op)
{
    if ((op & OP_ERASE) != 0 && (mask & 0x81) != 0)
        m.first |= 0x10;
    if ((op & OP_PROGRAM) != 0 && (mask & OP_PROGRAM) != 0)
        m.first |= 0x80;
    if ((op & OP_BLANK) != 0 && (mask & OP_BLANK) != 0)
        m.first |= (m.first & 0x10) != 0 ? 0x20 : 0x40;
    if ((op & OP_VERIFY) != 0 && (mask & OP_VERIFY) != 0)
        m.second |= (m.first & 0x80) != 0 ? 0x05 : 0x0A;
    if ((op & OP_EXAMINE) != 0 && (mask & OP_EXAMINE) != 0)
        m.second |= 0x10;
    if ((op & 0x10) != 0 && (mask & 0x10) != 0)
        m.second |= 0x20;
}

}  // namespace

// ---- the element's file ---------------------------------------------------------------

i32 DORV_QPFL_ALGORITHM::image_child(const PGM_CHAIN_ELEMENT& e) const
{
    const i32 page = e.find_cfi_device_page();
    const u32 first = page < 0 ? 0u : static_cast<u32>(page);
    for (u32 i = first; i < e.get_n_children(); ++i)
        if (e.get_child_data(i) != nullptr)
            return static_cast<i32>(i);
    return -1;
}

u64 DORV_QPFL_ALGORITHM::file_bytes(const PGM_CHAIN_ELEMENT& e) const
{
    const i32 child = image_child(e);
    if (child < 0)
        return 0;
    const u64 bits = e.get_child_bit_size(static_cast<u32>(child));
    // The image has to be whole bytes; a stray bit count is caught here and not rounded.
    QPFL_CHECK((bits % 8) == 0);
    return bits / 8;
}

const u8* DORV_QPFL_ALGORITHM::file_data(const PGM_CHAIN_ELEMENT& e) const
{
    const i32 child = image_child(e);
    return child < 0 ? nullptr : e.get_child_data(static_cast<u32>(child));
}

// Records are numbered after the excluded children are dropped, so a record number need not be the
// child's index: if child 1 is excluded, child 2 becomes record 1. Record 0 stands for the file as
// a whole in `set_active_device`, and the partition loops start at record 1.
void DORV_QPFL_ALGORITHM::build_partition_table(u32 device)
{
    m_device_info.child_mask_info.clear();
    const PGM_CHAIN_ELEMENT* e = element(device);
    if (e == nullptr || n_active_devices(ALL_OPS, true, false, device) == 0)
        return;
    for (u32 i = 0; i < e->get_n_children(); ++i) {
        if (excluded(e->get_child_user_display_name(i)))
            continue;
        PARTITION p;
        p.op_mask = e->get_child_operation_mask(i);
        p.start = e->get_child_start_addr(i);
        // `end` is exclusive and rounded up to a byte: 12 bits from 0x100 end at 0x102.
        p.end = p.start + (e->get_child_bit_size(i) + 7) / 8;
        m_device_info.child_mask_info.push_back(p);
    }
}

// ---- selection ------------------------------------------------------------------------

bool DORV_QPFL_ALGORITHM::set_active_device(u32 address, u32 device, u32 op, u32 length)
{
    if (!(device != DEFAULT_STATE && device < static_cast<u32>(device_chain().size())))
        QPFL_FAIL("device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())");
    if (!(op != DEFAULT_STATE))
        QPFL_FAIL("current_op_mask != DEFAULT_STATE");
    if (op != ALL_OPS && M_FLASH == nullptr)
        QPFL_FAIL("no_flash_check || M_FLASH != NULL");

    bool result = false;
    for (u32 i = 0; i < m_op_mask.size(); ++i) {
        DORV_ALG_OP_MASK& m = m_op_mask[i];
        // Masks of the other devices are cleared too, so no earlier selection survives the call.
        m.clear();
        PGM_CHAIN_ELEMENT* e = element(i);
        if (e == nullptr || i != device || n_active_devices(ALL_OPS, true, false, i) == 0)
            continue;
        // An element built without a flash child (by a host) has no flash to select.
        if (e->get_n_children() == 0)
            continue;
        const PGM_DEVICE* flash = e->get_sec_device(0);
        if (flash == nullptr || !family_mask()->test(flash->family()))
            continue;

        bool active = false;
        if (address == DEFAULT_STATE) {
            const i32 page = e->find_cfi_device_page();
            for (u32 c = page < 0 ? 0u : static_cast<u32>(page); c < e->get_n_children(); ++c)
                if ((e->get_child_operation_mask(c) & op) != 0) {
                    add_flags(m, e->get_child_operation_mask(c), op);
                    active = true;
                }
        } else {
            const u64 end = file_bytes(*e);
            const u32 n = m_device_info.device_count;
            // Without a length the range is the unit of the operation: a sector for erase,
            // otherwise one page across the flashes. `walk_pages` passes a sector length to test a
            // whole sector at once.
            const u64 span = length != 0 ? length : (op == OP_ERASE ? sector_span() : QPFL_PROGRAM_PAGE_SIZE * n);
            auto& records = m_device_info.child_mask_info;
            if (address >= end || records.empty()) {
                // Nothing lies behind the end of the file, and without records there is nothing to
                // match.
                active = false;
            } else if ((records[0].op_mask & op) != 0) {
                add_flags(m, records[0].op_mask, op);
                active = true;
                if (op == OP_ERASE) {
                    // Compares the time of erasing sector by sector with one bulk erase. A 16 MiB
                    // file on one flash with 64 KiB sectors makes 256 sectors, so bulk is
                    // preferred if 256 sector times reach the bulk time. Parts with more than one
                    // die stay with sectors.
                    const u64 sectors = end * 8 / (static_cast<u64>(n) * M_FLASH->sector_bytes * 8);
                    if (sectors * M_FLASH->sector_erase_time >= M_FLASH->bulk_erase_time && M_FLASH->die_count == 1)
                        m_bulk_erase = 1;
                }
                if (op == OP_PROGRAM) {
                    const u8* data = file_data(*e);
                    const u64 last = std::min<u64>(end, address + span);
                    // Erased flash reads 0xFF, so a range that holds nothing else needs no
                    // programming. The range is cut at the end of the file to stay inside the
                    // image.
                    active = !std::all_of(data + address, data + last, [](u8 b) { return b == 0xFF; });
                }
            } else {
                const u64 a = address, b = address + span;
                for (u32 r = 1; r < records.size(); ++r) {
                    const PARTITION& p = records[r];
                    // Both ranges exclude their end. With a range of 0x200 to 0x300, a partition
                    // starting at 0x2FF overlaps and one starting at 0x300 does not.
                    if (p.end <= a || p.start >= b)
                        continue;
                    // Marks are added for overlapping partitions even when their own mask lacks
                    // the operation; `active` is decided separately below.
                    add_flags(m, p.op_mask, op);
                    if ((p.op_mask & op) != 0)
                        active = true;
                }
                // Kept data an erase of a shared sector wiped is written back.
                if (op == OP_PROGRAM)
                    for (const SAVED_PIECE& saved : m_saved)
                        if (saved.piece.end > a && saved.piece.start < b) {
                            dorv_debug(2,
                                       "Programming address 0x%08X - 0x%08X: Child at position %d (excluded "
                                       "UFM/CFM) because it had been accidentally erased (%s)",
                                       static_cast<u32>(a), static_cast<u32>(b), static_cast<int>(saved.piece.record),
                                       saved.piece.where);
                            active = true;
                        }
            }
        }
        if (active) {
            m.set_active(true);
            m.first |= 0x06;
            result = true;
        }
    }
    return result;
}

// ---- erase ----------------------------------------------------------------------------

bool DORV_QPFL_ALGORITHM::save_kept_pieces(u32 device, const DORV_QPFL_SECTOR_PLAN& sector)
{
    for (const DORV_QPFL_KEPT_PIECE& piece : sector.kept) {
        dorv_debug(2,
                   "Erasing address 0x%08X - 0x%08X: Child at position %d (excluded UFM/CFM) is erased accidentally "
                   "(device %d)",
                   static_cast<u32>(sector.start), static_cast<u32>(sector.end), static_cast<int>(piece.record),
                   static_cast<int>(device + 1));
        m_accidentally_erased = 1;
        // Whole pages are read; the piece's bytes are kept.
        const u64 first = piece.start / page_span() * page_span();
        std::vector<u8> pages(static_cast<std::size_t>((piece.end - first + page_span() - 1) / page_span()) *
                                  page_span(),
                              0xFF);
        for (u64 at = first; at < piece.end; at += page_span())
            if (!page_transfer(device, static_cast<u32>(at), OP_EXAMINE, &pages[at - first], false))
                return false;
        const auto from = pages.begin() + static_cast<std::ptrdiff_t>(piece.start - first);
        m_saved.push_back({piece, std::vector<u8>(from, from + static_cast<std::ptrdiff_t>(piece.end - piece.start))});
    }
    return true;
}

// Stops at the first partition whose data must stay. Record 0 is left out because it describes the
// whole file and not a partition.
bool DORV_QPFL_ALGORITHM::kept_allows_bulk_erase(u32 device) const
{
    const auto& records = m_device_info.child_mask_info;
    for (u32 r = 1; r < records.size(); ++r)
        if (dorv_qpfl_keeps_data(records, r)) {
            // Refused before anything is erased: a bulk erase can't keep the partition's data.
            dorv_post(EDORV_PROCESSING_ERROR(
                fmt::format("the bulk erase that PGM_QPFL_BULK_ERASE asks for would erase the data that partition {} "
                            "(0x{:08X} - 0x{:08X}) of device {} keeps; turn the setting off to erase by sector",
                            r, records[r].start, records[r].end, device + 1)
                    .c_str()));
            return false;
        }
    return true;
}

// Works through the sector plan, either with one bulk erase or sector by sector, and returns 1 on
// success. The kept data it collects stays in `m_saved` after the return, because `program` needs
// it to restore shared sectors.
u32 DORV_QPFL_ALGORITHM::erase(u32 device)
{
    check_device(device);
    const auto start = gen_clock().steady_now();
    m_accidentally_erased = 0;
    // Pieces from an earlier erase must go, or `program_byte` would put old data over the new
    // image.
    m_saved.clear();
    const u64 bytes = file_bytes(*element(device));
    const std::vector<DORV_QPFL_SECTOR_PLAN> plan =
        dorv_qpfl_plan_erase(m_device_info.child_mask_info, bytes, sector_span());
    const bool bulk_setting = cfg_is_on("PGM_QPFL_BULK_ERASE", false);
    bool ok = !bulk_setting || kept_allows_bulk_erase(device);
    ok = ok && select_flash(2);
    set_percent_complete(0);
    bool bulk_tried = false;
    for (const DORV_QPFL_SECTOR_PLAN& sector : plan) {
        if (!ok)
            break;
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const u32 address = static_cast<u32>(sector.start);
        // The selection sets the step's marks and the bulk-erase preference.
        const bool selected = set_active_device(address, device, OP_ERASE, 0);
        // Both have to agree: the plan marks the sector for erasing and the selection found work
        // there.
        if (!sector.erased || !selected)
            continue;
        // The bulk erase is tried once, at the first sector that needs erasing.
        if (!bulk_tried && (m_bulk_erase != 0 || bulk_setting)) {
            bulk_tried = true;
            dorv_debug(2, "Bulk erase");
            m_bulk_erase = 1;
            // The second byte of `erase_flags` picks the opcode; the low byte tells whether the
            // flag status is read after an operation.
            const u32 opcode = (M_FLASH->erase_flags & 0xFF00) != 0 ? OP_BULK_ERASE_C7 : OP_BULK_ERASE_60;
            ok = write_enable() && execute(opcode, 0, 0, IR_OPCODE_ONLY) && node_ok(sld_node_flush(m_node)) &&
                 poll_status(M_FLASH->bulk_erase_time, true, false, "bulk erase");
            if (!ok)
                break;
            // `m_bulk_erase` was set just before the command. If it is still set, the whole chip
            // is done and the loop ends. If it was cleared in between, this sector and the
            // following ones are erased singly, and `bulk_tried` prevents a second attempt.
            if (m_bulk_erase != 0) {
                if ((M_FLASH->erase_flags & 0xFF) != 0)
                    ok = flag_status_read();
                break;
            }
            dorv_debug(2, "Revert to sector erase");
        }
        // Saving comes first and the `&&` keeps the sector untouched if the read fails; the other
        // way round the kept data would be gone.
        ok = save_kept_pieces(device, sector) && sector_execute(address);
        if (ok && (M_FLASH->erase_flags & 0xFF) != 0)
            ok = flag_status_read();
        set_percent_complete(sector.start, bytes);
    }
    // The selection of the step is restored for the steps after it.
    set_active_device(DEFAULT_STATE, device, OP_ERASE, 0);
    if (ok)
        set_percent_complete(100);
    dorv_debug(2, "Complete QPFL erase in %d seconds at device %d", seconds_since(start), static_cast<int>(device + 1));
    return ok ? 1 : 0;
}

// ---- program --------------------------------------------------------------------------

bool DORV_QPFL_ALGORITHM::walk_pages(u32 device, u32 op, const std::function<bool(u32)>& page)
{
    const u64 bytes = file_bytes(*element(device));
    const bool select = op != OP_EXAMINE;
    for (u64 address = 0; address < bytes; address += page_span()) {
        if (get_user_stop())
            return false;
        if (select && address % sector_span() == 0 &&
            !set_active_device(static_cast<u32>(address), device, op, sector_span())) {
            // Skips a whole sector without testing its pages. The loop adds one page itself: with
            // 0x10000 sectors and 0x100 pages, 0x20000 becomes 0x2FF00 and then 0x30000.
            address += sector_span() - page_span();
            continue;
        }
        // The sector test above covers a larger range, so the selection is made again for this
        // page alone, and pages without work are left out.
        if (select && !set_active_device(static_cast<u32>(address), device, op, 0))
            continue;
        if (!page(static_cast<u32>(address)))
            return false;
        set_percent_complete(address + page_span(), bytes);
    }
    return true;
}

// Picks the byte to program at one file address. Saved pieces come first: they belong to
// partitions outside the operation, so the test below would turn them into 0xFF and the kept data
// would not return.
u8 DORV_QPFL_ALGORITHM::program_byte(const u8* data, u64 end, u64 at) const
{
    for (const SAVED_PIECE& saved : m_saved)
        if (at >= saved.piece.start && at < saved.piece.end)
            return saved.bytes[at - saved.piece.start];
    // 0xFF leaves a byte as the flash holds it.
    if (at >= end || !dorv_qpfl_byte_takes_part(m_device_info.child_mask_info, at, OP_PROGRAM))
        return 0xFF;
    return data[at];
}

// Sends one page, spread over the flashes, as a single queued sequence: write enable, chunks, a
// closing empty chunk and the flush. It doesn't wait for the flash to finish; `program` does that
// before the next page. `shift_count` and `m_last_remaining` must come from the identification.
bool DORV_QPFL_ALGORITHM::page_program(u32 device, u32 word_address)
{
    if (get_total_active(false) != 1)
        QPFL_FAIL("this->get_total_active(false) == 1");
    const u32 n = m_device_info.device_count;
    // Each flash holds 1/n of the data, so it is addressed with `word_address / n`: with two
    // flashes 0x400 becomes 0x200 in both. An address that doesn't divide evenly has no such
    // place.
    if (!((word_address % n) == 0))
        QPFL_FAIL("(wl % m_device_info.device_count) == 0");
    const PGM_CHAIN_ELEMENT& e = *element(device);
    const u8* data = file_data(e);
    const u64 end = file_bytes(e);
    const u32 address_bytes = M_FLASH->addessing_bit == 32 ? 4 : 3;
    const u32 chunk_bytes = (CHUNK_BITS + 7) / 8;
    std::vector<u8>& buffer = m_chunks;
    // `chunk_bytes` is the space a chunk's bits take, CHUNK_BYTES the payload it carries. One more
    // chunk is reserved, which stays zero for the last shift.
    buffer.assign(static_cast<std::size_t>(m_device_info.shift_count + 1) * chunk_bytes, 0);

    // The transfer in wire order: opcode and address reversed, image bytes as they are.
    std::vector<u8>& transfer = m_transfer_bytes;
    transfer.clear();
    transfer.push_back(static_cast<u8>(reverse_bits(M_FLASH->program_opcode, 8)));
    const u32 address = word_address / n;
    // The most significant byte goes first, with its bits turned round because a scan sends bit 0
    // first. 0x012345 goes out as 0x80, 0xC4, 0xA2. Testing before the decrement lets the unsigned
    // counter stop after 0.
    for (u32 i = address_bytes; i-- > 0;)
        transfer.push_back(static_cast<u8>(reverse_bits((address >> (8 * i)) & 0xFF, 8)));
    u64 current_wl = word_address;
    for (u32 i = 0; i < page_span(); ++i, ++current_wl)
        transfer.push_back(program_byte(data, end, current_wl));
    if (!((current_wl - word_address) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)))
        QPFL_FAIL("(current_wl - wl) == (QPFL_PROGRAM_PAGE_SIZE * m_device_info.device_count)");

    // Write enable rides in the same flush as the page.
    if (!execute(0x06, 0, 0, IR_OPCODE_ONLY))
        return false;
    for (u32 c = 0; c < m_device_info.shift_count; ++c) {
        const u32 first = c * CHUNK_BYTES;
        // The last chunk may be short; its remaining bytes keep the zeros from the assign above.
        const u32 count = c + 1 == m_device_info.shift_count ? m_last_remaining : CHUNK_BYTES;
        std::copy_n(transfer.begin() + first, count, buffer.begin() + static_cast<std::ptrdiff_t>(c) * chunk_bytes);
        if (c == 0 && !node_ok(sld_node_access_ir(m_node, IR_FIRST_CHUNK, nullptr, 0)))
            return false;
        if (!node_ok(sld_node_access_dr(m_node, CHUNK_BITS, &buffer[c * chunk_bytes], nullptr, 0)))
            return false;
        // The instruction changes once, after the first chunk, and the later chunks go out without
        // another instruction scan.
        if (c == 0 && !node_ok(sld_node_access_ir(m_node, IR_NEXT_CHUNK, nullptr, 0)))
            return false;
    }
    const u8* empty = &buffer[m_device_info.shift_count * chunk_bytes];
    return node_ok(sld_node_access_dr(m_node, CHUNK_BITS, empty, nullptr, 0)) && node_ok(sld_node_flush(m_node));
}

// Programs the pages that `walk_pages` selects and, after each, waits for the flash by polling or
// by a fixed delay. When sectors were shared, it must follow `erase` of the same run, whose saved
// pieces it writes back.
u32 DORV_QPFL_ALGORITHM::program(u32 device)
{
    check_device(device);
    const auto start = gen_clock().steady_now();
    bool ok = select_flash(2);
    set_percent_complete(0);
    u32 wait_us = M_FLASH->page_program_time;
    // A negative setting counts as 0. Cast directly, -5 would become a wait of 4294967291.
    if (cfg_user_ini_is_on(PROGRAM_WAIT_ADD_SETTING, false))
        wait_us += static_cast<u32>(std::max(0, cfg_get_user_ini_int_value(PROGRAM_WAIT_SETTING, 0)));
    const bool poll = cfg_is_on("PGM_QPFL_POLL_STATUS", false);
    ok = ok && walk_pages(device, OP_PROGRAM, [&](u32 address) {
        if (!page_program(device, address))
            return false;
        if (poll ? !poll_status(1, false, false, dorv_step_at("page program", address))
                 : !node_ok(sld_node_delay(m_node, wait_us)))
            return false;
        return (M_FLASH->erase_flags & 0xFF) == 0 || flag_status_read();
    });
    // Sends out what may still be queued from the last page, such as its delay, before success is
    // reported.
    ok = ok && node_ok(sld_node_flush(m_node));
    set_active_device(DEFAULT_STATE, device, OP_PROGRAM, 0);
    if (ok)
        set_percent_complete(100);
    dorv_debug(2, "Complete QPFL program in %d seconds at device %d", seconds_since(start),
               static_cast<int>(device + 1));
    return ok ? 1 : 0;
}

// ---- verify, blank check, examine ---------------------------------------------------------

bool DORV_QPFL_ALGORITHM::page_wholly_takes_part(u32 word_address, u32 op) const
{
    for (u64 at = word_address; at < static_cast<u64>(word_address) + page_span(); ++at)
        if (!dorv_qpfl_byte_takes_part(m_device_info.child_mask_info, at, op))
            return false;
    return true;
}

// Reads a page back and checks or stores it, or with `on_chip` queues the expected page for the
// loader. In the on-chip case true just means that the page was queued; the result comes later
// from `loader_done`. In the read-back case false stands for a mismatch as well as for a failed
// scan.
bool DORV_QPFL_ALGORITHM::page_transfer(u32 device, u32 word_address, u32 operation, u8* sink, bool on_chip)
{
    SLD_CAPTURE_SCOPE pending_captures(m_node);  // nothing queued here outlives the call
    const PGM_CHAIN_ELEMENT& e = *element(device);
    const u8* data = file_data(e);
    const u64 end = file_bytes(e);
    const u32 n = m_device_info.device_count;
    const u32 address_bytes = M_FLASH->addessing_bit == 32 ? 4 : 3;
    const u32 header = 1 + address_bytes;
    const u32 chunk_bytes = (CHUNK_BITS + 7) / 8;

    std::vector<u8>& transfer = m_transfer_bytes;
    transfer.clear();
    transfer.push_back(static_cast<u8>(reverse_bits(M_FLASH->read_opcode, 8)));
    const u32 address = word_address / n;
    for (u32 i = address_bytes; i-- > 0;)
        transfer.push_back(static_cast<u8>(reverse_bits((address >> (8 * i)) & 0xFF, 8)));

    if (on_chip) {
        // The loader compares: the expected bytes go out, nothing comes back.
        for (u32 i = 0; i < page_span(); ++i) {
            const u64 at = static_cast<u64>(word_address) + i;
            // A blank page is 0xFF throughout, and a verify expects 0xFF behind the end of the
            // image, where `data` has no bytes.
            transfer.push_back(operation == OP_BLANK ? 0xFF : (at < end ? data[at] : 0xFF));
        }
        // Pages of a burst are not flushed here, so each gets a buffer of its own instead of
        // sharing `m_chunks`. The caller drops them after `loader_done`.
        std::vector<u8>& buffer = m_on_chip_buffers.emplace_back(
            static_cast<std::size_t>(m_device_info.shift_count) * chunk_bytes, 0);
        for (u32 c = 0; c < m_device_info.shift_count; ++c) {
            const u32 count = c + 1 == m_device_info.shift_count ? m_last_remaining : CHUNK_BYTES;
            std::copy_n(transfer.begin() + c * CHUNK_BYTES, count, buffer.begin() + c * chunk_bytes);
            if (!node_ok(sld_node_access_dr(m_node, CHUNK_BITS, &buffer[c * chunk_bytes], nullptr, 0)))
                return false;
            // The caller has loaded IR_FIRST_CHUNK at the start of a burst. After that burst's
            // first chunk the instruction changes once, and later pages of the burst need no
            // instruction scan.
            if (c == 0 && m_burst_start && !node_ok(sld_node_access_ir(m_node, IR_NEXT_CHUNK, nullptr, 0)))
                return false;
        }
        m_burst_start = false;
        return true;
    }

    std::vector<u8>& command = m_chunks;
    // Just the opcode and address go out, padded with zeros to one chunk; the page then comes back
    // in `shift_count` captures.
    command.assign(chunk_bytes, 0);
    std::copy(transfer.begin(), transfer.end(), command.begin());
    std::vector<u8>& captured = m_captured;
    captured.assign(static_cast<std::size_t>(m_device_info.shift_count) * chunk_bytes, 0);
    if (!node_ok(sld_node_access_ir(m_node, IR_FIRST_CHUNK, nullptr, 0)) ||
        !node_ok(sld_node_access_dr(m_node, CHUNK_BITS, command.data(), nullptr, 0)) ||
        !node_ok(sld_node_access_ir(m_node, IR_NEXT_CHUNK, nullptr, 0)))
        return false;
    for (u32 c = 0; c < m_device_info.shift_count; ++c)
        if (!node_ok(sld_node_access_dr(m_node, CHUNK_BITS, nullptr, &captured[c * chunk_bytes], 0)))
            return false;
    if (!node_ok(sld_node_flush(m_node)))
        return false;

    bool same = true;
    for (u32 i = 0; i < page_span(); ++i) {
        // The captures are laid out like the transfer, so the places of the opcode and address are
        // stepped over.
        const u32 p = header + i;  // byte of the transfer
        // Byte j of a chunk comes back from bit 1 + 8j, in shift order like the image.
        const u8* chunk = &captured[(p / CHUNK_BYTES) * chunk_bytes];
        const u32 j = p % CHUNK_BYTES;
        // The low seven bits come from one byte and the top bit from the next: 0x4A followed by
        // 0x01 gives 0x25 | 0x80 = 0xA5. The last payload byte also reads the byte after it, so a
        // chunk must be at least one byte longer than CHUNK_BYTES.
        const u8 value = static_cast<u8>((chunk[j] >> 1) | (chunk[j + 1] << 7));
        const u64 at = static_cast<u64>(word_address) + i;
        // The last page may reach past the file. Stopping here keeps an examine from writing
        // behind its image, and the extra flash bytes are not compared.
        if (at >= end)
            break;
        if (operation == OP_EXAMINE)
            sink[i] = value;
        else if (!dorv_qpfl_byte_takes_part(m_device_info.child_mask_info, at, operation))
            continue;  // a partition outside the operation
        else if (operation == OP_VERIFY && value != data[at])
            same = false;
        else if (operation == OP_BLANK && value != 0xFF)
            same = false;
    }
    return same;
}

// Runs one walk for the three operations. Examine gathers pages into an image; verify and blank
// check compare page by page here, or in bursts on the loader when `m_on_chip` is set. The walk
// stops at the first failing page or burst check.
bool DORV_QPFL_ALGORITHM::verify_blank_examine(u32 device, u32 operation)
{
    if (operation != OP_VERIFY && operation != OP_BLANK && operation != OP_EXAMINE)
        QPFL_FAIL("operation == 2 || operation == 4 || operation == 8");
    check_device(device);
    PGM_CHAIN_ELEMENT& e = *element(device);
    const u64 bytes = file_bytes(e);
    const bool on_chip = m_on_chip != 0 && operation != OP_EXAMINE;
    std::vector<u8> image;
    if (operation == OP_EXAMINE)
        image.assign(bytes, 0xFF);
    set_percent_complete(0);

    bool ok = select_flash(2);
    u32 pending = 0;
    // No 32-bit page address equals this value, so the first on-chip page opens a burst.
    u64 next_expected = ~0ull;
    m_on_chip_buffers.clear();
    ok = ok && walk_pages(device, operation, [&](u32 address) {
        if (on_chip && !page_wholly_takes_part(address, operation)) {
            // A page shared with a partition outside the operation is read back and
            // compared here, for the loader can only compare whole pages: the pending
            // burst is closed first.
            if (pending != 0) {
                pending = 0;
                const bool done = loader_done();
                // The buffers are dropped after `loader_done`, whatever its result, because they
                // belong to scans that may be pending until then.
                m_on_chip_buffers.clear();
                if (!done)
                    return false;
            }
            // The read-back loads its own instructions, so the next on-chip page has to start a
            // new burst.
            next_expected = ~0ull;
            return page_transfer(device, address, operation, nullptr, false);
        }
        if (on_chip) {
            // A page that does not follow the previous one starts a burst.
            if (address != next_expected) {
                if (!node_ok(sld_node_access_ir(m_node, IR_FIRST_CHUNK, nullptr, 0)))
                    return false;
                m_burst_start = true;
            }
            if (!page_transfer(device, address, operation, nullptr, true))
                return false;
            next_expected = static_cast<u64>(address) + page_span();
            // With pages of 0x100, the page at 0x3F00 is the 64th of an unbroken run from 0. The
            // result is fetched there and 0x4000 opens a new burst.
            if (++pending == PAGES_PER_DONE_CHECK) {
                pending = 0;
                next_expected = ~0ull;
                const bool done = loader_done();
                m_on_chip_buffers.clear();
                return done;
            }
            return true;
        }
        return page_transfer(device, address, operation, operation == OP_EXAMINE ? &image[address] : nullptr, false);
    });
    // Fewer than 64 pages may be left whose result has not been fetched. The walk may have ended
    // on pages without work, whose selection cleared the device's mask, so the device is made
    // active again first.
    if (ok && on_chip && pending != 0) {
        m_op_mask[device].set_active(true);
        ok = loader_done();
    }
    m_on_chip_buffers.clear();
    // Examine made no selection in its walk, so there is none to restore.
    if (operation != OP_EXAMINE)
        set_active_device(DEFAULT_STATE, device, operation, 0);
    if (ok)
        set_percent_complete(100);

    // Only a complete read replaces the element's data. The image is moved into the element and is
    // not to be used afterwards. The first child with QSPI in its name is then marked for examine,
    // and the others keep their masks.
    if (ok && operation == OP_EXAMINE) {
        e.set_flag(PGM_FLAG_SFL_LOADER, false);
        e.set_option(PGM_QPFL_REQUEST_OPTION, e.get_option(PGM_QPFL_REQUEST_OPTION) | 0x0C);
        e.init_sec_bitfield(std::move(image), 0);
        for (u32 i = 0; i < e.get_n_children(); ++i)
            if (e.get_child_user_display_name(i).find("QSPI") != std::string::npos) {
                e.set_child_operation_mask(OP_EXAMINE, i);
                break;
            }
        dorv_debug(2, "New Examine");
    }
    if (operation != OP_EXAMINE)
        dorv_debug(2, "%s status is 0x%x", on_chip ? "On-Chip" : "Standard", ok ? 1u : 0u);
    return ok;
}

u32 DORV_QPFL_ALGORITHM::blank_check(u32 device)
{
    check_device(device);
    const bool ok = verify_blank_examine(device, OP_BLANK);
    // A user stop also ends the check with 0, but it is no finding about the flash and so posts no
    // error.
    if (!ok && !get_user_stop())
        dorv_post(EDORV_DEVICE_BLANK_CHECK_ERROR(device + 1));
    return ok ? 1 : 0;
}

u32 DORV_QPFL_ALGORITHM::verify(u32 device)
{
    check_device(device);
    // Set before the message and the walk, as both depend on it.
    m_on_chip = cfg_user_ini_is_on(ON_CHIP_SETTING, false) ? 1 : 0;
    const auto start = gen_clock().steady_now();
    dorv_post(IDORV_PERFORMING_VERIFY_ON_DEVICE(m_on_chip ? "on-chip " : "standard ", device + 1));
    const bool ok = verify_blank_examine(device, OP_VERIFY);
    if (!ok && !get_user_stop())
        dorv_post(EDORV_DEVICE_VERIFY_ERROR(device + 1));
    dorv_debug(2, "Complete QPFL verify in %d seconds at device %d", seconds_since(start),
               static_cast<int>(device + 1));
    return ok ? 1 : 0;
}

// The loader's own compare returns no data, so examine turns it off and reads the pages back. A
// failure is reported through the result alone, with no message posted here.
u32 DORV_QPFL_ALGORITHM::exam(u32 device)
{
    check_device(device);
    m_on_chip = 0;
    return verify_blank_examine(device, OP_EXAMINE) ? 1 : 0;
}
