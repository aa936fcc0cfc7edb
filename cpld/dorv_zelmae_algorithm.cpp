/*
 * Erases, programs, reads and secures CPLDs on a JTAG chain, one position at a time, while end can
 * also take the whole chain. read_silicon_id must follow init: it fills m_devices with the matched
 * record, word tables and pulse times that later steps look up. Steps lock the device, select it
 * through set_active_device, scan, and leave through finish. The shared m_last_address decides
 * when an address or the read instruction is loaded again. program covers addresses from 2 up,
 * secure writes address 1, and end writes the program-done column at address 0.
 */
#include "cpld/dorv_zelmae_algorithm.h"
#include "cpld/dorv_cpld_phase_marks.h"

#include "cpld/dorv_zelmae_codec.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_isp_clamp_plan.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_jtag_bsr.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr u32 CLAIM_CODE_MASK = 0x3FF;
constexpr u32 LOCK_PACK_STYLE = 1;
constexpr u32 FAMILY_ZELM3000A = 44;
constexpr u32 FAMILY_ZELM7000AE = 46;
constexpr u32 FAMILY_ZELM7000B = 47;
constexpr u32 DEFAULT_BULK_ERASE = 10;
constexpr u32 BULK_ERASE_EXTRA = 0x10000;
constexpr u32 INFO_TIMING = 8;
constexpr u32 INFO_VOLTAGE = 9;
constexpr u32 OP_ERASE_OR_PROGRAM = PGM_OP_ERASE | PGM_OP_PROGRAM;
// The operation bit of the elements whose pins are clamped during programming.
constexpr u32 OP_ISP_CLAMP = 0x40;

u32 device_code(const PGM_CHAIN_ELEMENT& element)
{
    return element.get_device() != nullptr ? element.get_device()->device_number() : 0;
}

}  // namespace

DORV_ZELMAE_ALGORITHM::DORV_ZELMAE_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain,
                                             SCX_CHAIN* chain_handle, u32 hardware_features)
    : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, "ZELMAE",
                          "JTAG ISP multi-device ZELMAE programming algorithm", "1.0", 0),
      m_hardware_features(hardware_features)
{
    set_family_mask(FAMILY_ZELM7000AE);
    set_family_mask(FAMILY_ZELM7000B);
    set_family_mask(FAMILY_ZELM3000A);
    reset_active_device();
}

DORV_ZELMAE_ALGORITHM::~DORV_ZELMAE_ALGORITHM() = default;

u32 DORV_ZELMAE_ALGORITHM::tprogram_ms(u32 position) const
{
    const auto it = m_devices.find(position);
    return it != m_devices.end() ? it->second.tprogram_ms : 0;
}

u32 DORV_ZELMAE_ALGORITHM::terase_ms(u32 position) const
{
    const auto it = m_devices.find(position);
    return it != m_devices.end() ? it->second.terase_ms : 0;
}

// --- active devices and scans ----------------------------------------------------------

bool DORV_ZELMAE_ALGORITHM::set_active_device(u32 device, u32 op_mask)
{
    // Only a call for ALL_DEVICES recounts m_n_active; selecting one device leaves the count of
    // the last such call in place.
    if (device == ALL_DEVICES)
        m_n_active = 0;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_operation_mask() == 0 || !m_family_mask->test(element->get_family()))
            continue;
        const u32 position = element->get_chain_position();
        if (position >= m_op_mask.size())
            continue;
        // With device 1 on a chain of three, position 1 is marked for its operations and the
        // active marks of 0 and 2 are cleared, so one device takes part in the scans. eff is 0
        // when the element did not ask for anything in op_mask, and then even the selected one is
        // inactive.
        const bool sel = device == ALL_DEVICES || device == position;
        const u32 eff = element->get_operation_mask() & op_mask;
        dorv_cpld_mark_phases(m_op_mask[position], eff, sel);
        if (device == ALL_DEVICES)
            ++m_n_active;
    }
    // The chain is given the marks after the loop, so code that changes m_op_mask directly, as end
    // does, has to call set_mask itself.
    m_jtag_chain->set_padding(ALL_DEVICES);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = device == ALL_DEVICES ? -1 : static_cast<i32>(device);
    return device == ALL_DEVICES || op_mask_at(device).active();
}

std::vector<PGM_CHAIN_ELEMENT*> DORV_ZELMAE_ALGORITHM::active_elements() const
{
    std::vector<PGM_CHAIN_ELEMENT*> out;
    for (PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && op_mask_at(element->get_chain_position()).active())
            out.push_back(element);
    return out;
}

// Opens are stored under an index of their own, not the chain position, so the position is mapped
// first.
SCX_OPEN* DORV_ZELMAE_ALGORITHM::open_of(u32 position) { return m_open_ids[get_index_of_tap_position(position)]; }

