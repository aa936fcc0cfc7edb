// Erase behind the loader: bulk erase, the sector erase of the legacy and enhanced
// loaders, the sector-mode erase of the speed-mode loader (only the sectors the image
// uses), and the two status polls.
#include "serial_flash/dorv_sfl_algorithm.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "base_toolkit/mtl_profiler.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "prog_fileio/pgm_bit_array.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_sfl_image.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

// Waits are in microseconds, while the constants ending in _S are whole seconds that the polls
// compare with gen_get_time_seconds().
constexpr u32 STATUS_WRITE_WAIT_US = 15000;
constexpr u32 BULK_COMMAND_WAIT_US = 500;
constexpr u32 ENHANCED_BULK_TIMEOUT_S = 400;
constexpr u32 LEGACY_BULK_TIMEOUT_S = 160;
constexpr u32 LEGACY_SECTOR_TIMEOUT_S = 4;
constexpr u32 LEGACY_POLL_WAIT_US = 100;
constexpr u32 SETTING_FACTORY_ONLY = 0x80;

// Either the named option or bit 0x80 of user ini value 93 turns this on. erase_sector_mode then
// leaves a device's sector loop after sector 0, whether or not that sector needed an erase.
bool factory_only()
{
    return cfg_is_on("DORV_SFL_FACTORY_OPTION_ONLY", false) ||
           (static_cast<u32>(cfg_get_user_ini_int_value(93, 0)) & SETTING_FACTORY_ONLY) != 0;
}

}  // namespace

bool DORV_SFL_ALGORITHM::stopped() { return get_user_stop(); }

