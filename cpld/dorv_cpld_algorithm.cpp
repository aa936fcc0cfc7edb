/*
 * Runs the in-system programming session for every family 26 device of a JTAG chain in shared
 * scans. init opens the devices and checks their identity, the steps then erase, program or read
 * them, and end closes them. Each step runs between begin_step, which picks the active devices and
 * takes m_step_lock, and finish_step, which gives the lock back and closes the devices on failure.
 * Data travels through registers owned by the chain elements, one per chain position. Two results
 * outlive a step: m_rev_c changes how blocks are addressed, and m_programmed tells end to mark the
 * devices complete.
 */
#include "cpld/dorv_cpld_algorithm.h"
#include "cpld/dorv_cpld_phase_marks.h"

#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgm_vanq2_silicon_ids.h"
#include "scan_client/scx_scoped_lock.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Keeps the low ten bits of an instruction code when init collects the codes to claim.
constexpr u32 CLAIM_CODE_MASK = 0x3FF;
constexpr u32 LOCK_PACK_STYLE = 2;
// Words whose count has these bits clear are followed by a flush.
constexpr u32 FLUSH_MASK = 0x3C0;
// The byte blank_check expects everywhere: an erased device reads back as all ones.
constexpr u8 ERASED = 0xFF;
// Status values as wait_until_ready weighs them, busy first: 0x5 still counts as busy, 0x1 or 0x2
// as a failure and 0 as ready.
constexpr u32 STATUS_BUSY = 0x4;
constexpr u32 STATUS_ERRORS = 0x3;
constexpr u8 OPTION_INITIATE_CONFIGURATION = 0x01;
// 128 words of 8 bytes make 1,024 bytes for each device and block.
constexpr u32 BLOCK_BYTES = DORV_CPLD_ALGORITHM::BLOCK_WORDS * 8;

// Lower-cases a device name for use as the lookup key. The lambda takes unsigned char because
// std::tolower is undefined for negative values other than EOF.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The device's bit count from its first memory description; 0 without one.
u64 device_bit_count(const PGM_DEVICE& device)
{
    const auto infos = PGM_PCF_CONTAINER::get().get_pcf_file_info(lower(device.name()));
    return infos.empty() ? 0 : infos.front()->get_device_bit_count();
}

}  // namespace

DORV_CPLD_ALGORITHM::DORV_CPLD_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain,
                                         SCX_CHAIN* chain_handle, bool quiet)
    : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, "CPLD", "JTAG ISP multi-device CPLD programming algorithm",
                          "1.0", quiet ? 1 : 0)
{
    if (!m_family_mask)
        DORV_INTERNAL_ERROR("family mask is not set");
    // The family has to be set before reset_active_device, whose call to set_active_device tests
    // each element against this mask and would otherwise choose the wrong devices.
    set_family_mask(FAMILY);
    reset_active_device();
}

DORV_CPLD_ALGORITHM::~DORV_CPLD_ALGORITHM() = default;

// Worked example: 0x56513241 gives 'V', 'Q', '2' and then "41", so "VQ241". The low byte is always
// two digits, so 0x05 becomes "05" and the text keeps its length of five.
std::string DORV_CPLD_ALGORITHM::silicon_id_text(u32 value)
{
    std::string text;
    text += static_cast<char>((value >> 24) & 0xFF);
    text += static_cast<char>((value >> 16) & 0xFF);
    text += static_cast<char>((value >> 8) & 0xFF);
    text += dorv_format_to_string("%02X", value & 0xFF);
    return text;
}

// --- active devices ------------------------------------------------------------------

