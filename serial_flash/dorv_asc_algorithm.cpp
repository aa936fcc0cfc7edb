// The active-serial algorithm's frame: construction, the SPI exchanges, selection,
// identification, init and end.
#include "serial_flash/dorv_asc_algorithm.h"
#include "serial_flash/dorv_flash_image_span.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "name_tables/dev_family_enum.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "prog_fileio/pgmio_sfl_image.h"

#include <array>
#include <cstring>
#include <string>

// Broken invariants are internal errors of the algorithm (they do not return).
#define ASC_ASSERT(expression)                                                  \
    do {                                                                        \
        if (!(expression))                                                      \
            dorv_internal_error(#expression, "dorv_asc_algorithm", __LINE__);   \
    } while (0)

namespace {

constexpr u32 DEVICE_NUMBER = 1;  // the active-serial chain holds one flash
constexpr u32 PIN_ACTIVE_SERIAL = 2;
constexpr u32 PINS_TAKEN = 0;
constexpr u32 PINS_RELEASED = 2;
// Counted in bits, like the file and device sizes it is compared with: 0x10000000 bits are 32 MiB.
constexpr u64 SIZE_256_MBIT = 0x10000000;
constexpr u32 SECTOR_GRANULE = 0x400;
constexpr u32 DEFAULT_PAGE_BYTES = 256;

}  // namespace

DORV_ASC_ALGORITHM::DORV_ASC_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                       SCX_CHAIN* chain_handle)
    : DORV_ALGORITHM(owner, chain, chain_handle, "ASP", "ASP programming algorithm", "1.0", 0),
      m_flash_manager(std::make_unique<PGMDEV_FLASH_MANAGER>(true, 1, false, false)),
      m_status_value(std::make_unique<u8>(0)),
      m_busy_mask(std::make_unique<u8>(1)),
      m_protection_mask(std::make_unique<u8>(0)),
      m_condition3(std::make_unique<u8>(0)),
      m_condition4(std::make_unique<u8>(0))
{
    // set_active_device passes over chain elements whose family is not in this mask.
    set_family_mask(DEV_FAMILY_ASC);
}

// After end(), or an open that failed, m_open is null and release_pins returns without a scan.
DORV_ASC_ALGORITHM::~DORV_ASC_ALGORITHM()
{
    // An algorithm destroyed with the pins still taken gives them back to the FPGA.
    release_pins();
    unlock_devices(true);
}



PGM_CHAIN_ELEMENT* DORV_ASC_ALGORITHM::first_element() const
{
    // Null for a missing or empty chain, so callers test the result before using it.
    return m_device_chain != nullptr && !m_device_chain->empty() ? m_device_chain->front() : nullptr;
}

u64 DORV_ASC_ALGORITHM::file_bits() const
{
    const PGM_CHAIN_ELEMENT* e = first_element();
    const PGMIO_BITFIELD* bitfield = e != nullptr ? e->get_bitfield() : nullptr;
    // Without an element or a bitfield the size is 0, and read_silicon_id compares the flash with
    // that.
    return bitfield != nullptr ? bitfield->get_bit_size() : 0;
}

u32 DORV_ASC_ALGORITHM::page_bytes() const
{
    // The page size of the image's flash-geometry record.
    const PGM_CHAIN_ELEMENT* e = first_element();
    PGMIO_FLASH_GEOMETRY geometry;
    if (e != nullptr && e->get_device() != nullptr && pgmio_flash_geometry(e->get_device()->name(), geometry) &&
        geometry.page_bytes() != 0)
        return geometry.page_bytes();
    return DEFAULT_PAGE_BYTES;
}

// ---- exchanges ---------------------------------------------------------------------------

bool DORV_ASC_ALGORITHM::exchange(const std::vector<u8>& out, u32 bits_in, u8* in)
{
    // The client counts in bits, so a four-byte frame goes out as 32. A command that expects no
    // answer passes 0 bits and a null buffer.
    const SCX_ERROR error =
        scx_active_serial_command(m_open, static_cast<u32>(out.size() * 8), out.data(), bits_in, in);
    if (error != SCX_OK)
        report_jtag_error(error);
    return error == SCX_OK;
}

bool DORV_ASC_ALGORITHM::command(std::initializer_list<u8> bytes) { return exchange(std::vector<u8>(bytes), 0, nullptr); }

bool DORV_ASC_ALGORITHM::write_enable() { return command({SPI_WRITE_ENABLE}); }

bool DORV_ASC_ALGORITHM::write_disable() { return command({SPI_WRITE_DISABLE}); }

