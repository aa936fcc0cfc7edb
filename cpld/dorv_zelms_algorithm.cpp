/*
 * Takes one ZELMS device in a socket adapter through identification, erase, programming, reading
 * back and securing. init must succeed first: it loads the records, claims the hardware, checks
 * the adapter's wiring, creates m_commands and reads the voltages and pulse times that later steps
 * use. set_active_device turns the requested operations into bits of m_op, and a step whose bit is
 * clear returns true without touching the device. Verify and examine share program_or_examine,
 * which leaves masked words in m_read and unmasked ones in m_raw_read.
 */
#include "cpld/dorv_zelms_algorithm.h"

#include "prog_fileio/pgmio_bitfield.h"

#include "engine/dorv_debug.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_progress.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_socket_device_data.h"
#include "prog_fileio/pgmio_adapter_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace {

constexpr u32 DEVICE_1 = 1;
constexpr u32 READ_WORDS = 80;
constexpr u32 TIMING_CODE_COLUMN = 8;
constexpr u32 VPP_CODE_COLUMN = 9;
// From this row on, program_or_examine may read with a second voltage setting.
constexpr u32 SECOND_SETTING_ROW = 89;
constexpr u32 ERASE_VCC_CAP = 4750;
// Applies to the erase only; programming uses the full Vpp from the device's code.
constexpr u32 ERASE_VPP_CAP = 12500;
constexpr u32 ERASE_LOW_LEVEL = 2000;
constexpr u32 VPP_DIVISOR = 50;
constexpr u32 IDLE_SCK_PULSES = 120;
constexpr u32 SETTLE_US = 1000;
constexpr u32 MIN_CHANNEL_GROUPS = 8;
// Options of the bulk erase: drive MT high during the erase.
constexpr u32 ERASE_WITH_MT = 2;

// The code an adapter knows the device by (its device number unless the socket data
// gives another).
u32 adapter_code(const PGM_DEVICE& device)
{
    const PGM_SOCKET_DEVICE_DATA* data = pgm_socket_device_data(device.name());
    return data != nullptr ? data->code : device.device_number();
}

}  // namespace

// Looks at the first chain element only. m_adapter stays null unless the chain holds exactly one
// device of a supported family, and init later turns that null into the posted error.
DORV_ZELMS_ALGORITHM::DORV_ZELMS_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* chain, SCX_CHAIN* hardware_chain)
    : DORV_JTAG_ALGORITHM(owner, chain, hardware_chain, "ZELMS", "JTAG ISP multi-device ZELMS programming algorithm",
                          "1.0", 0),
      m_chain(chain),
      m_jtag_road_chain(chain)
{
    set_family_mask(FAMILY_ZELM7000S);
    set_family_mask(FAMILY_ZELM7000A);
    const auto& elements = device_chain();
    if (!elements.empty())
        m_element = elements.front();
    // Only one device can sit in the socket.
    if (elements.size() == 1 && family_ok(m_element))
        m_adapter = std::make_unique<DORV_ADAPTER>(hardware_chain, m_element,
                                                   m_element->runtime_info().current_mapping());
    set_active_device(ALL_DEVICES, ALL_OPERATIONS);
}

DORV_ZELMS_ALGORITHM::~DORV_ZELMS_ALGORITHM()
{
    end_adapter_manager();
}

bool DORV_ZELMS_ALGORITHM::family_ok(const PGM_CHAIN_ELEMENT* element) const
{
    if (element == nullptr || element->get_device() == nullptr)
        return false;
    const u32 family = element->get_family();
    return family == FAMILY_ZELM7000S || family == FAMILY_ZELM7000A;
}

// Rebuilds m_op from scratch out of the operations that both the element and op_mask ask for.
// Selecting all devices succeeds even with nothing to do, while a single index succeeds only when
// some operation is active.
bool DORV_ZELMS_ALGORITHM::set_active_device(u32 device_index, u32 op_mask)
{
    m_active_device = device_index == ALL_DEVICES ? -1 : static_cast<i32>(device_index);
    m_op.clear();
    const u32 mask = family_ok(m_element) ? m_element->get_operation_mask() & op_mask : 0;
    if (mask != 0) {
        m_op.first = 0x07;
        if ((mask & PGM_OP_PROGRAM) != 0)
            m_op.first |= 0x10 | 0x80;  // erase, program
        if ((mask & PGM_OP_BLANK_CHECK) != 0)
            m_op.first |= 0x40;
        if ((mask & PGM_OP_VERIFY) != 0)
            m_op.second |= 0x08;
        if ((mask & PGM_OP_EXAMINE) != 0)
            m_op.second |= 0x10;
        if ((mask & PGM_OP_SECURE) != 0)
            m_op.second |= 0x20;
    }
    return device_index == ALL_DEVICES || m_op.active();
}