// Returns 1 on success and 0 on failure. Speed mode without the bulk option goes to
// erase_sector_mode, which releases the lock itself when it fails; the other routes share the
// release at the end of this method. A speed-mode loader with the bulk option takes the bulk
// branch, because sector_erase stays false for it.
u32 DORV_SFL_ALGORITHM::erase(u32 device_index)
{
    MTL_PROFILER profiler("\"DORV_SFL_ALGORITHM::erase\"");
    if (m_is_speed_mode && !cfg_is_on("perform_enhanced_asc_bulk_erase"))
        return erase_sector_mode(device_index) ? 1 : 0;
    const bool sector_erase = !m_is_speed_mode && cfg_is_on("perform_asc_sector_erase");

    dorv_post(IDORV_PERFORMING_ERASE("ASP"));
    set_active_device(0, device_index, 0, PGM_OP_ERASE | PGM_OP_PROGRAM);
    bool ok = true;
    // User ini 82 chooses between two treatments of protection: switched on, the default status is
    // written over it without looking; switched off, the status is read and a protected device
    // stops the erase. The 0x06 write enable has to come right before the status write, or the
    // flash ignores it.
    if (cfg_user_ini_is_on(82, false)) {
        ok = write_opcode(device_index, 0x06) && write_default_status(device_index);
        if (ok)
            scx_delay(m_open, STATUS_WRITE_WAIT_US);
    } else {
        bool read_failed = false;
        // The two checks report differently: the enhanced one returns a number that is 0 or 1 when
        // return_bits is false, the legacy one a bool. Both give "not protected" when the read
        // fails on the first device, so read_failed must be tested first.
        const bool protected_sectors = m_is_enhanced
                                           ? detect_protected_sectors_enhanced(device_index, false, nullptr,
                                                                               &read_failed) == 1
                                           : detect_protected_sectors_legacy(&read_failed);
        // A failed status read was reported; the erase can't know what it would wipe.
        if (read_failed) {
            ok = false;
        } else if (protected_sectors) {
            dorv_post(EDORV_SECTOR_PROTECT_ERROR());
            ok = false;
        }
    }
    // One address stream serves the whole chain, so the sector count comes from the longest image
    // among the active devices.
    u32 total = 0;
    u32 sector_bytes = 0;
    for (u32 i = 0; i < chain_size() && ok; ++i)
        if (active(i)) {
            total = std::max(total, image_span(i));
            sector_bytes = file_sector_bytes(i);
        }

    if (ok && sector_erase) {
        if (sector_bytes == 0)
            dorv_internal_error("sector_byte_size > 0", "dorv_sfl_algorithm", __LINE__);
        // With a span of 0x200000 bytes and sectors of 0x10000 this gives 32 rounds, at addresses
        // 0x000000 to 0x1F0000.
        const u32 sectors = total / sector_bytes;
        for (u32 s = 0; s < sectors && ok; ++s) {
            // A flash drops its write enable after each erase, so the 0x06 is repeated for every
            // sector and not sent once before the loop.
            ok = write_opcode(ALL_DEVICES, 0x06);
            if (!ok)
                break;
            std::vector<PGM_BIT_ARRAY*> bav;
            // bav holds pointers to the bit arrays owned by the chain elements, so the frames
            // outlive this loop and are still there for the status poll. A device that is not
            // active gets a one-bit frame to keep its place in the chain.
            for (u32 i = 0; i < chain_size(); ++i) {
                PGM_BIT_ARRAY& a = element(i)->tdi_ba();
                if (active(i)) {
                    // Opcode 0xD8 plus a 24-bit address makes 32 bits; the legacy frame is one bit
                    // longer. For s = 3 and 0x10000-byte sectors the address field holds 0x030000.
                    a = PGM_BIT_ARRAY(m_is_enhanced ? 32 : 33);
                    put_msb(a, 0, 0xD8, 8);
                    put_msb(a, 8, s * sector_bytes, 24);
                } else {
                    a = PGM_BIT_ARRAY(1);
                }
                bav.push_back(&a);
            }
            if (m_is_enhanced) {
                // An enhanced loader has no legacy window: its node instructions 2, 4
                // and 8 mean other transactions. The command goes as a load and a run.
                u32 n = 0;
                const std::vector<u8> buffer = pack_chain(bav, n);
                ok = load_node_ir_all(NODE_READ_ID) && load_ir_all(SYMBOL_HUB_DATA) && dr_scan(buffer, n) &&
                     load_node_ir_all(NODE_READ_ID_RUN) && load_ir_all(SYMBOL_HUB_DATA) && dr_scan(buffer, n) &&
                     poll_status(device_index, LEGACY_SECTOR_TIMEOUT_S, false, dorv_step_at("sector erase", s * sector_bytes));
                continue;
            }
            // A failed load fails the erase: the frame would go under another instruction.
            ok = load_legacy_window(bav, true) && load_legacy_window(bav, false) && load_node_ir_all(NODE_READ_LOAD) &&
                 load_ir_all(SYMBOL_HUB_DATA);
            // The poll must see the sector finished before the next round, since a busy flash
            // would not accept the next write enable.
            ok = ok && scan_stream(bav) && poll_status_legacy(LEGACY_SECTOR_TIMEOUT_S, dorv_step_at("sector erase", s * sector_bytes));
        }
    } else if (ok) {
        // Bulk erase needs a single write enable and the bare opcode 0xC7. There is no address, so
        // the frame is 8 bits, or 9 for the legacy loader.
        ok = write_opcode(ALL_DEVICES, 0x06);
        std::vector<PGM_BIT_ARRAY*> bav;
        for (u32 i = 0; i < chain_size() && ok; ++i) {
            PGM_BIT_ARRAY& a = element(i)->tdi_ba();
            if (active(i)) {
                dorv_debug(2, "Performing erase operation at device %d", static_cast<int>(i + 1));
                a = PGM_BIT_ARRAY(m_is_enhanced ? 8 : 9);
                put_msb(a, 0, 0xC7, 8);
            } else {
                a = PGM_BIT_ARRAY(1);
            }
            bav.push_back(&a);
        }
        u32 n = 0;
        if (ok && m_is_enhanced) {
            dorv_debug(2, "Erasing in Enhance SFL IP");
            const std::vector<u8> buffer = pack_chain(bav, n);
            // The same buffer is scanned twice, first under the load instruction and then under
            // the run instruction. The && chain stops at the first failure, so the run is not sent
            // after a failed load.
            ok = load_node_ir_all(NODE_COMMAND) && load_ir_all(SYMBOL_HUB_DATA) && dr_scan(buffer, n) &&
                 load_node_ir_all(NODE_COMMAND_RUN) && load_ir_all(SYMBOL_HUB_DATA) && dr_scan(buffer, n);
        } else if (ok) {
            dorv_debug(2, "Erasing in Default SFL IP");
            ok = load_legacy_window(bav, true) && load_legacy_window(bav, false) && load_node_ir_all(LEGACY_STREAM) &&
                 load_ir_all(SYMBOL_HUB_DATA) && scan_stream(bav);
        }
        if (ok) {
            // Leaves the flash 500 microseconds to start the erase before the first status read; a
            // status taken too early could still look idle and end the poll at once.
            scx_delay(m_open, BULK_COMMAND_WAIT_US);
            scx_flush(m_open);
            ok = m_is_enhanced ? poll_status(device_index, ENHANCED_BULK_TIMEOUT_S, false, "bulk erase")
                               : poll_status_legacy(LEGACY_BULK_TIMEOUT_S, "bulk erase");
        }
    }
    if (!ok)
        m_lock.release();
    return ok ? 1 : 0;
}