// Repeats the status read until the client sees the wanted condition or the bound runs out. A
// timeout is reported here when `step` names it; other errors are left to the caller, which is why
// init and finish_step leave SCX_ERR_NOT_RESPONDING out of their own reports.
SCX_ERROR DORV_ASC_ALGORITHM::poll(u8* condition1, u32 bound, const std::string& step)
{
    const DORV_POLL_WATCH watch;
    const u8 read_status = SPI_READ_STATUS;
    u8 status = 0;
    // The cells are read now: the road may have changed them since construction.
    const SCX_ERROR error = scx_active_serial_command_repeat(m_open, 8, &read_status, 8, &status, *condition1,
                                                             *m_status_value, *m_condition3, *m_condition4, bound);
    if (error == SCX_ERR_NOT_RESPONDING && !step.empty())
        report_poll_timeout(watch, step);
    return error;
}

void DORV_ASC_ALGORITHM::report_poll_timeout(const DORV_POLL_WATCH& watch, const std::string& step) const
{
    const PGM_CHAIN_ELEMENT* e = first_element();
    watch.report(e != nullptr ? e->get_name() : std::string("serial flash"), DEVICE_NUMBER, step);
}

std::vector<u8> DORV_ASC_ALGORITHM::address_bytes(u8 opcode, u32 address) const
{
    // The opcode, then the address with its high byte first: 0x123456 gives 12 34 56, or 00 12 34
    // 56 in four-byte mode. Three-byte mode drops bits 24 to 31. The mode comes from the flash
    // record, so read_silicon_id has to succeed before a frame is built.
    std::vector<u8> out{opcode};
    if (m_four_byte)
        out.push_back(static_cast<u8>(address >> 24));
    out.push_back(static_cast<u8>(address >> 16));
    out.push_back(static_cast<u8>(address >> 8));
    out.push_back(static_cast<u8>(address));
    return out;
}

bool DORV_ASC_ALGORITHM::read_flash(u32 address, u32 n, u8* out)
{
    // The opcode and the dummy byte must change together: a fast read without the extra byte would
    // take its data at the wrong clocks.
    std::vector<u8> frame = address_bytes(m_plain_read ? SPI_READ : SPI_FAST_READ, address);
    if (!m_plain_read)
        frame.push_back(0);  // the fast read's dummy byte
    return exchange(frame, n * 8, out);
}

// ---- selection ---------------------------------------------------------------------------

bool DORV_ASC_ALGORITHM::set_active_device(u32 address, u32 op_mask, u32 device)
{
    // An erase reaches a whole sector, so children that start further on in that sector must match
    // too. init selects with address ~0u, which matches whatever the span is, so it can run before
    // the sector size has been read.
    return set_active_device(address, op_mask, device, (op_mask & PGM_OP_ERASE) != 0 ? m_sector_size : DEFAULT_PAGE_BYTES);
}

bool DORV_ASC_ALGORITHM::set_active_device(u32 address, u32 op_mask, u32 device, u32 span)
{
    // The count starts afresh only for a selection over all devices; selecting a single device
    // leaves it as it was.
    if (device == ALL_DEVICES)
        m_n_active = 0;
    bool result = false;
    for (u32 i = 0; i < chain_size(); ++i) {
        // Cleared before the checks below, so an element that is passed over does not keep its
        // selection from an earlier call.
        m_op_mask[i].set_active(false);
        PGM_CHAIN_ELEMENT* e = (*m_device_chain)[i];
        if (e == nullptr || !m_family_mask->test(e->get_family()))
            continue;
        const bool selected = device == ALL_DEVICES || device == i;
        // This stands for an element without block children, or with sector mode off. Otherwise it
        // is dropped below and the children decide.
        bool active = (op_mask & e->get_operation_mask()) != 0 && selected;
        const u32 n_children = e->get_n_children(PGM_CHILD_BLOCK_FLASH);
        const bool sector_mode = cfg_is_on("perform_asc_sector_erase") || cfg_is_on("dorv_asc_sector_mode", true);
        if (n_children != 0 && sector_mode) {
            active = false;
            u32 accumulated = 0;
            for (u32 c = 0; c < n_children && !active; ++c) {
                const u32 child_mask = e->get_child_operation_mask(c);
                accumulated |= child_mask;
                // Leading children with no operations are passed over and not counted. Once one
                // with operations has been seen, later empty ones go through the tests too, but
                // their zero mask cannot make the element active.
                if (child_mask == 0 && accumulated == 0)
                    continue;
                const u64 start = e->get_child_start_addr(c);
                // The bit size is rounded up to whole bytes and the end is exclusive: 12 bits from
                // 0x100 end at 0x102.
                const u64 end = start + (e->get_child_bit_size(c) + 7) / 8;
                const u64 step = span;
                // Either the address lies in the child, or the child starts within the span. With
                // address 0x20000 and span 0x10000, a child starting at 0x28000 matches by the
                // second test though the address is below it. The sum is made in 64 bits so that
                // it does not wrap near the top of the 32-bit range.
                const bool at = address == ~0u || (address >= start && address < end) ||
                                (start >= address && start < u64{address} + step);
                // The child's own operations decide: one not asked for keeps its data even
                // when an earlier child is worked on.
                active = (op_mask & child_mask) != 0 && selected && at;
                if (device == ALL_DEVICES)
                    ++m_n_active;
            }
        }
        m_op_mask[i].set_active(active);
        result = active;
    }
    m_active_device = static_cast<i32>(device);
    return result;
}

