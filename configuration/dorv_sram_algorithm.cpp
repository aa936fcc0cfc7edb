/*
 * Runs the JTAG steps that surround the configuration of SRAM devices in a chain: selection,
 * locking, preparation, the done check, start-up and release. The selection lives in m_op_mask,
 * which set_active_device rewrites; steps that visit devices one by one narrow it and call
 * reset_active_device afterwards. init_lock_devices has to run before init, because it sets
 * m_halt_on_chip_cc, on which init lowers the JTAG clock. end gives up the shared handles before
 * reconfigure_iocsr and intosc_bypass open private ones, and puts the saved clock back last.
 */
#include "configuration/dorv_sram_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_jtagapi/japi.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr u32 INSTRUCTION_SYMBOLS = 67;
constexpr u32 CLAIM_CODE_MASK = 0x3FF;  // the first 10 IR bits
constexpr u32 UNUSED_CODE = 0x3FF;
constexpr u8 HALT_OPTION_SIGN = 0x80;
constexpr u32 PREAMBLE_WAIT_US = 100000;
constexpr u32 PREAMBLE_IDLE_CLOCKS = 100000;
constexpr u32 HARDWARE_NAME_SIZE = 128;
constexpr u32 IOCSR_HALT_WAIT_US = 100;
constexpr u32 IOCSR_HALT_IDLE_CLOCKS = 4096;
constexpr u32 IOCSR_RELEASE_IDLE_CLOCKS = 1024;
constexpr u32 IOCSR_READBACK_BITS = 32;
constexpr u32 DR_FLAGS_IOCSR = 16;
constexpr const char* OLD_CABLE_PREFIX = "EthernetVextor";

// "EthernetVextor" not followed by "II" (blanks between the two allowed) is the old
// network cable, whose firmware limits the length of one shift.
bool is_old_network_cable(std::string_view name)
{
    const std::string_view prefix = OLD_CABLE_PREFIX;
    if (name.substr(0, prefix.size()) != prefix)
        return false;
    // The prefix test above guarantees that this substr starts inside the name or at its end.
    // "EthernetVextor  II" leaves "II" and is not the old cable; a bare "EthernetVextor" leaves an
    // empty rest, which differs from "II" and is.
    std::string_view rest = name.substr(prefix.size());
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    return rest.substr(0, 2) != "II";
}

// Gives the low 32 bits of the instruction unmasked; only the claim list in init_lock_devices cuts
// them to 10 bits.
u32 ir_code(const PGM_CHAIN_ELEMENT& element, u32 symbol)
{
    return element.instr(symbol).get_data_in_dword(0);
}

}  // namespace

// The supported families are those with a device record whose initialization time is not zero;
// several records of one family set the same bit. The mask must be filled before the closing
// set_active_device, which tests each element against it.
DORV_JTAG_SRAM_ALGORITHM::DORV_JTAG_SRAM_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain,
                                                   SCX_CHAIN* chain_handle)
    : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, "SRAM",
                          "JTAG ISP/PASSIVE SERIAL multi-device SRAM programming algorithm", "1.0", 0)
{
    const PGMDEV_DEV_INFO_MANAGER manager(false, 0);
    for (u32 i = 0; i < manager.get_n_records(); ++i) {
        const PGMDEV_DEVICE_INFO* record = manager.get_record(i);
        if (record == nullptr || record->family == 0 || record->jtag_program_initialize_microsec == 0)
            continue;
        if (record->family >= DEV_FAMILY_MAX)
            DORV_INTERNAL_ERROR("family < DEV_FAMILY_MAX");
        set_family_mask(record->family);
    }
    set_active_device(ALL_DEVICES, ALL_OPERATIONS);
}

// A last chance to restore the clock when end did not run or could not lock the chain. It does
// nothing once the clock is back.
DORV_JTAG_SRAM_ALGORITHM::~DORV_JTAG_SRAM_ALGORITHM()
{
    restore_jtag_clock();
}

bool DORV_JTAG_SRAM_ALGORITHM::unlock_devices(bool close_all)
{
    // The close takes the lock with the handle; its unlock error adds nothing to a
    // failure already under way.
    m_device_lock.release();
    return DORV_JTAG_ALGORITHM::unlock_devices(close_all);
}