bool DORV_ZELMS_ALGORITHM::blank_check_requested() const
{
    return (m_op.first & 0x40) != 0;
}

// Gives 0 for an index past the end of the record's list, or before the records are loaded;
// program_or_examine relies on 0 meaning that there is no second setting.
u32 DORV_ZELMS_ALGORITHM::voltage_word(u32 k) const
{
    return m_records != nullptr && k < m_records->pin_voltages.size() ? m_records->pin_voltages[k] : 0;
}

bool DORV_ZELMS_ALGORITHM::load_device_data()
{
    const std::string name = m_element->get_device()->name();
    m_records = pgm_zelms_records(name);
    if (m_records == nullptr) {
        dorv_post(EDORV_PROCESSING_ERROR(fmt::format("device {} has no ZELMS records", name).c_str()));
        return false;
    }
    m_security = m_records->security_record;
    // A run that only secures or blank-checks needs no file.
    if ((m_op.first & 0x80) == 0 && (m_op.second & 0x08) == 0)
        return true;
    // Both program and compare_rows use m_image without a null check, so it has to be loaded
    // whenever the program or verify bit is set.
    std::string reason;
    m_image = PGM_ZELMS_IMAGE::from_element(*m_element, reason);
    if (!m_image) {
        dorv_post(EDORV_PROCESSING_ERROR(reason.c_str()));
        return false;
    }
    return true;
}

// --- init ---------------------------------------------------------------------