std::vector<SCX_OPEN*> DORV_ZELMAE_ALGORITHM::active_opens()
{
    std::vector<SCX_OPEN*> opens;
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        opens.push_back(open_of(element->get_chain_position()));
    // The null closes the list and also makes front() valid with no active device, which is how
    // read_all notices that there is nothing to scan.
    opens.push_back(nullptr);
    return opens;
}

// Gives the chain one register a position, pointing into the elements' own pdata_ba. Inactive
// devices get a single 0 bit, the length of a JTAG bypass register; active ones are only sized, so
// the caller fills them. The pointers stay good when encode later resizes the same array object.
std::vector<const PGM_BIT_ARRAY*> DORV_ZELMAE_ALGORITHM::write_registers(u32 bits)
{
    std::vector<const PGM_BIT_ARRAY*> registers(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= registers.size())
            continue;
        const bool active = op_mask_at(element->get_chain_position()).active();
        element->pdata_ba().resize(active ? bits : 1);
        if (!active)
            element->pdata_ba().clear();
        registers[element->get_chain_position()] = &element->pdata_ba();
    }
    return registers;
}

std::vector<PGM_BIT_ARRAY*> DORV_ZELMAE_ALGORITHM::read_registers(u32 bits)
{
    std::vector<PGM_BIT_ARRAY*> registers(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= registers.size())
            continue;
        element->vdata_ba().resize(op_mask_at(element->get_chain_position()).active() ? bits : 1);
        registers[element->get_chain_position()] = &element->vdata_ba();
    }
    return registers;
}

bool DORV_ZELMAE_ALGORITHM::read_all(std::vector<PGM_BIT_ARRAY*>& registers, u32 rti)
{
    std::vector<SCX_OPEN*> opens = active_opens();
    if (opens.front() == nullptr || !m_jtag_chain->read_dr(registers, false, 0, opens.data(), rti))
        return false;
    // Callers decode the registers as soon as this returns true, so the scans must be flushed
    // first.
    const SCX_ERROR error = scx_flush(opens.front());
    if (error != SCX_OK)
        report_jtag_error(error);
    return error == SCX_OK;
}

bool DORV_ZELMAE_ALGORITHM::lock(SCX_OPEN* open)
{
    if (open == nullptr)
        return false;
    const SCX_ERROR error = m_lock.lock(open, LOCK_TIMEOUT_MS, LOCK_PACK_STYLE);
    if (error != SCX_OK)
        report_jtag_error(error);
    return error == SCX_OK;
}

bool DORV_ZELMAE_ALGORITHM::unlock()
{
    const SCX_ERROR error = m_lock.release();
    if (error != SCX_OK)
        report_jtag_error(error);
    return error == SCX_OK;
}

// Common way out of a step once it holds the lock. The unlock is tried even when the step failed,
// and a failed unlock turns success into failure. On success the devices stay open for the next
// step; on failure they are closed.
u32 DORV_ZELMAE_ALGORITHM::finish(bool ok)
{
    if (!unlock())
        ok = false;
    if (!ok)
        unlock_devices(true);
    return ok ? 1 : 0;
}

bool DORV_ZELMAE_ALGORITHM::pulse(SCX_OPEN* open, u32 ms)
{
    // The delay is given in microseconds: 100 ms becomes 100000.
    const SCX_ERROR error = scx_delay(open, ms * 1000);
    if (error != SCX_OK)
        report_jtag_error(error);
    return error == SCX_OK;
}

void DORV_ZELMAE_ALGORITHM::reset_progress()
{
    if (m_owner != nullptr)
        set_percent_complete(0);
}

// Selects an address with a one-hot scan unless the device is taken to have stepped there itself:
// with m_last_address 7 a request for 8 returns at once, while after 0 or 1 the scan is made in
// any case. It does not update m_last_address, which is left to the callers, and a scan replaces
// the current instruction, so a read needs its instruction loaded again.
bool DORV_ZELMAE_ALGORITHM::load_address(u32 address)
{
    if (m_last_address >= 2 && m_last_address == static_cast<i32>(address) - 1 && m_auto_increment)
        return true;
    if (!load_ir(SYM_ADDRESS, 0))
        return false;
    std::vector<const PGM_BIT_ARRAY*> registers(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= registers.size())
            continue;
        const u32 position = element->get_chain_position();
        PGM_BIT_ARRAY& reg = element->work_ba();
        if (op_mask_at(position).active()) {
            const auto it = m_devices.find(position);
            const u32 bits = it != m_devices.end() && it->second.tree.info != nullptr
                                 ? it->second.tree.info->address_bits
                                 : 0;
            // A one-hot bit at L - 1 - address needs address < L.
            if (address >= bits)
                DORV_INTERNAL_ERROR("address < address_bits");
            reg.resize(bits);
            reg.clear();
            // With 128 address bits, address 5 sets bit 122 and address 0 the top bit, 127.
            reg.set_bit(bits - 1 - address);
        } else {
            reg.resize(1);
            reg.clear();
        }
        registers[position] = &reg;
    }
    std::vector<SCX_OPEN*> opens = active_opens();
    if (!m_jtag_chain->load_dr(registers, 0, opens.data(), 0))
        return false;
    const SCX_ERROR error = scx_delay(opens.front(), ADDRESS_WAIT_US);
    if (error != SCX_OK)
        report_jtag_error(error);
    return error == SCX_OK;
}

