// Programming behind the loader: the page program of the legacy and enhanced loaders,
// the speed-mode page stream of the bulk-erase flow and of the sector flow, and the
// word program of parts that have one. The loader runs streamed page frames one frame
// behind, so every stream ends with one more shift (or an all-zero flush frame).
#include "serial_flash/dorv_sfl_algorithm.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "base_toolkit/mtl_profiler.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "prog_fileio/pgm_bit_array.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>
#include <cstring>

namespace {

// PAGE_WAIT_US follows each page frame of the page mode whether or not status is polled.
// WORD_WAIT_US is the sole wait of the word program, which does not poll.
constexpr u32 PAGE_WAIT_US = 200;
constexpr u32 WORD_WAIT_US = 10;
constexpr u32 SETTING_FACTORY_ONLY = 0x80;

// Two switches give the same answer: the named option, or bit 7 of user ini integer 93. Only that
// bit counts, so 0x81 turns it on and 0x7F does not.
bool factory_only()
{
    return cfg_is_on("DORV_SFL_FACTORY_OPTION_ONLY", false) ||
           (static_cast<u32>(cfg_get_user_ini_int_value(93, 0)) & SETTING_FACTORY_ONLY) != 0;
}

// Erased NOR flash reads 0xFF, and programming can only clear bits, so a page of 0xFF need not be
// sent. An empty range counts as blank.
bool blank(const u8* data, u32 n) { return std::all_of(data, data + n, [](u8 b) { return b == 0xFF; }); }

}  // namespace

// Starts from the slowest program time on the chain, because one wait serves the devices that
// program in parallel. User integer 85 is added on top, either when switch 84 is on or when the
// caller forces it, as the sector flow does. With a base of 700 and integer 85 set to 300 the
// result is 1000. A base of 0 is an internal error, since the wait would then cover nothing.
u32 DORV_SFL_ALGORITHM::static_wait(bool always_add_extra) const
{
    u32 wait = m_flash_manager->sfl_get_chain_longest_program_utime();
    if (wait == 0)
        dorv_internal_error("program_time > 0", "dorv_sfl_algorithm", __LINE__);
    if (always_add_extra) {
        wait += static_cast<u32>(cfg_get_user_ini_int_value(85, 0));
    } else if (cfg_user_ini_is_on(84, false)) {
        dorv_debug(2, "Overwrite the static wait time");
        wait += static_cast<u32>(cfg_get_user_ini_int_value(85, 0));
    }
    return wait;
}

// Returns a device count, not a flag: 0 stands for failure, and success gives the number of
// devices active for programming. The speed mode runs only when PGM_ENHANCED_SFL_SWITCH_VERSION is
// off; otherwise even a speed-mode loader goes through the page mode.
u32 DORV_SFL_ALGORITHM::program(u32 device_index)
{
    MTL_PROFILER profiler("\"DORV_SFL_ALGORITHM::program\"");
    const u64 start = gen_get_time_seconds();
    bool ok = false;
    if (m_is_speed_mode && !cfg_is_on("PGM_ENHANCED_SFL_SWITCH_VERSION")) {
        ok = program_speed_mode(device_index);
        dorv_debug(2, "Complete enhanced speed mode program in %d seconds", static_cast<int>(gen_get_time_seconds() - start));
    } else {
        ok = program_page_mode(device_index);
        dorv_debug(2, m_is_enhanced ? "Complete enhanced program in %d seconds" : "Complete legacy program in %d seconds",
                   static_cast<int>(gen_get_time_seconds() - start));
    }
    return ok ? n_active_devices(PGM_OP_PROGRAM, false, false, ALL_DEVICES) : 0;
}