bool DORV_ZELMS_ALGORITHM::init()
{
    set_active_device(ALL_DEVICES, ALL_OPERATIONS);
    if (m_adapter == nullptr) {
        const std::string why = device_chain().size() > 1
                                    ? "only one ZELMS device can be programmed in the socket at a time"
                                    : "no ZELMS device to program in the socket";
        dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
        return false;
    }
    if (!load_device_data())
        return false;

    PGMIO_ADAPTER_MANAGER::get_instance().begin();
    // Counts the begin calls so that end_adapter_manager can match each with one end, also when a
    // later step of init fails.
    ++m_manager_begins;
    if (!request_hardware())
        return false;
    // Set only once the request has succeeded, so release_socket never releases hardware that was
    // not obtained. A failure further down leaves it held until release_socket is called.
    m_hardware_held = true;

    u32 id = 0;
    if (const SCX_ERROR error = scx_get_parameter(chain_handle(), "b", &id); error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    // The id read from the chain selects the adapter's wiring description, on which all the checks
    // below depend.
    m_adapter_mapping = PGMIO_ADAPTER_MANAGER::get_instance().get_adapter_info(id);
    if (m_adapter_mapping == nullptr) {
        dorv_post(EDORV_UNSUPPORTED_ADAPTER());
        return false;
    }
    const PGM_DEVICE& device = *m_element->get_device();
    const u32 code = adapter_code(device);
    const auto* p2c = m_adapter_mapping->get_p2c_list(code);
    // The device's pins and buses must all be wired in this adapter.
    if (p2c == nullptr || m_adapter_mapping->get_rdin_list(code) == nullptr ||
        m_adapter_mapping->get_sdin_list(code) == nullptr || m_adapter_mapping->get_sco_list(code) == nullptr) {
        dorv_post(EDORV_WRONG_ADAPTER_ERROR(device.name().c_str()));
        return false;
    }
    if (m_adapter_mapping->channel_group_count() < MIN_CHANNEL_GROUPS) {
        dorv_post(EDORV_PROCESSING_ERROR(
            fmt::format("adapter {} drives {} channel groups, a ZELMS device needs {}", m_adapter_mapping->name(),
                        m_adapter_mapping->channel_group_count(), MIN_CHANNEL_GROUPS)
                .c_str()));
        return false;
    }
    // The pin list holds the adapter's channel pins first and the device's own pins after them;
    // m_commands gets the joined list before anything is sent to the device.
    m_pin_pairs = m_adapter_mapping->get_channel_pin_list();
    m_pin_pairs.insert(m_pin_pairs.end(), p2c->begin(), p2c->end());
    m_commands = std::make_unique<DORV_ZELMS_COMMANDS>(chain_handle(), *m_adapter_mapping, code, m_adapter.get());
    m_commands->set_pins(m_pin_pairs);
    return read_silicon_id();
}

bool DORV_ZELMS_ALGORITHM::release_socket()
{
    if (!m_hardware_held)
        return true;
    // Cleared before the release, so a second call does nothing and returns true even if this
    // release fails.
    m_hardware_held = false;
    return release_hardware();
}

void DORV_ZELMS_ALGORITHM::end_adapter_manager()
{
    // Leaves the count at zero, so calling this again, as the destructor may, ends nothing twice.
    for (; m_manager_begins > 0; --m_manager_begins)
        PGMIO_ADAPTER_MANAGER::get_instance().end();
}

// --- silicon ID and timing ------------------------------------------------------

bool DORV_ZELMS_ALGORITHM::read_silicon_id()
{
    // Identification runs with only Vcc raised; the other three levels stay at 0 until the timing
    // codes have supplied Vpp.
    const u32 vcc = voltage_word(2);
    if (!write_voltages(vcc, 0, 0, 0) || !m_commands->power_up(vcc))
        return false;
    const bool flushed = m_commands->flush();
    if (!flushed || !m_commands->setup_channel_groups())
        return false;
    if (!m_commands->set_timing(1, 0, voltage_word(5), voltage_word(6), voltage_word(7), voltage_word(8)))
        return false;

    std::vector<u32> values;
    m_siid_words.clear();
    std::vector<u32> words(READ_WORDS);
    for (const PGM_ZELMS_SIID_ROW& row : m_records->siid_rows) {
        std::vector<u32>& out = m_siid_words.emplace_back();
        // Each column costs a fresh row selection and a full 80-word read, since its eight bits
        // are spread over words up to 35 apart. The values are kept per row in m_siid_words and as
        // one flat list for the comparison.
        for (u32 c = row.first_column; c < row.first_column + row.column_count; ++c) {
            if (!m_commands->select_row(row.row))
                return false;
            m_current_row = row.row;
            m_commands->set_current_row(row.row);
            if (!m_commands->read_words(words.data(), READ_WORDS))
                return false;  // the client error is posted
            out.push_back(column_value(words.data(), c));
            values.push_back(out.back());
        }
    }
    if (!check_silicon_id(values)) {
        dorv_post(EDORV_DEVICE_SIID_ERROR(DEVICE_1));
        return false;
    }
    return select_timing();
}

// Collects the 8-bit value of one column from a full 80-word row read. Even columns lie in words 0
// to 39 and odd ones in words 40 to 79. With 16 columns per word, column 35 gives w = 41 and bit
// 1, so its bits come from words 41, 46, up to 76, the first being the most significant.
u32 DORV_ZELMS_ALGORITHM::column_value(const u32* words, u32 column) const
{
    if (!family_ok(m_element))
        dorv_internal_error("((*iter)->get_device()->get_user_family_type() == DEV_FAMILY_ZELM7000S)|| "
                            "((*iter)->get_device()->get_user_family_type() == DEV_FAMILY_ZELM7000A)",
                            __FILE__, __LINE__);
    // Columns below 10 * n keep w at 44 or less, so w + 35 is at most 79. The test for zero has to
    // come before the divisions by n.
    const u32 n = m_records->columns_per_word();
    // Eight words from w + 35 must stay inside the 80 read.
    if (n == 0 || column >= 10 * n)
        dorv_internal_error("column < 10 * columns per word", __FILE__, __LINE__);
    const u32 number = m_element->get_device()->device_number();
    const u32 w = column / (2 * n) + ((column & 1) != 0 ? 40 : 0);
    u32 bit = (column / 2) % n;
    // These two devices order the bits differently: column >> 2, plus 4 when bits 1 and 2 of the
    // column are equal. Column 8 gives bit 6, column 5 gives bit 1.
    if (number == 714 || number == 730)
        bit = ((column >> 1) & 1) == ((column >> 2) & 1) ? (column >> 2) | 4 : column >> 2;
    u32 value = 0;
    for (u32 k = 0; k < 8; ++k)
        value = value << 1 | ((words[w + 5 * k] >> bit) & 1);
    return value;
}

// Takes the first candidate whose masked values agree with those read, and posts its name and
// number. A value without a mask entry is compared on its low 8 bits.
bool DORV_ZELMS_ALGORITHM::check_silicon_id(const std::vector<u32>& values)
{
    const bool tolerant = m_records->tolerant_last_column();
    for (const PGM_ZELMS_SIID_CANDIDATE& candidate : m_records->siid_candidates) {
        bool match = true;
        for (size_t k = 0; k < values.size() && k < candidate.values.size() && match; ++k) {
            const u32 mask = k < candidate.masks.size() ? candidate.masks[k] : 0xFF;
            // Last refers to the values read, not to the candidate's list; on tolerant devices a
            // difference there is ignored.
            const bool last = k + 1 == values.size();
            if ((values[k] & mask) != (candidate.values[k] & mask) && !(tolerant && last))
                match = false;
        }
        if (!match)
            continue;
        // The loop stops at the shorter list, so a candidate of another length can get this far
        // and is reported as an internal error.
        if (candidate.values.size() != values.size())
            dorv_internal_error("silicon id error", __FILE__, __LINE__);
        const std::string text = fmt::format("{} ({:X})", candidate.name, candidate.number);
        dorv_post(IDORV_DISPLAY_SIID(m_element->get_chain_position() + 1, text.c_str()));
        return true;
    }
    return false;
}

// Reads two code columns from the first timing row and sets m_vcc, m_vpp, m_tprogram and m_terase
// for erase, program and secure. Fails when the records name no timing row.
bool DORV_ZELMS_ALGORITHM::select_timing()
{
    dorv_debug(2, "Using %s tables", "VUDEV");
    if (m_records->timing_rows.empty())
        return false;
    const u32 row = m_records->timing_rows.front();
    std::vector<u32> words(READ_WORDS);
    auto read = [&](u32 column, u32& value) {
        if (!m_commands->select_row(row))
            return false;
        m_current_row = row;
        m_commands->set_current_row(row);
        if (!m_commands->read_words(words.data(), READ_WORDS))
            return false;
        value = column_value(words.data(), column);
        return true;
    };
    u32 a = 0, b = 0;
    if (!read(TIMING_CODE_COLUMN, a) || !read(VPP_CODE_COLUMN, b))
        return false;
    m_vcc = voltage_word(2);
    const u32 vpp_code = (b >> 5) & 7;
    // Eight codes in steps of 250 mV: code 0 is 11250, code 3 is 12000 and code 7 is 13000.
    m_vpp = (vpp_code + 45) * 250;
    // One byte holds both times, the program code in bits 0 to 4 and the erase code in bits 5 to
    // 7; 0x65 means program code 5 and erase code 3.
    const u32 program_code = a & 31;
    const u32 erase_code = (a >> 5) & 7;
    m_tprogram = PROGRAM_TIMES[program_code];
    m_terase = ERASE_TIMES[erase_code];
    dorv_debug(2, "Vpp = %u.%u%uv (%u)", m_vpp / 1000, (m_vpp / 100) % 10, (m_vpp / 10) % 10, vpp_code);
    dorv_debug(2, "Tprogram = %u.%ums (%u)", m_tprogram / 10, m_tprogram % 10, program_code);
    dorv_debug(2, "Terase = %u.0ms (%u)", m_terase, erase_code);
    // The table is in tenths of a millisecond, which the debug line above needs; set_pulse_ms
    // takes whole ones, so the division must stay after that line.
    m_tprogram /= 10;
    return true;
}

// --- erase and program ----------------------------------------------------------

bool DORV_ZELMS_ALGORITHM::write_voltages(u32 vcc, u32 b, u32 c, u32 d)
{
    // Flushing first keeps commands issued for the old levels from being left over when the levels
    // change.
    if (!m_commands->flush())
        return false;
    if (const SCX_ERROR error = m_adapter->write_pins(vcc, b, c, d); error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    return true;
}

// Puts the serial inputs at 0, clocks SCK 120 times and waits 1000 µs before high-voltage work.
// Stops at the first failing step, and fails when the adapter has no pin named SCK.
bool DORV_ZELMS_ALGORITHM::idle_serial_inputs()
{
    const i32 sck = m_commands->pin_by_name("SCK");
    return sck >= 0 && m_commands->write_sdin(0) && m_commands->pulse_pin(sck, IDLE_SCK_PULSES) &&
           m_commands->wait_us(SETTLE_US) && m_commands->flush();
}

bool DORV_ZELMS_ALGORITHM::erase()
{
    if ((m_op.first & 0x10) == 0)
        return true;
    // Both levels are limited for the erase: a Vpp code of 7 means 13000 mV but is cut to 12500
    // here. m_vcc and m_vpp themselves stay unchanged for programming.
    const u32 vcc = std::min(m_vcc, ERASE_VCC_CAP);
    const u32 vpp = DORV_ZELMS_COMMANDS::stretch(std::min(m_vpp, ERASE_VPP_CAP), VPP_DIVISOR);
    m_pulse = m_tprogram;
    m_commands->set_pulse_ms(m_pulse);
    if (!write_voltages(vcc, ERASE_LOW_LEVEL, vpp, 0) || !idle_serial_inputs())
        return false;
    dorv_debug(2, "%s", "Standard Bulk Erase...");
    // MT is driven high unless the device's record forbids it.
    const u32 options = (m_records->timing_flags & PGM_ZELMS_RECORDS::TIMING_NO_MT_ERASE) != 0 ? 0 : ERASE_WITH_MT;
    if (!m_commands->bulk_erase(m_terase, options))
        return false;
    // The flush result is kept aside so that the settling wait is still requested after a failed
    // flush, and the failure is still returned.
    const bool flushed = m_commands->flush();
    m_commands->wait_us(SETTLE_US);
    return flushed;
}

// Returns false once the user has asked to stop; callers fold that into ok, which ends their row
// loop as a failure. The percentage stays below 100 because row is less than rows: row 49 of 50
// shows 98.
bool DORV_ZELMS_ALGORITHM::row_progress(u32 row, u32 rows)
{
    set_percent_complete(rows != 0 ? row * 100 / rows : 0);
    return !get_user_stop();
}

void DORV_ZELMS_ALGORITHM::reset_row_progress()
{
    if (dorv_last_percent() != 0)
        set_percent_complete(0);
}

// Writes the file's rows one at a time, each flushed before the next, and stops at the first
// failure or user stop. Expects an erased device, which is why setting the program bit in m_op
// also sets the erase bit.
bool DORV_ZELMS_ALGORITHM::program()
{
    if ((m_op.first & 0x80) == 0)
        return true;
    dorv_post(IDORV_PERFORMING_PROGRAM_ON_DEVICE(DEVICE_1));
    const u32 vpp = DORV_ZELMS_COMMANDS::stretch(m_vpp, VPP_DIVISOR);
    m_pulse = m_tprogram;
    m_commands->set_pulse_ms(m_pulse);
    bool ok = write_voltages(m_vcc, 0, vpp, 0) && idle_serial_inputs();
    const u32 rows = m_image->row_count();
    std::vector<u32> words;
    for (u32 r = 0; ok && r < rows; ++r) {
        // Rows without data are not selected or written, but they still move the progress on and
        // allow a stop.
        if (m_image->has_data(r)) {
            ok = m_commands->select_row(r);
            m_current_row = r;
            m_commands->set_current_row(r);
            words = m_image->words(r);
            // Cells outside the mask stay erased.
            for (u32 k = 0; k < words.size(); ++k)
                words[k] |= ~m_image->verify_mask(r, k);
            ok = ok && m_commands->program_row(words.data(), static_cast<u32>(words.size())) &&
                 m_commands->flush();
        }
        ok = ok && row_progress(r, rows);
    }
    // Runs after a failure too, so a stopped run does not leave a partial percentage behind.
    reset_row_progress();
    return ok;
}

// --- reads ----------------------------------------------------------------------

bool DORV_ZELMS_ALGORITHM::program_or_examine(bool verify_read)
{
    dorv_debug(2, "exam for device %d", static_cast<int>(DEVICE_1));
    const u32 mask = m_element->get_operation_mask();
    u32 first = 0, second = 0;
    if (verify_read) {
        // A run that does nothing but verify uses voltage word 19 for all rows; combined with
        // other operations, or for an examine, words 14 and 15 apply. The blank check chooses the
        // same way between 19 and the pair 24 and 25.
        first = mask == PGM_OP_VERIFY ? voltage_word(19) : voltage_word(14);
        second = mask == PGM_OP_VERIFY ? voltage_word(19) : voltage_word(15);
    } else {
        first = mask == PGM_OP_BLANK_CHECK ? voltage_word(19) : voltage_word(24);
        second = mask == PGM_OP_BLANK_CHECK ? voltage_word(19) : voltage_word(25);
    }
    if (!m_commands->set_timing(1, 0, voltage_word(2), first, m_vpp, 0))
        return false;

    const PGM_ZELMS_RECORDS& records = *m_records;
    const u32 rows = records.row_count();
    m_read.assign(rows, {});
    m_raw_read.assign(rows, {});
    bool ok = true;
    bool blank = true;
    // The buffer limits a row to 80 words, so word_count in the records must not exceed that.
    std::vector<u32> words(READ_WORDS);
    for (u32 r = 0; ok && r < rows; ++r) {
        const PGM_ZELMS_ROW& row = records.rows[r];
        if (row.word_count != 0) {
            if (r == SECOND_SETTING_ROW && second != 0)
                ok = m_commands->set_timing(1, 0, voltage_word(2), second, m_vpp, 0);
            ok = ok && m_commands->select_row(r);
            m_current_row = r;
            m_commands->set_current_row(r);
            ok = ok && m_commands->read_words(words.data(), row.word_count);
            if (!ok)
                break;
            // Kept before masking, because examine returns what the cells hold rather than just
            // the verified bits.
            m_raw_read[r].assign(words.begin(), words.begin() + row.word_count);
            std::vector<u32>& read = m_read[r];
            read.assign(words.begin(), words.begin() + row.word_count);
            const std::vector<u32>& masks = verify_read ? row.verify_mask : row.blank_mask;
            for (u32 k = 0; k < row.word_count; ++k)
                read[k] &= masks[k];
            // A blank cell reads as 1, so each masked word must equal its mask. Reading goes on
            // after a mismatch, so the debug output lists every bad address.
            if (!verify_read) {
                check_sbi_bit();
                for (u32 k = 0; k < row.word_count; ++k)
                    if (read[k] != masks[k]) {
                        dorv_debug(2, "Blank-check failed at address %04X:%04X", r, k);
                        blank = false;
                    }
            }
        }
        ok = ok && row_progress(r, rows);
    }
    if (ok && verify_read) {
        // The order matters: the bit set here can raise m_security[3] to 128 or more, which
        // apply_security_regions tests.
        check_sbi_bit();
        apply_security_regions();
    }
    return ok && blank;
}

// Forces one device-specific bit on in m_security and logs when it had been clear. As the bit then
// stays set, the repeated calls of a blank check log at most once. Other device numbers are left
// alone.
void DORV_ZELMS_ALGORITHM::check_sbi_bit()
{
    u32 word = 0, bit = 0;
    switch (m_element->get_device()->device_number()) {
    case 714:
    case 730:
        word = 3, bit = 0x200;
        break;
    case 725:
        word = 3, bit = 0x02;
        break;
    case 726:
        word = 1, bit = 0x08;
        break;
    case 727:
        word = 3, bit = 0x40;
        break;
    case 729:
        word = 3, bit = 0x100;
        break;
    default:
        return;
    }
    if ((m_security[word] & bit) == 0)
        dorv_debug(2, "%s", "SBI bit changed");
    m_security[word] = static_cast<u16>(m_security[word] | bit);
}

void DORV_ZELMS_ALGORITHM::apply_security_regions()
{
    // For devices 714 and 730, check_sbi_bit has set 0x200 in word 3, so the condition holds
    // whatever the record said; for 727 the forced 0x40 alone is not enough.
    const bool set = m_security[3] >= 128 || m_records->variant == 1;
    for (const PGM_ZELMS_SECURITY_REGION& region : m_records->security_regions) {
        if (region.kind != PGM_ZELMS_RECORDS::SECURITY_OPTION_KIND)
            continue;
        // Limited to the rows and words actually read, so a region that reaches past them is cut
        // short. Only m_read changes, so the data examine returns is unaffected.
        for (u32 r = region.first_row; r < region.first_row + region.row_count && r < m_read.size(); ++r)
            for (u32 c = region.first_column; c < region.first_column + region.column_count && c < m_read[r].size();
                 ++c)
                m_read[r][c] = set ? (m_read[r][c] | region.bit) : (m_read[r][c] & ~region.bit);
    }
}

// Stops at the first difference under the verify mask, so the caller learns that the device
// differs but not where.
bool DORV_ZELMS_ALGORITHM::compare_rows()
{
    // The security option's cells lie outside the verify masks, so what the regions
    // forced is never a mismatch.
    for (u32 r = 0; r < m_image->row_count(); ++r)
        for (u32 k = 0; k < m_image->word_count(r); ++k) {
            // A word the read did not deliver counts as 0, and so differs wherever the file has a
            // masked 1.
            const u32 read = k < m_read[r].size() ? m_read[r][k] : 0;
            if ((m_image->verify_mask(r, k) & (read ^ m_image->word(r, k))) != 0)
                return false;
        }
    return true;
}

bool DORV_ZELMS_ALGORITHM::verify()
{
    if ((m_op.second & 0x08) == 0)
        return true;
    set_percent_complete(0);
    dorv_post(IDORV_PERFORMING_VERIFY_ON_DEVICE("", DEVICE_1));
    // A failed or stopped read returns without the verify error, which is posted only for a real
    // difference.
    if (!program_or_examine(true))
        return false;
    if (!compare_rows()) {
        dorv_post(EDORV_DEVICE_VERIFY_ERROR(DEVICE_1));
        return false;
    }
    return true;
}

// Reads the device into a new bitfield and hands it to the chain element. It needs no loaded file,
// since sizes and positions come from the records.
bool DORV_ZELMS_ALGORITHM::examine()
{
    if ((m_op.second & 0x10) == 0)
        return true;
    set_percent_complete(0);
    dorv_post(IDORV_PERFORMING_EXAMINE_ON_DEVICE(DEVICE_1));
    if (!program_or_examine(true))
        return false;
    // One byte per word, the rows with data in row order: what the device's cells hold.
    const u32 cells = m_records->columns_per_word();
    // With 4 cells per word the mask is 0x0F; from 8 cells up the whole byte is kept.
    const u32 cell_mask = cells >= 8 ? 0xFFu : (1u << cells) - 1;
    std::vector<u8> bytes;
    for (u32 r = 0; r < m_records->row_count(); ++r)
        for (u32 k = 0; k < m_records->rows[r].word_count; ++k)
            bytes.push_back(static_cast<u8>(k < m_raw_read[r].size() ? m_raw_read[r][k] & cell_mask : 0));
    auto image = std::make_unique<PGMIO_BITFIELD>("Programmer");
    image->set_device_name(m_element->get_device()->name());
    // Computed before the move, after which the size of bytes can no longer be relied on. Three
    // words make 24 bits.
    const u64 n_bits = u64{bytes.size()} * 8;
    image->set_data(std::move(bytes), n_bits);
    m_element->set_bitfield(std::move(image));
    return true;
}

// Writes the record's security rows with the programming voltages and pulse time that
// select_timing stored.
bool DORV_ZELMS_ALGORITHM::secure()
{
    if ((m_op.second & 0x20) == 0)
        return true;
    dorv_debug(2, "%s", "secure device 1");
    m_pulse = m_tprogram;
    m_commands->set_pulse_ms(m_pulse);
    if (!write_voltages(m_vcc, 0, m_vpp, 0))
        return false;
    // Every entry is tried; one failed write leaves the device unsecured.
    bool result = true;
    for (const PGM_ZELMS_SECURITY_ROW& entry : m_records->security_rows) {
        std::vector<u32> words(entry.mask.size());
        // The mask marks the cells to program: 0x04 becomes 0xFFFFFFFB, and the 1 bits leave their
        // cells as they are.
        for (size_t k = 0; k < words.size(); ++k)
            words[k] = ~entry.mask[k];
        bool ok = m_commands->select_row(entry.row);
        m_current_row = entry.row;
        m_commands->set_current_row(entry.row);
        ok = ok && m_commands->program_row(words.data(), static_cast<u32>(words.size())) && m_commands->flush();
        // ok is fresh for each entry, so an earlier failure does not skip the later rows but still
        // makes the result false.
        result = result && ok;
    }
    return result;
}