bool DORV_CPLD_ALGORITHM::set_active_device(u32 device, u32 op_mask)
{
    // The device count is rebuilt only when the whole chain is selected; choosing a single device
    // leaves it as it was.
    if (device == ALL_DEVICES)
        m_n_active = 0;
    // Every eligible element is visited even when one device is chosen, so the marks of the others
    // are updated with sel false instead of keeping what an earlier step selected. Elements with
    // no operation, of another family or beyond the mask table are passed over.
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_operation_mask() == 0 || !m_family_mask->test(element->get_family()))
            continue;
        const u32 position = element->get_chain_position();
        if (position >= m_op_mask.size())
            continue;
        const bool sel = device == ALL_DEVICES || device == position;
        const u32 eff = element->get_operation_mask() & op_mask;
        dorv_cpld_mark_phases(m_op_mask[position], eff, sel);
        // Counts eligible devices whether or not op_mask leaves them anything to do, so this is
        // not the number taking part in the current step.
        if (device == ALL_DEVICES)
            ++m_n_active;
    }
    // The chain gets the new selection after the loop, once all marks are final. Scans made before
    // this point would still use the previous one.
    m_jtag_chain->set_padding(device);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = device == ALL_DEVICES ? -1 : static_cast<i32>(device);
    // A whole-chain selection answers true even when no device ended up active; callers find that
    // out from an empty active_elements.
    return device == ALL_DEVICES || op_mask_at(device).active();
}

std::vector<const PGM_CHAIN_ELEMENT*> DORV_CPLD_ALGORITHM::active_elements() const
{
    std::vector<const PGM_CHAIN_ELEMENT*> out;
    for (const PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && op_mask_at(element->get_chain_position()).active())
            out.push_back(element);
    return out;
}

// Builds the scan registers, indexed by chain position. An active device gets n_bits whose content
// the caller must fill; any other gets a single zero bit, the length of a JTAG bypass register.
// The pointers lead into each element's work_ba, so writing there later changes what the next scan
// sends, and another call with a different width resizes the same registers.
std::vector<const PGM_BIT_ARRAY*> DORV_CPLD_ALGORITHM::active_registers(u32 n_bits)
{
    std::vector<const PGM_BIT_ARRAY*> registers(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= registers.size())
            continue;
        element->work_ba().resize(op_mask_at(element->get_chain_position()).active() ? n_bits : 1);
        if (!op_mask_at(element->get_chain_position()).active())
            element->work_ba().clear();
        registers[element->get_chain_position()] = &element->work_ba();
    }
    return registers;
}

