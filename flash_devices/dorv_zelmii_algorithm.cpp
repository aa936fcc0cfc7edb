/*
 * Erases, programs, verifies, blank-checks, reads back and secures the CFM and UFM flash of
 * several devices in one JTAG chain at a time. Each operation selects its devices with
 * set_active_device, which fills the records in m_op_mask; takers lists the devices those records
 * name, and get_locked_open_ids packs their handles and takes the lock before address, instruction
 * and data are scanned. init must succeed first, as it checks the images, locks the devices and
 * enters ISP. end writes the last marker words and leaves ISP, while a failing operation does its
 * clean-up through fail.
 */
#include "flash_devices/dorv_zelmii_algorithm.h"

#include "flash_devices/dorv_client_calls.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_isp_clamp_plan.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_jtag_bsr.h"
#include "prog_fileio/pgmio_bit_vector.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "prog_fileio/pgmio_zelmii_info.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace {

constexpr u32 FAMILY_ZELMV = 50;
constexpr u32 FAMILY_GRENDAL = 71;
constexpr u32 CLAIM_CODE_MASK = 0x3FF;
constexpr u32 LOCK_PACK_STYLE = 2;
constexpr u32 OP_ERASE_OR_PROGRAM = PGM_OP_ERASE | PGM_OP_PROGRAM;
constexpr u32 OP_ISP_CLAMP = 0x40;
constexpr u32 MARKER_WORDS = 4;
// Sixteen reads of four bits give 64 bits, which are the eight bytes that check_sld joins into two
// 32-bit words.
constexpr u32 HUB_NIBBLES = 16;
constexpr u32 HUB_SELECT_BITS = 32;
constexpr u32 HUB_BUFFER_BYTES = 16;
// Five reads of 16 bits give ten bytes, so byte 9, which read_silicon_id uses as the revision, is
// the last one read.
constexpr u32 SIID_READS = 5;
// Holds 512 words of two bytes. It bounds one read_words call, and init refuses a UFM that would
// not fit.
constexpr u32 READ_BUFFER_BYTES = 1024;
// The boundary register is sized from this, so 100 cells take a 300-bit register.
constexpr u32 BSR_BITS_PER_CELL = 3;
// Silicon of these devices with revision 0 needs ten UFM erase pulses.
constexpr u32 TEN_PULSE_DEVICE_A = 1143;
constexpr u32 TEN_PULSE_DEVICE_B = 1144;
// Flash words are at most every 1,024 words' first sixteen flushed.
constexpr u32 FLUSH_MASK = 0x3F0;
// Words between two looks at the stop flag while the loop sends them a list at a time.
constexpr u32 WORDS_PER_LIST = 64;

u32 children_mask(const PGM_CHAIN_ELEMENT& element)
{
    u32 mask = 0;
    for (const PGM_CHILD_ELEMENT& child : element.children())
        mask |= child.operation_mask;
    return mask;
}

// Child 0 carries the operations asked for the CFM and child 1 those for the UFM, whichever sector
// is meant. Other areas, such as AREA_ANY and AREA_SIID, take the operations of all children
// together, so a device counts there if anything at all is asked of its children.
u32 area_mask(const PGM_CHAIN_ELEMENT& element, u32 area)
{
    switch (area) {
    case DORV_ZELMII_ALGORITHM::AREA_CFM:
        return element.get_child_operation_mask(0);
    case DORV_ZELMII_ALGORITHM::AREA_UFM0:
    case DORV_ZELMII_ALGORITHM::AREA_UFM1:
        return element.get_child_operation_mask(1);
    default:
        return element.get_child_operation_mask(0) | children_mask(element);
    }
}

// Each byte with its bits in reverse order.
constexpr std::array<u8, 256> REVERSED_BYTES = [] {
    // Built at compile time. For example b = 0x12 has bits 1 and 4 set, which become 0x40 and
    // 0x08, so its entry is 0x48.
    std::array<u8, 256> table{};
    for (u32 b = 0; b < 256; ++b)
        for (u32 i = 0; i < 8; ++i)
            if (b & (1u << i))
                table[b] |= static_cast<u8>(0x80u >> i);
    return table;
}();

// Reverses all 16 bits by reversing each byte and swapping the two. For example 0x0001 gives 0x80
// from its low byte, moved up to 0x8000. Applying it twice gives the value back.
inline u16 reverse16(u16 v)
{
    return static_cast<u16>(REVERSED_BYTES[v >> 8] | REVERSED_BYTES[v & 0xFF] << 8);
}

}  // namespace

DORV_ZELMII_ALGORITHM::DORV_ZELMII_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain,
                                             SCX_CHAIN* chain_handle, bool quiet)
    : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, "ZELMII",
                          "JTAG ISP multi-device ZELMII programming algorithm", "1.0", quiet ? 1 : 0)
{
    // The families must be set before reset_active_device, because the selection skips each
    // element whose family is not in the mask.
    set_family_mask(FAMILY_GRENDAL);
    set_family_mask(FAMILY_ZELMV);
    reset_active_device();
    m_background_programming = cfg_is_on("zelmii_background_programming");
    m_override = cfg_is_on("zelmii_override");
    // One erase pulse is the rule until read_silicon_id finds a device that needs more.
    m_erase_pulses.assign(chain_size(), 1);
    // One entry more than the chain has devices, so the packed list still ends in a null handle
    // when every device takes part.
    m_handles.assign(chain_size() + 1, nullptr);
}

DORV_ZELMII_ALGORITHM::~DORV_ZELMII_ALGORITHM() = default;

// --- selection, handles, address --------------------------------------------------------

const PGMIO_ZELMII_INFO* DORV_ZELMII_ALGORITHM::info_of(const PGM_CHAIN_ELEMENT& element) const
{
    return element.get_device() != nullptr ? pgmio_zelmii_info(*element.get_device()) : nullptr;
}

// Gives 0 for an element without flash information, which the selection then treats as a CFM that
// has already ended.
u32 DORV_ZELMII_ALGORITHM::cfm_words_of(const PGM_CHAIN_ELEMENT& element) const
{
    const PGMIO_ZELMII_INFO* info = info_of(element);
    return info != nullptr ? info->cfm_words() : 0;
}

bool DORV_ZELMII_ALGORITHM::set_active_device(u32 device_index, u32 op_mask)
{
    return set_active_device(AREA_ANY, 0, device_index, op_mask);
}

void DORV_ZELMII_ALGORITHM::reset_active_device() { set_active_device(AREA_ANY, 0, ALL_DEVICES, ALL_OPERATIONS); }

// Writes a fresh record for each chain element of the handled families and passes the table to the
// chain. word_index is compared with the CFM size whatever the area, so the UFM callers pass 0.
// With CFMs of 1000 and 3000 words, index 1000 drops the first device, sets m_boundary_hit and
// returns true; index 3000 drops both and returns false, which ends the word loops. Handles are
// not touched here, so a changed selection needs get_locked_open_ids before the next scan.
bool DORV_ZELMII_ALGORITHM::set_active_device(u32 area, u32 word_index, u32 device_index, u32 op_mask)
{
    // The value just below ALL_DEVICES also means the whole chain, as it does in set_address.
    const bool all = device_index == ALL_DEVICES || device_index == ALL_DEVICES - 1;
    if (all)
        m_n_active = 0;
    m_boundary_hit = false;
    if (area == AREA_UFM1)
        area = AREA_UFM0;
    bool goes_on = false, any = false;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !m_family_mask->test(element->get_family()))
            continue;
        const u32 position = element->get_chain_position();
        if (position >= m_op_mask.size())
            continue;
        // Operations set on the device itself count for each area, in addition to those of the
        // area's own child.
        const u32 combined = area_mask(*element, area) | element->get_operation_mask();
        bool selected = all || position == device_index;
        // Only a device with some operation in this area can mark a boundary or keep the loop
        // going. One with nothing to do must not lengthen it.
        if (combined != 0) {
            const u32 words = cfm_words_of(*element);
            if (words == word_index)
                m_boundary_hit = true;
            if (words > word_index)
                goes_on = true;
            else
                selected = false;
        }
        // What the device is asked to do, cut down to what the caller is about to do. With nothing
        // left over, bit 0 stays clear even though bits 1 and 2 follow the selection.
        const u32 eff = combined & op_mask;
        DORV_ALG_OP_MASK& record = m_op_mask[position];
        record.clear();
        record.set_first(0, selected && eff != 0);
        record.set_first(1, selected);
        record.set_first(2, selected);
        if (eff & PGM_OP_PROGRAM) {
            record.set_first(4, selected);
            record.set_first(7, selected);
        }
        // The same operation lands in a different bit when the device is also being programmed:
        // blank check goes to bit 5 then and to bit 6 otherwise. The program bits must therefore
        // be set first. Verify below splits in the same way on bit 7.
        if (eff & PGM_OP_BLANK_CHECK)
            record.set_first(record.test_first(4) ? 5 : 6, selected);
        if (eff & PGM_OP_VERIFY) {
            record.set_second(record.test_first(7) ? 0 : 1, selected);
            record.set_second(record.test_first(7) ? 2 : 3, selected);
        }
        if (eff & PGM_OP_EXAMINE)
            record.set_second(4, selected);
        if (eff & PGM_OP_SECURE)
            record.set_second(5, selected);
        any = any || record.active();
        // Counts the elements of the handled families, whether or not they were selected, and only
        // on a call for the whole chain. A call for one device leaves the former count standing.
        if (all)
            ++m_n_active;
    }
    m_jtag_chain->set_padding(device_index);
    // The chain is told after each change of the table. Code that clears an active flag by hand
    // has to make this call too.
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = all ? -1 : static_cast<i32>(device_index);
    // Both parts are needed: a CFM that reaches beyond word_index, and a device that takes part in
    // the asked operations.
    return goes_on && any;
}