// Walks the longest image on the chain page by page, with devices in parallel. Each page gets its
// own write enable, frame and wait, so nothing is left pending between pages, unlike in the
// speed-mode streams. On failure or a user stop the lock is released here; on success it stays
// held.
bool DORV_SFL_ALGORITHM::program_page_mode(u32 device_index)
{
    set_percent_complete(0);
    set_active_device(0, device_index, 0, PGM_OP_PROGRAM);
    u32 total = 0, page = 256;
    for (u32 i = 0; i < chain_size(); ++i)
        if (active(i)) {
            if (image_is_halved(i))
                report_halved_image(i, "ATMEL");
            total = std::max(total, image_span(i));
            page = page_bytes(i);
        }
    dorv_post(IDORV_PERFORMING_PROGRAM());
    const u32 wait = static_wait(false);
    const bool poll = cfg_is_on("PGM_SFL_POLL_STATUS", true);
    bool ok = true;
    bool more = true;
    const HELD_SPANS spans(*this);
    for (u32 offset = 0; more && ok && offset < total; offset += page) {
        if (stopped()) {
            ok = false;
            break;
        }
        // The set of active devices is worked out again for this offset. A false result ends the
        // loop without making it a failure.
        more = set_active_device(offset, device_index, 0, PGM_OP_PROGRAM);
        bool any = false;
        for (u32 i = 0; i < chain_size() && more; ++i)
            if (active(i) && !blank(image(i) + offset, page))
                any = true;
        // One device with data is enough to send the page to the active devices. A device whose
        // own page is blank then programs 0xFF, which changes no bit.
        if (more && any) {
            // Serial NOR flash drops its write-enable latch once a page program completes, so 0x06
            // has to precede every page and not just the first.
            ok = write_opcode(ALL_DEVICES, 0x06);
            if (!ok)
                break;
            std::vector<PGM_BIT_ARRAY*> bav;
            for (u32 i = 0; i < chain_size(); ++i) {
                PGM_BIT_ARRAY& a = element(i)->tdi_ba();
                if (active(i)) {
                    if (offset == 0)
                        dorv_debug(2, "Performing program operation at device %d", static_cast<int>(i + 1));
                    // Opcode (8 bits), address (24 bits) and data: a 256-byte page gives 2080 bits
                    // for the enhanced loader, and the legacy loader takes one bit more, 2081.
                    zero_frame(a, page * 8 + (m_is_enhanced ? 32 : 33));
                    put_msb(a, 0, 0x02, 8);
                    put_msb(a, 8, offset, 24);
                    put_bytes(a, 32, image(i) + offset, page);
                } else {
                    // A device that takes no part is represented by a single bit, the length of a
                    // JTAG bypass register. Leaving it out would shift the data of its neighbours
                    // on the chain by one bit.
                    zero_frame(a, 1);
                }
                bav.push_back(&a);
            }
            u32 n = 0;
            if (m_is_enhanced) {
                // The chain is packed once and the same bits are shifted twice, first under
                // NODE_PAGE_LOAD and then under NODE_PAGE_RUN.
                pack_chain(bav, n, m_frame_bits);
                const std::vector<u8>& buffer = m_frame_bits;
                load_node_ir_all(NODE_PAGE_LOAD) && load_ir_all(SYMBOL_HUB_DATA) && dr_scan(buffer, n);
                ok = load_node_ir_all(NODE_PAGE_RUN) && load_ir_all(SYMBOL_HUB_DATA) && dr_scan(buffer, n);
            } else {
                ok = load_legacy_window(bav, true) && load_legacy_window(bav, false) &&
                     load_node_ir_all(LEGACY_STREAM) && load_ir_all(SYMBOL_HUB_DATA) && scan_stream(bav);
            }
            scx_delay(m_open, PAGE_WAIT_US);
            scx_flush(m_open);
            if (ok) {
                if (poll)
                    ok = m_is_enhanced ? poll_status(device_index, 1, false, dorv_step_at("page program", offset))
                                       : poll_status_legacy(1, dorv_step_at("page program", offset));
                else
                    scx_delay(m_open, wait);
            }
        }
        // Widened before the addition so that an offset near the top of the 32-bit range cannot
        // wrap and make the progress jump back.
        set_percent_complete(static_cast<u64>(offset) + page, total);
    }
    if (!ok)
        m_lock.release();
    return ok;
}