// Handles are packed by active device, not by chain position, so handles[0] belongs to the first
// active one. Its lock covers the whole step. With no active device, or no open handle for the
// first, the answer is false without a message from here.
bool DORV_CPLD_ALGORITHM::get_locked_open_ids(SCX_OPEN** handles)
{
    u32 n = 0;
    for (const PGM_CHAIN_ELEMENT* element : active_elements())
        handles[n++] = m_open_ids[get_index_of_tap_position(element->get_chain_position())];
    if (n == 0 || handles[0] == nullptr)
        return false;
    if (const SCX_ERROR error = m_step_lock.lock(handles[0], LOCK_TIMEOUT_MS, LOCK_PACK_STYLE); error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    return true;
}

bool DORV_CPLD_ALGORITHM::delay(SCX_OPEN* open, u32 us)
{
    const SCX_ERROR error = scx_delay(open, us);
    if (error != SCX_OK)
        report_jtag_error(error);
    return error == SCX_OK;
}

bool DORV_CPLD_ALGORITHM::flush(SCX_OPEN* open)
{
    const SCX_ERROR error = scx_flush(open);
    if (error != SCX_OK)
        report_jtag_error(error);
    return error == SCX_OK;
}

// --- init and silicon ID ---------------------------------------------------------------

u32 DORV_CPLD_ALGORITHM::init(u32 device)
{
    set_active_device(device, ALL_OPERATIONS);
    const std::vector<const PGM_CHAIN_ELEMENT*> active = active_elements();
    if (active.empty())
        return 0;
    // The instruction codes to claim come from the first active device alone and stand for all of
    // them.
    std::vector<u32> codes;
    for (u32 symbol = 0; symbol < PGM_INSTR_COUNT; ++symbol) {
        const u32 code = active.front()->instr_code(symbol) & CLAIM_CODE_MASK;
        if (code != PGM_INSTR_UNUSED)
            codes.push_back(code);
    }
    if (!lock_devices(codes.data(), static_cast<u32>(codes.size()), true)) {
        unlock_devices(true);
        return 0;
    }
    SCX_OPEN* open = first_open();
    if (open == nullptr) {
        unlock_devices(true);
        return 0;
    }
    // This lock is local because it spans just the identity check; the steps take their own
    // through m_step_lock. It is released before the devices are closed.
    SCX_SCOPED_LOCK lock;
    if (const SCX_ERROR error = lock.lock(open, LOCK_TIMEOUT_MS, LOCK_PACK_STYLE); error != SCX_OK) {
        report_jtag_error(error);
        unlock_devices(true);
        return 0;
    }
    bool ok = load_ir(SYM_ENTER, 0) && delay(open, ISP_WAIT_US);
    if (ok) {
        // Both reads must account for every expected device, so one device with a wrong or missing
        // ID fails the whole init. The silicon ID is read only when the ID codes matched, and
        // after the wait that follows the enter instruction.
        const u32 expected = n_active_devices(ALL_OPERATIONS, false, false, device);
        ok = read_idcode(device, true, true) == expected && read_silicon_id(device) == expected;
    }
    if (const SCX_ERROR error = lock.release(); error != SCX_OK) {
        report_jtag_error(error);
        ok = false;
    }
    if (!ok)
        unlock_devices(true);
    return ok ? 1 : 0;
}

// Reads all active devices in one scan and then judges each. Returns the number accepted, or 0 at
// the first text not in its device's list, in which case later devices are not looked at.
u32 DORV_CPLD_ALGORITHM::read_silicon_id(u32 device)
{
    set_active_device(device, ALL_OPERATIONS);
    std::vector<PGM_BIT_ARRAY*> registers(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= registers.size())
            continue;
        // The silicon ID is captured in idcode_ba, replacing whatever that register held before.
        element->idcode_ba().resize(op_mask_at(element->get_chain_position()).active() ? SILICON_ID_BITS : 1);
        registers[element->get_chain_position()] = &element->idcode_ba();
    }
    if (!load_ir(SYM_SILICON_ID, 0))
        return 0;
    // One slot more than there are open handles keeps opens[0] valid even when none exists, and
    // leaves the list ending in null.
    std::vector<SCX_OPEN*> opens(m_open_ids.size() + 1, nullptr);
    u32 n = 0;
    for (const PGM_CHAIN_ELEMENT* element : active_elements())
        opens[n++] = m_open_ids[get_index_of_tap_position(element->get_chain_position())];
    // The flush must come before the registers are looked at: the captured bits are taken as valid
    // only after it succeeds.
    if (n == 0 || !m_jtag_chain->read_dr(registers, false, 0, opens.data(), 1) || !flush(opens[0]))
        return 0;

    u32 count = 0;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !op_mask_at(element->get_chain_position()).active())
            continue;
        const u32 position = element->get_chain_position();
        const std::string text = silicon_id_text(element->idcode_ba().get_data_in_dword(0));
        // An element without a device gets an empty list, so its ID is refused like an unknown
        // one.
        const std::vector<std::string> accepted =
            element->get_device() != nullptr ? pgm_vanq2_silicon_ids(*element->get_device()) : std::vector<std::string>{};
        if (std::find(accepted.begin(), accepted.end(), text) == accepted.end()) {
            dorv_post(EDORV_DEVICE_SIID_ERROR(position + 1));
            return 0;
        }
        dorv_post(IDORV_DISPLAY_SIID(position + 1, text.c_str()));
        // The first entry of the accepted list selects the rev C way of reading. One match is
        // enough to switch it on for the whole chain, and it stays on for the life of this object.
        if (!m_rev_c && text == accepted.front()) {
            dorv_debug(2, "%s", dorv_format_to_string("%s - using rev C algorithm", name()).c_str());
            m_rev_c = true;
        }
        ++count;
    }
    return count;
}

// --- status --------------------------------------------------------------------------