std::vector<PGM_CHAIN_ELEMENT*> DORV_ZELMII_ALGORITHM::takers() const
{
    std::vector<PGM_CHAIN_ELEMENT*> out;
    for (PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && op_mask_at(element->get_chain_position()).active())
            out.push_back(element);
    return out;
}

// Packs the handles of the active devices to the front in chain order and takes the lock on the
// first of them. The list is cleared beforehand so that handles of a longer, earlier selection do
// not remain behind the new ones. Callers that already hold the lock give it back with
// unlock_first before coming here.
bool DORV_ZELMII_ALGORITHM::get_locked_open_ids()
{
    std::fill(m_handles.begin(), m_handles.end(), nullptr);
    u32 n = 0;
    for (PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && op_mask_at(element->get_chain_position()).active())
            m_handles.at(n++) = m_open_ids[get_index_of_tap_position(element->get_chain_position())];
    return dorv_client_lock(m_handles.front(), LOCK_TIMEOUT_MS, LOCK_PACK_STYLE, m_lock);
}

bool DORV_ZELMII_ALGORITHM::unlock_first() { return dorv_client_unlock(m_lock); }

// Takes the lock again on the same first handle without packing the list anew. That is enough only
// while the selection has not changed since get_locked_open_ids. With no handle it gives the lock
// back and reports failure.
bool DORV_ZELMII_ALGORITHM::relock_first()
{
    SCX_OPEN* const first = m_handles.front();
    if (first == nullptr) {
        unlock_first();
        return false;
    }
    return dorv_client_ok(m_lock.relock(first, LOCK_TIMEOUT_MS, LOCK_PACK_STYLE));
}

bool DORV_ZELMII_ALGORITHM::unlock_devices(bool all)
{
    // Quietly: the close takes the lock with the handle, and the pass has already failed.
    m_lock.release();
    return DORV_JTAG_ALGORITHM::unlock_devices(all);
}

bool DORV_ZELMII_ALGORITHM::flush() { return dorv_client_flush(m_handles.front()); }

bool DORV_ZELMII_ALGORITHM::delay(u32 us) { return dorv_client_delay(m_handles.front(), us); }

bool DORV_ZELMII_ALGORITHM::stopped() { return get_user_stop(); }

void DORV_ZELMII_ALGORITHM::progress(u64 done, u64 total) { set_percent_complete(done, total); }

// Loads a start address into each active device, and a single zero bit into the others, which
// keeps the chain's layout complete. An address at or above ALL_DEVICES - 1 asks for the start of
// the area plus offset; a smaller one is used as it stands and offset is ignored. It leaves the
// address instruction loaded, so the caller has to load its read, program or erase instruction
// afterwards.
bool DORV_ZELMII_ALGORITHM::set_address(u32 area, u32 device_index, u32 address, u32 offset)
{
    std::vector<const PGM_BIT_ARRAY*> drs(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= drs.size())
            continue;
        const u32 position = element->get_chain_position();
        PGM_BIT_ARRAY& dr = element->work_ba();
        const PGMIO_ZELMII_INFO* info = info_of(*element);
        const bool walked = device_index >= ALL_DEVICES - 1 || position == device_index;
        if (!walked || !op_mask_at(position).active() || info == nullptr) {
            dr.resize(1);
            dr.clear();
            drs[position] = &dr;
            continue;
        }
        u32 value = address;
        // Each device works out its own start here, so devices with different UFM bases can be
        // addressed in one scan.
        if (address >= ALL_DEVICES - 1) {
            if (info->ufm_bits % 16 != 0)
                DORV_INTERNAL_ERROR("(size % 16) == 0");
            switch (area) {
            case AREA_UFM0:
                value = info->ufm_base;
                break;
            case AREA_UFM1:
                // The second sector starts half way, rounded up: 512 words put it 256 words after
                // the base, and 5 words would put it 3 after.
                value = info->ufm_base + ((info->ufm_words() + 1) >> 1);
                break;
            case AREA_SIID:
                value = info->siid_address();
                break;
            default:
                value = 0;
                break;
            }
            value += offset;
        }
        const u32 width = info->address_bits;
        dr.resize(width);
        dr.clear();
        // The address goes in mirrored, its lowest bit in the highest register bit. In a register
        // of 8 bits the value 5 would set bits 7 and 5. Bits beyond the 32 of the value stay zero.
        for (u32 k = 0; k < width && k < 32; ++k)
            dr.set_bit(width - 1 - k, ((value >> k) & 1u) != 0);
        drs[position] = &dr;
    }
    // The instruction has to come first, since in JTAG it decides which data register the
    // following scan reaches.
    return load_ir(SYM_ADDRESS, 0) && m_jtag_chain->load_dr(drs, 0, m_handles.data(), 0);
}

// Takes the devices out of ISP and releases them. It does nothing when ISP was not entered, so
// failure paths may call it at any stage and more than once.
void DORV_ZELMII_ALGORITHM::close_open_ids(u32 device_index)
{
    if (!m_isp_entered)
        return;
    dorv_debug(2, "%s", "Disable for last");
    set_active_device(device_index, ALL_OPERATIONS);
    unlock_first();
    if (get_locked_open_ids()) {
        // The exit instruction must match the enable instruction that init chose by the same flag.
        // Only the background exit is followed by a wait here.
        if (m_background_programming) {
            if (load_ir(SYM_ISP_EXIT_BACKGROUND, 0))
                delay(BACKGROUND_EXIT_WAIT_US);
        } else {
            load_ir(SYM_ISP_EXIT, 0);
        }
        flush();
    }
    unlock_first();
    // Cleared even when the lock or the exit scan failed, so that a later failure path does not
    // try the exit again.
    m_isp_entered = false;
    unlock_devices(true);
}

// Common end of a failed operation; the 0 it returns lets callers write it as their own result. It
// works on the whole chain whatever device was asked for. The last unlock_devices matters when ISP
// was not entered, because close_open_ids then returns before it releases anything.
u32 DORV_ZELMII_ALGORITHM::fail(u32 device_index)
{
    (void)device_index;
    unlock_first();
    close_open_ids(ALL_DEVICES);
    unlock_devices(true);
    return 0;
}

// --- init ---------------------------------------------------------------------------------