// Shifts 0xA5 into the chosen devices, moves to NODE_COMMAND, then shifts zeros. It leaves
// NODE_COMMAND loaded, so a caller that wants to go on streaming must load NODE_PAGE_STREAM again.
// The result reflects the instruction loads only, not the two scans.
bool DORV_SFL_ALGORITHM::send_separator_frame(u32 device_index)
{
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        a = active(i) && (device_index == ALL_DEVICES || device_index == i) ? PGM_BIT_ARRAY::from_value(8, 0xA5)
                                                                            : PGM_BIT_ARRAY(1);
        bav.push_back(&a);
    }
    // Outside a page stream the separator goes into the command latch, which the
    // zeros below clear: under a node instruction that runs its frame (a register
    // write left by the start-up unprotect) it would reach the flash as a command.
    if (m_node_instruction != NODE_PAGE_STREAM) {
        const bool loaded = device_index == ALL_DEVICES
                                ? load_node_ir_all(NODE_COMMAND) && load_ir_all(SYMBOL_HUB_DATA)
                                : load_node_ir_device(NODE_COMMAND, device_index) &&
                                      load_ir_device(SYMBOL_HUB_DATA, device_index);
        if (!loaded)
            return false;
    }
    // If NODE_PAGE_STREAM was already loaded, the 0xA5 is shifted under it and so closes the
    // stream. That is why the instruction changes only after this scan.
    scan_chain(bav);
    const bool ok = device_index == ALL_DEVICES
                        ? load_node_ir_all(NODE_COMMAND) && load_ir_all(SYMBOL_HUB_DATA)
                        : load_node_ir_device(NODE_COMMAND, device_index) && load_ir_device(SYMBOL_HUB_DATA, device_index);
    // The 8-bit length marks the devices that were given the separator; the one-bit entries of the
    // others are left as they are.
    for (PGM_BIT_ARRAY* a : bav)
        if (a->n_bits() == 8)
            a->fill(false);
    scan_chain(bav);
    return ok;
}

namespace {

// The speed-mode page frame: write enable (or not), 0x00, page program 0x02, the
// address, then the page bytes as the image holds them.
void put_speed_program_frame(PGM_BIT_ARRAY& frame, u32 address, u32 address_bits, const u8* data, u32 n_bytes,
                             bool write_enable)
{
    // Writes the most significant bit first: address 0x000100 in 24 bits at position 24 sets only
    // frame bit 39. Clear bits are written too, but bits 8 to 15 are not touched, so the caller
    // must pass a freshly zeroed frame.
    auto put = [&frame](u32 first, u32 value, u32 n) {
        for (u32 j = 0; j < n; ++j)
            frame.set_bit(first + j, ((value >> (n - 1 - j)) & 1u) != 0);
    };
    put(0, write_enable ? 0x06 : 0x00, 8);
    put(16, 0x02, 8);
    // The data begins at byte 6 with a 24-bit address and at byte 7 with a 32-bit one. The frame
    // must therefore hold at least 262 or 263 bytes for a 256-byte page; its size comes from the
    // caller and is not checked here.
    put(24, address, address_bits);
    // The page starts on a byte boundary (24 + 24 or 32 bits): one copy.
    std::memcpy(frame.bits() + (24 + address_bits) / 8, data, n_bytes);
}

}  // namespace