bool DORV_CPLD_ALGORITHM::wait_until_ready(u32 budget_us, SCX_OPEN** opens, u32 device, const char* step)
{
    // Rounds the budget up to whole polls: 25 µs gives 3, and the erase budget of 20,000,000 µs
    // gives 2,000,000. The budget counts the waits alone, so scan time comes on top.
    const u32 polls = budget_us == 0 ? 1 : (budget_us + POLL_US - 1) / POLL_US;
    if (opens == nullptr)
        opens = m_open_ids.data();
    std::vector<PGM_BIT_ARRAY*> registers(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= registers.size())
            continue;
        const u32 position = element->get_chain_position();
        const bool in_range = device == ALL_DEVICES || device == position;
        element->capture_ba().resize(in_range && op_mask_at(position).active() ? STATUS_BITS : 1);
        registers[position] = &element->capture_ba();
    }
    // The status instruction is loaded once and stays in place while the loop repeats the data
    // scan.
    if (!load_ir(SYM_STATUS, 0))
        return false;
    const std::vector<const PGM_CHAIN_ELEMENT*> active = active_elements();
    const DORV_POLL_WATCH watch;
    const PGM_CHAIN_ELEMENT* busy = nullptr;
    for (u32 poll = 0; poll < polls; ++poll) {
        if (!delay(opens[0], POLL_US) || !m_jtag_chain->read_dr(registers, false, 0, opens, 0) || !flush(opens[0]))
            return false;
        busy = nullptr;
        for (const PGM_CHAIN_ELEMENT* element : active) {
            const u32 status = registers[element->get_chain_position()]->get_data_in_dword(0);
            // The first busy device ends this round, so an error bit of a device behind it is
            // noticed only in a later poll, when those before it are ready.
            if (status & STATUS_BUSY) {
                busy = element;
                break;
            }
            if (status & STATUS_ERRORS)
                return false;
        }
        if (busy == nullptr)
            return true;
    }
    // Which device stayed busy, in which step, after how long.
    watch.report(busy->get_name(), busy->get_chain_position() + 1, step);
    return false;
}

// --- step frame ------------------------------------------------------------------------

void DORV_CPLD_ALGORITHM::post_start(u32 device, u32 op_mask)
{
    const bool one = device != ALL_DEVICES;
    const u32 number = device + 1;
    switch (op_mask) {
    case PGM_OP_ERASE | PGM_OP_PROGRAM:
        dorv_post(one ? IDORV_PERFORMING_ERASE_ON_DEVICE(number) : IDORV_PERFORMING_ERASE("VANQ2"));
        break;
    case PGM_OP_PROGRAM:
        dorv_post(one ? IDORV_PERFORMING_PROGRAM_ON_DEVICE(number) : IDORV_PERFORMING_PROGRAM());
        break;
    case PGM_OP_BLANK_CHECK:
        dorv_post(one ? IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(number) : IDORV_PERFORMING_BLANK_CHECK());
        break;
    case PGM_OP_EXAMINE:
        dorv_post(one ? IDORV_PERFORMING_EXAMINE_ON_DEVICE(number) : IDORV_PERFORMING_EXAMINE());
        break;
    case PGM_OP_VERIFY:
        dorv_post(one ? IDORV_PERFORMING_VERIFY_ON_DEVICE("", number) : IDORV_PERFORMING_VERIFY(""));
        break;
    default:
        break;
    }
}

// After false the caller must return without finish_step, since the devices are already closed.
// The start message goes out before the lock is tried, so it also appears for a step that then
// fails.
bool DORV_CPLD_ALGORITHM::begin_step(u32 device, u32 op_mask, std::vector<SCX_OPEN*>& handles)
{
    handles.assign(m_open_ids.size() + 1, nullptr);
    if (m_owner != nullptr)
        set_percent_complete(0);
    post_start(device, op_mask);
    set_active_device(device, op_mask);
    if (!get_locked_open_ids(handles.data())) {
        unlock_devices(true);
        return false;
    }
    return true;
}