// ---- identification ----------------------------------------------------------------------

bool DORV_ASC_ALGORITHM::read_silicon_id()
{
    // The result is kept, not acted on yet: identification goes on and fills in the members, and a
    // failed write disable makes the method return false at the end.
    const bool disabled = write_disable();

    u8 signature = 0;
    const u8 signature_read[] = {SPI_SIGNATURE, 0, 0, 0};
    // The one-byte signature is tried first, with three filler bytes after the opcode. If this
    // exchange itself fails, the JEDEC ID is not tried; that is for a signature the database does
    // not know.
    SCX_ERROR error = scx_active_serial_command(m_open, 32, signature_read, 8, &signature);
    if (error != SCX_OK) {
        report_jtag_error(error);
        dorv_post(EDORV_DEVICE_SIID_ERROR(DEVICE_NUMBER));
        return false;
    }
    dorv_debug(2, "Memory info 0x%X", signature);
    bool found = m_flash_manager->flash_id_database_mapping(true, 0, &signature);
    if (!found) {
        u8 id[3] = {0, 0, 0};
        const u8 jedec = SPI_JEDEC_ID;
        error = scx_active_serial_command(m_open, 8, &jedec, 24, id);
        if (error != SCX_OK) {
            // `found` stays false here, so the device error is posted below as for an unknown
            // flash.
            report_jtag_error(error);
        } else {
            dorv_debug(2, "Memory info 0x%X, 0x%X, 0x%X", id[0], id[1], id[2]);
            // The manager's JEDEC key: capacity, type, maker (the 24-bit ID, low byte first).
            const u8 key[3] = {id[2], id[1], id[0]};
            found = m_flash_manager->flash_id_database_mapping(false, 0, key);
        }
    }
    const PGMDEV_FLASH_RECORD* record = found ? m_flash_manager->record(0) : nullptr;
    if (record != nullptr) {
        const u64 f = file_bits();
        const u64 d = record->device_bit_size;
        const bool half_size_file = dorv_image_is_halved(f / 8, record->half_size != 0);
        // A file must not be larger than the flash, unless it counts as a halved image. A flash of
        // 256 Mbit or more also needs a file of at least that size: a 128 Mbit file is refused for
        // a 512 Mbit flash. A refusal clears the record and ends like an unknown ID.
        const bool fits = (f <= d || half_size_file) && (d < SIZE_256_MBIT || f >= SIZE_256_MBIT);
        if (!fits)
            record = nullptr;
    }
    if (record == nullptr) {
        dorv_post(EDORV_DEVICE_SIID_ERROR(DEVICE_NUMBER));
        return false;
    }

    const std::string maker = record->manufacturer_name;
    const std::string name = record->device_name;
    // rfind from position 0 compared with 0 is a prefix test; both names must begin so for the
    // memory ID to be shown.
    const u8 shown = maker.rfind("SORVIK", 0) == 0 && name.rfind("VANQQ", 0) == 0 ? record->memory_id : record->sorvik_id;
    dorv_post(IDORV_DISPLAY_SIID(DEVICE_NUMBER, dorv_format_to_string("0x%X", shown).c_str()));
    dorv_debug(2,
               "ASC detected deviice: Manufacturer name: %s, Device name: %s, Bit size : %d Mbits, Sector size : %d "
               "KBytes, Protection Mask 0x%X",
               m_flash_manager->sfl_get_manufacturer_name(0).c_str(), m_flash_manager->sfl_get_device_name(0).c_str(),
               static_cast<int>(record->device_bit_size >> 20), static_cast<int>(record->device_sector_byte >> 10),
               record->protection_value);

    // From here the record steers later commands: address_bytes takes the address width,
    // read_flash the read opcode, and the status value serves both the write in init and the
    // comparison in poll.
    m_four_byte = record->byte4_addressing;
    m_status_write_at_init = record->startup_protected;
    m_word_program = record->aai_mode;
    m_half_size = record->half_size;
    m_plain_read = record->micron_flow;
    m_config_register = record->spansion_flow;
    m_flag_status = record->flag_status;
    m_sector_size = record->device_sector_byte;
    m_density_bits = record->device_bit_size;
    m_erase_time_s = record->sec_erase_time;
    *m_status_value = record->unprotect_value;

    if (!disabled)
        return false;
    // Zero needs its own check, since it would pass the remainder test below.
    ASC_ASSERT(this->m_sector_size != 0);
    ASC_ASSERT(this->m_sector_size % 0x400 == 0);
    return true;
}