// Null for a position past the chain, an empty slot or an element without a device, so callers
// test the result before using it.
const PGMDEV_DEVICE_INFO* DORV_JTAG_SRAM_ALGORITHM::info_of(u32 position) const
{
    const auto& chain = device_chain();
    if (position >= chain.size() || chain[position] == nullptr || chain[position]->get_device() == nullptr)
        return nullptr;
    return chain[position]->get_device()->get_info();
}

// Handles are stored by TAP index, not by chain position, so the position is translated first.
SCX_OPEN* DORV_JTAG_SRAM_ALGORITHM::open_of(u32 position)
{
    return m_open_ids[get_index_of_tap_position(position)];
}

// The second argument is ignored: the operations come from each element's own mask. For
// ALL_DEVICES the result is true even if nothing qualifies; for one device it tells whether that
// device has work.
bool DORV_JTAG_SRAM_ALGORITHM::set_active_device(u32 device_index, u32)
{
    // Counted only in a pass over the whole chain, so narrowing to one device keeps the chain's
    // total.
    if (device_index == ALL_DEVICES)
        m_n_active = 0;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        const u32 mask = element->get_operation_mask();
        // An element the unified engine configured (is_skipped) is not configured again.
        if (mask == 0 || !m_family_mask->test(element->get_family()) || element->is_mossgrave() || element->is_ekp() ||
            element->get_pr_operation_mask() != 0 || element->is_skipped())
            continue;
        const u32 position = element->get_chain_position();
        if (position >= m_op_mask.size())
            continue;
        // Elements that are not chosen are visited too and have their bits written as false.
        // Choosing position 2 after the whole chain thus takes positions 0 and 1 out of the
        // selection.
        const bool selected = device_index == ALL_DEVICES || device_index == position;
        const PGMDEV_DEVICE_INFO* info = info_of(position);
        const bool read_operations = info != nullptr && info->read_operations;
        DORV_ALG_OP_MASK& record = m_op_mask[position];
        if (mask & PGM_OP_PROGRAM) {
            record.set_first(0, selected);
            record.set_first(2, selected);
            record.set_first(7, selected);
            if (device_index == ALL_DEVICES)
                ++m_n_active;
        }
        // Blank check and examine need a device whose record allows read operations; a device
        // without a record counts as one that does not. Both share first bit 0 with programming.
        if (mask & PGM_OP_BLANK_CHECK) {
            if (!read_operations)
                DORV_INTERNAL_ERROR("Invalid operation");
            record.set_first(0, selected);
            record.set_first(6, selected);
        }
        // Verify and secure have no form here, so an eligible element that requests either is an
        // internal error, even when another device is being selected.
        if (mask & PGM_OP_VERIFY)
            DORV_INTERNAL_ERROR("Invalid operation");
        if (mask & PGM_OP_EXAMINE) {
            if (!read_operations)
                DORV_INTERNAL_ERROR("Invalid operation");
            record.set_first(0, selected);
            record.set_second(4, selected);
        }
        if (mask & PGM_OP_SECURE)
            DORV_INTERNAL_ERROR("Invalid operation");
    }
    m_jtag_chain->set_padding(device_index);
    m_jtag_chain->set_mask(m_op_mask.data());
    // -1 stands for the whole chain.
    m_active_device = device_index == ALL_DEVICES ? -1 : static_cast<i32>(device_index);
    if (device_index == ALL_DEVICES)
        return true;
    return op_mask_at(device_index).active();
}

bool DORV_JTAG_SRAM_ALGORITHM::init_lock_devices()
{
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !op_mask_at(element->get_chain_position()).active())
            continue;
        // The claims come from the first active element only and are built once; later calls reuse
        // the list. The halt flag below is different: each active element can set it, and nothing
        // here clears it.
        if (!m_claims_built) {
            for (u32 symbol = 0; symbol < INSTRUCTION_SYMBOLS; ++symbol) {
                // Only the low 10 bits are claimed, so a code of 0xC02 becomes 0x002. A code with
                // all ten bits set is left out.
                const u32 code = ir_code(*element, symbol) & CLAIM_CODE_MASK;
                if (code != UNUSED_CODE)
                    m_claim_codes.push_back(code);
            }
            m_claims_built = true;
        }
        // Tests the top bit of the option byte: 0x81 turns halting on, 0x01 does not. The global
        // setting turns it on for any active element.
        if ((element->get_halt_option() & HALT_OPTION_SIGN) != 0 || cfg_is_on("HALT_ON_CHIP_CC"))
            m_halt_on_chip_cc = true;
    }
    const bool ok = lock_devices(m_claim_codes.data(), static_cast<u32>(m_claim_codes.size()), true);
    // A failed lock closes whatever was opened, so the caller has nothing to undo.
    if (!ok)
        unlock_devices(true);
    return ok;
}