// A lock that cannot be released turns a good pass into a failure. The release comes before the
// devices are closed, and the selection made by begin_step is still needed for the count.
u32 DORV_CPLD_ALGORITHM::finish_step(bool ok, u32 op_mask)
{
    if (const SCX_ERROR error = m_step_lock.release(); error != SCX_OK) {
        report_jtag_error(error);
        ok = false;
    }
    if (!ok) {
        unlock_devices(true);
        return 0;
    }
    return n_active_devices(op_mask, false, false, static_cast<u32>(m_active_device));
}

// --- erase and program -----------------------------------------------------------------

u32 DORV_CPLD_ALGORITHM::erase(u32 device)
{
    std::vector<SCX_OPEN*> handles;
    // The mask joins erase and program, so a device marked for programming alone is bulk-erased
    // too.
    if (!begin_step(device, PGM_OP_ERASE | PGM_OP_PROGRAM, handles))
        return 0;
    // The flush sends the erase instruction on its way before polling starts; loading the status
    // instruction first would replace it in the queue's order of work.
    const bool ok = load_ir(SYM_ERASE, 0) && flush(handles[0]) &&
                    wait_until_ready(ERASE_BUDGET_US, handles.data(), device, "bulk erase");
    return finish_step(ok, PGM_OP_ERASE | PGM_OP_PROGRAM) != 0 ? 1 : 0;
}

// A whole device takes 26,496 x 8 = 211,968 bytes. A longer image is accepted and its tail
// ignored. The pointer belongs to the element's bit field and is valid only while that stays in
// place.
const u8* DORV_CPLD_ALGORITHM::image_of(const PGM_CHAIN_ELEMENT& element) const
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    if (bitfield == nullptr || bitfield->get_base_address() == nullptr || bitfield->get_byte_size() < IMAGE_BYTES) {
        const u64 bits = bitfield != nullptr ? bitfield->get_bit_size() : 0;
        const std::string reason = dorv_format_to_string(
            "the image of device %u holds %llu bits, %u are needed", element.get_chain_position() + 1,
            static_cast<unsigned long long>(bits), WORDS * WORD_BITS);
        dorv_post(EDORV_PROCESSING_ERROR(reason.c_str()));
        return nullptr;
    }
    return bitfield->get_base_address();
}

u32 DORV_CPLD_ALGORITHM::program(u32 device)
{
    std::vector<SCX_OPEN*> handles;
    if (!begin_step(device, PGM_OP_PROGRAM, handles))
        return 0;
    const bool ok = program_pass(handles.data());
    // Recorded for end, which writes the completion bit only after a good pass. A failed attempt
    // clears the mark of an earlier one.
    m_programmed = ok;
    return finish_step(ok, PGM_OP_PROGRAM);
}

bool DORV_CPLD_ALGORITHM::program_pass(SCX_OPEN** opens)
{
    // All images are checked before the first scan, so one missing or short image stops the step
    // before any device is written.
    std::vector<std::pair<PGM_CHAIN_ELEMENT*, const u8*>> images;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !op_mask_at(element->get_chain_position()).active())
            continue;
        const u8* image = image_of(*element);
        if (image == nullptr)
            return false;
        images.emplace_back(element, image);
    }
    if (!load_ir(SYM_PASS_START, 0))
        return false;
    // Built once for the whole pass: the loop copies each word into the same registers these
    // pointers lead to.
    const std::vector<const PGM_BIT_ARRAY*> registers = active_registers(WORD_BITS);
    for (u32 w = 0; w < WORDS;) {
        if (get_user_stop())
            return false;
        for (auto& [element, image] : images)
            std::memcpy(element->work_ba().bits(), image + static_cast<size_t>(w) * 8, 8);
        // Word 0 is shifted under its own instruction, then the program instruction is loaded and
        // stays for all later words. No address is scanned, so words must go in order and without
        // gaps.
        if (w == 0) {
            if (!load_ir(SYM_FIRST_WORD, 0) || !m_jtag_chain->load_dr(registers, 0, opens, 1) ||
                !load_ir(SYM_PROGRAM, 0))
                return false;
        } else if (!m_jtag_chain->load_dr(registers, 0, opens, 1)) {
            return false;
        }
        // Each word needs its programming time before the next scan. Over 26,496 words at 500 µs
        // these waits alone come to about 13.2 seconds.
        if (!delay(opens[0], WORD_WAIT_US))
            return false;
        ++w;
        // Tests bits 6 to 9 of the count: words 1 to 63 are each flushed, 64 to 1,023 are not, and
        // 1,024 to 1,087 are again.
        if ((w & FLUSH_MASK) == 0 && !flush(opens[0]))
            return false;
        set_percent_complete(static_cast<u64>(w), WORDS);
    }
    // A budget of 0 means a single status poll, which catches a device that is still busy or shows
    // an error bit after the last word.
    return flush(opens[0]) && wait_until_ready(0, opens, static_cast<u32>(m_active_device), "program");
}

