/*
 * Erases, programs, checks and reads the flash devices of one family in a JTAG chain, and can
 * finally make the FPGA behind them start. A pass selects its devices, rebuilds the list of open
 * handles under the client lock, enters ISP mode, does its work, leaves through the WAIT
 * instruction and unlocks. init comes first, as it reads the silicon IDs from which erase picks
 * the block layout. erase records the ranges it erased, which lets verify skip blank chunks, and
 * program sets the flag that makes end write the configuration word.
 */
#include "flash_devices/dorv_ashcombe_algorithm.h"

#include "flash_devices/dorv_ashcombe_image.h"
#include "flash_devices/dorv_client_calls.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "prog_fileio/pgm_bit_array.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_ashcombe_info.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace {

constexpr u32 FAMILY_ASHCOMBE = 72;
constexpr u32 CLAIM_CODE_MASK = 0x3FF;
// erase selects on either bit, so a device that is only to be programmed is erased as well.
constexpr u32 OP_ERASE_OR_PROGRAM = PGM_OP_ERASE | PGM_OP_PROGRAM;
constexpr u32 MODE_BITS = 2, ADDRESS_BITS = 23, WORD_BITS = 16, READ_BITS = 18, STATUS_BITS = 16;
constexpr u32 ERASE_STATUS_BITS = 23;
// The low two bits captured by a mode or address scan must read 2; another value fails the step.
constexpr u64 CAPTURE_OK = 2, CAPTURE_MASK = 3;
constexpr u32 STATUS_DONE = 2, STATUS_BUSY = 1;
constexpr u32 SILICON_ID_VALID = 1u << 1;
constexpr u32 ISP_WAIT_US = 1000;
constexpr u32 DEVICE_WAIT_US = 100000;
constexpr u32 READ_WAIT_US = 100;
constexpr u32 POLL_WAIT_US = 10000;
constexpr u32 READ_POLL_CLOCKS = 8;
constexpr u32 START_CLOCKS = 256;
// Counted in bytes, while the blank test takes words: it is passed as 0x10000 / 2 = 32768 words.
constexpr u32 BOTTOM_BYTES = 0x10000;
// The read drops the two status bits shifted out ahead of each word.
constexpr u32 READ_STATUS_BITS = 2;
// A written word is programmed in Run-Test/Idle after its scan.
constexpr u32 PROGRAM_CLOCKS = 3;

}  // namespace

DORV_ASHCOMBE_ALGORITHM::DORV_ASHCOMBE_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain,
                                                 SCX_CHAIN* chain_handle, bool word_by_word)
    : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, "ASHCOMBE",
                          "JTAG ISP multi-device ASHCOMBE programming algorithm", "1.0", 0),
      m_word_by_word(word_by_word)
{
    set_family_mask(FAMILY_ASHCOMBE);
    m_silicon_ids.assign(chain_size(), 0);
    // One entry more than the chain has devices, so front() exists even for an empty chain and a
    // full list still ends in a null handle.
    m_handles.assign(chain_size() + 1, nullptr);
    m_erased.reset(chain_size());
    reset_active_device();
}

DORV_ASHCOMBE_ALGORITHM::~DORV_ASHCOMBE_ALGORITHM() = default;

// --- selection and scans -------------------------------------------------------------------

bool DORV_ASHCOMBE_ALGORITHM::set_active_device(u32 device_index, u32 op_mask)
{
    // Rebuilds the operation record of each device of this family from its own operations cut down
    // to op_mask, which also undoes earlier calls of drop_device. Devices of other families, and
    // positions beyond the records, are left as they are.
    const bool all = device_index == ALL_DEVICES;
    if (all)
        m_n_active = 0;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !m_family_mask->test(element->get_family()))
            continue;
        const u32 position = element->get_chain_position();
        if (position >= m_op_mask.size())
            continue;
        const bool selected = all || position == device_index;
        const u32 eff = element->get_operation_mask() & op_mask;
        DORV_ALG_OP_MASK& record = m_op_mask[position];
        record.clear();
        // A selected device takes part only if it has at least one of the requested operations.
        record.set_first(0, selected && eff != 0);
        record.set_first(1, selected);
        record.set_first(2, selected);
        // This has to come before the blank-check and verify parts, which test flags 4 and 7 to
        // tell whether the device is programmed in the same selection. Verify together with
        // program sets second flags 0 and 2; verify alone sets 1 and 3.
        if (eff & PGM_OP_PROGRAM) {
            record.set_first(4, selected);
            record.set_first(7, selected);
        }
        if (eff & PGM_OP_BLANK_CHECK)
            record.set_first(record.test_first(4) ? 5 : 6, selected);
        if (eff & PGM_OP_VERIFY) {
            record.set_second(record.test_first(7) ? 0 : 1, selected);
            record.set_second(record.test_first(7) ? 2 : 3, selected);
        }
        if (eff & PGM_OP_EXAMINE)
            record.set_second(4, selected);
        // Counted only when all devices are selected; selecting a single device leaves the last
        // count standing.
        if (all)
            ++m_n_active;
    }
    m_jtag_chain->set_padding(device_index);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = all ? -1 : static_cast<i32>(device_index);
    // Selecting all devices returns true even if none of them takes part; a single device returns
    // whether it does.
    return all || op_mask_at(device_index).active();
}

// The devices still active in the current selection, as a fresh list on each call. A caller may
// therefore drop devices while it walks the list, and a list taken earlier does not shrink with
// them.
std::vector<PGM_CHAIN_ELEMENT*> DORV_ASHCOMBE_ALGORITHM::takers() const
{
    std::vector<PGM_CHAIN_ELEMENT*> out;
    for (PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && op_mask_at(element->get_chain_position()).active())
            out.push_back(element);
    return out;
}