u32 DORV_ZELMII_ALGORITHM::init(u32 device_index)
{
    set_active_device(AREA_ANY, 0, device_index, ALL_OPERATIONS);
    std::vector<u32> claims;
    bool cfm_blank = false, cfm_program = false, cfm_verify = false;
    bool ufm_blank = false, ufm_program = false, ufm_verify = false;
    for (PGM_CHAIN_ELEMENT* element : takers()) {
        const PGMIO_ZELMII_INFO* info = info_of(*element);
        // Refused here because later code follows the info pointer of a taking device without
        // testing it. Nothing is locked yet, so a plain return is enough.
        if (info == nullptr) {
            const std::string text = dorv_format_to_string("device %u (%s) has no flash information",
                                                           element->get_chain_position() + 1,
                                                           element->get_name().c_str());
            dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
            return 0;
        }
        const u32 own = element->get_operation_mask();
        const u32 cfm_ops = own | element->get_child_operation_mask(0);
        const u32 ufm_ops = own | element->get_child_operation_mask(1);
        // Program and verify take the file's data.
        const PGMIO_BITFIELD* bitfield = element->get_bitfield();
        // Securing needs the image too: the security bits are programmed by rewriting the first
        // CFM words from the file.
        const bool needs_cfm = (cfm_ops & (PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE)) != 0;
        const bool needs_ufm = (ufm_ops & (PGM_OP_PROGRAM | PGM_OP_VERIFY)) != 0;
        // Demanding the exact size keeps the later word reads inside the image, as the loops run
        // by the device's word count and file_word has no bounds of its own.
        if ((needs_cfm && (bitfield == nullptr || bitfield->get_base_address() == nullptr ||
                           bitfield->get_bit_size() != info->cfm_bits)) ||
            (needs_ufm && (bitfield == nullptr || bitfield->get_unvm_base_address() == nullptr ||
                           bitfield->get_unvm_bit_size() != info->ufm_bits))) {
            const std::string text =
                dorv_format_to_string("device %u (%s) has no CFM and UFM image of its own size to program or verify",
                                      element->get_chain_position() + 1, element->get_name().c_str());
            dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
            return 0;
        }
        // One device asking for background programming switches the whole chain to it, since ISP
        // is entered with one instruction for all.
        m_background_programming = m_background_programming || element->get_flag(PGM_FLAG_BACKGROUND_REQUEST);
        // The word loops run to the largest device; smaller ones drop out as they end.
        m_max_cfm_words = std::max(m_max_cfm_words, info->cfm_words());
        m_max_ufm_words = std::max(m_max_ufm_words, info->ufm_words());
        // The codes come from the first device that has any in use. Once the list is filled, later
        // devices add nothing.
        if (claims.empty())
            for (u32 symbol = 0; symbol < PGM_INSTR_COUNT; ++symbol) {
                const u32 code = element->instr_code(symbol) & CLAIM_CODE_MASK;
                if (code != PGM_INSTR_UNUSED)
                    claims.push_back(code);
            }
        cfm_blank |= (cfm_ops & PGM_OP_BLANK_CHECK) != 0;
        cfm_program |= (cfm_ops & PGM_OP_PROGRAM) != 0;
        cfm_verify |= (cfm_ops & PGM_OP_VERIFY) != 0;
        ufm_blank |= (ufm_ops & PGM_OP_BLANK_CHECK) != 0;
        ufm_program |= (ufm_ops & PGM_OP_PROGRAM) != 0;
        ufm_verify |= (ufm_ops & PGM_OP_VERIFY) != 0;
    }
    // The UFM is read in one chunk of at most 512 words.
    if (m_max_ufm_words > READ_BUFFER_BYTES / 2)
        DORV_INTERNAL_ERROR("m_max_ufm_words <= 512");
    // Work is counted in words. Programming counts twice, for the write and the verify after it,
    // and a separate verify then adds nothing. For 1000 words, blank check with program and verify
    // makes 3000, and verify alone makes 1000.
    auto work = [](u32 words, bool blank, bool program, bool verify) {
        return (blank ? words : 0) + (program ? 2 * words : 0) + (verify && !program ? words : 0);
    };
    m_total_work += work(m_max_cfm_words, cfm_blank, cfm_program, cfm_verify) +
                    work(m_max_ufm_words, ufm_blank, ufm_program, ufm_verify);

    bool ok = lock_devices(claims.data(), static_cast<u32>(claims.size()), true) && get_locked_open_ids();
    // The number of devices that the hub check and both identity reads below have to confirm.
    const u32 n = n_active_devices(ALL_OPERATIONS, false, false);
    if (ok && cfg_is_on("PGM_PREVENT_GRD_ASHCOMBE_ON_GRD", true))
        ok = check_sld(ALL_DEVICES) == n;
    if (ok && !m_background_programming && cfg_is_on("PGM_ENABLE_ZELM2_IO_SAG_WORKAROUND", true))
        ok = io_sag_workaround(device_index);
    if (ok)
        ok = isp_clamp(device_index);
    if (ok) {
        // The two pin steps above put their own selection into the table, so the full one must be
        // restored before the enable instructions are sent.
        set_active_device(device_index, ALL_OPERATIONS);
        if (m_override)
            ok = load_ir(SYM_OVERRIDE, 0);
        if (ok) {
            ok = load_ir(m_background_programming ? SYM_ISP_ENABLE_BACKGROUND : SYM_ISP_ENABLE, 0);
            // Set only once the enable has gone out, as it is what makes the clean-up send an exit
            // instruction.
            m_isp_entered = ok;
        }
    }
    if (ok) {
        set_active_device(AREA_ANY, 0, device_index, ALL_OPERATIONS);
        // The lock is given back and taken again so that the handles fit the selection just made,
        // and the wait gives the devices time to enter ISP before their ids are read.
        ok = unlock_first() && get_locked_open_ids() && delay(ISP_WAIT_US);
        ok = ok && read_idcode(ALL_DEVICES, true, true) == n;
        set_active_device(AREA_ANY, 0, device_index, ALL_OPERATIONS);
        ok = ok && read_silicon_id(ALL_DEVICES) == n;
    }
    if (!unlock_first())
        ok = false;
    // Cleans up in two steps, because close_open_ids acts only if ISP was entered, while the
    // devices may be locked from an earlier step.
    if (!ok) {
        close_open_ids(ALL_DEVICES);
        unlock_devices(true);
    }
    return ok ? 1 : 0;
}

// Reads the first 64 bits of each device's hub and refuses the chain when either word equals the
// known value. It returns the number of devices that passed; a match, a failed scan or a stop
// gives 0, which init sees as a count unequal to n.
u32 DORV_ZELMII_ALGORITHM::check_sld(u32 device_index)
{
    (void)device_index;
    set_active_device(AREA_SIID, 0, ALL_DEVICES, ALL_OPERATIONS);
    const std::vector<PGM_CHAIN_ELEMENT*> parts = takers();
    if (parts.empty())
        return 0;
    std::vector<const PGM_BIT_ARRAY*> drs(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= drs.size())
            continue;
        PGM_BIT_ARRAY& dr = element->work_ba();
        dr.resize(op_mask_at(element->get_chain_position()).active() ? HUB_SELECT_BITS : 1);
        dr.clear();
        drs[element->get_chain_position()] = &dr;
    }
    // Positions that take no part get a buffer as well, so that the loop read has a target for
    // each place in the chain.
    std::vector<std::vector<u8>> buffers(device_chain().size(), std::vector<u8>(HUB_BUFFER_BYTES, 0));
    std::vector<u8*> outs(device_chain().size());
    for (size_t i = 0; i < buffers.size(); ++i)
        outs[i] = buffers[i].data();
    if (!load_ir(SYM_HUB_SELECT, 0) || !m_jtag_chain->load_dr(drs, 0, m_handles.data(), 0) ||
        !load_ir(SYM_HUB_DATA, 0) || !m_jtag_chain->read_dr_loop(outs.data(), 4, m_handles.data(), HUB_NIBBLES, 0))
        return 0;
    if (stopped())
        return 0;
    u32 count = 0;
    for (PGM_CHAIN_ELEMENT* element : parts) {
        const u8* b = buffers[element->get_chain_position()].data();
        // Bytes arrive lowest first: 0x78, 0x56, 0x34, 0x12 make 0x12345678.
        const u32 word0 = u32{b[0]} | u32{b[1]} << 8 | u32{b[2]} << 16 | u32{b[3]} << 24;
        const u32 word1 = u32{b[4]} | u32{b[5]} << 8 | u32{b[6]} << 16 | u32{b[7]} << 24;
        const std::string line = dorv_format_to_string("SLD 0 0x%08X SLD 1 0x%08X", word0, word1);
        dorv_debug(2, "%s", line.c_str());
        // One matching word is enough to refuse the device, and the first such device ends the
        // check.
        if (word0 == VANQE_HUB_WORD_0 || word1 == VANQE_HUB_WORD_1) {
            dorv_post(EDORV_GRENDAL_ASHCOMBE_ERROR(element->get_chain_position() + 1));
            return 0;
        }
        ++count;
    }
    return count;
}

// Fills the boundary register of each device that does not use ISP clamp with ones, using SAMPLE
// for the load and BYPASS to finish. It builds its own selection without looking at the requested
// operations, so the caller must select again afterwards. If no device qualifies it succeeds
// without a scan.
bool DORV_ZELMII_ALGORITHM::io_sag_workaround(u32 device_index)
{
    bool any = false;
    std::vector<const PGM_BIT_ARRAY*> drs(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= drs.size())
            continue;
        const u32 position = element->get_chain_position();
        PGM_BIT_ARRAY& dr = element->work_ba();
        dr.resize(1);
        dr.clear();
        drs[position] = &dr;
        // Each position starts as a one-bit, inactive place, and only a device that passes the
        // tests below is switched on again.
        m_op_mask[position].set_active(false);
        const u32 family = element->get_family();
        if ((family != FAMILY_GRENDAL && family != FAMILY_ZELMV) ||
            (device_index != ALL_DEVICES && position != device_index) || element->get_device() == nullptr)
            continue;
        PGM_JTAG_BSR bsr(0, false);
        if (!pgm_get_jtag_bsr(*element->get_device(), bsr) || bsr.uses_isp_clamp())
            continue;
        m_op_mask[position].set_active(true);
        dr.resize(BSR_BITS_PER_CELL * bsr.cell_count());
        dr.fill(true);
        any = true;
    }
    m_jtag_chain->set_mask(m_op_mask.data());
    if (!any)
        return true;
    // m_handles still belongs to the selection made by init, so the handles for this one are
    // gathered separately, closed by a null.
    std::vector<SCX_OPEN*> opens;
    for (PGM_CHAIN_ELEMENT* element : takers())
        opens.push_back(m_open_ids[get_index_of_tap_position(element->get_chain_position())]);
    opens.push_back(nullptr);
    return load_ir(SYM_SAMPLE, 0) && m_jtag_chain->load_dr(drs, 0, opens.data(), 0) && load_ir(SYM_BYPASS, 0);
}