// words must cover one whole address, and device.tree.info must be set, as it is once
// read_silicon_id has matched a record.
void DORV_ZELMAE_ALGORITHM::encode(PGM_CHAIN_ELEMENT& element, const DEVICE& device, const u32* words)
{
    const PGMIO_ZELMAE_INFO& info = *device.tree.info;
    element.pdata_ba().resize(info.register_bits());
    dorv_zelmae_encode_register(words, element.pdata_ba().bits(), info, device_code(element));
}

// Fetches a column of fixed words. A record without the column is an internal error, not a failed
// step, so callers do not test the answer. Five values for an eight-word address are padded with
// three zeros.
bool DORV_ZELMAE_ALGORITHM::column_table(const PGMIO_ZELMAE_INFO& info, u32 kind, std::vector<u32>& values,
                                         std::vector<u32>& masks, u32& count, const char* broken)
{
    if (!info.column(kind, values, masks, count))
        DORV_INTERNAL_ERROR(broken);
    // The register takes the record's words; the column never reaches past them.
    values.resize(std::max<size_t>(values.size(), info.words_per_address()), 0);
    return true;
}

u32 DORV_ZELMAE_ALGORITHM::largest_address_count()
{
    u32 a = 0;
    for (PGM_CHAIN_ELEMENT* element : active_elements()) {
        const auto it = m_devices.find(element->get_chain_position());
        if (it != m_devices.end() && it->second.tree.info != nullptr)
            a = std::max(a, it->second.tree.info->addresses);
    }
    return a;
}

// --- init and silicon ID -----------------------------------------------------------------

u32 DORV_ZELMAE_ALGORITHM::init(u32 position)
{
    // Claims and opens the device, preloads its pins if the clamp was asked for and sends the
    // enter instruction. A position outside the chain or an empty slot fails before anything is
    // claimed.
    const auto& chain = device_chain();
    if (position >= chain.size() || chain[position] == nullptr)
        return 0;
    std::vector<u32> codes;
    for (u32 symbol = 0; symbol < PGM_INSTR_COUNT; ++symbol) {
        // The comparison with PGM_INSTR_UNUSED is made after the mask, so that value has to fit in
        // ten bits for unused symbols to be left out of the claim.
        const u32 code = chain[position]->instr_code(symbol) & CLAIM_CODE_MASK;
        if (code != PGM_INSTR_UNUSED)
            codes.push_back(code);
    }
    set_active_device(position, ALL_OPERATIONS);
    if (!lock_devices(codes.data(), static_cast<u32>(codes.size()), true)) {
        unlock_devices(true);
        return 0;
    }
    SCX_OPEN* open = open_of(position);
    if (!lock(open)) {
        unlock_devices(true);
        return 0;
    }
    bool ok = isp_clamp(position);
    // isp_clamp narrows the selection to the clamp operation, so the device has to be selected
    // again before the enter instruction.
    set_active_device(position, ALL_OPERATIONS);
    ok = ok && load_ir(SYM_ENTER, 0);
    if (ok && scx_delay(open, ISP_WAIT_US) != SCX_OK) {
        dorv_post(EDORV_PROCESSING_ERROR("Unable to delay"));
        ok = false;
    }
    // Below 2, so the next load_address scans its address, and below 3, so the next read loads its
    // instruction.
    m_last_address = 0;
    return finish(ok);
}

bool DORV_ZELMAE_ALGORITHM::isp_clamp(u32 position)
{
    // An element that did not ask for the clamp is inactive after this, and the plan is made from
    // the active marks. With nothing clamped the step succeeds without a scan.
    set_active_device(position, OP_ISP_CLAMP);
    DORV_ISP_CLAMP_PLAN plan;
    if (!dorv_plan_isp_clamp(device_chain(), [this](u32 at) { return op_mask_at(at).active(); }, plan))
        return false;
    if (plan.clamped.empty())
        return true;
    // Sample the pins, then preload what they are to hold during programming.
    if (!load_ir(SYM_SAMPLE, 0) || !read_all(plan.registers, 0))
        return false;
    // Built only now because the plan's registers receive the sampled pins in the read above.
    const std::vector<const PGM_BIT_ARRAY*> preload = dorv_isp_clamp_preload(plan);
    std::vector<SCX_OPEN*> opens = active_opens();
    return m_jtag_chain->load_dr(preload, 0, opens.data(), 0);
}