// Takes one device out of the current selection until set_active_device builds it again. The
// handles are not touched, so lock_open_ids has to run before the next scan.
void DORV_ASHCOMBE_ALGORITHM::drop_device(u32 position)
{
    if (position == ALL_DEVICES)
        DORV_INTERNAL_ERROR("device_index != DEFAULT_STATE");
    if (position < m_op_mask.size())
        m_op_mask[position].set_active(false);
    m_jtag_chain->set_mask(m_op_mask.data());
}

// Remembers the instruction, because wait_ready takes the length of the status register and the
// wording of its time-out report from it.
bool DORV_ASHCOMBE_ALGORITHM::ir(u32 symbol, u32 mode)
{
    m_current_instruction = symbol;
    return load_ir(symbol, mode);
}

// Drops the lock held so far, lists the handles of the current takers and locks through the first
// of them. The list is packed, not indexed by chain position: takers at positions 0 and 2 fill
// entries 0 and 1, and the rest are null. It must be called again whenever the selection has
// changed. largest_bits receives the size of the largest taker, so 0x400000 words give 67108864
// bits.
bool DORV_ASHCOMBE_ALGORITHM::lock_open_ids(u64* largest_bits)
{
    unlock_first();
    std::fill(m_handles.begin(), m_handles.end(), nullptr);
    u32 n = 0;
    u64 largest = 0;
    for (PGM_CHAIN_ELEMENT* element : takers()) {
        m_handles.at(n++) = m_open_ids[get_index_of_tap_position(element->get_chain_position())];
        largest = std::max<u64>(largest, u64{dorv_ashcombe_words(*element)} * WORD_BITS);
    }
    if (largest_bits != nullptr)
        *largest_bits = largest;
    return dorv_client_lock(m_handles.front(), LOCK_TIMEOUT_MS, 0, m_lock);
}

bool DORV_ASHCOMBE_ALGORITHM::unlock_first() { return dorv_client_unlock(m_lock); }

bool DORV_ASHCOMBE_ALGORITHM::unlock_devices(bool all)
{
    // Quietly: the close takes the lock with the handle, and the pass has already failed.
    m_lock.release();
    return DORV_JTAG_ALGORITHM::unlock_devices(all);
}

bool DORV_ASHCOMBE_ALGORITHM::flush() { return dorv_client_flush(m_handles.front()); }

bool DORV_ASHCOMBE_ALGORITHM::delay(u32 us) { return dorv_client_delay(m_handles.front(), us); }

// Builds one register per chain position, with the same value for each active device and a single
// zero bit for the others, the length of a BYPASS register. The pointers lead into the elements'
// own work arrays, so the next call overwrites what this one returned.
std::vector<const PGM_BIT_ARRAY*> DORV_ASHCOMBE_ALGORITHM::drs(u32 bits, u64 value)
{
    std::vector<const PGM_BIT_ARRAY*> out(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= out.size())
            continue;
        PGM_BIT_ARRAY& dr = element->work_ba();
        const bool active = op_mask_at(element->get_chain_position()).active();
        dr.resize(active ? bits : 1);
        dr.clear();
        if (active)
            dr.set_data(value, 0, bits);
        out[element->get_chain_position()] = &dr;
    }
    return out;
}

// The counterpart of drs for captured bits. It uses a separate array of each element, so both can
// serve one swap_dr; the captured bits last until the next call.
std::vector<PGM_BIT_ARRAY*> DORV_ASHCOMBE_ALGORITHM::capture_drs(u32 bits)
{
    std::vector<PGM_BIT_ARRAY*> out(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= out.size())
            continue;
        PGM_BIT_ARRAY& dr = element->capture_ba();
        dr.resize(op_mask_at(element->get_chain_position()).active() ? bits : 1);
        dr.clear();
        out[element->get_chain_position()] = &dr;
    }
    return out;
}

void DORV_ASHCOMBE_ALGORITHM::leave_isp()
{
    if (!m_isp_entered)
        return;
    // Cleared before the attempt, so a failing exit is tried once and not again by a later call.
    m_isp_entered = false;
    set_active_device(ALL_DEVICES, ALL_OPERATIONS);
    if (lock_open_ids(nullptr) && ir(SYM_WAIT, 0))
        flush();
    unlock_first();
}

// The order matters: leaving ISP mode still needs the open handles, so the devices are closed
// last. It returns 0, the failure value of the passes, so they can end with it directly.
u32 DORV_ASHCOMBE_ALGORITHM::fail()
{
    unlock_first();
    leave_isp();
    unlock_devices(true);
    return 0;
}

// Drops the takers whose flash ends at or before word w and tells whether the files of the others
// are blank over the n words from there. With devices of 0x200000 and 0x400000 words, the smaller
// one goes at w = 0x200000. The drop lasts because w only grows within a pass. If nobody is left,
// the result is true.
bool DORV_ASHCOMBE_ALGORITHM::drop_ended(u32 w, u32 n)
{
    bool all_blank = true;
    for (PGM_CHAIN_ELEMENT* element : takers()) {
        if (dorv_ashcombe_words(*element) <= w)
            drop_device(element->get_chain_position());
        else
            all_blank = all_blank && dorv_ashcombe_file_blank(*element, w, n);
    }
    return all_blank;
}

// --- ISP mode, address, waits ----------------------------------------------------------------