// Returns 1 only when the device's ID was read as expected, otherwise 0. Cable and clock errors
// are posted and remembered in ok, and they end the pass after the device lock step.
u32 DORV_JTAG_SRAM_ALGORITHM::init(u32 device_index)
{
    set_active_device(device_index, ALL_OPERATIONS);
    const auto& chain = device_chain();
    if (device_index >= chain.size() || chain[device_index] == nullptr)
        return 0;
    PGM_CHAIN_ELEMENT& element = *chain[device_index];
    bool ok = true;

    char name[HARDWARE_NAME_SIZE] = {};
    if (const SCX_ERROR error = scx_print_hardware_name(m_chain_handle, name, sizeof(name)); error != SCX_OK) {
        report_jtag_error(error);
        ok = false;
    }
    // Keeps the name terminated even if the call filled all 128 bytes.
    name[HARDWARE_NAME_SIZE - 1] = '\0';
    if (ok && is_old_network_cable(name)) {
        m_old_network_cable = true;
        if (const SCX_ERROR error = scx_lock_chain(m_chain_handle, LOCK_TIMEOUT_MS); error != SCX_OK) {
            report_jtag_error(error);
            ok = false;
        } else {
            // The limit reported by the cable is rounded down to a multiple of 32 bits: 1000
            // becomes 992. The chain stays locked while its parameter is read.
            u32 max_shift = 0;
            if (scx_get_parameter(m_chain_handle, "MaxShiftLen", &max_shift) == SCX_OK) {
                m_cable_shift_limit = max_shift & ~31u;
            } else if (chain.size() == 1) {
                // Used only when the cable reports no limit and the chain has a single device. The
                // setting is rounded the same way, so a value below 32 ends up as 0, like a
                // missing or negative one.
                const i32 setting = cfg_get_int_value("dorv_sram_max_shift_size", 0);
                m_engine_chunk_limit = setting > 0 ? static_cast<u32>(setting) & ~31u : 0;
            }
            scx_unlock_chain(m_chain_handle);
        }
    }

    // The clock is saved only before it is lowered, so a second device or a second
    // pass cannot take the lowered value for the host's own.
    if (m_halt_on_chip_cc && element.is_sram_mossgrave() &&
        scx_lock_chain(m_chain_handle, LOCK_TIMEOUT_MS) == SCX_OK) {
        u32 clock = 0;
        if (!m_clock_lowered && scx_get_parameter(m_chain_handle, "JtagClock", &clock) == SCX_OK) {
            m_saved_jtag_clock = clock;
            // A clock already at or below the limit is left alone, and m_clock_lowered stays
            // false, so there is nothing to restore later.
            if (clock > MAX_HALT_JTAG_CLOCK_HZ) {
                if (const SCX_ERROR error = scx_set_parameter(m_chain_handle, "JtagClock", MAX_HALT_JTAG_CLOCK_HZ);
                    error != SCX_OK) {
                    report_jtag_error(error);
                    ok = false;
                } else {
                    // Set only after the change succeeded, because restore_jtag_clock relies on it
                    // to know that the saved value must be written back.
                    m_clock_lowered = true;
                }
            }
        }
        scx_unlock_chain(m_chain_handle);
    }

    SCX_OPEN* open = open_of(device_index);
    // The lock is a member, so it stays held after init returns, on failure too, until
    // unlock_devices releases it.
    if (m_lock_before) {
        if (const SCX_ERROR error = m_device_lock.lock(open, LOCK_TIMEOUT_MS, 1); error != SCX_OK) {
            report_jtag_error(error);
            return 0;
        }
    }
    if (!ok)
        return 0;

    const PGMDEV_DEVICE_INFO* info = info_of(device_index);
    // The preamble instruction is followed by 100 ms of waiting and 100000 idle clocks. Errors
    // here are posted but do not stop init; the ID read below decides the result.
    if (info != nullptr && info->jtag_program_preamble) {
        load_ir(SYM_PREAMBLE, 1, nullptr);
        if (const SCX_ERROR error = scx_delay(open, PREAMBLE_WAIT_US); error != SCX_OK)
            report_jtag_error(error);
        if (const SCX_ERROR error = scx_run_test_idle(open, PREAMBLE_IDLE_CLOCKS); error != SCX_OK)
            report_jtag_error(error);
    }
    return read_idcode(device_index, true, true) == 1 ? 1 : 0;
}