// Finds which of the records under the device's name fits the chip. For each record it builds the
// word tables, reads the ID words and tries to match them; the first match ends the loop with
// count 1. Scan and tree errors end it with 0, while a plain mismatch moves on to the next record.
u32 DORV_ZELMAE_ALGORITHM::read_silicon_id(u32 position)
{
    const auto& chain = device_chain();
    if (position >= chain.size() || chain[position] == nullptr || chain[position]->get_device() == nullptr)
        return 0;
    PGM_CHAIN_ELEMENT& element = *chain[position];
    SCX_OPEN* open = open_of(position);
    if (!lock(open)) {
        unlock_devices(true);
        return 0;
    }
    set_active_device(position, ALL_OPERATIONS);
    const std::vector<PGMIO_ZELMAE_INFO>& records = pgmio_zelmae_records(element.get_device()->name());
    const u32 code = device_code(element);
    bool ok = true;
    u32 count = 0;
    // The records are tried from the last to the first.
    for (size_t r = records.size(); r-- > 0 && ok && count == 0;) {
        const PGMIO_ZELMAE_INFO& info = records[r];
        DEVICE& device = m_devices[position];
        device = DEVICE{};
        device.record = static_cast<u32>(r);
        std::string reason;
        const PGMIO_BITFIELD* bitfield = element.get_bitfield();
        const u8* image = bitfield != nullptr ? bitfield->get_base_address() : nullptr;
        // The tree has to be there before any ID read, since load_address takes the length of the
        // address register from its info.
        if (!PGMIO_ZELMAE_TREE::create_pcf_tree(info, image, image != nullptr ? bitfield->get_bit_size() : 0,
                                                device.tree, reason)) {
            const std::string text = dorv_format_to_string("device %u: %s", position + 1, reason.c_str());
            dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
            ok = false;
            break;
        }
        std::vector<u32> id_words;
        std::vector<u32> words(info.words_per_address());
        for (const PGMIO_ZELMAE_SIID_DESCRIPTOR& d : info.siid) {
            for (u32 j = 0; j < d.masks.size() && ok; ++j) {
                std::vector<PGM_BIT_ARRAY*> registers = read_registers(info.register_bits());
                // Straight after init m_last_address is 0, so each ID word gets a full address
                // scan and then the read instruction, which that scan had replaced.
                ok = load_address(d.address) && (m_last_address >= 3 || load_ir(m_read_instruction, 0)) &&
                     read_all(registers, 0);
                if (!ok)
                    break;
                dorv_zelmae_decode_register(element.vdata_ba().bits(), words.data(), info, code);
                // masks[j] belongs to word first_index + j: with first_index 4, masks[1] is
                // applied to word 5.
                id_words.push_back(dorv_zelmae_read_info_word(words.data(), d.first_index + j, info, code) &
                                   d.masks[j]);
            }
        }
        if (!ok)
            break;
        const std::optional<std::string> text = dorv_zelmae_match_silicon_id(id_words, info);
        if (!text)
            continue;
        dorv_post(IDORV_DISPLAY_SIID(position + 1, text->c_str()));
        ok = select_timing(element, device, info);
        if (ok)
            ++count;
    }
    // Dropping the entry makes later steps refuse this position, as they look it up in m_devices
    // before they lock.
    if (ok && count == 0) {
        m_devices.erase(position);
        dorv_post(EDORV_DEVICE_SIID_ERROR(position + 1));
        ok = false;
    }
    return finish(ok) != 0 ? count : 0;
}

// Reads the first ID address again, because the scan register holds just the last ID read by now.
// For a ZELM3000A device, or a record without ID descriptors, both info words stay 0 and the
// timing is chosen from the record with those zeros.
bool DORV_ZELMAE_ALGORITHM::select_timing(PGM_CHAIN_ELEMENT& element, DEVICE& device, const PGMIO_ZELMAE_INFO& info)
{
    u32 w8 = 0;
    u32 w9 = 0;
    const u32 family = element.get_family();
    if ((family == FAMILY_ZELM7000AE || family == FAMILY_ZELM7000B) && !info.siid.empty()) {
        std::vector<PGM_BIT_ARRAY*> registers = read_registers(info.register_bits());
        if (!load_address(info.siid.front().address) || (m_last_address < 3 && !load_ir(m_read_instruction, 0)) ||
            !read_all(registers, 0))
            return false;
        std::vector<u32> words(info.words_per_address());
        const u32 code = device_code(element);
        dorv_zelmae_decode_register(element.vdata_ba().bits(), words.data(), info, code);
        w8 = dorv_zelmae_read_info_word(words.data(), INFO_TIMING, info, code);
        w9 = dorv_zelmae_read_info_word(words.data(), INFO_VOLTAGE, info, code);
    }
    const DORV_ZELMAE_TIMING timing = dorv_zelmae_select_timing(w8, w9, info);
    for (const std::string& line : timing.debug)
        dorv_debug(2, "%s", line.c_str());
    // erase waits for terase_ms, while program, secure and end pulse for tprogram_ms.
    device.vpp_mv = timing.vpp_mv;
    device.tprogram_ms = timing.tprogram_ms;
    device.terase_ms = timing.terase_ms;
    return true;
}