// Readies the boundary registers before ISP is entered, so the pins have their values when the
// outputs are taken over. Background programming leaves the pins alone, so there is nothing to do
// then, nor when the plan names no clamped device.
bool DORV_ZELMII_ALGORITHM::isp_clamp(u32 device_index)
{
    set_active_device(device_index, OP_ISP_CLAMP);
    if (m_background_programming)
        return true;
    DORV_ISP_CLAMP_PLAN plan;
    if (!dorv_plan_isp_clamp(device_chain(), [this](u32 at) { return op_mask_at(at).active(); }, plan))
        return false;
    if (plan.clamped.empty())
        return true;
    std::vector<SCX_OPEN*> opens;
    for (PGM_CHAIN_ELEMENT* element : takers())
        opens.push_back(m_open_ids[get_index_of_tap_position(element->get_chain_position())]);
    opens.push_back(nullptr);
    // Sample the pins, then preload what they are to hold while the flash is written.
    if (!load_ir(SYM_SAMPLE, 0) || !m_jtag_chain->read_dr(plan.registers, false, 0, opens.data(), 0))
        return false;
    // The preload is worked out from the registers that the read has just filled, so the queued
    // read has to be through before the plan is used.
    if (!dorv_client_ok(scx_flush(opens.front())))
        return false;
    const std::vector<const PGM_BIT_ARRAY*> preload = dorv_isp_clamp_preload(plan);
    return m_jtag_chain->load_dr(preload, 0, opens.data(), 0);
}

// Reads ten bytes from each device and looks for them in the list of ids that belongs to its type.
// It returns the number matched. It also decides the erase pulses, so it has to run before erase.
u32 DORV_ZELMII_ALGORITHM::read_silicon_id(u32 device_index)
{
    set_active_device(AREA_SIID, 0, ALL_DEVICES, ALL_OPERATIONS);
    const std::vector<PGM_CHAIN_ELEMENT*> parts = takers();
    if (parts.empty())
        return 0;
    std::vector<std::vector<u8>> buffers(device_chain().size());
    std::vector<u8*> outs(device_chain().size());
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= buffers.size())
            continue;
        const u32 at = element->get_chain_position();
        buffers[at].assign(op_mask_at(at).active() ? READ_BUFFER_BYTES : 1, 0);
        outs[at] = buffers[at].data();
    }
    if (!set_address(AREA_SIID, device_index, ALL_DEVICES) || !load_ir(SYM_READ, 0) ||
        !m_jtag_chain->read_dr_loop(outs.data(), WORD_BITS, m_handles.data(), SIID_READS, 0))
        return 0;
    if (stopped())
        return 0;
    u32 count = 0;
    for (PGM_CHAIN_ELEMENT* element : parts) {
        const u32 position = element->get_chain_position();
        const PGMIO_ZELMII_INFO& info = *info_of(*element);
        const u32 n = info.n_siid;
        // The entries lie end to end in one table, so they must share it evenly and be whole
        // bytes. With 160 bits and 2 entries, each has 80 bits or 10 bytes, and entry 1 starts at
        // byte 10.
        if (n == 0 || info.n_total_siid_bits % n != 0)
            DORV_INTERNAL_ERROR("(n_total_siid_bits % n_siid) == 0");
        if ((info.n_total_siid_bits / n) % 8 != 0)
            DORV_INTERNAL_ERROR("(n_total_siid_bits/n_siid) % 8 == 0");
        const u32 bytes = info.n_total_siid_bits / n / 8;
        const u32 family = element->get_family();
        const u32 swid = pgm_get_swid(*element->get_device(), 0) & 0xFF;
        const u8* matched = nullptr;
        for (u32 i = 0; i < n && matched == nullptr; ++i) {
            const u8* entry = info.siid_entries.data() + static_cast<size_t>(i) * bytes;
            const u8 flag = info.siid_flags.at(i);
            // The family's own ids always; the others only with the element's compatibility switch.
            bool compared = element->unobscure_zelm_pof_compatible_ini();
            // The first family takes entries flagged 0. The second takes those flagged 1, and only
            // if byte 9 equals the low byte of the device's software id. A shorter entry has no
            // byte 9, hence the length test before it.
            if (family == FAMILY_GRENDAL)
                compared = compared || flag == 0;
            else if (family == FAMILY_ZELMV)
                compared = compared || (flag == 1 && bytes > 9 && entry[9] == swid);
            if (compared && std::memcmp(buffers[position].data(), entry, bytes) == 0)
                matched = entry;
        }
        // Leaving the loop keeps the count below the expected number, which is how init learns of
        // the failure.
        if (matched == nullptr) {
            dorv_post(EDORV_DEVICE_SIID_ERROR(position + 1));
            break;
        }
        const std::string text =
            dorv_format_to_string("%c%c%c%c%c%c%c%c-%d", matched[0], matched[1], matched[2], matched[3], matched[4],
                                  matched[5], matched[6], matched[7], bytes > 9 ? matched[9] : 0);
        dorv_post(IDORV_DISPLAY_SIID(position + 1, text.c_str()));
        ++count;
        // Cleared first, so that a flag left from another run does not outlive a device that now
        // needs one pulse.
        element->set_flag(PGM_FLAG_ERASE_PULSES, false);
        const u32 number = element->get_device()->device_number();
        if ((number == TEN_PULSE_DEVICE_A || number == TEN_PULSE_DEVICE_B) && bytes > 9 && matched[9] == 0) {
            m_erase_pulses.at(position) = TEN_PULSES;
            element->set_flag(PGM_FLAG_ERASE_PULSES, true);
        }
        // Later devices are matched too, whatever this one's erase pulses.
    }
    return count;
}

// --- erase and program ----------------------------------------------------------------------

u32 DORV_ZELMII_ALGORITHM::erase(u32 device_index)
{
    if (device_index == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_ERASE("ZELMII/ZELMV"));
    else
        dorv_post(IDORV_PERFORMING_ERASE_ON_DEVICE(device_index + 1));
    bool ok = true;
    for (u32 area : {AREA_UFM1, AREA_UFM0, AREA_CFM}) {
        if (!ok)
            break;
        set_active_device(area, 0, device_index, OP_ERASE_OR_PROGRAM);
        std::vector<PGM_CHAIN_ELEMENT*> parts = takers();
        if (parts.empty())
            continue;
        // The CFM keeps this single long pulse; only the UFM can need several.
        u32 pulses = 1, first_delay = LONG_ERASE_US;
        if (area != AREA_CFM) {
            bool all_many = true;
            for (PGM_CHAIN_ELEMENT* element : parts) {
                const u32 p = m_erase_pulses.at(element->get_chain_position());
                pulses = std::max(pulses, p);
                all_many = all_many && p > 1;
            }
            // The first wait is short only if every device here takes several pulses. With devices
            // needing 1 and 10, the first wait is long enough for the one-pulse device, which is
            // then dropped, and nine short pulses follow for the other. With 10 and 10, all ten
            // are short.
            if (all_many)
                first_delay = SHORT_ERASE_US;
        }
        ok = unlock_first() && get_locked_open_ids();
        for (u32 p = 0; p < pulses && ok; ++p) {
            const u32 wait = p == 0 ? first_delay : SHORT_ERASE_US;
            bool dropped = false;
            for (PGM_CHAIN_ELEMENT* element : parts) {
                const u32 position = element->get_chain_position();
                // p counts from 0, so a device with one pulse is still in at p = 0 and out from p
                // = 1. parts was listed before any drop, hence the test of the active flag.
                if (m_op_mask[position].active() && m_erase_pulses.at(position) <= p) {
                    m_op_mask[position].set_active(false);
                    dropped = true;
                }
            }
            if (dropped) {
                m_jtag_chain->set_mask(m_op_mask.data());
                // With a device gone the handle list no longer fits the mask, so it is packed
                // again before the next scan.
                ok = unlock_first() && get_locked_open_ids();
            }
            // Address and erase instruction are sent anew for each pulse, and the flush makes the
            // pulse take effect before the next is prepared.
            ok = ok && set_address(area, device_index, ALL_DEVICES) && load_ir(SYM_ERASE, 0) && delay(wait) && flush();
        }
    }
    if (!unlock_first())
        ok = false;
    if (!ok)
        return fail(device_index);
    return 1;
}