// Programs the word-program parts first, one at a time, then the page parts together. The page
// parts go through program_sector_mode unless perform_enhanced_asc_bulk_erase is on, in which case
// they are streamed here. The stream stays under one node instruction and simply shifts frame
// after frame, which is what makes the pending last frame and the devices of unequal length need
// special care.
bool DORV_SFL_ALGORITHM::program_speed_mode(u32 device_index)
{
    set_active_device(0, device_index, 0, PGM_OP_PROGRAM);
    std::vector<u8> saved(chain_size());
    // The masks are parked so that program_aai_mode, which takes the first active device it finds,
    // sees exactly one.
    for (u32 i = 0; i < chain_size(); ++i) {
        saved[i] = m_op_mask[i].active() ? 1 : 0;
        m_op_mask[i].set_active(false);
    }
    bool ok = true;
    bool any_page_part = false;
    for (u32 i = 0; i < chain_size() && ok; ++i) {
        if (saved[i] == 0)
            continue;
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        if (r != nullptr && r->aai_mode != 0) {
            m_op_mask[i].set_active(true);
            ok = program_aai_mode(device_index);
            m_op_mask[i].set_active(false);
        } else {
            any_page_part = true;
        }
    }
    if (!ok || !any_page_part)
        return ok;
    if (!cfg_is_on("perform_enhanced_asc_bulk_erase"))
        return program_sector_mode(device_index);

    dorv_debug(2, "Program in Speed Mode");
    const u32 wait = static_wait(false);
    const bool poll = cfg_is_on("PGM_ENHANCED_SFL_POLL_STATUS");
    if (poll)
        dorv_debug(2, "Polling Status after program");
    else
        dorv_debug(2, "Program Static Time: %d", static_cast<int>(wait));
    set_percent_complete(0);
    // The masks were cleared above, so they are set up again for the page parts. Word-program
    // parts are taken out once more in the loop below, as they are already done.
    set_active_device(0, device_index, 0, PGM_OP_PROGRAM);
    std::vector<u32> bytes(chain_size(), 0);
    std::vector<u8> finished(chain_size(), 0);
    u32 total = 0, page = 256;
    for (u32 i = 0; i < chain_size(); ++i) {
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        if (r != nullptr && r->aai_mode != 0)
            m_op_mask[i].set_active(false);
        if (!active(i))
            continue;
        // The frame length comes from this register size; with 0 there would be no room for even
        // the command bytes.
        if (m_speed_mode_enhanced_sfl_data_reg_size[i] == 0)
            dorv_internal_error("m_speed_mode_enhanced_sfl_data_reg_size[k] != 0", "dorv_sfl_algorithm", __LINE__);
        if (image_is_halved(i))
            report_halved_image(i, "ATMEL");
        bytes[i] = image_span(i);
        total = std::max(total, bytes[i]);
        page = page_bytes(i);
    }
    dorv_post(IDORV_PERFORMING_PROGRAM());
    // The separator has to come first, because it ends with NODE_COMMAND loaded and the stream
    // needs NODE_PAGE_STREAM.
    send_separator_frame(ALL_DEVICES);
    ok = load_node_ir_all(NODE_PAGE_STREAM) && load_ir_all(SYMBOL_HUB_DATA);
    // True while the last frame shifted holds a page that has not run yet. The frame itself is
    // kept in last, so that it can be shifted once more to push that page through.
    bool pending = false;
    std::vector<u8> last;
    u32 last_bits = 0;
    // Polling has to leave the stream instruction, so it is loaded again before returning. The
    // static wait never leaves it.
    auto wait_or_poll = [&](u32 offset) {
        if (!poll) {
            scx_delay(m_open, wait);
            return true;
        }
        if (!load_node_ir_all(NODE_IDLE) || !poll_status(device_index, 1, false, dorv_step_at("page program", offset))) {
            dorv_debug(2, "Fail polling status at page %d", static_cast<int>(offset / page));
            return false;
        }
        return load_node_ir_all(NODE_PAGE_STREAM) && load_ir_all(SYMBOL_HUB_DATA);
    };
    u32 offset = 0;
    while (ok && offset < total) {
        if (stopped()) {
            ok = false;
            break;
        }
        bool any = false;
        for (u32 i = 0; i < chain_size(); ++i)
            if (active(i) && offset < bytes[i] && !blank(image(i) + offset, page))
                any = true;
        // Skipping a blank page does not disturb the stream: a page still pending runs when the
        // next frame arrives, or at the final shift.
        if (!any) {
            offset += page;
            set_percent_complete(offset, total);
            continue;
        }
        pending = true;
        bool any_finished = false;
        std::vector<PGM_BIT_ARRAY*> bav;
        for (u32 i = 0; i < chain_size(); ++i) {
            PGM_BIT_ARRAY& a = element(i)->tdi_ba();
            if (!active(i)) {
                a = PGM_BIT_ARRAY(1);
            } else {
                if (offset == 0)
                    dorv_debug(2, "Performing enhanced program operation at device %d", static_cast<int>(i + 1));
                a = PGM_BIT_ARRAY(m_speed_mode_enhanced_sfl_data_reg_size[i]);
                const PGMDEV_FLASH_RECORD* r = flash_record(i);
                // This device has no page left but may still have one pending. Its frame stays all
                // zero, which runs the pending page and queues no new command.
                if (offset >= bytes[i]) {
                    finished[i] = 1;
                    any_finished = true;
                } else {
                    put_speed_program_frame(a, offset, r != nullptr && r->byte4_addressing != 0 ? 32 : 24,
                                            image(i) + offset, page, true);
                }
            }
            bav.push_back(&a);
        }
        last = pack_chain(bav, last_bits);
        ok = dr_scan(last, last_bits) && wait_or_poll(offset);
        if (!ok)
            break;
        // Take images of 512 and 1024 bytes with 256-byte pages. At offset 512 the first device
        // gets the zero frame, which runs its page 256, while the second gets its page 512. The
        // separator then ends the stream, the first device is dropped, and page 512 is sent again
        // to the second. Advancing the offset here would lose that page.
        if (any_finished) {
            dorv_debug(2, "Changing Page at page %d", static_cast<int>(offset / page));
            send_separator_frame(ALL_DEVICES);
            for (u32 i = 0; i < chain_size(); ++i)
                if (finished[i] != 0) {
                    m_op_mask[i].set_active(false);
                    finished[i] = 0;
                }
            // Nothing may be replayed after the separator. The repeated page sets this again,
            // since it was the remaining devices that made it non-blank.
            pending = false;
            ok = load_node_ir_all(NODE_PAGE_STREAM) && load_ir_all(SYMBOL_HUB_DATA);
            continue;  // the same page again, for the others
        }
        offset += page;
        set_percent_complete(offset, total);
    }
    // Repeats the last frame so that the page it carries is run; the separator that follows closes
    // the stream behind the repeat.
    if (ok && pending)
        ok = dr_scan(last, last_bits) && wait_or_poll(offset);
    if (ok)
        send_separator_frame(ALL_DEVICES);
    if (!ok)
        m_lock.release();
    return ok;
}