bool DORV_ASHCOMBE_ALGORITHM::isp_mode(u32 mode)
{
    // Set before the first scan, so that a failure halfway through still makes leave_isp bring the
    // devices out. Erase uses mode 1, the silicon ID, program and end use mode 2, and the reads
    // use mode 3.
    m_isp_entered = true;
    bool ok = ir(SYM_ISP_MODE, 13);
    // Mode 3 shifts no data: two idle clocks follow the instruction, and there is no capture to
    // check.
    if (ok && mode == 3) {
        const SCX_ERROR error = scx_run_test_idle(m_handles.front(), 2);
        if (error != SCX_OK)
            report_jtag_error(error);
        ok = error == SCX_OK;
    } else if (ok) {
        std::vector<const PGM_BIT_ARRAY*> in = drs(MODE_BITS, mode);
        std::vector<PGM_BIT_ARRAY*> out = capture_drs(MODE_BITS);
        // The flush must come before the check, as it makes sure the captured bits have arrived.
        ok = m_jtag_chain->swap_dr(in, out, 0, m_handles.data(), 0) && flush();
        for (PGM_CHAIN_ELEMENT* element : takers())
            if (ok && (element->capture_ba().get_data_in_dword(0) & CAPTURE_MASK) != CAPTURE_OK) {
                dorv_post(EDORV_OPERATION_FAILED());
                ok = false;
            }
    }
    return ok && delay(ISP_WAIT_US) && flush();
}

// Sends the same word address to every taker and checks the two low bits each one shifts back. It
// uses the work arrays, so data registers for a following scan have to be built after this call.
bool DORV_ASHCOMBE_ALGORITHM::load_address(u32 address)
{
    std::vector<const PGM_BIT_ARRAY*> in = drs(ADDRESS_BITS, address);
    std::vector<PGM_BIT_ARRAY*> out = capture_drs(ADDRESS_BITS);
    bool ok = ir(SYM_ADDRESS, 15) && m_jtag_chain->swap_dr(in, out, 0, m_handles.data(), 0) && flush();
    for (PGM_CHAIN_ELEMENT* element : takers())
        if (ok && (element->capture_ba().get_data_in_dword(0) & CAPTURE_MASK) != CAPTURE_OK) {
            dorv_post(EDORV_OPERATION_FAILED());
            ok = false;
        }
    return ok;
}

// The regular way out of ISP mode. The flag is cleared only on success; after a failure it stays
// set, and leave_isp tries once more.
bool DORV_ASHCOMBE_ALGORITHM::device_wait()
{
    const bool ok = ir(SYM_WAIT, 0) && delay(DEVICE_WAIT_US) && flush();
    if (ok)
        m_isp_entered = false;
    return ok;
}

// Polls until every taker reports done. The instruction loaded last must still be the one that
// started the work, since it decides how many status bits are shifted. With reenter the devices
// are then taken out of ISP mode and back into mode 1.
bool DORV_ASHCOMBE_ALGORITHM::wait_ready(u32 delay_us, bool reenter)
{
    // One idle clock and a flush, so the queued scan has been carried out before the first poll.
    if (!dorv_client_ok(scx_run_test_idle(m_handles.front(), 1)) || !dorv_client_ok(scx_flush(m_handles.front())))
        return false;
    const u32 bits = m_current_instruction == SYM_ERASE ? ERASE_STATUS_BITS : STATUS_BITS;
    // The number of 10 ms waits before each poll: 5000000 us gives 5, or 50 ms a poll. The
    // division cuts off, so a delay below 999991 us polls without waiting.
    const u32 waits = static_cast<u32>((u64{delay_us} + 9) / 1000000);
    const DORV_POLL_WATCH watch;
    bool ready = false;
    for (u32 poll = 0; poll < MAX_POLLS && !ready; ++poll) {
        for (u32 i = 0; i < waits; ++i)
            if (!delay(POLL_WAIT_US))
                return false;
        // The status is read shifting ones, which no write of the register can act on.
        std::vector<const PGM_BIT_ARRAY*> in = drs(bits, (u64{1} << bits) - 1);
        std::vector<PGM_BIT_ARRAY*> out = capture_drs(bits);
        if (!m_jtag_chain->swap_dr(in, out, 0, m_handles.data(), READ_POLL_CLOCKS) || !flush())
            return false;
        ready = true;
        for (PGM_CHAIN_ELEMENT* element : takers()) {
            // A status of 1 means still busy and 2 means done; 0 and 3 fail the step at once
            // instead of polling on.
            const u32 status = element->capture_ba().get_data_in_dword(0) & CAPTURE_MASK;
            if (status != STATUS_DONE && status != STATUS_BUSY) {
                dorv_post(EDORV_OPERATION_FAILED());
                return false;
            }
            ready = ready && status == STATUS_DONE;
        }
    }
    if (!ready) {
        // A device that never reports ready fails the step, saying which and how long it waited.
        for (PGM_CHAIN_ELEMENT* element : takers())
            if ((element->capture_ba().get_data_in_dword(0) & CAPTURE_MASK) == STATUS_BUSY)
                watch.report(element->get_name(), element->get_chain_position() + 1,
                             m_current_instruction == SYM_ERASE ? "erase" : "program");
        dorv_post(EDORV_OPERATION_FAILED());
        return false;
    }
    if (!reenter)
        return true;
    // Tested before device_wait, which replaces the remembered instruction with WAIT.
    if (m_current_instruction != SYM_ERASE)
        DORV_INTERNAL_ERROR("m_current_instruction == ERASE");
    return device_wait() && isp_mode(1);
}

// --- init and silicon ID ---------------------------------------------------------------------