// --- erase, program, secure ----------------------------------------------------------------

u32 DORV_ZELMAE_ALGORITHM::erase(u32 position)
{
    const auto it = m_devices.find(position);
    SCX_OPEN* open = open_of(position);
    if (it == m_devices.end() || !lock(open)) {
        unlock_devices(true);
        return 0;
    }
    const PGMIO_ZELMAE_INFO& info = *it->second.tree.info;
    // A record value of 0 means the default: without the plain flag that makes 10 + 65536 = 65546.
    // The sum goes to the debug output; the wait itself lasts terase_ms.
    u32 bulk = info.bulk_erase != 0 ? info.bulk_erase : DEFAULT_BULK_ERASE;
    if ((info.flags & PGMIO_ZELMAE_INFO::FLAG_PLAIN_BULK_ERASE) == 0)
        bulk += BULK_ERASE_EXTRA;
    dorv_debug(2, "bulk_erase_params = %u", bulk);
    m_pulse_ms = it->second.tprogram_ms;
    m_pulse_counter = 0;
    dorv_debug(2, "Standard Bulk Erase...");
    // Both bits are passed so that an element asked only to program is active for the erase as
    // well.
    set_active_device(position, OP_ERASE_OR_PROGRAM);
    const bool ok = load_ir(SYM_ERASE, 0) && pulse(open, it->second.terase_ms);
    return finish(ok);
}

// Writes each address from 2 up, then reads the device back and compares, so a result of 1 means
// programmed and verified. Addresses 0 and 1 are left to end and secure.
u32 DORV_ZELMAE_ALGORITHM::program(u32 position)
{
    reset_progress();
    SCX_OPEN* open = open_of(position);
    if (m_devices.count(position) == 0 || !lock(open)) {
        unlock_devices(true);
        return 0;
    }
    dorv_post(IDORV_PERFORMING_PROGRAM_ON_DEVICE(position + 1));
    set_active_device(position, PGM_OP_PROGRAM);
    m_pulse_ms = m_devices[position].tprogram_ms;
    m_pulse_counter = 0;
    const u32 addresses = largest_address_count();
    bool ok = load_ir(m_read_instruction, 0);
    for (u32 a = 2; a < addresses && ok; ++a) {
        u32 bits = 1;
        for (PGM_CHAIN_ELEMENT* element : active_elements()) {
            DEVICE& device = m_devices[element->get_chain_position()];
            const PGMIO_ZELMAE_INFO& info = *device.tree.info;
            // Keeps load_address from counting on the device's own stepping while it programs. The
            // setting is put back after the loop, because the read pass depends on stepping.
            if ((info.flags & PGMIO_ZELMAE_INFO::FLAG_NO_PROGRAM_INCREMENT) != 0)
                m_auto_increment = false;
            bits = info.register_bits();
            if (a < device.tree.tables.size() && device.tree.tables[a].word_count != 0) {
                // Recording a itself, not a - 1, makes load_address(a) below do a full scan. An
                // address without data skips this, so when the one before it had data and stepping
                // is allowed, the device's own increment is used.
                m_last_address = static_cast<i32>(a);
                encode(*element, device, device.tree.tables[a].file.data());
            } else {
                // An address without data is pulsed with all ones: the register would
                // otherwise still hold the previous address's data.
                element->pdata_ba().resize(bits);
                element->pdata_ba().fill(true);
            }
        }
        std::vector<const PGM_BIT_ARRAY*> registers(device_chain().size(), nullptr);
        for (PGM_CHAIN_ELEMENT* element : device_chain())
            if (element != nullptr && element->get_chain_position() < registers.size()) {
                // pdata_ba is shared with other steps, so an inactive device's register is cut
                // back to one 0 bit before each scan.
                if (!op_mask_at(element->get_chain_position()).active()) {
                    element->pdata_ba().resize(1);
                    element->pdata_ba().clear();
                }
                registers[element->get_chain_position()] = &element->pdata_ba();
            }
        std::vector<SCX_OPEN*> opens = active_opens();
        // The data register is filled before the address is chosen, and the program instruction
        // comes last, just before the pulse that does the writing.
        ok = m_jtag_chain->load_dr(registers, 0, opens.data(), 0) && load_address(a) && load_ir(SYM_PROGRAM, 0) &&
             pulse(open, m_pulse_ms);
        ++m_pulse_counter;
        set_percent_complete(u64{a} + 1, addresses);
        if (ok && get_user_stop())
            ok = false;
    }
    m_auto_increment = true;
    if (ok)
        ok = read_pass(position);
    if (ok) {
        for (PGM_CHAIN_ELEMENT* element : active_elements()) {
            if (dorv_zelmae_count_mismatches(true, m_devices[element->get_chain_position()].tree) != 0) {
                dorv_post(EDORV_DEVICE_VERIFY_ERROR(element->get_chain_position() + 1));
                ok = false;
            }
        }
    }
    const u32 result = finish(ok);
    // end writes the program-done column only where this is true, so a device that failed its
    // read-back or its unlock does not get it.
    m_devices[position].programmed = result != 0;
    return result;
}