// Streams pages to a set of devices chosen anew at each offset, and handles images that span
// several flash chips behind one loader. It leaves the stream instruction after each page, so the
// node can be polled and the chip select changed. The masks are rewritten at every offset and put
// back from saved at the end, on failure as well.
bool DORV_SFL_ALGORITHM::program_sector_mode(u32 device_index)
{
    dorv_debug(2, "Sector Program in Speed Mode");
    const u32 wait = static_wait(true);
    const bool poll = cfg_is_on("PGM_ENHANCED_SFL_POLL_STATUS");
    if (poll)
        dorv_debug(2, "Polling Status after program");
    else
        dorv_debug(2, "Program Static Time: %d", static_cast<int>(wait));
    set_percent_complete(0);
    set_active_device(0, device_index, 0, PGM_OP_PROGRAM);
    for (u32 i = 0; i < chain_size(); ++i) {
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        if (r != nullptr && r->aai_mode != 0)
            m_op_mask[i].set_active(false);
    }
    bool ok = write_opcode(device_index, 0x06);
    std::vector<u8> saved(chain_size());
    // current holds the chip index last selected for each device. It starts at ~0u, which no real
    // index equals, so the first frame of a device always causes a selection.
    std::vector<u32> bytes(chain_size(), 0), current(chain_size(), ~0u);
    u32 total = 0, page = 256;
    for (u32 i = 0; i < chain_size(); ++i) {
        saved[i] = m_op_mask[i].active() ? 1 : 0;
        if (saved[i] == 0)
            continue;
        if (m_speed_mode_enhanced_sfl_data_reg_size[i] == 0)
            dorv_internal_error("m_speed_mode_enhanced_sfl_data_reg_size[k] != 0", "dorv_sfl_algorithm", __LINE__);
        if (image_is_halved(i))
            report_halved_image(i, "ATMEL");
        bytes[i] = image_span(i);
        total = std::max(total, bytes[i]);
        page = page_bytes(i);
    }
    dorv_post(IDORV_PERFORMING_PROGRAM());
    send_separator_frame(ALL_DEVICES);
    const bool factory = factory_only();
    bool written = false;
    for (u32 offset = 0; ok && offset < total; offset += page) {
        if (stopped()) {
            ok = false;
            break;
        }
        // Starts false at each offset and runs along the chain: once one device has data, later
        // devices with image left take a frame too. With pages blank, data, blank, devices 2 and 3
        // shift and device 1 sits out. With the factory option, a device at or beyond its
        // device_sector_byte takes none.
        bool carry = false;
        bool any = false;
        std::vector<PGM_BIT_ARRAY*> bav;
        for (u32 i = 0; i < chain_size(); ++i) {
            PGM_BIT_ARRAY& a = element(i)->tdi_ba();
            bool take = false;
            const PGMDEV_FLASH_RECORD* r = flash_record(i);
            if (saved[i] != 0 && offset < bytes[i] && r != nullptr) {
                carry = carry || !blank(image(i) + offset, page);
                if (carry && factory && offset >= r->device_sector_byte)
                    carry = false;
                take = carry;
            }
            // Narrowed to the devices that take this frame, so the polling and chip selection
            // below pass over the ones sitting out.
            m_op_mask[i].set_active(take);
            if (take) {
                if (offset == 0)
                    dorv_debug(2, "Performing enhanced program operation at device %d", static_cast<int>(i + 1));
                a = PGM_BIT_ARRAY(m_speed_mode_enhanced_sfl_data_reg_size[i]);
                // The address restarts in each chip. With chips of 0x1000000 bytes, image offset
                // 0x1000100 becomes address 0x000100, and the chip index worked out further down
                // is 1.
                const u32 flash_bytes = r->device_bit_size / 8;
                put_speed_program_frame(a, offset % flash_bytes, r->byte4_addressing != 0 ? 32 : 24, image(i) + offset,
                                        page, true);
                any = true;
            } else {
                a = PGM_BIT_ARRAY(1);
            }
            bav.push_back(&a);
        }
        if (any) {
            written = true;
            u32 n = 0;
            const std::vector<u8> buffer = pack_chain(bav, n);
            ok = load_node_ir_all(NODE_PAGE_STREAM) && load_ir_all(SYMBOL_HUB_DATA);
            const bool scanned = ok && dr_scan(buffer, n);
            ok = scanned && load_node_ir_all(NODE_IDLE) && load_ir_all(SYMBOL_HUB_DATA);
            if (ok) {
                if (poll)
                    ok = poll_status(device_index, 1, false, dorv_step_at("page program", offset));
                else
                    scx_delay(m_open, wait);
            }
            // This second poll follows the static wait as well as the first poll, and it must
            // succeed before the chip select may change.
            if (ok)
                ok = poll_status(device_index, 1, true, dorv_step_at("page program", offset));
            // The page just shifted runs at the next frame: the chip select changes after it.
            for (u32 i = 0; i < chain_size() && ok; ++i) {
                if (!active(i))
                    continue;
                // With chips of 0x1000000 bytes, the frame for offset 0x1000000 is the first with
                // index 1. Shifting it ran the last page of chip 0, so chip 1 may be selected only
                // now; doing it before the shift would send that page to the wrong chip.
                const u32 index = offset / (flash_record(i)->device_bit_size / 8);
                if (index != current[i]) {
                    ok = select_flash(i, index);
                    current[i] = index;
                }
            }
        }
        set_percent_complete(static_cast<u64>(offset) + page, total);
    }
    // The flush goes to every device that started, not just those of the last offset, because a
    // device that sat out the final pages still holds its last page. If no page was written there
    // is nothing to flush.
    if (ok && !stopped() && written) {
        std::vector<PGM_BIT_ARRAY*> bav;
        for (u32 i = 0; i < chain_size(); ++i) {
            PGM_BIT_ARRAY& a = element(i)->tdi_ba();
            m_op_mask[i].set_active(saved[i] != 0);
            a = saved[i] != 0 ? PGM_BIT_ARRAY(m_speed_mode_enhanced_sfl_data_reg_size[i]) : PGM_BIT_ARRAY(1);
            bav.push_back(&a);
        }
        u32 n = 0;
        const std::vector<u8> buffer = pack_chain(bav, n);
        ok = load_node_ir_all(NODE_PAGE_STREAM) && load_ir_all(SYMBOL_HUB_DATA) && dr_scan(buffer, n) &&
             load_node_ir_all(NODE_IDLE) && load_ir_all(SYMBOL_HUB_DATA);
        if (ok) {
            if (poll)
                ok = poll_status(device_index, 1, false, "program of the last page");
            else
                scx_delay(m_open, wait);
        }
        ok = ok && poll_status(device_index, 1, true, "program of the last page");
    }
    for (u32 i = 0; i < chain_size(); ++i)
        m_op_mask[i].set_active(saved[i] != 0);
    if (ok && !stopped())
        ok = send_separator_frame(ALL_DEVICES);
    else
        ok = false;
    if (!ok)
        m_lock.release();
    return ok;
}