u32 DORV_ASHCOMBE_ALGORITHM::init(u32 device_index)
{
    // Opens and identifies the devices. They count as found only if as many answer with their
    // IDCODE and with a known silicon ID as the selection holds active devices.
    set_active_device(device_index, ALL_OPERATIONS);
    std::vector<u32> claims;
    const std::vector<PGM_CHAIN_ELEMENT*> parts = takers();
    if (!parts.empty())
        for (u32 symbol = 0; symbol < PGM_INSTR_COUNT; ++symbol) {
            // The codes to claim come from the first taker alone, each cut to its low 10 bits;
            // instructions marked unused are left out.
            const u32 code = parts.front()->instr_code(symbol) & CLAIM_CODE_MASK;
            if (code != PGM_INSTR_UNUSED)
                claims.push_back(code);
        }
    // Checked before any device is locked, so this return has nothing to undo and does not need
    // fail().
    for (PGM_CHAIN_ELEMENT* element : parts) {
        const u32 ops = element->get_operation_mask();
        if ((ops & (PGM_OP_PROGRAM | PGM_OP_VERIFY)) != 0 && dorv_ashcombe_data(*element) == nullptr) {
            const std::string text = dorv_format_to_string("device %u (%s) has no image of its own size to %s",
                                                           element->get_chain_position() + 1,
                                                           element->get_name().c_str(), "program or verify");
            dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
            return 0;
        }
    }
    bool ok = lock_devices(claims.data(), static_cast<u32>(claims.size()), true) && lock_open_ids(nullptr);
    if (ok && scx_delay(m_handles.front(), ISP_WAIT_US) != SCX_OK) {
        dorv_post(EDORV_PROCESSING_ERROR("Unable to delay"));
        ok = false;
    }
    const u32 n = n_active_devices(ALL_OPERATIONS, false, false);
    ok = ok && read_idcode(ALL_DEVICES, true, true) == n;
    // Selected again so that read_silicon_id, which ignores its argument and works on the current
    // takers, sees the devices of this pass whatever read_idcode left selected.
    set_active_device(device_index, ALL_OPERATIONS);
    ok = ok && read_silicon_id(ALL_DEVICES) == n;
    if (!unlock_first())
        ok = false;
    return ok ? 1 : fail();
}

// Reads two bytes, at addresses 0 and 1, and joins them with the first as the high byte. Each
// capture holds a valid flag in bit 1 and the byte in bits 2 to 9: captures 0x6 and 0x1FA give
// 0x01 and 0x7E, so the ID is 0x017E. Returns the number of devices identified, or 0 as soon as
// one fails; the caller then cleans up.
u32 DORV_ASHCOMBE_ALGORITHM::read_silicon_id(u32 device_index)
{
    (void)device_index;
    if (!isp_mode(2))
        return 0;
    std::vector<u32> bytes(device_chain().size(), 0);
    for (u32 j = 0; j < 2; ++j) {
        if (!load_address(j) || !ir(SYM_SILICON_ID, 0))
            return 0;
        std::vector<PGM_BIT_ARRAY*> out = capture_drs(READ_BITS);
        if (!m_jtag_chain->read_dr(out, false, 0, m_handles.data(), 0) || !flush())
            return 0;
        for (PGM_CHAIN_ELEMENT* element : takers()) {
            const u32 value = element->capture_ba().get_data_in_dword(0);
            if ((value & SILICON_ID_VALID) == 0) {
                dorv_post(EDORV_DEVICE_SIID_ERROR(element->get_chain_position() + 1));
                return 0;
            }
            bytes[element->get_chain_position()] = bytes[element->get_chain_position()] << 8 | ((value >> 2) & 0xFF);
        }
    }
    u32 count = 0;
    for (PGM_CHAIN_ELEMENT* element : takers()) {
        const u32 position = element->get_chain_position();
        const u16 id = static_cast<u16>(bytes[position]);
        // An ID that reads as valid must also be one of those listed for the device named in the
        // chain.
        const std::vector<u16> known = pgmio_ashcombe_silicon_ids(*element->get_device());
        if (std::find(known.begin(), known.end(), id) == known.end()) {
            dorv_post(EDORV_DEVICE_SIID_ERROR(position + 1));
            return 0;
        }
        // Kept for erase, which looks up the block layout by it.
        m_silicon_ids.at(position) = id;
        const std::string text = dorv_format_to_string("0x%X", id);
        dorv_post(IDORV_DISPLAY_SIID(position + 1, text.c_str()));
        ++count;
    }
    return device_wait() ? count : 0;
}

// --- erase and program -------------------------------------------------------------------------