// --- read passes ---------------------------------------------------------------------

u32 DORV_CPLD_ALGORITHM::blank_check(u32 device)
{
    std::vector<SCX_OPEN*> handles;
    if (!begin_step(device, PGM_OP_BLANK_CHECK, handles))
        return 0;
    const bool ok = read_pass(READ_KIND::BLANK_CHECK, handles.data());
    return finish_step(ok, PGM_OP_BLANK_CHECK);
}

u32 DORV_CPLD_ALGORITHM::verify(u32 device)
{
    std::vector<SCX_OPEN*> handles;
    if (!begin_step(device, PGM_OP_VERIFY, handles))
        return 0;
    const bool ok = read_pass(READ_KIND::VERIFY, handles.data());
    // A mismatch withdraws the mark set by program, so end will not declare a wrongly written
    // device complete.
    if (!ok)
        m_programmed = false;
    return finish_step(ok, PGM_OP_VERIFY);
}

u32 DORV_CPLD_ALGORITHM::exam(u32 device)
{
    std::vector<SCX_OPEN*> handles;
    if (!begin_step(device, PGM_OP_EXAMINE, handles))
        return 0;
    const bool ok = read_pass(READ_KIND::EXAM, handles.data());
    return finish_step(ok, PGM_OP_EXAMINE);
}

// Goes through all active devices even after a mismatch, so each bad one gets its own message for
// this block. The pass then stops at that block.
bool DORV_CPLD_ALGORITHM::compare_data(const std::vector<std::vector<u8>>& read,
                                       const std::vector<std::vector<u8>>& expected, u32 bytes, bool blank_check)
{
    bool same = true;
    for (const PGM_CHAIN_ELEMENT* element : active_elements()) {
        const u32 position = element->get_chain_position();
        if (std::memcmp(read[position].data(), expected[position].data(), bytes) == 0)
            continue;
        dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(blank_check ? "Blank-Check" : "Verify", position + 1));
        same = false;
    }
    return same;
}