u32 DORV_ZELMAE_ALGORITHM::secure(u32 position)
{
    set_active_device(position, PGM_OP_SECURE);
    dorv_debug(2, "secure for device %d", static_cast<int>(position + 1));
    SCX_OPEN* open = open_of(position);
    const auto it = m_devices.find(position);
    if (it == m_devices.end() || !lock(open)) {
        unlock_devices(true);
        return 0;
    }
    m_pulse_ms = it->second.tprogram_ms;
    const PGMIO_ZELMAE_INFO& info = *it->second.tree.info;
    std::vector<u32> values, masks;
    u32 count = 0;
    column_table(info, PGMIO_ZELMAE_COLUMN_ENTRY::SECURITY, values, masks, count, "wrong security word line");
    bool ok = load_ir(m_read_instruction, 0);
    if (ok) {
        std::vector<const PGM_BIT_ARRAY*> registers = write_registers(1);
        encode(*device_chain()[position], it->second, values.data());
        registers[position] = &device_chain()[position]->pdata_ba();
        std::vector<SCX_OPEN*> opens = active_opens();
        // The shortcut in load_address needs a last address of at least 2, so address 1 is always
        // scanned.
        ok = m_jtag_chain->load_dr(registers, 0, opens.data(), 0) && load_address(1);
        m_last_address = 1;
        ok = ok && load_ir(SYM_PROGRAM, 0) && pulse(open, m_pulse_ms);
    }
    return finish(ok);
}

// --- reads ------------------------------------------------------------------------------

bool DORV_ZELMAE_ALGORITHM::address_for_read(u32 a)
{
    // Addresses 0 and 1 are not loaded here: the caller has selected 0, and the device is taken to
    // step to 1 by itself after the first read.
    if (a < 2)
        return true;
    // Worked out before m_last_address moves on. In a pass starting at 0 with m_auto_increment
    // set, address 2 is scanned and followed by the read instruction, address 3 reloads just the
    // instruction, and from 4 on the device steps by itself with nothing loaded.
    const bool reload = m_last_address < 3;
    if (!load_address(a) || (reload && !load_ir(m_read_instruction, 0)))
        return false;
    m_last_address = static_cast<i32>(a);
    return true;
}

// Fills the read words of the active devices and leaves the comparing to the caller. The device
// must already be locked, selected and matched to a record.
bool DORV_ZELMAE_ALGORITHM::read_pass(u32 position)
{
    dorv_debug(2, "initial verify for device %d", static_cast<int>(position + 1));
    m_last_address = 0;
    m_pulse_ms = 0;
    const u32 addresses = largest_address_count();
    // No device rule positions the read at address 0 for every order of the steps:
    // the pass selects it itself.
    if (!load_address(0) || !load_ir(m_read_instruction, 0))
        return false;
    for (u32 a = 0; a < addresses; ++a) {
        if (!address_for_read(a))
            return false;
        u32 bits = 1;
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            bits = m_devices[element->get_chain_position()].tree.info->register_bits();
        std::vector<PGM_BIT_ARRAY*> registers = read_registers(bits);
        if (!read_all(registers, 0))
            return false;
        for (PGM_CHAIN_ELEMENT* element : active_elements()) {
            DEVICE& device = m_devices[element->get_chain_position()];
            // The scan above is made even for an address without data, because the device's own
            // stepping has to keep pace with a.
            if (a >= device.tree.tables.size() || device.tree.tables[a].word_count == 0)
                continue;
            PGMIO_ZELMAE_TABLE& t = device.tree.tables[a];
            dorv_zelmae_decode_register(element->vdata_ba().bits(), t.read.data(), *device.tree.info,
                                        device_code(*element));
            for (u32 w = 0; w < t.word_count; ++w)
                t.read[w] &= t.verify_mask[w];
        }
        set_percent_complete(u64{a} + 1, addresses);
        if (get_user_stop())
            return false;
    }
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        dorv_zelmae_fix_special_columns(m_devices[element->get_chain_position()].tree);
    return true;
}