u32 DORV_ASHCOMBE_ALGORITHM::erase(u32 device_index)
{
    // Walks the block numbers up to the largest count among the devices and erases the same block
    // number on all takers at once. Each device gets its own start address, and a device with
    // fewer blocks sits out the later rounds.
    dorv_debug(2, "%s", "erase");
    set_percent_complete(0);
    set_active_device(device_index, OP_ERASE_OR_PROGRAM);
    bool ok = lock_open_ids(nullptr) && isp_mode(1);
    if (device_index == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_ERASE("VANQ4/8/16"));
    else
        dorv_post(IDORV_PERFORMING_ERASE_ON_DEVICE(device_index + 1));
    // Re-entry after each erase holds while only boot blocks were erased and every
    // device's bottom 64 KiB of file data is blank.
    bool reenter = true;
    std::vector<PGMIO_ASHCOMBE_CONSTANTS> constants(device_chain().size());
    i16 most_blocks = 0;
    for (PGM_CHAIN_ELEMENT* element : takers()) {
        const u32 position = element->get_chain_position();
        // The lookup needs the silicon ID stored by init; a device without a known layout is an
        // internal error here.
        if (!pgmio_get_ashcombe_constants(*element->get_device(), m_silicon_ids.at(position), constants[position]))
            DORV_INTERNAL_ERROR("tree != NULL");
        most_blocks = std::max(most_blocks, constants[position].n_blocks);
        if (!dorv_ashcombe_file_blank(*element, 0, BOTTOM_BYTES / 2))
            reenter = false;
    }
    // With this setting on, blocks whose file data is blank are not erased. They are not recorded
    // as erased either, so verify reads them instead of taking them as blank.
    const bool erase_blocks = cfg_is_on("erase_blocks");
    for (i16 b = 0; ok && b < most_blocks; ++b) {
        // Starts each round from the full selection, because a device dropped for one blank block
        // may need the next one.
        set_active_device(device_index, OP_ERASE_OR_PROGRAM);
        for (PGM_CHAIN_ELEMENT* element : takers()) {
            const u32 position = element->get_chain_position();
            const PGMIO_ASHCOMBE_CONSTANTS& c = constants[position];
            if (b >= c.n_blocks) {
                drop_device(position);
                continue;
            }
            const u32 start = c.starts[b];
            // The last block has no successor and ends with the flash itself.
            const u32 end = b + 1 < c.n_blocks ? c.starts[b + 1] : dorv_ashcombe_words(*element);
            if (erase_blocks && dorv_ashcombe_file_blank(*element, start, end - start))
                drop_device(position);
        }
        const std::vector<PGM_CHAIN_ELEMENT*> parts = takers();
        if (parts.empty())
            continue;
        // The block start of each device; the devices share the layout of their silicon.
        std::vector<const PGM_BIT_ARRAY*> in(device_chain().size(), nullptr);
        bool at_or_above_boundary = false;
        for (PGM_CHAIN_ELEMENT* element : device_chain()) {
            if (element == nullptr || element->get_chain_position() >= in.size())
                continue;
            // Not built with drs, since the start address may differ between devices.
            const u32 position = element->get_chain_position();
            PGM_BIT_ARRAY& dr = element->work_ba();
            const bool active = op_mask_at(position).active();
            dr.resize(active ? ADDRESS_BITS : 1);
            dr.clear();
            if (active) {
                dr.set_data(constants[position].starts[b], 0, ADDRESS_BITS);
                at_or_above_boundary = at_or_above_boundary || constants[position].starts[b] >= constants[position].boundary;
            }
            in[position] = &dr;
        }
        // Cleared before the wait for this very block, and never set again in this pass: from the
        // first block at or above the boundary on, the devices stay in ISP mode between erases.
        if (at_or_above_boundary)
            reenter = false;
        // The handles are listed again because the takers of this round may differ from those of
        // the last.
        ok = lock_open_ids(nullptr) && ir(SYM_ERASE, 8) && m_jtag_chain->load_dr(in, 0, m_handles.data(), 0) &&
             wait_ready(ERASE_WAIT_US, reenter);
        // Recorded only after every taker has reported done, so a failed erase never counts as
        // erased.
        if (ok)
            for (PGM_CHAIN_ELEMENT* element : parts) {
                const u32 position = element->get_chain_position();
                const PGMIO_ASHCOMBE_CONSTANTS& c = constants[position];
                const u32 end = b + 1 < c.n_blocks ? c.starts[b + 1] : dorv_ashcombe_words(*element);
                m_erased.add(position, c.starts[b], end);
            }
    }
    // Brings back the devices dropped in the last round, so the closing WAIT reaches all of them.
    set_active_device(device_index, OP_ERASE_OR_PROGRAM);
    ok = ok && lock_open_ids(nullptr) && device_wait();
    if (!unlock_first())
        ok = false;
    return ok ? 1 : fail();
}

// True when the recorded erases cover these words on every taker. The range is cut at the end of
// each flash: a device of 0x8000 words asked for 0x800 words at 0x7C00 is checked for 0x400.
// Devices that ended before w do not count.
bool DORV_ASHCOMBE_ALGORITHM::erased_in_this_run(u32 w, u32 n) const
{
    for (const PGM_CHAIN_ELEMENT* element : takers()) {
        const u32 own = dorv_ashcombe_words(*element);
        if (own > w && !m_erased.covers(element->get_chain_position(), w, std::min(n, own - w)))
            return false;
    }
    return true;
}

// Writes n words from w on to all takers; the caller has loaded the address and the program
// instruction. Word by word, each scan is followed by its own wait; otherwise the whole chunk goes
// out as one loop.
bool DORV_ASHCOMBE_ALGORITHM::program_chunk(u32 w, u32 n)
{
    const std::vector<PGM_CHAIN_ELEMENT*> parts = takers();
    if (m_word_by_word) {
        // One register per element for the chunk; each word changes only the data.
        std::vector<const PGM_BIT_ARRAY*> in(device_chain().size(), nullptr);
        for (PGM_CHAIN_ELEMENT* element : device_chain()) {
            if (element == nullptr || element->get_chain_position() >= in.size())
                continue;
            PGM_BIT_ARRAY& dr = element->work_ba();
            dr.resize(op_mask_at(element->get_chain_position()).active() ? WORD_BITS : 1);
            dr.clear();
            in[element->get_chain_position()] = &dr;
        }
        // Each part's image and size looked up once per chunk, not per word.
        struct SOURCE {
            // Points at the register bytes set up above, so the arrays must not be resized while
            // the chunk is written.
            u8* dr;
            const u8* data;
            u32 words;
        };
        std::vector<SOURCE> sources;
        sources.reserve(parts.size());
        for (PGM_CHAIN_ELEMENT* element : parts)
            sources.push_back({element->work_ba().bits(), dorv_ashcombe_data(*element), dorv_ashcombe_words(*element)});
        if (parts.size() == 1)
            return program_words_listed(sources.front().data, sources.front().words, w, n);
        for (u32 k = 0; k < n; ++k) {
            // Stopping counts as a failure, so the pass goes through fail() and does not leave the
            // devices in ISP mode.
            if (get_user_stop())
                return false;
            // The register takes the word least significant bit first; past the image
            // (or without one) the word is blank.
            const u32 at = w + k;
            for (const SOURCE& source : sources) {
                const bool in_image = source.data != nullptr && at < source.words;
                source.dr[0] = in_image ? source.data[2 * static_cast<size_t>(at)] : 0xFF;
                source.dr[1] = in_image ? source.data[2 * static_cast<size_t>(at) + 1] : 0xFF;
            }
            if (!m_jtag_chain->load_dr(in, 0, m_handles.data(), PROGRAM_CLOCKS) || !delay(WORD_WAIT_US))
                return false;
        }
        return flush();
    }
    // Batched: the loop shifts its last record once more; a trailing record of ones
    // makes that extra write program nothing.
    std::vector<std::vector<u8>> records(device_chain().size());
    std::vector<const u8*> data(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : parts) {
        const u32 position = element->get_chain_position();
        // One record more than the chunk has words, all ones at first: for n = 4 this is 10 bytes,
        // and the last two stay 0xFF.
        records[position].assign(2 * (static_cast<size_t>(n) + 1), 0xFF);
        for (u32 k = 0; k < n; ++k) {
            const u16 word = dorv_ashcombe_file_word(*element, w + k);
            // Low byte first, the order in which the register takes the word.
            records[position][2 * k] = static_cast<u8>(word);
            records[position][2 * k + 1] = static_cast<u8>(word >> 8);
        }
        data[position] = records[position].data();
    }
    return m_jtag_chain->load_dr_loop(data.data(), WORD_BITS, m_handles.data(), n + 1, PROGRAM_CLOCKS);
}