// Gives one word in file order, with the security and marker bits overridden on request: -1 leaves
// the file's bit, 0 clears it and any other value that is not negative sets it. The overrides
// apply only to the first four CFM words. Without an image the word is all ones, the same as
// erased flash. The caller must keep w inside the image.
u16 DORV_ZELMII_ALGORITHM::file_word(const PGM_CHAIN_ELEMENT& element, bool ufm, u32 w, int security,
                                     int marker) const
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    const u8* image = bitfield == nullptr ? nullptr : ufm ? bitfield->get_unvm_base_address()
                                                            : bitfield->get_base_address();
    // Word w is bits 16w..16w+15: bytes 2w and 2w + 1, least significant first.
    const u16 word_in_file =
        image != nullptr ? static_cast<u16>(image[2 * static_cast<size_t>(w)] | image[2 * static_cast<size_t>(w) + 1] << 8)
                         : 0xFFFF;
    u16 word = word_in_file;
    if (!ufm && w < MARKER_WORDS) {
        const PGMIO_ZELMII_INFO& info = *info_of(element);
        // A position counts bits from the start of the CFM. For example bit 35 lies in word 2, as
        // 35 / 16 = 2, at bit 3 of that word; calls for the other words leave it alone.
        auto force = [&](u32 position, int value) {
            if (value < 0 || position / WORD_BITS != w)
                return;
            const u16 bit = static_cast<u16>(1u << (position % WORD_BITS));
            word = static_cast<u16>(value != 0 ? (word | bit) : (word & ~bit));
        };
        force(info.security_bit_1, security);
        force(info.security_bit_2, security);
        force(info.marker_bit, marker);
    }
    return word;
}

// Fills out, which needs 2 * n bytes, with n CFM words as they appear on the scan path. The first
// four words go through file_word for their overrides, and the rest are converted directly. With
// first = 2 and n = 5, words 2 and 3 take the slow way and words 4 to 6 the fast one.
void DORV_ZELMII_ALGORITHM::shifted_file_words(const PGM_CHAIN_ELEMENT& element, u32 first, u32 n, int security,
                                               int marker, u8* out) const
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    const u8* image = bitfield == nullptr ? nullptr : bitfield->get_base_address();
    u32 k = 0;
    for (; k < n && first + k < MARKER_WORDS; ++k) {
        const u16 shifted = reverse16(file_word(element, false, first + k, security, marker));
        out[2 * k] = static_cast<u8>(shifted);
        out[2 * k + 1] = static_cast<u8>(shifted >> 8);
    }
    // Past the marker words a word is the file's as it stands, its bytes swapped and each
    // reversed (reverse16 a byte at a time); without an image, ones.
    if (image == nullptr) {
        std::memset(out + 2 * size_t{k}, 0xFF, 2 * size_t{n - k});
        return;
    }
    const u8* from = image + 2 * static_cast<size_t>(first);
    // k goes on from the first loop, so from and out stay in step. File bytes 0x01, 0x00 come out
    // as 0x00, 0x80, which is what reverse16 gives for the word 0x0001.
    for (; k < n; ++k) {
        out[2 * k] = REVERSED_BYTES[from[2 * k + 1]];
        out[2 * k + 1] = REVERSED_BYTES[from[2 * k]];
    }
}

void DORV_ZELMII_ALGORITHM::build_word_drs(bool ufm, u32 w, int security, int marker)
{
    build_word_drs(ufm, w, security, marker, enable_zeros_programming());
}

// Sizes and fills the work register of each element: 16 bits for an active one, one zero bit for
// the rest. With zeros set the word stays cleared and the file is not read. It has to run again
// when the selection changes, since the sizes depend on it.
void DORV_ZELMII_ALGORITHM::build_word_drs(bool ufm, u32 w, int security, int marker, bool zeros)
{
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        PGM_BIT_ARRAY& dr = element->work_ba();
        if (!op_mask_at(element->get_chain_position()).active()) {
            dr.resize(1);
            dr.clear();
            continue;
        }
        dr.resize(WORD_BITS);
        dr.clear();
        if (zeros)
            continue;
        // The register shifts the word's most significant bit first.
        const u16 shifted = reverse16(file_word(*element, ufm, w, security, marker));
        dr.bits()[0] = static_cast<u8>(shifted);
        dr.bits()[1] = static_cast<u8>(shifted >> 8);
    }
}

// Remembers, for each active device, where its register bits and its image lie, so that the next
// words can be written without walking the chain. The pointers hold only until a register is
// resized or the selection changes, so it must follow build_word_drs each time. With zeros the
// list stays empty, and write_word_slots then leaves the cleared registers as they are.
void DORV_ZELMII_ALGORITHM::note_word_slots(bool ufm, bool zeros)
{
    m_word_slots.clear();
    if (zeros)
        return;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !op_mask_at(element->get_chain_position()).active())
            continue;
        const PGMIO_BITFIELD* bitfield = element->get_bitfield();
        const u8* image = bitfield == nullptr ? nullptr
                          : ufm              ? bitfield->get_unvm_base_address()
                                             : bitfield->get_base_address();
        m_word_slots.push_back({element->work_ba().bits(), image});
    }
}

// Puts word w into the registers in place. The marker words need no special case here, because the
// program loops leave those bits as the file has them.
void DORV_ZELMII_ALGORITHM::write_word_slots(u32 w)
{
    for (const WORD_SLOT& slot : m_word_slots) {
        // As file_word without markers (bytes 2w and 2w + 1, least significant first), then
        // reverse16 a byte at a time; without an image, ones.
        if (slot.image == nullptr) {
            slot.dr[0] = 0xFF;
            slot.dr[1] = 0xFF;
            continue;
        }
        const u8* bytes = slot.image + 2 * static_cast<size_t>(w);
        slot.dr[0] = REVERSED_BYTES[bytes[1]];
        slot.dr[1] = REVERSED_BYTES[bytes[0]];
    }
}

// Points at the elements' own work registers, so later changes of their bits or size are seen
// without calling this again.
void DORV_ZELMII_ALGORITHM::point_word_drs()
{
    m_word_drs.assign(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && element->get_chain_position() < m_word_drs.size())
            m_word_drs[element->get_chain_position()] = &element->work_ba();
}

bool DORV_ZELMII_ALGORITHM::load_word_drs_and_wait()
{
    point_word_drs();
    return m_jtag_chain->load_dr_then_wait(m_word_drs, m_handles.data(), PROGRAM_WAIT_US);
}

// Gives the end of the next run of words, which is always beyond w as long as next_change is. It
// must not pass next_change, because the program loop finds a change only by meeting that exact
// word.
u32 DORV_ZELMII_ALGORITHM::words_list_end(u32 w, u32 next_change) const
{
    // The next word after which the loop flushes: its count leaves no bit of the mask set.
    const u32 flush_at = ((w + 1) & FLUSH_MASK) == 0 ? w + 1 : ((w + 1) | FLUSH_MASK | (FLUSH_MASK - 1)) + 1;
    // For w = 20 the flush point is 1024, so the run ends at 84. For w = 1000 it ends at 1024
    // instead of 1064. For w = 1024 the count 1025 already has no mask bit set, so the run is a
    // single word.
    return std::min({w + WORDS_PER_LIST, flush_at, next_change, m_max_cfm_words});
}

// Programs words w up to but not including end for an unchanged selection. The registers must
// already be built and their slots noted.
bool DORV_ZELMII_ALGORITHM::program_relocked_words(u32 w, u32 end)
{
    if (!m_jtag_chain->start_relocked_words(m_word_drs, m_handles.data())) {
        // No list can carry the words: one by one, as the loop makes them.
        for (u32 v = w; v < end; ++v) {
            write_word_slots(v);
            if (!relock_first() || !m_jtag_chain->load_dr_then_wait(m_word_drs, m_handles.data(), PROGRAM_WAIT_US))
                return false;
        }
        return true;
    }
    // Each word as the loop makes it one by one: the lock given back and taken again, the
    // word's registers and its program time.
    for (u32 v = w; v < end; ++v) {
        // The word has to be in the registers before it is added, as the same registers serve each
        // word of the run.
        write_word_slots(v);
        m_jtag_chain->add_relocked_word(LOCK_TIMEOUT_MS, LOCK_PACK_STYLE, PROGRAM_WAIT_US);
    }
    bool held = true;
    const bool ok = m_jtag_chain->run_relocked_words(m_handles.front(), held);
    // If the run ended without the lock, m_lock is told, so that its own record agrees and it is
    // not given back a second time.
    if (!held)
        m_lock.given_back();
    return ok;
}

// Lists the words at which the selection has to be worked out again: 0 and the end of each CFM,
// sorted and without repeats. CFMs of 3000, 1000 and 3000 words give 0, 1000, 3000. The 0 makes
// the first pass of the program loop build the registers.
std::vector<u32> DORV_ZELMII_ALGORITHM::cfm_selection_changes() const
{
    std::vector<u32> at{0};
    for (const PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr)
            at.push_back(cfm_words_of(*element));
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    return at;
}