// For one device the result is 1 or 0. For ALL_DEVICES it calls itself for each active device and
// returns their number only if all passed.
u32 DORV_JTAG_SRAM_ALGORITHM::check_conf_done(u32 device_index)
{
    const auto& chain = device_chain();
    if (device_index == ALL_DEVICES) {
        // Each device's status register is read on its own handle.
        set_active_device(ALL_DEVICES, ALL_OPERATIONS);
        // The positions are collected before the first check because each check narrows m_op_mask
        // to its own device, after which the remaining ones would look inactive.
        std::vector<u32> positions;
        for (const PGM_CHAIN_ELEMENT* element : chain)
            if (element != nullptr && op_mask_at(element->get_chain_position()).active())
                positions.push_back(element->get_chain_position());
        u32 count = 0;
        for (u32 position : positions) {
            if (check_conf_done(position) == 0)
                break;
            ++count;
        }
        // Each check selected one device; the chain's selection comes back.
        reset_active_device();
        // All or nothing: if the second of three devices fails, count is 1 and the result is 0. An
        // empty selection also gives 0.
        return count == positions.size() ? count : 0;
    }
    if (device_index >= chain.size() || chain[device_index] == nullptr)
        return 0;
    set_active_device(device_index, ALL_OPERATIONS);
    PGM_CHAIN_ELEMENT& element = *chain[device_index];
    if (!op_mask_at(device_index).active())
        return 0;

    const PGMDEV_DEVICE_INFO* info = info_of(device_index);
    const PGMDEV_STATUS_REGISTER_INFO* status = info != nullptr ? info->conf_done_status() : nullptr;
    bool high = false;
    // The done bit must lie inside the register: with 8 bits, bit 8 is refused. The buffer is
    // sized before the scan that fills it, and a failed scan returns 0 without the message below.
    if (status != nullptr && status->conf_done_bit < status->length_bits) {
        element.capture_ba().resize(status->length_bits);
        if (!load_ir(SYM_STATUS, 1, nullptr))
            return 0;
        if (!m_jtag_chain->read_dr(status->length_bits, element.capture_ba().bits(), false, 1, open_of(device_index),
                                   1))
            return 0;
        high = element.capture_ba().get_bit(status->conf_done_bit);
    }
    // A device without a status register cannot prove its configuration.
    if (!high) {
        // Messages number devices from 1, so position 0 is reported as device 1.
        dorv_post(EDORV_DEVICE_CONDONE_ERROR(device_index + 1));
        return 0;
    }
    return 1;
}