bool DORV_ASHCOMBE_ALGORITHM::program_words_listed(const u8* data, u32 words, u32 w, u32 n)
{
    // The image holds word w at bytes 2w, 2w + 1, least significant first: the order the
    // register takes it in. Each run's words are copied to where its kept list writes
    // from; the list (a scan, idle clocks and a wait a word) is built once.
    for (u32 k = 0; k < n; k += LIST_WORDS) {
        if (get_user_stop())
            return false;
        const u32 count = std::min(LIST_WORDS, n - k);
        const u32 at = w + k;
        // The number of words that come from the file: with 100 words in the image, a run of 16 at
        // word 96 takes 4 and leaves 12 blank. The test for at >= words comes first because words
        // - at would wrap around.
        const u32 in_image = data == nullptr || at >= words ? 0 : std::min(count, words - at);
        if (in_image != 0)
            std::memcpy(m_list_words.data(), data + 2 * static_cast<size_t>(at), 2 * size_t{in_image});
        // Past the image (or without one) the words are blank.
        std::memset(m_list_words.data() + 2 * size_t{in_image}, 0xFF, 2 * size_t{count - in_image});
        // Three steps a word, so the size alone tells whether the kept list fits this run. A
        // shorter last run makes it build a new one; otherwise only the words in the buffer have
        // changed.
        if (m_word_writes.size() != 3 * size_t{count}) {
            m_word_writes.clear();
            for (u32 i = 0; i < count; ++i) {
                m_word_writes.write_dr(WORD_BITS, m_list_words.data() + 2 * size_t{i});
                m_word_writes.idle(PROGRAM_CLOCKS);
                m_word_writes.delay(WORD_WAIT_US);
            }
        }
        if (!m_word_writes.run_kept(m_handles.front()))
            return false;
    }
    return flush();
}

// Reads n words from one device, starting where its address stands, into out. The captures are
// collected as 3-byte records first and unpacked after the flush, since a deferred read has no
// data before that.
bool DORV_ASHCOMBE_ALGORITHM::read_words_listed(u8* out, u32 n)
{
    constexpr size_t RECORD_BYTES = (READ_BITS + 7) / 8;
    static_assert(READ_BITS - READ_STATUS_BITS == WORD_BITS && RECORD_BYTES == 3);
    // A spare byte past the last record: each record is taken out as a four-byte word.
    if (m_records.size() < RECORD_BYTES * n + 1) {
        m_records.resize(RECORD_BYTES * n + 1);
        m_word_reads.clear();  // its reads pointed into the records moved
    }
    for (u32 first = 0; first < n; first += READ_LIST_WORDS) {
        const u32 end = std::min(n, first + READ_LIST_WORDS);
        // The list (a deferred read of a record and one idle clock a word) is kept for the
        // next run of as many words into the same records: a chunk's read is one list.
        u8* const records = m_records.data() + RECORD_BYTES * first;
        // The list is used again only if it has two steps a word for the same number of words and
        // starts at the same record. The size is compared first, so front() is not called on an
        // empty list.
        if (m_word_reads.size() != 2 * size_t{end - first} || m_word_reads.steps().front().read_data != records) {
            m_word_reads.clear();
            for (u8* record = records; record != m_records.data() + RECORD_BYTES * end; record += RECORD_BYTES) {
                m_word_reads.read_dr(READ_BITS, record, SCX_DR_DEFERRED_READ);
                m_word_reads.idle(1);
            }
        }
        if (!m_word_reads.run_kept(m_handles.front())) {
            scx_flush(m_handles.front());  // drop what is queued; the failure is already reported
            return false;
        }
    }
    // The captures are there once flushed.
    if (!flush())
        return false;
    // The records and the words both hold their bits least significant first.
    static_assert(std::endian::native == std::endian::little);
    for (u32 k = 0; k < n; ++k) {
        u32 bits;
        // Takes one byte too many, which belongs to the next record or is the spare one. The shift
        // and the cut to 16 bits remove it: the bytes D2 48 00 give 0x48D2, and shifted right by 2
        // that is 0x1234.
        std::memcpy(&bits, m_records.data() + RECORD_BYTES * k, sizeof bits);
        const u16 word = static_cast<u16>(bits >> READ_STATUS_BITS);
        std::memcpy(out + 2 * size_t{k}, &word, sizeof word);
    }
    return true;
}