u8 DORV_ASC_ALGORITHM::store_protection_mask()
{
    *m_protection_mask = m_flash_manager->sfl_get_protection_mask(0);
    return *m_protection_mask;
}

// ---- init and end ------------------------------------------------------------------------

bool DORV_ASC_ALGORITHM::init()
{
    set_active_device(~0u, ALL_OPERATIONS, ALL_DEVICES);
    if (!request_hardware())
        return false;
    SCX_ERROR error = scx_open_entire_device_chain(m_chain_handle, &m_open, SCX_CHAIN_ACTIVE_SERIAL, CLIENT_NAME);
    // Done before the open's result is examined, so that a failed open does not leave the chain
    // locked.
    report_jtag_error(scx_unlock_chain(m_chain_handle));
    if (error != SCX_OK) {
        report_jtag_error(error);
        // A null handle makes release_pins and end return at once, so neither uses a handle that
        // was not opened.
        m_open = nullptr;
        return false;
    }
    // The base closes the handle with the other open devices.
    m_open_ids.assign(1, m_open);
    m_open_count = 1;
    if (const PGM_CHAIN_ELEMENT* e = first_element())
        m_tap_map[e->get_chain_position()] = 0;

    error = m_lock.lock(m_open, LOCK_TIMEOUT_MS);
    // Neither the pins nor the lock are held yet, so there is nothing for release_pins to undo.
    if (error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    u32 pins = 0;
    error = scx_direct_pin_control(m_open, PIN_ACTIVE_SERIAL, PINS_TAKEN, &pins);
    if (error != SCX_OK) {
        report_jtag_error(error);
        // m_pins_taken is still false, so this gives back the lock alone.
        release_pins();
        return false;
    }
    m_pins_taken = true;
    bool result = read_silicon_id();
    if (result && m_status_write_at_init) {
        // The status write keeps the flash busy; the next command must wait for it.
        result = write_enable() && command({SPI_WRITE_STATUS, *m_status_value});
        if (result) {
            error = poll(m_busy_mask.get(), STATUS_WRITE_POLL_BOUND, "status register write");
            if (error != SCX_OK && error != SCX_ERR_NOT_RESPONDING)
                report_jtag_error(error);
            result = error == SCX_OK;
        }
    }
    // A failure at any step since the pins were taken gives back pins and lock together; on
    // success both stay held until later steps or end() release them.
    if (!result)
        release_pins();
    return result;
}

// Can be called repeatedly: the pin flag and the lock's own state say what is left to give back.
// The pins go first, while the lock still covers the scan. The flag is cleared even when the
// client reports an error, so the release is not tried twice.
void DORV_ASC_ALGORITHM::release_pins()
{
    if (m_open == nullptr)
        return;
    if (m_pins_taken) {
        u32 pins = 0;
        report_jtag_error(scx_direct_pin_control(m_open, PIN_ACTIVE_SERIAL, PINS_RELEASED, &pins));
        m_pins_taken = false;
    }
    if (m_lock.held())
        report_jtag_error(m_lock.release());
}

bool DORV_ASC_ALGORITHM::end()
{
    if (m_open == nullptr)
        return false;
    // A step that failed has ended the session already: no scan then, and the run has
    // failed anyway.
    bool result = m_lock.held() && read_silicon_id();
    // Released here and not through release_pins, which reports an error but returns nothing: a
    // failure must make end() return false. With the flag cleared, the release_pins call below has
    // just the lock left.
    if (m_pins_taken) {
        u32 pins = 0;
        const SCX_ERROR error = scx_direct_pin_control(m_open, PIN_ACTIVE_SERIAL, PINS_RELEASED, &pins);
        m_pins_taken = false;
        if (error != SCX_OK) {
            report_jtag_error(error);
            result = false;
        }
    }
    release_pins();
    unlock_devices(true);
    // Makes the destructor's release_pins do nothing, and a second end() return false at once.
    m_open = nullptr;
    return result;
}

// Closes a step: true only when `ok` holds and the client gave no error. Otherwise the lock is
// released, which end() takes as the sign to skip its last identification. The pins stay taken
// until end() or release_pins.
bool DORV_ASC_ALGORITHM::finish_step(SCX_ERROR error, bool ok)
{
    if (error != SCX_OK && error != SCX_ERR_NOT_RESPONDING)
        report_jtag_error(error);
    ok = ok && error == SCX_OK;
    if (!ok && m_lock.held())
        report_jtag_error(m_lock.release());
    return ok;
}