// Success needs the start-up, the ID check, the unlock and both private sequences. The cleanup
// runs in any case, so a failed start-up still closes the handles and restores the clock.
bool DORV_JTAG_SRAM_ALGORITHM::end(u32 op)
{
    set_active_device(op, ALL_OPERATIONS);
    // With no open handle the lock is never taken, so the start-up is skipped and the result is
    // false.
    SCX_OPEN* first = first_open();
    SCX_SCOPED_LOCK lock;
    if (first != nullptr) {
        if (const SCX_ERROR error = lock.lock(first, LOCK_TIMEOUT_MS, 1); error != SCX_OK)
            report_jtag_error(error);
    }

    // Every device of the chain gets the longest start-up any of them needs.
    u32 startup_clocks = 0;
    // Elements without work count as well: start-up needs of 200 and 512 clocks give 512 for the
    // one shared idle run.
    for (const PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && element->get_device() != nullptr && element->get_device()->get_info() != nullptr)
            startup_clocks = std::max(startup_clocks, element->get_device()->get_info()->jtag_program_startup_tck);

    // Without the lock the start-up scans would run on an unlocked handle.
    bool success = false;
    // Success means that the number of IDs read equals the number of active devices, so one that
    // does not answer after start-up fails the whole chain.
    if (lock.held() && load_ir(SYM_STARTUP, 1, nullptr)) {
        if (const SCX_ERROR error = scx_run_test_idle(first, startup_clocks); error != SCX_OK)
            report_jtag_error(error);
        else
            success = read_idcode(op, false, true) == n_active_devices(ALL_OPERATIONS, false, false, ALL_DEVICES);
    }
    if (lock.held()) {
        // Released here and not by the destructor, because unlock_devices below closes the handle
        // the lock belongs to.
        if (const SCX_ERROR error = lock.release(); error != SCX_OK) {
            report_jtag_error(error);
            success = false;
        }
    }
    reset_active_device();

    // The unlock stands first so that it runs even when success is false; with the operands
    // swapped, a failed start-up would leave the handles open.
    bool result = unlock_devices(true) && success;
    // The private sequences follow only a full success, the IOCSR image before the oscillator
    // bypass, and a failure of the first skips the second.
    if (result)
        result = reconfigure_iocsr(ALL_DEVICES);
    if (result)
        result = intosc_bypass(true);
    // The host's clock comes back whatever happened above.
    if (!restore_jtag_clock())
        result = false;
    return result;
}

// True also when there is nothing to restore: the clock was not lowered, or no value was saved.
bool DORV_JTAG_SRAM_ALGORITHM::restore_jtag_clock()
{
    if (!m_clock_lowered || m_saved_jtag_clock == 0)
        return true;
    if (scx_lock_chain(m_chain_handle, LOCK_TIMEOUT_MS) != SCX_OK)
        return true;  // a failed lock skips the restore silently; the destructor tries again
    bool ok = true;
    if (const SCX_ERROR error = scx_set_parameter(m_chain_handle, "JtagClock", m_saved_jtag_clock); error != SCX_OK) {
        report_jtag_error(error);
        ok = false;
    } else {
        // Cleared only on success, so after a failed write the destructor tries once more.
        m_clock_lowered = false;
    }
    scx_unlock_chain(m_chain_handle);
    return ok;
}

// Loads a single instruction, the on or off code, into each active device that needs it, through a
// private handle per device. The first failure ends the loop, and later devices are not touched.
bool DORV_JTAG_SRAM_ALGORITHM::intosc_bypass(bool on)
{
    bool ok = true;
    const u32 code = on ? INTOSC_BYPASS_ON_CODE : INTOSC_BYPASS_OFF_CODE;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        const u32 position = element->get_chain_position();
        // set_active_device comes first for its result: false means that the device has no work
        // and is passed over.
        if (!set_active_device(position, ALL_OPERATIONS) || !element->osmundves_special_treat(2))
            continue;
        const SCX_CLAIM claim{SCX_CLAIM_INSTRUCTION, code};
        SCX_SCOPED_LOCK lock;
        SCX_OPEN* open = open_private(position, &claim, 1, "Morvane Programmer bypass INTOSC", lock);
        // The instruction is an argument, so it is loaded before release_private starts to unlock
        // and close. A null handle short-circuits the test, and neither call is made.
        if (open == nullptr || !release_private(open, lock, scx_access_ir(open, code, nullptr, 0))) {
            ok = false;
            break;
        }
    }
    reset_active_device();
    return ok;
}