// Works through the active devices one by one by narrowing m_op_mask to a single position, and
// puts the saved mask back at the end, on failure too. Protection is dealt with for all of them
// first, so nothing is erased if one device fails that check.
bool DORV_SFL_ALGORITHM::erase_sector_mode(u32 device_index)
{
    dorv_post(IDORV_PERFORMING_ERASE("ASP"));
    set_active_device(0, device_index, 0, PGM_OP_ERASE | PGM_OP_PROGRAM);
    bool ok = unprotect_sectors(device_index);
    std::vector<u8> saved(chain_size());
    for (u32 i = 0; i < chain_size(); ++i)
        saved[i] = m_op_mask[i].active() ? 1 : 0;
    const bool factory = factory_only();
    for (u32 pos = 0; pos < chain_size() && ok; ++pos) {
        for (u32 i = 0; i < chain_size(); ++i)
            m_op_mask[i].set_active(false);
        if (saved[pos] == 0)
            continue;
        m_op_mask[pos].set_active(true);
        const PGMDEV_FLASH_RECORD* r = flash_record(pos);
        const u8* data = image(pos);
        if (r == nullptr || data == nullptr) {
            ok = false;
            break;
        }
        const u32 sector = r->device_sector_byte;
        if (sector == 0)
            dorv_internal_error("sector_byte_size > 0", "dorv_sfl_algorithm", __LINE__);
        const u32 flash_bytes = r->device_bit_size / 8;
        // A half-size part takes only the first half of its 16-Mbit image: the rest has
        // no flash to be erased on.
        const u32 erase_bytes = image_span(pos);
        const u32 sectors = erase_bytes / sector;
        // With full erase set, blank sectors are erased as well; otherwise a sector whose image
        // bytes are all 0xFF is skipped and keeps what the flash held there.
        const bool full_erase = pgm_get_full_erase(*element(pos));
        set_percent_complete(0);
        // Chip select 0 is chosen up front to agree with current = 0; the loop below selects again
        // only when the index changes.
        ok = select_flash(pos, 0);
        u32 current = 0;
        // erase_sector takes its static wait and its poll timeout from this member, so it must be
        // set before the first sector of each device.
        m_sector_erase_time = r->sec_erase_time;
        for (u32 s = 0; s < sectors && ok; ++s) {
            const u32 address = s * sector;
            const u8* d = data + address;
            const bool blank = std::all_of(d, d + sector, [](u8 b) { return b == 0xFF; });
            if (full_erase || !blank) {
                // Splits the image address into a chip select and an offset inside that flash.
                // With 0x2000000-byte flashes and 0x10000-byte sectors, s = 513 gives address
                // 0x2010000, hence index 1 and offset 0x10000.
                const u32 index = address / flash_bytes;
                if (index != current) {
                    ok = select_flash(pos, index);
                    current = index;
                }
                if (ok)
                    ok = erase_sector(address % flash_bytes, device_index);
            }
            set_percent_complete(static_cast<u64>(s) * 100 / sectors);
            if (factory)
                break;
        }
    }
    for (u32 i = 0; i < chain_size(); ++i)
        m_op_mask[i].set_active(saved[i] != 0);
    if (!ok)
        m_lock.release();
    return ok;
}

// The address is relative to the flash currently selected, so the caller must have called
// select_flash first. Success means the wait or the status poll after the command has passed.
bool DORV_SFL_ALGORITHM::erase_sector(u32 address, u32 device_index)
{
    if (!write_opcode(device_index, 0x06))
        return false;
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        if (active(i)) {
            // Parts with byte4_addressing get a 40-bit frame instead of 32 bits, with the same
            // opcode 0xD8. load_address_mode derives the loader's mode bit from the same record
            // field, so the two have to agree.
            const u32 address_bits = r != nullptr && r->byte4_addressing != 0 ? 32 : 24;
            a = PGM_BIT_ARRAY(8 + address_bits);
            put_msb(a, 0, 0xD8, 8);
            put_msb(a, 8, address, address_bits);
        } else {
            a = PGM_BIT_ARRAY(1);
        }
        bav.push_back(&a);
    }
    u32 n = 0;
    const std::vector<u8> buffer = pack_chain(bav, n);
    // A failed load fails the erase: the command would never run.
    if (!load_node_ir_all(NODE_READ_ID) || !load_ir_all(SYMBOL_HUB_DATA) || !dr_scan(buffer, n))
        return false;
    if (!load_node_ir_all(NODE_READ_ID_RUN) || !load_ir_all(SYMBOL_HUB_DATA) || !dr_scan(buffer, n))
        return false;
    if (cfg_is_on("PGM_ENHANCED_SFL_SECTOR_ERASE_STATIC_WAIT")) {
        dorv_debug(2, "Static Wait after sector erase");
        // The erase time is in seconds and the delay in microseconds: 3 becomes 3000000. This
        // choice waits the full time without reading the busy status.
        scx_delay(m_open, m_sector_erase_time * 1000000u);
    } else if (!poll_status(device_index, m_sector_erase_time, false, dorv_step_at("sector erase", address))) {
        return false;
    }
    // Second poll, on the flag status, for parts whose record has flag_status set. Other devices
    // are skipped, so without such a part no status is scanned here.
    poll_status(device_index, m_sector_erase_time, true, dorv_step_at("sector erase", address));
    return true;
}