u32 DORV_ZELMAE_ALGORITHM::blank_check(u32 position)
{
    reset_progress();
    SCX_OPEN* open = open_of(position);
    if (m_devices.count(position) == 0 || !lock(open)) {
        unlock_devices(true);
        return 0;
    }
    dorv_post(IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(position + 1));
    set_active_device(position, PGM_OP_BLANK_CHECK);
    DEVICE& device = m_devices[position];
    PGM_CHAIN_ELEMENT& element = *device_chain()[position];
    const PGMIO_ZELMAE_INFO& info = *device.tree.info;
    m_last_address = 0;
    bool ok = load_address(0) && load_ir(m_read_instruction, 0);
    for (u32 a = 0; a < info.addresses && ok; ++a) {
        ok = address_for_read(a);
        std::vector<PGM_BIT_ARRAY*> registers = read_registers(info.register_bits());
        ok = ok && read_all(registers, 0);
        // An address without words is scanned but not judged; passing over it also skips the
        // progress and user-stop lines below.
        if (!ok || device.tree.tables[a].word_count == 0)
            continue;
        PGMIO_ZELMAE_TABLE& t = device.tree.tables[a];
        dorv_zelmae_decode_register(element.vdata_ba().bits(), t.read.data(), info, device_code(element));
        for (u32 w = 0; w < t.word_count; ++w) {
            // Blank means every bit in the verify mask reads 1: mask 0x00FF passes 0xABFF and
            // fails 0x00FE.
            if ((t.read[w] & t.verify_mask[w]) != t.verify_mask[w]) {
                dorv_post(EDORV_DEVICE_BLANK_CHECK_ERROR(position + 1));
                dorv_debug(2, "Blank-check failed at address %04X:%04X", a, w);
                ok = false;
                break;
            }
        }
        set_percent_complete(u64{a} + 1, info.addresses);
        if (ok && get_user_stop())
            ok = false;
    }
    return finish(ok);
}

u32 DORV_ZELMAE_ALGORITHM::exam(u32 position)
{
    reset_progress();
    SCX_OPEN* open = open_of(position);
    if (m_devices.count(position) == 0 || !lock(open)) {
        unlock_devices(true);
        return 0;
    }
    set_active_device(position, PGM_OP_EXAMINE);
    dorv_post(IDORV_PERFORMING_EXAMINE_ON_DEVICE(position + 1));
    bool ok = read_pass(position);
    for (PGM_CHAIN_ELEMENT* element : active_elements()) {
        if (!ok)
            break;
        const auto it = m_devices.find(element->get_chain_position());
        if (it == m_devices.end())
            DORV_INTERNAL_ERROR("not a active device");
        PGMIO_ZELMAE_TREE& tree = it->second.tree;
        // Only examined is written by this loop; the file words, which verify compares with, are
        // not assigned.
        for (PGMIO_ZELMAE_TABLE& t : tree.tables)
            t.examined = t.read;
        std::vector<u8> image = tree.svf_update_tree();
        const u64 bits = tree.info->image_bits();
        auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
        bitfield->set_device_name(element->get_name());
        bitfield->set_data(std::move(image), bits);
        element->set_bitfield(std::move(bitfield));
    }
    return finish(ok);
}

// Makes the same read and comparison as verify, but without the check of the program-done column
// at address 0.
u32 DORV_ZELMAE_ALGORITHM::program_margin_verify(u32 position)
{
    reset_progress();
    SCX_OPEN* open = open_of(position);
    if (m_devices.count(position) == 0 || !lock(open)) {
        unlock_devices(true);
        return 0;
    }
    dorv_post(IDORV_PERFORMING_VERIFY(""));
    set_active_device(position, PGM_OP_VERIFY);
    bool ok = read_pass(position);
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        if (ok && dorv_zelmae_count_mismatches(true, m_devices[element->get_chain_position()].tree) != 0) {
            dorv_post(EDORV_DEVICE_VERIFY_ERROR(element->get_chain_position() + 1));
            ok = false;
        }
    return finish(ok);
}

u32 DORV_ZELMAE_ALGORITHM::verify(u32 position)
{
    reset_progress();
    SCX_OPEN* open = open_of(position);
    if (m_devices.count(position) == 0 || !lock(open)) {
        unlock_devices(true);
        return 0;
    }
    dorv_post(IDORV_PERFORMING_VERIFY_ON_DEVICE("", position + 1));
    set_active_device(position, PGM_OP_VERIFY);
    bool ok = read_pass(position);
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        if (ok && dorv_zelmae_count_mismatches(true, m_devices[element->get_chain_position()].tree) != 0) {
            dorv_post(EDORV_DEVICE_VERIFY_ERROR(element->get_chain_position() + 1));
            ok = false;
        }
    // The program-done column at address 0.
    if (ok) {
        DEVICE& device = m_devices[position];
        const PGMIO_ZELMAE_INFO& info = *device.tree.info;
        std::vector<u32> values, masks;
        u32 count = 0;
        column_table(info, PGMIO_ZELMAE_COLUMN_ENTRY::PROGRAM_DONE, values, masks, count,
                     "wrong program done column");
        std::vector<PGM_BIT_ARRAY*> registers = read_registers(info.register_bits());
        // The read pass has moved on from address 0, so it is selected afresh; with the last
        // address at 0 the stepping shortcut cannot apply.
        m_last_address = 0;
        ok = load_address(0) && load_ir(m_read_instruction, 0) && read_all(registers, 0);
        if (ok) {
            PGM_CHAIN_ELEMENT& element = *device_chain()[position];
            std::vector<u32> words(info.words_per_address());
            dorv_zelmae_decode_register(element.vdata_ba().bits(), words.data(), info, device_code(element));
            for (u32 i = 0; i < count && i < words.size(); ++i)
                if (((words[i] ^ values[i]) & ~masks[i] & info.word_mask(i)) != 0) {
                    dorv_post(EDORV_DEVICE_VERIFY_ERROR(position + 1));
                    ok = false;
                    break;
                }
        }
    }
    return finish(ok);
}