// Writes the CFM word by word to all selected devices at once, then the UFM. Words at a change in
// the selection go the long way, with new handles and registers. Those in between take the run of
// words if m_lock allows it, or else one word per lock. The devices count the address up
// themselves, so it is sent again only when a device drops out. The result is the number of
// devices across the chain that have programming to do.
u32 DORV_ZELMII_ALGORITHM::program(u32 device_index)
{
    if (device_index == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_PROGRAM());
    else
        dorv_post(IDORV_PERFORMING_PROGRAM_ON_DEVICE(device_index + 1));
    set_active_device(AREA_CFM, 0, device_index, PGM_OP_PROGRAM);
    bool ok = true;
    if (!takers().empty()) {
        ok = get_locked_open_ids() && set_address(AREA_CFM, device_index, ALL_DEVICES) && load_ir(SYM_PROGRAM, 0);
        const bool zeros = enable_zeros_programming();
        const std::vector<u32> changes = cfm_selection_changes();
        auto next_change = changes.begin();
        point_word_drs();
        u32 w = 0;
        while (ok) {
            if (stopped()) {
                ok = false;
                break;
            }
            if (w >= m_max_cfm_words)
                break;
            // Between the ends of the elements' CFMs the selection, the handles and the
            // words' registers stay as they are: only the lock is taken again.
            const bool may_change = next_change != changes.end() && *next_change == w;
            // Not possible at w = 0, which is always a change, so the registers and slots exist by
            // the time a run starts.
            if (!may_change && m_lock.holds_once(m_handles.front())) {
                m_boundary_hit = false;
                const u32 end = words_list_end(w, next_change != changes.end() ? *next_change : m_max_cfm_words);
                ok = program_relocked_words(w, end);
                w = end;
                // The mask leaves out the low four bits and those above bit 9, so this holds after
                // word counts 1 to 15, then 1024 to 1039, and so on every 1024 words.
                if (ok && (w & FLUSH_MASK) == 0) {
                    ok = flush();
                    progress(u64{m_work_done} + w, m_total_work);
                }
                m_programmed = ok;
                continue;
            }
            if (may_change) {
                ++next_change;
                const bool goes_on = set_active_device(AREA_CFM, w, device_index, PGM_OP_PROGRAM);
                // No device has a word left here, which is the normal end, so ok stays true.
                if (!goes_on)
                    break;
                ok = unlock_first() && get_locked_open_ids();
                // A device ended exactly at w, so the rest are given their place again.
                // set_address loads its own instruction, which is why the program instruction has
                // to follow it.
                if (ok && m_boundary_hit)
                    ok = set_address(AREA_CFM, device_index, w) && load_ir(SYM_PROGRAM, 0);
            } else {
                m_boundary_hit = false;
                ok = relock_first();
            }
            if (ok) {
                // Between the changes only the bits of the registers change.
                if (may_change) {
                    // The -1 pair writes the file's own security and marker bits; end puts the
                    // final values in later.
                    build_word_drs(false, w, -1, -1, zeros);
                    note_word_slots(false, zeros);
                } else {
                    write_word_slots(w);
                }
                ok = m_jtag_chain->load_dr_then_wait(m_word_drs, m_handles.data(), PROGRAM_WAIT_US);
            }
            ++w;
            if (ok && (w & FLUSH_MASK) == 0) {
                ok = flush();
                progress(u64{m_work_done} + w, m_total_work);
            }
            m_programmed = ok;
        }
        if (ok)
            ok = flush();
        // verify and end go by this flag: verify wipes the devices on a mismatch only if it is
        // set, and end writes the marker words only then.
        m_programmed = ok;
        m_work_done += w;
        if (!unlock_first())
            ok = false;
    }
    if (ok)
        ok = program_ufm(device_index);
    if (!ok)
        return fail(device_index);
    return n_active_devices(PGM_OP_PROGRAM, false, false, ALL_DEVICES);
}

// Takes the devices whose UFM is no longer than w out of the selection. It edits the table
// directly because set_active_device measures a word index against the CFM, not the UFM. The
// handles are left alone, so a true result tells the caller to pack them again.
bool DORV_ZELMII_ALGORITHM::drop_ended_ufm(u32 w)
{
    bool dropped = false;
    // The taking-part elements, without a list of them per word.
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !op_mask_at(element->get_chain_position()).active())
            continue;
        const u32 at = element->get_chain_position();
        if (info_of(*element)->ufm_words() <= w) {
            m_op_mask[at].set_active(false);
            dropped = true;
        }
    }
    if (dropped)
        m_jtag_chain->set_mask(m_op_mask.data());
    return dropped;
}

// Writes both UFM sectors in one count of words, starting at the base of the first. It returns
// true when no device has UFM programming to do.
bool DORV_ZELMII_ALGORITHM::program_ufm(u32 device_index)
{
    set_active_device(AREA_UFM0, 0, device_index, PGM_OP_PROGRAM);
    if (takers().empty())
        return true;
    bool ok = get_locked_open_ids() && set_address(AREA_UFM0, device_index, ALL_DEVICES) && load_ir(SYM_PROGRAM, 0);
    const bool zeros = enable_zeros_programming();
    point_word_drs();
    // The registers are built again wherever the selection may have changed.
    bool rebuild = true;
    u32 w = 0;
    while (ok && w < m_max_ufm_words) {
        if (stopped()) {
            ok = false;
            break;
        }
        // A device whose own UFM has ended leaves the loop; the others go on at w.
        if (drop_ended_ufm(w)) {
            if (takers().empty())
                break;
            ok = unlock_first() && get_locked_open_ids() && set_address(AREA_UFM0, device_index, ALL_DEVICES, w) &&
                 load_ir(SYM_PROGRAM, 0);
            if (!ok)
                break;
            rebuild = true;
        }
        if (rebuild) {
            build_word_drs(true, w, -1, -1, zeros);
            note_word_slots(true, zeros);
            rebuild = false;
        } else {
            write_word_slots(w);
        }
        ok = m_jtag_chain->load_dr_then_wait(m_word_drs, m_handles.data(), PROGRAM_WAIT_US);
        ++w;
        if (ok && w == m_max_ufm_words / 2 - 1) {
            ok = flush();
            progress(u64{m_work_done} + w, m_total_work);
            // The device goes on into sector 1 by itself: no new address.
            ok = ok && set_active_device(AREA_UFM1, 0, device_index, PGM_OP_PROGRAM);
            // The call before this one selects from scratch and so brings back devices that had
            // already ended, which must be taken out again.
            drop_ended_ufm(w);
            rebuild = true;
        }
    }
    if (ok)
        ok = flush();
    // Reported on failure and early ends as well, with the words actually reached.
    progress(u64{m_work_done} + w, m_total_work);
    m_work_done += w;
    if (!unlock_first())
        ok = false;
    return ok;
}

// --- reads --------------------------------------------------------------------------------

bool DORV_ZELMII_ALGORITHM::read_words(std::vector<std::vector<u8>>& read, u32 n_words)
{
    std::vector<u8*> outs(device_chain().size(), nullptr);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= outs.size())
            continue;
        const u32 at = element->get_chain_position();
        read[at].assign(op_mask_at(at).active() ? READ_BUFFER_BYTES : 1, 0);
        outs[at] = read[at].data();
    }
    return m_jtag_chain->read_dr_loop(outs.data(), WORD_BITS, m_handles.data(), n_words, 0);
}

// Reads the CFM in chunks and hands each to chunk, which returns false to stop with a failure. The
// selection and the lock are still in force during that call, so the callback may use takers. Like
// programming, it sends a new address only when a device has dropped out.
bool DORV_ZELMII_ALGORITHM::read_cfm(u32 device_index, u32 op, u32 read_instruction, const CHUNK& chunk)
{
    set_active_device(AREA_CFM, 0, device_index, op);
    if (takers().empty())
        return true;
    bool ok = get_locked_open_ids() && set_address(AREA_CFM, device_index, ALL_DEVICES) &&
              load_ir(read_instruction, 0);
    std::vector<std::vector<u8>> read(device_chain().size());
    u32 w = 0;
    while (ok && w < m_max_cfm_words) {
        if (stopped()) {
            ok = false;
            break;
        }
        // False means that no device has words left, so the loop ends with ok still true.
        if (!set_active_device(AREA_CFM, w, device_index, op))
            break;
        ok = unlock_first() && get_locked_open_ids();
        if (ok && m_boundary_hit)
            ok = set_address(AREA_CFM, device_index, w) && load_ir(read_instruction, 0);
        if (!ok)
            break;
        // A chunk ends where a taking-part device's CFM ends, so it drops out before
        // the next one.
        u32 n = std::min(READ_CHUNK_WORDS, m_max_cfm_words - w);
        // With CFMs of 1000 and 3000 words and w = 900, the chunk is held to 100 words, so the
        // next selection falls exactly on the boundary and sets m_boundary_hit.
        for (PGM_CHAIN_ELEMENT* element : takers()) {
            const u32 words = cfm_words_of(*element);
            if (words > w && words < w + n)
                n = words - w;
        }
        ok = read_words(read, n) && chunk(w, n, read);
        w += n;
    }
    // Added only now, so during the loop the callbacks report m_work_done plus their own position.
    m_work_done += w;
    if (!unlock_first())
        ok = false;
    return ok;
}