void DORV_SFL_ALGORITHM::report_poll_timeout(const DORV_POLL_WATCH& watch, u32 position, const std::string& step) const
{
    const PGMDEV_FLASH_RECORD* r = flash_record(position);
    const std::string flash = r != nullptr && *r->device_name ? r->device_name : "serial flash";
    watch.report(fmt::format("{} behind {}", flash, element(position)->get_name()), position + 1, step);
}

// Returns true once no polled device is busy, and false on a user stop, a failed read or a
// timeout. The clock is read before the status, so one more status read follows the deadline and a
// device that has just finished still passes.
bool DORV_SFL_ALGORITHM::poll_status(u32 device_index, u32 timeout_s, bool flag_status, const std::string& step)
{
    const DORV_POLL_WATCH watch;
    const u64 start = gen_get_time_seconds();
    for (;;) {
        if (stopped())
            return false;
        bool timed_out = false;
        if (gen_get_time_seconds() - start > timeout_s) {
            dorv_debug(2, "timeout");
            timed_out = true;
        }
        bool all_ok = true;
        bool any_busy = false;
        for (u32 i = 0; i < chain_size(); ++i) {
            if (!active(i))
                continue;
            const PGMDEV_FLASH_RECORD* r = flash_record(i);
            if (flag_status && (r == nullptr || r->flag_status == 0))
                continue;
            bool busy = false;
            // The call stands left of && all_ok so that it runs even after an earlier failure;
            // swapped round, the remaining devices would be skipped.
            all_ok = load_busy_status_instruction(device_index, i, flag_status) && all_ok;
            all_ok = poll_busy(device_index, i, &busy, flag_status) && all_ok;
            any_busy = any_busy || busy;
            // A busy value is reported only while the reads so far have succeeded, as a failed
            // read says nothing about the flash.
            if (busy && timed_out && all_ok)
                report_poll_timeout(watch, i, step);
        }
        if (!all_ok)
            return false;
        if (!any_busy)
            return true;
        if (timed_out)
            return false;
    }
}

// Same contract as poll_status, but one scan reads the status of all active devices. The frames
// are built once and sent again in each round.
bool DORV_SFL_ALGORITHM::poll_status_legacy(u32 timeout_s, const std::string& step)
{
    const DORV_POLL_WATCH watch;
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        if (active(i)) {
            a = PGM_BIT_ARRAY(17);
            put_msb(a, 0, 0x05, 8);
        } else {
            a = PGM_BIT_ARRAY(1);
        }
        bav.push_back(&a);
    }
    const u64 start = gen_get_time_seconds();
    for (;;) {
        if (stopped())
            return false;
        // A failed load does not stop the round, but it can't turn into success either: the idle
        // exit returns this value and the busy exit returns false.
        const bool loads = load_legacy_window(bav, true) && load_legacy_window(bav, false) &&
                           load_node_ir_all(LEGACY_STREAM) && load_ir_all(SYMBOL_HUB_DATA);
        u32 n = 0;
        const std::vector<u8> buffer = pack_stream(bav, n);
        const bool timed_out = gen_get_time_seconds() - start > timeout_s;
        if (timed_out)
            dorv_debug(2, "timeout");
        std::vector<u8> tdo(buffer.size(), 0);
        if (!dr_scan(buffer, n, tdo.data()))
            return false;
        // Replies start after chain length - 1 bits, and each active device fills 17. In a chain
        // of three the first busy bit is bit 2 + 16 = 18, found in byte 2 at bit 2. Inactive
        // devices don't advance src.
        u32 src = chain_size() - 1;
        bool busy = false;
        u32 busy_position = 0;
        for (u32 i = 0; i < chain_size() && !busy; ++i) {
            if (!active(i))
                continue;
            busy = ((tdo[(src + 16) >> 3] >> ((src + 16) & 7)) & 1u) != 0;
            busy_position = i;
            src += 17;
        }
        if (!busy)
            return loads;
        scx_delay(m_open, LEGACY_POLL_WAIT_US);
        scx_flush(m_open);
        if (timed_out && loads)
            report_poll_timeout(watch, busy_position, step);
        if (timed_out || !loads)
            return false;
    }
}