// --- end ------------------------------------------------------------------------------

bool DORV_ZELMAE_ALGORITHM::end(u32 device)
{
    // Writes the program-done column to devices programmed in this run, sends the chosen devices
    // the leave instruction and closes them. With no active device there is nothing to leave, and
    // the answer is true.
    set_active_device(device, ALL_OPERATIONS);
    const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
    if (active.empty())
        return true;
    // Devices kept open from their steps need no new open; one that is not open
    // (its steps closed it, or a later element's open replaced it) does.
    const bool all_open = std::all_of(active.begin(), active.end(), [this](PGM_CHAIN_ELEMENT* e) {
        const auto it = m_tap_map.find(e->get_chain_position());
        return it != m_tap_map.end() && it->second < m_open_ids.size() && m_open_ids[it->second] != nullptr;
    });
    if ((m_hardware_features & FEATURE_KEEP_DEVICES_OPEN) == 0 || !all_open) {
        std::vector<u32> codes;
        for (u32 symbol = 0; symbol < PGM_INSTR_COUNT; ++symbol) {
            const u32 code = active.front()->instr_code(symbol) & CLAIM_CODE_MASK;
            if (code != PGM_INSTR_UNUSED)
                codes.push_back(code);
        }
        if (!lock_devices(codes.data(), static_cast<u32>(codes.size()), true)) {
            unlock_devices(true);
            return false;
        }
    }
    SCX_OPEN* open = first_open();
    if (!lock(open)) {
        set_active_device(device, ALL_OPERATIONS);
        if (open != nullptr)
            scx_delay(open, ISP_WAIT_US);
        unlock_devices(true);
        return false;
    }
    bool ok = true;
    // The program-done column goes only to the devices this run programmed.
    set_active_device(device, PGM_OP_PROGRAM);
    bool any = false;
    // active_elements returns a list of its own, so clearing marks inside the loop does not
    // disturb the iteration.
    for (PGM_CHAIN_ELEMENT* element : active_elements()) {
        const u32 position = element->get_chain_position();
        const auto it = m_devices.find(position);
        if (it == m_devices.end() || !it->second.programmed)
            m_op_mask[position].set_active(false);
        else
            any = true;
    }
    // The marks were changed without set_active_device, so the chain has to be given them again.
    m_jtag_chain->set_mask(m_op_mask.data());
    if (any) {
        ok = load_ir(m_read_instruction, 0);
        u32 pulse_ms = 0;
        // The list points at the elements' pdata_ba, so the encode calls below fill it without
        // another assignment.
        std::vector<const PGM_BIT_ARRAY*> registers = write_registers(1);
        for (PGM_CHAIN_ELEMENT* element : active_elements()) {
            const DEVICE& d = m_devices[element->get_chain_position()];
            std::vector<u32> values, masks;
            u32 count = 0;
            column_table(*d.tree.info, PGMIO_ZELMAE_COLUMN_ENTRY::PROGRAM_DONE, values, masks, count,
                         "wrong program done column");
            encode(*element, d, values.data());
            // One pulse serves all these devices together, so the longest time decides: 10 ms and
            // 20 ms give 20 ms.
            pulse_ms = std::max(pulse_ms, d.tprogram_ms);
        }
        m_pulse_ms = pulse_ms;
        std::vector<SCX_OPEN*> opens = active_opens();
        m_last_address = -1;
        ok = ok && m_jtag_chain->load_dr(registers, 0, opens.data(), 0) && load_address(0) &&
             load_ir(SYM_PROGRAM, 0) && pulse(opens.front(), m_pulse_ms);
        // Cleared whether or not the pulse worked, so a second end does not write the column
        // again.
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            m_devices[element->get_chain_position()].programmed = false;
    }
    // Devices not programmed were dropped from the selection above but still need the leave
    // instruction, so they are selected again.
    set_active_device(device, ALL_OPERATIONS);
    // The call stands before ok so that the leave instruction is sent even after a failed column
    // write; the unlock and the close below are ordered the same way.
    ok = load_ir(SYM_LEAVE, 0) && ok;
    if (scx_delay(open, ISP_WAIT_US) != SCX_OK)
        ok = false;
    ok = unlock() && ok;
    return unlock_devices(true) && ok;
}