// The argument is ignored and the whole chain is walked. Each device is halted, given its IOCSR
// image, read back over 32 bits and left in bypass; the first failure stops the walk.
bool DORV_JTAG_SRAM_ALGORITHM::reconfigure_iocsr(u32)
{
    bool ok = true;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        const u32 position = element->get_chain_position();
        if (!set_active_device(position, ALL_OPERATIONS) || !element->osmundves_special_treat(0))
            continue;
        // The register's size and image come from the element's file: one without them
        // (or a file never read) is refused, not shifted.
        const u32 iocsr_bits = element->get_iocsr_size();
        const PGMIO_BITFIELD* bitfield = element->get_bitfield();
        const u8* cff_raw_data = bitfield != nullptr ? bitfield->get_cff_base_address() : nullptr;
        if (iocsr_bits == 0 || cff_raw_data == nullptr) {
            const std::string why =
                dorv_format_to_string("the file of device %u holds no IOCSR image", position + 1);
            dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
            ok = false;
            break;
        }
        if (bitfield->get_bit_size() < iocsr_bits) {
            // A file shorter than the register would have the shift read past its data.
            const std::string why = dorv_format_to_string("the IOCSR image of device %u has %llu bits, %u needed",
                                                          position + 1,
                                                          static_cast<unsigned long long>(bitfield->get_bit_size()),
                                                          iocsr_bits);
            dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
            ok = false;
            break;
        }

        // The three codes come from the element itself, and the claims name exactly the
        // instructions that the sequence loads.
        const u32 halt = ir_code(*element, SYM_HALT_CC);
        const u32 idcode = ir_code(*element, SYM_IDCODE);
        const u32 bypass = ir_code(*element, SYM_BYPASS);
        const SCX_CLAIM claims[] = {{SCX_CLAIM_INSTRUCTION, halt}, {SCX_CLAIM_INSTRUCTION, idcode},
                                    {SCX_CLAIM_INSTRUCTION, bypass}};
        // Declared inside the loop, so each device starts with a fresh lock that is tied to its
        // own handle.
        SCX_SCOPED_LOCK lock;
        SCX_OPEN* open = open_private(position, claims, 3, "Morvane Programmer reconfigure IOCSR", lock);
        if (open == nullptr) {
            ok = false;
            break;
        }
        u8 readback[IOCSR_READBACK_BITS / 8] = {};
        // A chain of steps: each runs only if all before it succeeded, so error holds the first
        // failure when it reaches release_private. The halt is given 100 microseconds and 4096
        // idle clocks before the image is shifted.
        SCX_ERROR error = scx_access_ir(open, halt, nullptr, 0);
        if (error == SCX_OK)
            error = scx_delay(open, IOCSR_HALT_WAIT_US);
        if (error == SCX_OK)
            error = scx_run_test_idle(open, IOCSR_HALT_IDLE_CLOCKS);
        // iocsr_bits is both the scan length and the number of bits written, which is why the
        // image size was checked above.
        if (error == SCX_OK)
            error = scx_access_dr(open, iocsr_bits, DR_FLAGS_IOCSR, 0, iocsr_bits, cff_raw_data, 0, 0, nullptr);
        if (error == SCX_OK)
            error = scx_access_ir(open, idcode, nullptr, 0);
        // The reverse of the image scan: nothing is written and 32 bits are captured, which fill
        // the 4-byte readback buffer.
        if (error == SCX_OK)
            error = scx_access_dr(open, IOCSR_READBACK_BITS, DR_FLAGS_IOCSR, 0, 0, nullptr, 0, IOCSR_READBACK_BITS,
                                  readback);
        if (error == SCX_OK)
            error = scx_access_ir(open, bypass, nullptr, 0);
        if (error == SCX_OK)
            error = scx_run_test_idle(open, IOCSR_RELEASE_IDLE_CLOCKS);
        if (!release_private(open, lock, error)) {
            ok = false;
            break;
        }
    }
    reset_active_device();
    return ok;
}

// On success the caller owns the handle and must hand it to release_private together with the
// lock. On failure the error has already been posted, so callers only record the result.
SCX_OPEN* DORV_JTAG_SRAM_ALGORITHM::open_private(u32 position, const SCX_CLAIM* claims, u32 count,
                                                 const char* client, SCX_SCOPED_LOCK& lock)
{
    SCX_ERROR error = SCX_OK;
    SCX_OPEN* open = JAPI_open_scx_device(m_chain_handle, position, claims, count, client, lock, 1, &error);
    if (open == nullptr)
        report_jtag_error(error);
    return open;
}

bool DORV_JTAG_SRAM_ALGORITHM::release_private(SCX_OPEN* open, SCX_SCOPED_LOCK& lock, SCX_ERROR sequence_error)
{
    // The private handle is released even when the sequence failed; only the first
    // error is reported.
    bool ok = true;
    // A braced list is evaluated from left to right, so the lock is released before its handle is
    // closed. Both calls have run before the loop looks at the first error.
    for (const SCX_ERROR error : {sequence_error, lock.release(), scx_close_device(open)}) {
        if (error != SCX_OK && ok) {
            report_jtag_error(error);
            ok = false;
        }
    }
    return ok;
}