// Goes through the flash in chunks up to the end of the largest device. Smaller devices drop out
// at their own end, and each chunk gets its address anew, so chunks can be left out.
u32 DORV_ASHCOMBE_ALGORITHM::program(u32 device_index)
{
    dorv_debug(2, "%s", "program");
    set_active_device(device_index, PGM_OP_PROGRAM);
    u64 largest = 0;
    bool ok = lock_open_ids(&largest) && isp_mode(2);
    const u32 words = static_cast<u32>(largest / WORD_BITS);
    const u32 first = cfg_is_on("ashcombe_skip_bottom_boot_during_program") ? SKIP_BOTTOM_BOOT_WORD : 0;
    set_percent_complete(0);
    if (device_index == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_PROGRAM());
    else
        dorv_post(IDORV_PERFORMING_PROGRAM_ON_DEVICE(device_index + 1));
    for (u32 w = first; ok && w < words; w += CHUNK_WORDS) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const u32 n = std::min(CHUNK_WORDS, words - w);
        const bool all_blank = drop_ended(w, n);
        // Programming flash only turns ones into zeros, so a chunk that is all ones in every file
        // needs no write.
        if (takers().empty() || all_blank)
            continue;
        // Program set-up, the chunk's address, then the data.
        ok = lock_open_ids(nullptr) && ir(SYM_SETUP_READ, 2) &&
             m_jtag_chain->load_dr(drs(READ_BITS, (1u << READ_BITS) - 1), 0, m_handles.data(), 0) &&
             load_address(w) && ir(SYM_PROGRAM, 2) && program_chunk(w, n);
        set_percent_complete(u64{w} + n, words);
    }
    // Brings back the devices that ended early, so that all of them get the closing WAIT and are
    // counted in the result.
    set_active_device(device_index, PGM_OP_PROGRAM);
    if (!unlock_first())
        ok = false;
    // Taken before the closing wait: it records that the data went in, and end() writes the
    // configuration word only then.
    m_programmed = ok;
    ok = ok && lock_open_ids(nullptr) && device_wait();
    if (!unlock_first())
        ok = false;
    return ok ? n_active_devices(PGM_OP_PROGRAM, false, false, ALL_DEVICES) : fail();
}

// --- reads -----------------------------------------------------------------------------------------

u32 DORV_ASHCOMBE_ALGORITHM::read_step(u32 device_index, READ_STEP step)
{
    // The common course of blank check, verify and examine. They differ in the operation they
    // select, in how the address is set and in what becomes of the words read.
    const u32 op = step == READ_STEP::BLANK ? PGM_OP_BLANK_CHECK : step == READ_STEP::VERIFY ? PGM_OP_VERIFY
                                                                                              : PGM_OP_EXAMINE;
    set_active_device(device_index, op);
    u64 largest = 0;
    bool ok = lock_open_ids(&largest);
    if (largest % 8 != 0)
        DORV_INTERNAL_ERROR("(vanq_bit_count % 8) == 0");
    ok = ok && isp_mode(3);
    dorv_ashcombe_post_read_start(op, device_index);
    const u32 words = static_cast<u32>(largest / WORD_BITS);
    std::vector<std::vector<u8>> images(device_chain().size());
    if (step == READ_STEP::EXAM)
        for (PGM_CHAIN_ELEMENT* element : takers())
            images[element->get_chain_position()].assign(static_cast<size_t>(dorv_ashcombe_words(*element)) * 2, 0xFF);
    // Blank check and examine load address 0 once and read straight on to the end. Verify may
    // leave chunks out, so it loads the address for each chunk it reads.
    if (ok && step != READ_STEP::VERIFY)
        ok = load_address(0) && ir(m_read_instruction, 0) && delay(READ_WAIT_US);
    std::vector<std::vector<u8>> read(device_chain().size());
    std::vector<u8*> outs(device_chain().size(), nullptr);
    std::vector<bool> named(device_chain().size(), false);  // devices that differed, named once
    for (u32 w = 0; ok && w < words; w += CHUNK_WORDS) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const u32 n = std::min(CHUNK_WORDS, words - w);
        if (step == READ_STEP::VERIFY) {
            const bool all_blank = drop_ended(w, n);
            // Only flash this run erased (and saw erased) is taken as blank without reading it.
            if (takers().empty() || (all_blank && erased_in_this_run(w, n)))
                continue;
            ok = lock_open_ids(nullptr) && load_address(w) && ir(m_read_instruction, 0) && delay(READ_WAIT_US);
            if (!ok)
                break;
        }
        for (PGM_CHAIN_ELEMENT* element : device_chain()) {
            if (element == nullptr || element->get_chain_position() >= outs.size())
                continue;
            const u32 at = element->get_chain_position();
            // Devices that take no part still get a buffer, of one byte, so that each chain
            // position has a valid pointer.
            read[at].assign(op_mask_at(at).active() ? 2 * static_cast<size_t>(CHUNK_WORDS) : 1, 0);
            outs[at] = read[at].data();
        }
        const std::vector<PGM_CHAIN_ELEMENT*> readers = takers();
        // A single reader uses the kept list; several are read together by the chain's loop, which
        // is told to drop the two status bits itself.
        ok = readers.size() == 1
                 ? read_words_listed(outs[readers.front()->get_chain_position()], n)
                 : m_jtag_chain->read_dr_loop(outs.data(), READ_BITS, m_handles.data(), n, READ_STATUS_BITS);
        // Each device is compared, or copied, over its own words only. A device that
        // differs is named once; the others are read on to their end.
        for (PGM_CHAIN_ELEMENT* element : takers()) {
            if (!ok)
                break;
            const u32 at = element->get_chain_position();
            const u32 own = dorv_ashcombe_words(*element);
            if (own <= w)
                continue;
            // Blank check and examine do not drop a device that has ended, so it is read along
            // with the others. This limit keeps the words past its end out: 0x300 words left of a
            // chunk of 0x400 give 0x600 bytes.
            const size_t bytes = 2 * static_cast<size_t>(std::min(n, own - w));
            if (step == READ_STEP::EXAM) {
                std::memcpy(images[at].data() + 2 * static_cast<size_t>(w), read[at].data(), bytes);
                continue;
            }
            if (named[at])
                continue;
            // A device programmed in this run has not been completed by `end` yet.
            const bool completed = (element->get_operation_mask() & PGM_OP_PROGRAM) == 0;
            if (!dorv_ashcombe_check_read(*element, read[at], w, bytes, step == READ_STEP::VERIFY, completed))
                named[at] = true;
        }
        set_percent_complete(u64{w} + n, words);
        // Once every device still taking part has differed, reading on could add nothing.
        const std::vector<PGM_CHAIN_ELEMENT*> parts = takers();
        if (std::all_of(parts.begin(), parts.end(), [&](const PGM_CHAIN_ELEMENT* e) { return named[e->get_chain_position()]; }))
            break;
    }
    // One device that differs fails the pass for all, even though the others were read on.
    ok = ok && std::none_of(named.begin(), named.end(), [](bool v) { return v; });
    // Verify has dropped devices on the way; all of them are needed again for the closing WAIT and
    // the count.
    set_active_device(device_index, op);
    if (ok && step == READ_STEP::EXAM) {
        for (PGM_CHAIN_ELEMENT* element : takers()) {
            const u32 at = element->get_chain_position();
            if ((images[at].size() * 8) % 8 != 0)
                DORV_INTERNAL_ERROR("(count % 8) == 0");
            // Stored only after the whole pass has succeeded, so a broken read leaves no partial
            // image behind.
            dorv_ashcombe_store_image(*element, images[at]);
        }
    }
    ok = ok && lock_open_ids(nullptr) && device_wait();
    if (!unlock_first())
        ok = false;
    return ok ? n_active_devices(op, false, false, ALL_DEVICES) : fail();
}