// Compares the buffers of each taking device and posts an error for each one that differs, going
// on so that all of them are named. A buffer shorter than the compared length counts as a
// difference. own_ufm is for chains with unequal UFMs: a device with 256 words is compared over
// 512 bytes even when 512 words were read.
bool DORV_ZELMII_ALGORITHM::compare_data(const std::vector<std::vector<u8>>& read,
                                         const std::vector<std::vector<u8>>& expected, u32 all_bytes, bool blank,
                                         bool own_ufm)
{
    bool same = true;
    for (PGM_CHAIN_ELEMENT* element : takers()) {
        const u32 at = element->get_chain_position();
        const u32 n_bytes = own_ufm ? std::min(all_bytes, 2 * info_of(*element)->ufm_words()) : all_bytes;
        if (read[at].size() < n_bytes || expected[at].size() < n_bytes ||
            std::memcmp(read[at].data(), expected[at].data(), n_bytes) != 0) {
            dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(blank ? "Blank-Check" : "Verify", at + 1));
            same = false;
        }
    }
    return same;
}

// Compares CFM and then UFM with the file, including devices that are only programmed.
// read_instruction picks the margin for the CFM alone; the UFM is read normally. The result is the
// number of devices verified, or 0 on a mismatch.
u32 DORV_ZELMII_ALGORITHM::verify(u32 device_index, u32 read_instruction)
{
    const char* prefix = read_instruction == SYM_READ_HIGH_MARGIN  ? "high-margin "
                         : read_instruction == SYM_READ_LOW_MARGIN ? "low-margin "
                                                                   : "";
    if (device_index == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_VERIFY(prefix));
    else
        dorv_post(IDORV_PERFORMING_VERIFY_ON_DEVICE(prefix, device_index + 1));
    const bool zeros = enable_zeros_programming();
    bool ok = true;
    if (!cfg_is_on("dorv_ignore_verify_after_programming")) {
        std::vector<std::vector<u8>> expected(device_chain().size());
        ok = read_cfm(device_index, PGM_OP_PROGRAM | PGM_OP_VERIFY, read_instruction,
                      [&](u32 first, u32 n, std::vector<std::vector<u8>>& read) {
                          for (PGM_CHAIN_ELEMENT* element : takers()) {
                              const u32 at = element->get_chain_position();
                              // A device being programmed in this run still has its marker bit at
                              // 1, as end clears it later. One that is only verified is expected
                              // to have it cleared already.
                              const bool programs = ((element->get_operation_mask() |
                                                      element->get_child_operation_mask(0)) &
                                                     PGM_OP_PROGRAM) != 0;
                              expected[at].assign(2 * n, 0);
                              if (zeros)
                                  continue;
                              shifted_file_words(*element, first, n, 1, programs ? 1 : 0, expected[at].data());
                          }
                          const bool same = compare_data(read, expected, 2 * n, false);
                          progress(u64{m_work_done} + first + n, m_total_work);
                          return same;
                      });
    }
    if (ok)
        ok = verify_unvm(device_index, SYM_READ);
    if (!ok) {
        // The wipe has to come before fail, which leaves ISP. Devices that were not programmed in
        // this run keep their contents.
        if (m_programmed)
            erase(ALL_DEVICES);
        fail(device_index);
    }
    // Can only take the flag down, which keeps end from writing marker words over contents that
    // failed.
    if (m_programmed)
        m_programmed = ok;
    return ok ? n_active_devices(PGM_OP_PROGRAM | PGM_OP_VERIFY, false, false, device_index) : 0;
}