// One loop serves three kinds of reading: blank check and verify compare each block as it arrives,
// while exam gathers the blocks and installs the images after the last one. A stopped or failed
// exam read therefore leaves the elements' bit fields untouched.
bool DORV_CPLD_ALGORITHM::read_pass(READ_KIND kind, SCX_OPEN** opens)
{
    const u32 n = static_cast<u32>(device_chain().size());
    std::vector<std::vector<u8>> read(n), expected(n), images(n);
    std::vector<const u8*> files(n, nullptr);
    // Entries of devices not taking part stay null, so no buffer is offered for them.
    std::vector<u8*> outputs(n, nullptr);
    for (const PGM_CHAIN_ELEMENT* element : active_elements()) {
        const u32 position = element->get_chain_position();
        read[position].assign(BLOCK_BYTES, 0);
        outputs[position] = read[position].data();
        if (kind == READ_KIND::BLANK_CHECK)
            expected[position].assign(BLOCK_BYTES, ERASED);
        else if (kind == READ_KIND::VERIFY)
            expected[position].assign(BLOCK_BYTES, 0);
        else
            images[position].assign(IMAGE_BYTES, 0);
        if (kind == READ_KIND::VERIFY && (files[position] = image_of(*element)) == nullptr)
            return false;
    }
    if (!load_ir(SYM_PASS_START, 0))
        return false;

    for (u32 w = 0; w < WORDS;) {
        if (get_user_stop())
            return false;
        // 26,496 words divide evenly into 207 blocks of 128, so each block is full with the
        // present sizes; the minimum guards the end of the image should they change.
        const u32 bytes = std::min(BLOCK_BYTES, (WORDS - w) * 8);
        // Normally the address is sent once and the blocks follow on from it. With rev C it is
        // sent before each block: 0, 128, 256 and so on up to 26,368, which fits in the 15 address
        // bits.
        if (w == 0 || m_rev_c) {
            const std::vector<const PGM_BIT_ARRAY*> registers = active_registers(ADDRESS_BITS);
            for (const PGM_CHAIN_ELEMENT* element : active_elements())
                const_cast<PGM_CHAIN_ELEMENT*>(element)->work_ba().set_data(w, 0, ADDRESS_BITS);
            if (!load_ir(SYM_ADDRESS, 0) || !m_jtag_chain->load_dr(registers, 0, opens, 0) ||
                !load_ir(m_read_instruction, 0) || !delay(opens[0], ADDRESS_WAIT_US))
                return false;
            if (kind != READ_KIND::VERIFY && !flush(opens[0]))
                return false;
        }
        if (kind == READ_KIND::VERIFY) {
            for (const PGM_CHAIN_ELEMENT* element : active_elements()) {
                const u32 position = element->get_chain_position();
                // The image is copied before the completion bit is masked, so the file's own data
                // stays unchanged. A byte 3 of 0xFF is then expected as 0xBF.
                std::memcpy(expected[position].data(), files[position] + static_cast<size_t>(w) * 8, bytes);
                // Without programming in this run the device holds the completion bit cleared.
                if (w == 0 && !op_mask_at(position).test_first(7))
                    expected[position][COMPLETION_BYTE] &= static_cast<u8>(~COMPLETION_MASK);
            }
        }
        if (!m_jtag_chain->read_dr_loop(outputs.data(), WORD_BITS, opens, bytes / 8, 0))
            return false;
        if (kind == READ_KIND::EXAM) {
            for (const PGM_CHAIN_ELEMENT* element : active_elements()) {
                const u32 position = element->get_chain_position();
                std::memcpy(images[position].data() + static_cast<size_t>(w) * 8, read[position].data(), bytes);
            }
        } else if (!compare_data(read, expected, bytes, kind == READ_KIND::BLANK_CHECK)) {
            return false;
        }
        w += bytes / 8;
        set_percent_complete(static_cast<u64>(w), WORDS);
    }

    if (kind == READ_KIND::EXAM)
        for (PGM_CHAIN_ELEMENT* element : device_chain())
            if (element != nullptr && op_mask_at(element->get_chain_position()).active() &&
                !install_examined_image(*element, images[element->get_chain_position()]))
                return false;
    return true;
}

// Sets the completion bit in the gathered image, for example 0xBF to 0xFF in byte 3, then cuts the
// image to the device's own bit count and hands it to the element as a new bit field.
bool DORV_CPLD_ALGORITHM::install_examined_image(PGM_CHAIN_ELEMENT& element, std::vector<u8>& image)
{
    if (image.size() < IMAGE_BYTES)
        DORV_INTERNAL_ERROR("data_ptr != NULL");
    // A device read back is reported as not yet marked complete.
    image[COMPLETION_BYTE] |= COMPLETION_MASK;
    const u64 bits = element.get_device() != nullptr ? device_bit_count(*element.get_device()) : 0;
    // A count of 0 covers both an element without a device and a device without a memory
    // description, so get_device can be used without a check below. A memory larger than what was
    // read is refused.
    if (bits == 0 || bits / 8 > image.size()) {
        const std::string reason = dorv_format_to_string("device %u has no memory of %u bytes to examine",
                                                         element.get_chain_position() + 1, IMAGE_BYTES);
        dorv_post(EDORV_PROCESSING_ERROR(reason.c_str()));
        return false;
    }
    auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
    bitfield->set_device_name(element.get_device()->name());
    bitfield->set_data(std::vector<u8>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(bits / 8)), bits);
    element.set_bitfield(std::move(bitfield));
    return true;
}