u32 DORV_ASHCOMBE_ALGORITHM::blank_check(u32 device_index) { return read_step(device_index, READ_STEP::BLANK); }
u32 DORV_ASHCOMBE_ALGORITHM::verify(u32 device_index) { return read_step(device_index, READ_STEP::VERIFY); }
u32 DORV_ASHCOMBE_ALGORITHM::exam(u32 device_index) { return read_step(device_index, READ_STEP::EXAM); }

// --- end -------------------------------------------------------------------------------------------

bool DORV_ASHCOMBE_ALGORITHM::end(u32 device_index)
{
    // Closes the run: writes the configuration word if program succeeded, takes the devices out of
    // ISP mode, starts the FPGA if a device asks for it, and releases the devices whatever
    // happened before.
    dorv_debug(2, "%s", "end");
    set_active_device(device_index, ALL_OPERATIONS);
    bool ok = lock_open_ids(nullptr) && isp_mode(2);
    if (ok && m_programmed) {
        // Clearing bit 13 of word 0x8000 lets the FPGA behind the device start from it.
        set_active_device(device_index, PGM_OP_PROGRAM);
        ok = lock_open_ids(nullptr) && load_address(CONFIGURATION_WORD) && ir(SYM_PROGRAM, 2);
        // The word's registers are built after the address load, which uses the same registers.
        std::vector<const PGM_BIT_ARRAY*> in(device_chain().size(), nullptr);
        for (PGM_CHAIN_ELEMENT* element : device_chain()) {
            if (element == nullptr || element->get_chain_position() >= in.size())
                continue;
            PGM_BIT_ARRAY& dr = element->work_ba();
            const bool active = op_mask_at(element->get_chain_position()).active();
            dr.resize(active ? WORD_BITS : 1);
            dr.clear();
            const u8* data = dorv_ashcombe_data(*element);
            if (active && data != nullptr && dorv_ashcombe_words(*element) > CONFIGURATION_WORD) {
                // The word is put together low byte first. Writing it a second time changes just
                // the one bit, as its other zeros are already in the flash: 0xFFFF becomes 0xDFFF.
                const u16 word = static_cast<u16>(data[2 * CONFIGURATION_WORD] | data[2 * CONFIGURATION_WORD + 1] << 8);
                dr.set_data(static_cast<u16>(word & ~(1u << CONFIGURATION_BIT)), 0, WORD_BITS);
            } else if (active) {
                // A device without an image, or too small to have this word, gets ones, which
                // program nothing.
                dr.set_data(0xFFFF, 0, WORD_BITS);
            }
            in[element->get_chain_position()] = &dr;
        }
        ok = ok && m_jtag_chain->load_dr(in, 0, m_handles.data(), PROGRAM_CLOCKS) && wait_ready(END_WAIT_US, false);
    }
    // The write above narrowed the selection to programmed devices; the closing WAIT has to reach
    // all of them.
    set_active_device(device_index, ALL_OPERATIONS);
    ok = ok && lock_open_ids(nullptr) && device_wait();
    if (ok && m_programmed) {
        bool start = false;
        // One device with the flag is enough; the instruction then goes to the whole selection.
        for (PGM_CHAIN_ELEMENT* element : takers())
            start = start || element->get_flag(PGM_FLAG_INITIATE_CONFIGURATION);
        if (start) {
            ok = ir(SYM_START, 0);
            const SCX_ERROR error = ok ? scx_run_test_idle(m_handles.front(), START_CLOCKS) : SCX_OK;
            if (error != SCX_OK)
                report_jtag_error(error);
            ok = ok && error == SCX_OK && flush();
        }
    }
    if (!unlock_first())
        ok = false;
    // Does nothing after a successful wait above, which has cleared the flag; it matters when a
    // step before that failed.
    leave_isp();
    // Kept apart from ok so that the devices are released after a failure too, while a failing
    // release still makes the result false.
    const bool released = unlock_devices(true);
    return ok && released;
}