// Reads the whole UFM in one go and compares it with the file. The setting that skips verification
// counts as success here, the same as having no device to check.
bool DORV_ZELMII_ALGORITHM::verify_unvm(u32 device_index, u32 read_instruction)
{
    set_active_device(AREA_UFM0, 0, device_index, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    if (cfg_is_on("dorv_ignore_verify_after_programming") || takers().empty())
        return true;
    const bool zeros = enable_zeros_programming();
    std::vector<std::vector<u8>> read(device_chain().size()), expected(device_chain().size());
    bool ok = get_locked_open_ids() && set_address(AREA_UFM0, device_index, ALL_DEVICES) &&
              load_ir(read_instruction, 0) && read_words(read, m_max_ufm_words);
    if (ok) {
        for (PGM_CHAIN_ELEMENT* element : takers()) {
            const u32 at = element->get_chain_position();
            expected[at].assign(2 * m_max_ufm_words, 0);
            const u32 own = info_of(*element)->ufm_words();
            for (u32 k = 0; k < m_max_ufm_words && !zeros; ++k) {
                // Words past a device's own UFM are filled with zeros only to give the buffers one
                // length; the compare stops before them.
                const u16 word = k < own ? reverse16(file_word(*element, true, k, -1, -1)) : 0;
                expected[at][2 * k] = static_cast<u8>(word);
                expected[at][2 * k + 1] = static_cast<u8>(word >> 8);
            }
        }
        ok = compare_data(read, expected, 2 * m_max_ufm_words, false, true);
    }
    m_work_done += m_max_ufm_words;
    progress(m_work_done, m_total_work);
    if (!unlock_first())
        ok = false;
    return ok;
}

// Compares both areas with ones. The expected bytes need no bit reversal, as a word of ones reads
// the same both ways.
u32 DORV_ZELMII_ALGORITHM::blank_check(u32 device_index)
{
    if (device_index == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_BLANK_CHECK());
    else
        dorv_post(IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(device_index + 1));
    std::vector<std::vector<u8>> expected(device_chain().size(), std::vector<u8>(READ_BUFFER_BYTES, 0xFF));
    bool ok = read_cfm(device_index, PGM_OP_BLANK_CHECK, SYM_READ,
                       [&](u32 first, u32 n, std::vector<std::vector<u8>>& read) {
                           const bool same = compare_data(read, expected, 2 * n, true);
                           progress(u64{m_work_done} + first + n, m_total_work);
                           return same;
                       });
    if (ok)
        ok = blank_check_ufm(device_index);
    if (!ok)
        return fail(device_index);
    return n_active_devices(PGM_OP_BLANK_CHECK, false, false, ALL_DEVICES);
}

// Passes own_ufm to the compare, so what a smaller device returns beyond its UFM does not count
// against it.
bool DORV_ZELMII_ALGORITHM::blank_check_ufm(u32 device_index)
{
    set_active_device(AREA_UFM0, 0, device_index, PGM_OP_BLANK_CHECK);
    if (takers().empty())
        return true;
    std::vector<std::vector<u8>> read(device_chain().size()),
        expected(device_chain().size(), std::vector<u8>(READ_BUFFER_BYTES, 0xFF));
    bool ok = get_locked_open_ids() && set_address(AREA_UFM0, device_index, ALL_DEVICES) && load_ir(SYM_READ, 0) &&
              read_words(read, m_max_ufm_words) && compare_data(read, expected, 2 * m_max_ufm_words, true, true);
    m_work_done += m_max_ufm_words;
    progress(m_work_done, m_total_work);
    if (!unlock_first())
        ok = false;
    return ok;
}

// Reads the flash back and gives each examined device a new bitfield made from it. The scanned
// words are turned back into file order, each group of 16 bits reversed on its own.
u32 DORV_ZELMII_ALGORITHM::exam(u32 device_index)
{
    set_percent_complete(0);
    if (device_index == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_EXAMINE());
    else
        dorv_post(IDORV_PERFORMING_EXAMINE_ON_DEVICE(device_index + 1));
    set_active_device(AREA_CFM, 0, device_index, PGM_OP_EXAMINE);
    std::vector<std::vector<u8>> cfm(device_chain().size()), ufm(device_chain().size());
    for (PGM_CHAIN_ELEMENT* element : takers())
        cfm[element->get_chain_position()].assign(info_of(*element)->cfm_bits / 8, 0);
    // Examine has a scale of its own, from 0 to the size of both areas, and does not use the
    // totals that init worked out.
    const u64 total = u64{m_max_cfm_words} + m_max_ufm_words;
    bool ok = read_cfm(device_index, PGM_OP_EXAMINE, m_read_instruction,
                       [&](u32 first, u32 n, std::vector<std::vector<u8>>& read) {
                           for (PGM_CHAIN_ELEMENT* element : takers()) {
                               const u32 at = element->get_chain_position();
                               const u32 words = cfm_words_of(*element);
                               // Clips the chunk at the device's own end, so the copy stays inside
                               // the buffer sized for it above.
                               for (u32 k = 0; k < n && first + k < words; ++k)
                                   PGMIO_BIT_VECTOR::reverse_bit_copy(cfm[at].data(), u64{first + k} * WORD_BITS,
                                                                      read[at].data(), u64{k} * WORD_BITS, WORD_BITS);
                           }
                           progress(u64{first} + n, total);
                           return true;
                       });
    if (ok)
        ok = read_ufm_words(ufm, device_index);
    if (ok) {
        set_active_device(AREA_ANY, 0, device_index, PGM_OP_EXAMINE);
        for (PGM_CHAIN_ELEMENT* element : takers()) {
            const u32 at = element->get_chain_position();
            const PGMIO_ZELMII_INFO& info = *info_of(*element);
            if (info.ufm_bits % 8 != 0)
                DORV_INTERNAL_ERROR("(unvm_bit_count % 8) == 0");
            // The marker bits read as the tool writes them into a file.
            for (u32 position : {u32{info.security_bit_1}, u32{info.security_bit_2}, u32{info.marker_bit}})
                cfm[at][position / 8] |= static_cast<u8>(1u << (position % 8));
            auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
            bitfield->set_device_name(element->get_name());
            bitfield->set_data(cfm[at], info.cfm_bits);
            // If the UFM was not read for this device, the buffer is empty here and becomes all
            // ones.
            ufm[at].resize(info.ufm_bits / 8, 0xFF);
            bitfield->set_unvm_data(ufm[at], info.ufm_bits);
            // The element takes over the new bitfield; the local pointer is empty afterwards.
            element->set_bitfield(std::move(bitfield));
            element->set_flag(PGM_FLAG_ERASE_PULSES_SEEN, element->get_flag(PGM_FLAG_ERASE_PULSES));
        }
    }
    if (!ok)
        return fail(device_index);
    return n_active_devices(PGM_OP_EXAMINE, false, false, ALL_DEVICES);
}

// Reads the UFM with the same instruction as the CFM and stores each device's words in file order,
// cut to its own size. Devices that do not take part keep whatever their entry in images held.
bool DORV_ZELMII_ALGORITHM::read_ufm_words(std::vector<std::vector<u8>>& images, u32 device_index)
{
    set_active_device(AREA_UFM0, 0, device_index, PGM_OP_EXAMINE);
    if (takers().empty())
        return true;
    std::vector<std::vector<u8>> read(device_chain().size());
    bool ok = get_locked_open_ids() && set_address(AREA_UFM0, device_index, ALL_DEVICES) &&
              load_ir(m_read_instruction, 0) && read_words(read, m_max_ufm_words);
    if (ok) {
        for (PGM_CHAIN_ELEMENT* element : takers()) {
            const u32 at = element->get_chain_position();
            const PGMIO_ZELMII_INFO& info = *info_of(*element);
            if (info.ufm_bits % 16 != 0)
                DORV_INTERNAL_ERROR("(bit_count % 16) == 0");
            images[at].assign(info.ufm_bits / 8, 0);
            for (u32 k = 0; k < m_max_ufm_words && k < info.ufm_words(); ++k)
                PGMIO_BIT_VECTOR::reverse_bit_copy(images[at].data(), u64{k} * WORD_BITS, read[at].data(),
                                                   u64{k} * WORD_BITS, WORD_BITS);
        }
    }
    progress(u64{m_max_cfm_words} + m_max_ufm_words, u64{m_max_cfm_words} + m_max_ufm_words);
    if (!unlock_first())
        ok = false;
    return ok;
}

// --- security and end ------------------------------------------------------------------------

bool DORV_ZELMII_ALGORITHM::program_marker_words(int security, int marker)
{
    bool ok = set_address(AREA_CFM, ALL_DEVICES, ALL_DEVICES) && load_ir(SYM_PROGRAM, 0);
    for (u32 w = 0; w < MARKER_WORDS && ok; ++w) {
        if (stopped()) {
            ok = false;
            break;
        }
        build_word_drs(false, w, security, marker);
        ok = load_word_drs_and_wait();
    }
    return ok && flush();
}

// Programs the security bits to 0 and leaves the marker bit at 1. end writes the same words
// afterwards with the security bits at 1 and still expects 0 on a secured device, because
// programming flash can clear a bit but not set it.
u32 DORV_ZELMII_ALGORITHM::secure(u32 device_index)
{
    set_active_device(AREA_CFM, 0, device_index, PGM_OP_SECURE);
    if (!takers().empty()) {
        bool ok = get_locked_open_ids() && program_marker_words(0, 1);
        if (!unlock_first())
            ok = false;
        if (!ok)
            return fail(device_index);
    }
    set_percent_complete(100);
    return n_active_devices(PGM_OP_SECURE, false, false, ALL_DEVICES);
}

// Finishes the run in order: marker words and their check if something was programmed, then the
// exit from ISP, then the release of the devices. Each step affects the result, but the release is
// tried in any case.
bool DORV_ZELMII_ALGORITHM::end(u32 device_index)
{
    bool scans_ok = true, same = true;
    if (m_programmed) {
        set_active_device(AREA_CFM, 0, device_index, PGM_OP_PROGRAM);
        if (!takers().empty()) {
            std::vector<std::vector<u8>> read(device_chain().size()), expected(device_chain().size());
            scans_ok = get_locked_open_ids() && program_marker_words(1, 0) &&
                       set_address(AREA_CFM, device_index, ALL_DEVICES) && load_ir(SYM_READ, 0) &&
                       read_words(read, MARKER_WORDS);
            // With zeros programming every word was written as zeros, the marker words too.
            const bool zeros = enable_zeros_programming();
            if (scans_ok) {
                for (PGM_CHAIN_ELEMENT* element : takers()) {
                    const u32 at = element->get_chain_position();
                    // A secured device keeps its security bits at 0 although ones were just sent;
                    // the others must read 1. The marker bit is expected cleared on both.
                    const bool secured = ((element->get_operation_mask() | element->get_child_operation_mask(0)) &
                                          PGM_OP_SECURE) != 0;
                    expected[at].assign(2 * MARKER_WORDS, 0);
                    for (u32 k = 0; k < MARKER_WORDS && !zeros; ++k) {
                        const u16 word = reverse16(file_word(*element, false, k, secured ? 0 : 1, 0));
                        expected[at][2 * k] = static_cast<u8>(word);
                        expected[at][2 * k + 1] = static_cast<u8>(word >> 8);
                    }
                }
                same = compare_data(read, expected, 2 * MARKER_WORDS, false);
            }
            if (!unlock_first())
                scans_ok = false;
            // Contents with wrong marker words are not left in the device. The erase has to happen
            // here, while ISP is still active.
            if (scans_ok && !same)
                erase(ALL_DEVICES);
        }
    }
    // Leave ISP.
    bool exit_ok = false;
    set_active_device(AREA_ANY, 0, device_index, ALL_OPERATIONS);
    // After a failed scan the orderly exit is skipped, and m_isp_entered stays set so that
    // close_open_ids does it below. exit_ok then stays false, as it also does when ISP was never
    // entered, and end reports failure.
    if (scans_ok && m_isp_entered && !takers().empty()) {
        std::vector<const PGM_BIT_ARRAY*> drs(device_chain().size(), nullptr);
        for (PGM_CHAIN_ELEMENT* element : device_chain()) {
            if (element == nullptr || element->get_chain_position() >= drs.size())
                continue;
            PGM_BIT_ARRAY& dr = element->work_ba();
            dr.resize(op_mask_at(element->get_chain_position()).active() ? WORD_BITS : 1);
            dr.clear();
            drs[element->get_chain_position()] = &dr;
        }
        exit_ok = get_locked_open_ids() && set_address(AREA_CFM, device_index, ALL_DEVICES) &&
                  load_ir(m_read_instruction, 0) && m_jtag_chain->load_dr(drs, 0, m_handles.data(), 0);
        if (exit_ok) {
            if (m_background_programming)
                exit_ok = load_ir(SYM_ISP_EXIT_BACKGROUND, 0) && delay(BACKGROUND_EXIT_WAIT_US);
            else
                exit_ok = load_ir(SYM_ISP_EXIT, 0);
        }
        exit_ok = exit_ok && flush();
        // Cleared only after the exit has been flushed, so a failed exit gets a second try through
        // close_open_ids.
        if (exit_ok)
            m_isp_entered = false;
        // The delay stands first in the condition so that it takes place even when the exit has
        // failed.
        exit_ok = delay(ISP_WAIT_US) && exit_ok;
    }
    if (!unlock_first())
        exit_ok = false;
    if (m_isp_entered)
        close_open_ids(ALL_DEVICES);
    const bool released = unlock_devices(true);
    return scans_ok && same && exit_ok && released;
}