// --- end -------------------------------------------------------------------------------

bool DORV_CPLD_ALGORITHM::end(u32 device)
{
    bool ok = true;
    bool step1_ran = false;
    bool step1_failed = false;
    bool initiate = false;
    if (m_programmed) {
        step1_ran = true;
        set_active_device(device, PGM_OP_PROGRAM);
        std::vector<SCX_OPEN*> handles(m_open_ids.size() + 1, nullptr);
        if (!get_locked_open_ids(handles.data())) {
            step1_failed = true;
        } else {
            std::vector<const u8*> images;
            for (const PGM_CHAIN_ELEMENT* element : active_elements()) {
                const u8* image = image_of(*element);
                if (image == nullptr) {
                    step1_failed = true;
                    break;
                }
                images.push_back(image);
                // One device asking for it, by option byte or by its own setting, is enough to
                // start configuration through the shared scan.
                if ((element->get_option_byte() & OPTION_INITIATE_CONFIGURATION) != 0 ||
                    element->initiate_configuration())
                    initiate = true;
            }
            if (!step1_failed) {
                const std::vector<const PGM_BIT_ARRAY*> registers = active_registers(WORD_BITS);
                u32 i = 0;
                // images was filled in the order of active_elements, so walking the same list
                // again pairs each device with its own image.
                for (const PGM_CHAIN_ELEMENT* element : active_elements()) {
                    u8* word = const_cast<PGM_CHAIN_ELEMENT*>(element)->work_ba().bits();
                    std::memcpy(word, images[i++], 8);
                    word[COMPLETION_BYTE] &= static_cast<u8>(~COMPLETION_MASK);
                }
                step1_failed = !(load_ir(SYM_PASS_START, 0) && load_ir(SYM_FIRST_WORD, 0) && flush(handles[0]) &&
                                 m_jtag_chain->load_dr(registers, 0, handles.data(), 1) && load_ir(SYM_PROGRAM, 0) &&
                                 delay(handles[0], WORD_WAIT_US) && flush(handles[0]));
            }
            // The step lock must be back before the second stage takes its own lock on the first
            // open handle.
            if (const SCX_ERROR error = m_step_lock.release(); error != SCX_OK) {
                report_jtag_error(error);
                step1_failed = true;
            }
        }
        if (step1_failed)
            ok = false;
    }

    // Widens the selection from the programmed devices to all with any operation, since those
    // merely read or erased must leave programming mode as well.
    set_active_device(device, ALL_OPERATIONS);
    SCX_OPEN* open = first_open();
    SCX_SCOPED_LOCK lock;
    if (!step1_failed && open != nullptr) {
        if (const SCX_ERROR error = lock.lock(open, LOCK_TIMEOUT_MS, LOCK_PACK_STYLE); error != SCX_OK) {
            report_jtag_error(error);
            scx_delay(open, ISP_WAIT_US);
            unlock_devices(true);
            return false;
        }
        // The scan stands before "&& ok" so that it runs whatever happened earlier; the flush, the
        // delay and the final close follow the same pattern.
        ok = load_ir(SYM_LEAVE, 0) && ok;
        // Configuration is started only when this session programmed the devices and all went well
        // so far. The clocks in run-test/idle follow the instruction to let it take effect.
        if (ok && step1_ran && initiate) {
            ok = load_ir(SYM_INIT_CONFIG, 0);
            if (ok) {
                const SCX_ERROR error = scx_run_test_idle(open, INIT_CONFIG_CLOCKS);
                if (error != SCX_OK) {
                    report_jtag_error(error);
                    ok = false;
                }
            }
        }
        ok = flush(open) && ok;
    }
    if (open != nullptr)
        ok = delay(open, ISP_WAIT_US) && ok;
    if (lock.held()) {
        if (const SCX_ERROR error = lock.release(); error != SCX_OK) {
            report_jtag_error(error);
            ok = false;
        }
    }
    return unlock_devices(true) && ok;
}