// Programs one device, the first active one, two bytes at a time; having none active counts as
// success. The flash advances the address by itself within a run, so only the first word of a run
// carries one, and each gap of blank pages starts a new run.
bool DORV_SFL_ALGORITHM::program_aai_mode(u32 device_index)
{
    dorv_debug(2, "Static Wait after program (Forced) - %d", static_cast<int>(WORD_WAIT_US));
    set_percent_complete(0);
    u32 pos = ALL_DEVICES;
    for (u32 i = 0; i < chain_size() && pos == ALL_DEVICES; ++i)
        if (active(i))
            pos = i;
    if (pos == ALL_DEVICES)
        return true;
    if (m_speed_mode_enhanced_sfl_data_reg_size[pos] == 0)
        dorv_internal_error("m_speed_mode_enhanced_sfl_data_reg_size[k] != 0", "dorv_sfl_algorithm", __LINE__);
    if (image_is_halved(pos))
        report_halved_image(pos, "SST");
    const u32 bytes = image_span(pos);
    const u32 page = page_bytes(pos);
    const u8* data = image(pos);
    struct RUN {
        u32 start;
        u32 pages;
    };
    std::vector<RUN> runs;
    for (u32 offset = 0; offset < bytes; offset += page) {
        if (blank(data + offset, std::min(page, bytes - offset)))
            continue;
        // Neighbouring pages with data are joined. With 256-byte pages and data at 0, 256 and
        // 1024, the runs are {0, 2} and {1024, 1}.
        if (!runs.empty() && runs.back().start + runs.back().pages * page == offset)
            ++runs.back().pages;
        else
            runs.push_back({offset, 1});
    }
    dorv_post(IDORV_PERFORMING_PROGRAM());
    bool ok = true;
    auto word_frame = [&](u32 address, bool first) {
        PGM_BIT_ARRAY& a = element(pos)->tdi_ba();
        // The first word takes 48 bits: opcode, 24-bit address and two data bytes. Later words
        // drop the address and take 24.
        a = PGM_BIT_ARRAY(first ? 48 : 24);
        put_msb(a, 0, 0xAD, 8);
        if (first)
            put_msb(a, 8, address, 24);
        put_bytes(a, first ? 32 : 8, data + address, 2);
        std::vector<PGM_BIT_ARRAY*> bav;
        for (u32 i = 0; i < chain_size(); ++i) {
            if (i != pos)
                element(i)->tdi_ba() = PGM_BIT_ARRAY(1);
            bav.push_back(&element(i)->tdi_ba());
        }
        u32 n = 0;
        std::vector<u8> buffer = pack_chain(bav, n);
        return std::make_pair(buffer, n);
    };
    for (const RUN& run : runs) {
        if (!ok)
            break;
        if (stopped()) {
            ok = false;
            break;
        }
        // Clamped because the last page of the image may be a partial one.
        const u32 run_bytes = std::min(run.pages * page, bytes - run.start);
        send_separator_frame(ALL_DEVICES);
        // Needed for each run, since the write disable that ends the previous run also clears
        // write enable.
        write_opcode(device_index, 0x06);
        dorv_debug(2, "Performing SST programming operation at device %d at address 0x%08X of size of 0x%08X",
                   static_cast<int>(pos + 1), run.start, run_bytes);
        auto [first, first_bits] = word_frame(run.start, true);
        load_node_ir_all(NODE_WORD_FIRST) && load_ir_all(SYMBOL_HUB_DATA);
        ok = dr_scan(first, first_bits) && load_node_ir_all(NODE_WORD_FIRST_RUN) && load_ir_all(SYMBOL_HUB_DATA) &&
             dr_scan(first, first_bits);
        scx_delay(m_open, WORD_WAIT_US);
        std::vector<u8> last = first;
        u32 last_bits = first_bits;
        for (u32 k = 2; ok && k < run_bytes; k += 2) {
            if (stopped()) {
                ok = false;
                break;
            }
            auto [frame, frame_bits] = word_frame(run.start + k, false);
            // The second word is only loaded here, and NODE_REGISTER16_RUN is set up after it, so
            // no wait is needed yet. From then on each shift runs the word before it. In an 8-byte
            // run, the shift for byte 4 runs the word at 2, the shift for byte 6 runs the word at
            // 4, and the repeat after the loop runs the word at 6.
            if (k == 2) {
                load_node_ir_all(NODE_REGISTER16) && load_ir_all(SYMBOL_HUB_DATA);
                ok = dr_scan(frame, frame_bits) && load_node_ir_all(NODE_REGISTER16_RUN) && load_ir_all(SYMBOL_HUB_DATA);
            } else {
                // A word lost to a client error would leave the flash short of it.
                ok = dr_scan(frame, frame_bits);
                scx_delay(m_open, WORD_WAIT_US);
            }
            last = frame;
            last_bits = frame_bits;
            set_percent_complete(static_cast<u64>(run.start) + k, bytes);
        }
        if (ok)
            ok = dr_scan(last, last_bits);
        scx_delay(m_open, WORD_WAIT_US);
        // Write disable is what takes the flash out of its auto-increment mode; until then it
        // would not accept the ordinary commands of the next run.
        if (ok)
            ok = write_opcode(device_index, 0x04);
    }
    if (!ok) {
        m_lock.release();
        return false;
    }
    // Progress is reported only inside runs, so an image that ends in blank pages would otherwise
    // stop short of 100.
    set_percent_complete(100);
    return send_separator_frame(ALL_DEVICES);
}
