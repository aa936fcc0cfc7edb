// The VANQ1 letters on the chain handle: "F" start, "H" pass selector (then a pin
// step), "I" addresses to program, "o"/"K" one address each, "J"/"f" an address's
// programming status, "G"/"n"/"e" a read, "m"/"e" a silicon-ID word.
#include "cpld/dorv_vanq1_algorithm.h"

#include "cpld/dorv_cpld_algorithm.h"
#include "cpld/dorv_special_columns.h"
#include "cpld/dorv_zelmae_codec.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_socket_adapter.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_adapter_manager.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <algorithm>

namespace {

constexpr u32 FAMILY_VANQ1 = 25;
constexpr u32 REQUEST_HARDWARE_LINE = 903;
constexpr u32 DEVICE_1 = 1;
constexpr u32 NO_DATA = 255;
constexpr u32 PROGRAM_DONE = 1;

// Appends v as four bytes, low byte first, whatever the host's byte order: 0x12345678 goes out as
// 78 56 34 12.
void put_le32(std::vector<u8>& out, u32 v)
{
    for (u32 shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<u8>(v >> shift));
}

// The pin-table stand-in made of the parameter record.
PGMIO_ADAPTER_PIN_TABLE record_table(const PGMIO_VANQ1_INFO& info)
{
    return PGMIO_ADAPTER_PIN_TABLE(info.parameters, 0, 0);
}

}  // namespace

DORV_VANQ1_ALGORITHM::DORV_VANQ1_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                           SCX_CHAIN* chain_handle)
    : DORV_ALGORITHM(owner, chain, chain_handle, "VANQ1", "single-device VANQ1 programming algorithm", "1.0", 0)
{
    if (chain != nullptr && !chain->empty())
        m_element = chain->front();
    set_family_mask(FAMILY_VANQ1);
    set_active_device(ALL_DEVICES, ALL_OPERATIONS);
}

DORV_VANQ1_ALGORITHM::~DORV_VANQ1_ALGORITHM()
{
    undo_adjustment();
    restore_record();
}

// Only an element with a device of family 25 and a nonzero operation mask changes the record. The
// active bit is worked out afresh on each such call, but the step marks are only ORed in, so those
// from init's ALL_OPERATIONS call are still there when program or verify selects its own
// operation.
bool DORV_VANQ1_ALGORITHM::set_active_device(u32 device, u32 op_mask)
{
    m_active_device = device == ALL_DEVICES ? -1 : static_cast<i32>(device);
    const u32 mask = m_element != nullptr && m_element->get_device() != nullptr &&
                             m_element->get_family() == FAMILY_VANQ1
                         ? m_element->get_operation_mask()
                         : 0;
    if (mask != 0) {
        const u32 eff = mask & op_mask;
        m_op.first = static_cast<u8>(m_op.first & ~DORV_ALG_OP_MASK::ACTIVE);
        m_op.first = static_cast<u8>(m_op.first | (eff != 0 ? 0x01 : 0x00) | 0x06);
        // Program comes first because the two choices below test its marks. Program with verify
        // gives 0x90 in first and 0x05 in second; on a fresh record verify alone gives 0x0A and
        // blank check alone 0x40.
        if ((eff & PGM_OP_PROGRAM) != 0)
            m_op.first |= 0x90;
        if ((eff & PGM_OP_BLANK_CHECK) != 0)
            m_op.first |= m_op.test_first(4) ? 0x20 : 0x40;
        if ((eff & PGM_OP_VERIFY) != 0)
            m_op.second |= m_op.test_first(7) ? 0x05 : 0x0A;
        if ((eff & PGM_OP_EXAMINE) != 0)
            m_op.second |= 0x10;
        if ((eff & PGM_OP_SECURE) != 0)
            m_op.second |= 0x20;
    }
    return device == ALL_DEVICES || m_op.active();
}

bool DORV_VANQ1_ALGORITHM::probe_answers_vanq2()
{
    const PGM_DEVICE* vanq2 = PGM_DEVICE_INDEX::lookup_device(VANQ2_DEVICE);
    if (vanq2 == nullptr || m_element == nullptr)
        return false;
    // The probe gets an element, chain and algorithm of its own on the same chain handle. These
    // locals are destroyed in reverse order of declaration, so the probe goes before the chain and
    // the element it works on.
    auto probe_element = std::make_unique<PGM_CHAIN_ELEMENT>(vanq2);
    probe_element->set_operation_mask(m_element->get_operation_mask());
    probe_element->m_chain_position = 0;
    probe_element->create_pcf_tree(true);
    std::vector<PGM_CHAIN_ELEMENT*> probe_chain{probe_element.get()};
    DORV_JTAG_CHAIN jtag_chain(probe_chain);
    DORV_CPLD_ALGORITHM probe(m_owner, &jtag_chain, chain_handle(), true);
    const bool answered = probe.init(ALL_DEVICES) != 0;
    probe.unlock_devices(true);
    return answered;
}

bool DORV_VANQ1_ALGORITHM::request_hardware(const SCX_CLAIM*, u32, u32)
{
    dorv_debug(2, "request_hardware(%d): Requesting hardware", static_cast<int>(REQUEST_HARDWARE_LINE));
    if (m_element == nullptr || m_element->get_device() == nullptr)
        return false;
    m_info = pgmio_vanq1_info(m_element->get_device()->name());
    if (m_info == nullptr) {
        const std::string text = m_element->get_device()->name() + " has no programming information";
        dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
        return false;
    }
    // The lock comes before the element is touched, so a failed lock leaves no record to put back.
    if (const SCX_ERROR error = scx_lock_chain(chain_handle(), LOCK_TIMEOUT_MS); error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    // The parameter record stands in for the element's pin tables while the hardware
    // is held.
    if (!m_saved_record)
        m_saved_record = m_element->runtime_info();
    // The parameter record becomes the element's sole mapping, and index 0 selects it for the
    // adapter built next. The copy above is taken just once, since a second request would
    // otherwise save this replacement as the original.
    m_element->runtime_info().adapter_mappings = {record_table(*m_info)};
    m_element->set_adapter_mapping_index(0);
    auto adapter = std::make_unique<DORV_SOCKET_ADAPTER>(chain_handle(), m_element,
                                                         m_element->runtime_info().current_mapping());
    PGMIO_ADAPTER_MANAGER_SESSION session;
    if (!adapter->setup(m_element->get_family())) {
        scx_unlock_chain(chain_handle());
        restore_record();
        return false;
    }
    // The adapter and the held flag are set only after setup has succeeded. The failure path above
    // unlocks the chain itself, because release_hardware skips the unlock while the flag is false.
    m_adapter = std::move(adapter);
    m_hardware_held = true;
    return true;
}

// Can be called twice or with nothing held: each part checks whether it has something to undo, and
// without a held chain the answer is true. The flag is cleared before the unlock, so a later call
// does not try a failed unlock again.
bool DORV_VANQ1_ALGORITHM::release_hardware()
{
    undo_adjustment();
    restore_record();
    m_adapter.reset();
    if (!m_hardware_held)
        return true;
    m_hardware_held = false;
    const SCX_ERROR error = scx_unlock_chain(chain_handle());
    report_jtag_error(error);
    return error == SCX_OK;
}

void DORV_VANQ1_ALGORITHM::restore_record()
{
    if (!m_saved_record || m_element == nullptr)
        return;
    m_element->runtime_info() = *m_saved_record;
    m_saved_record.reset();
}

u32 DORV_VANQ1_ALGORITHM::fail()
{
    release_hardware();
    return 0;
}

// Fills what the other steps depend on: request_hardware sets m_info and m_adapter, and the
// silicon-ID read builds m_tree. A failed request has already cleaned up after itself, so a plain
// 0 is enough there; later failures go through fail, which releases.
u32 DORV_VANQ1_ALGORITHM::init(u32)
{
    set_active_device(ALL_DEVICES, ALL_OPERATIONS);
    if (!m_op.active())
        return 0;
    if (!request_hardware())
        return 0;
    if (scx_set_parameter(chain_handle(), "F", 0) != SCX_OK || read_silicon_id(ALL_DEVICES) != 1)
        return fail();
    return 1;
}

bool DORV_VANQ1_ALGORITHM::end(u32)
{
    release_hardware();
    return true;
}

// Answers 1 for a matched device and 0 otherwise. A failure here leaves the hardware held: init
// releases it through fail, and a caller that made its own request_hardware call has to release it
// too.
u32 DORV_VANQ1_ALGORITHM::read_silicon_id(u32)
{
    if (m_info == nullptr || m_element == nullptr)
        return 0;
    std::vector<u32> words;
    for (const PGMIO_VANQ1_SIID_DESCRIPTOR& d : m_info->siid) {
        for (u32 j = 0; j < d.count; ++j) {
            std::vector<u8> request;
            // Each ID word has its own eight-byte request, d.value and then the word index:
            // first_index 4 with count 2 asks for words 4 and 5.
            put_le32(request, d.value);
            put_le32(request, d.first_index + j);
            u32 word = 0;
            if (scx_set_parameter(chain_handle(), "m", request.data(), static_cast<u32>(request.size())) != SCX_OK ||
                scx_get_parameter(chain_handle(), "e", &word) != SCX_OK)
                return 0;
            words.push_back(word);
        }
    }
    PGMIO_ZELMAE_INFO candidates;
    candidates.candidates = m_info->candidates;
    const std::optional<std::string> text = dorv_zelmae_match_silicon_id(words, candidates);
    if (!text) {
        dorv_post(EDORV_DEVICE_SIID_ERROR(DEVICE_1));
        return 0;
    }
    dorv_post(IDORV_DISPLAY_SIID(DEVICE_1, text->c_str()));
    return build_tree() ? 1 : 0;
}

bool DORV_VANQ1_ALGORITHM::build_tree()
{
    const PGMIO_BITFIELD* bitfield = m_element->get_bitfield();
    const u8* image = bitfield != nullptr ? bitfield->get_base_address() : nullptr;
    std::string reason;
    if (!PGMIO_VANQ1_TREE::create_pcf_tree(*m_info, image, image != nullptr ? bitfield->get_bit_size() : 0, m_tree,
                                           reason)) {
        const std::string text = "device 1: " + reason;
        dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
        return false;
    }
    return true;
}

// The selector goes to the chain handle before the adapter applies the pins, and both get the same
// value. Without an adapter, before request_hardware or after a release, the step fails here.
bool DORV_VANQ1_ALGORITHM::pin_step(u32 step, u32 value)
{
    if (m_adapter == nullptr || scx_set_parameter(chain_handle(), "H", value) != SCX_OK)
        return false;
    return m_adapter->apply_pin_step({step, 16, value});
}

bool DORV_VANQ1_ALGORITHM::request_read(u32 address, const PGMIO_VANQ1_TABLE& t, const std::vector<u32>& masks)
{
    std::vector<u8> request;
    // The body is first word index, word count, then one mask a word: 16 words make 8 + 64 = 72
    // bytes. masks needs as many entries as t.file, since the count is taken from there.
    put_le32(request, t.first_index);
    put_le32(request, static_cast<u32>(t.file.size()));
    for (u32 mask : masks)
        put_le32(request, mask);
    return scx_set_parameter(chain_handle(), "G", address) == SCX_OK &&
           scx_set_parameter(chain_handle(), "n", request.data(), static_cast<u32>(request.size())) == SCX_OK;
}

bool DORV_VANQ1_ALGORITHM::read_pass(u32 step, u32 value)
{
    if (!pin_step(step, value))
        return false;
    dorv_debug(2, "initial verify for device %d", static_cast<int>(DEVICE_1));
    const u32 n_addresses = static_cast<u32>(m_tree.tables.size());
    for (u32 a = 0; a < n_addresses && m_op.active(); ++a) {
        PGMIO_VANQ1_TABLE& t = m_tree.tables[a];
        if (t.file.empty())
            continue;
        if (!request_read(a, t, t.program_verify_mask))
            return false;
        for (size_t w = 0; w < t.read.size(); ++w) {
            u32 word = 0;
            if (scx_get_parameter(chain_handle(), "e", &word) != SCX_OK)
                return false;
            t.read[w] = word & t.verify_mask[w];
        }
        set_percent_complete(u64{a} * 100 / n_addresses);
        if (get_user_stop())
            return false;
    }
    // Comes after the loop because a column can span many addresses and needs their read words in
    // place.
    dorv_fix_special_columns(m_info->special, dorv_special_columns_set(m_info->id_byte0, m_info->tolerance),
                             m_tree.tables);
    return true;
}

// Clears bit 11 of word 1 at address 0, so 0xFFFF becomes 0xF7FF, when the device's flag allows
// it, bit 0 of the mark word is set and the first words are not all 0xFFFF. The bit must be set
// beforehand, so the OR in undo_adjustment restores the exact word, and a second call finds it
// clear and changes nothing.
bool DORV_VANQ1_ALGORITHM::adjust_erased_words()
{
    if ((m_info->flags() & PGMIO_VANQ1_INFO::FLAG_ERASED_WORDS) == 0 ||
        m_tree.tables.size() <= PGMIO_VANQ1_INFO::ERASED_MARK_ADDRESS)
        return false;
    std::vector<u32>& first = m_tree.tables[0].file;
    const std::vector<u32>& mark = m_tree.tables[PGMIO_VANQ1_INFO::ERASED_MARK_ADDRESS].file;
    if (first.size() < 2 || mark.empty())
        return false;
    const size_t checked = std::min<size_t>(first.size(), PGMIO_VANQ1_INFO::ERASED_CHECK_WORDS);
    const bool all_erased = std::all_of(first.begin(), first.begin() + checked, [](u32 w) { return w == 0xFFFF; });
    if (all_erased || (mark[0] & 1u) == 0 || (first[1] & 0x800u) == 0)
        return false;
    first[1] &= ~0x800u;
    m_adjusted = true;
    return true;
}

void DORV_VANQ1_ALGORITHM::undo_adjustment()
{
    if (!m_adjusted)
        return;
    m_tree.tables[0].file[1] |= 0x800u;
    m_adjusted = false;
}

u32 DORV_VANQ1_ALGORITHM::mismatches() const
{
    u32 n = 0;
    for (const PGMIO_VANQ1_TABLE& t : m_tree.tables)
        for (size_t w = 0; w < t.file.size(); ++w)
            if ((t.read[w] & t.verify_mask[w]) != (t.file[w] & t.verify_mask[w]))
                ++n;
    return n;
}

// A blank word has every bit of its verify mask at 1: with mask 0xFFFF a read of 0xFFFE fails. The
// first such word ends the step through fail, which drops the adapter, so another step needs a new
// init.
u32 DORV_VANQ1_ALGORITHM::blank_check(u32 device)
{
    reset_progress();
    dorv_post(IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(DEVICE_1));
    set_active_device(device, PGM_OP_BLANK_CHECK);
    if (!pin_step(13, 0))
        return fail();
    const u32 n_addresses = static_cast<u32>(m_tree.tables.size());
    for (u32 a = 0; a < n_addresses && m_op.active(); ++a) {
        PGMIO_VANQ1_TABLE& t = m_tree.tables[a];
        if (t.file.empty())
            continue;
        if (!request_read(a, t, t.verify_mask))
            return fail();
        for (size_t w = 0; w < t.read.size(); ++w) {
            u32 word = 0;
            if (scx_get_parameter(chain_handle(), "e", &word) != SCX_OK)
                return fail();
            if ((word & t.verify_mask[w]) != t.verify_mask[w]) {
                dorv_debug(2, "Blank-check failed at address %04X:%04X", a,
                           static_cast<u32>(t.first_index + w));
                dorv_post(EDORV_DEVICE_BLANK_CHECK_ERROR(DEVICE_1));
                return fail();
            }
        }
        set_percent_complete(u64{a} * 100 / n_addresses);
        if (get_user_stop())
            return fail();
    }
    return 1;
}

u32 DORV_VANQ1_ALGORITHM::program(u32 device)
{
    reset_progress();
    dorv_post(IDORV_PERFORMING_PROGRAM_ON_DEVICE(DEVICE_1));
    set_active_device(device, PGM_OP_PROGRAM);
    if (!pin_step(12, m_info->parameter(PGMIO_VANQ1_INFO::WORD_PROGRAM_SELECTOR)))
        return fail();
    // Has to come before the words are sent, so that the device gets the same words the read-back
    // is later compared with.
    adjust_erased_words();
    const u32 n_addresses = static_cast<u32>(m_tree.tables.size());
    // The count announced includes addresses without data, so each of those sends K with NO_DATA
    // in the loop below to keep the sequence complete.
    bool ok = scx_set_parameter(chain_handle(), "I", n_addresses) == SCX_OK;
    for (u32 a = 0; ok && a < n_addresses && m_op.active(); ++a) {
        const PGMIO_VANQ1_TABLE& t = m_tree.tables[a];
        if (t.file.empty()) {
            ok = scx_set_parameter(chain_handle(), "K", NO_DATA) == SCX_OK;
            continue;
        }
        std::vector<u8> request;
        put_le32(request, static_cast<u32>(t.file.size()));
        put_le32(request, m_info->parameter(PGMIO_VANQ1_INFO::WORD_ADDRESS_VALUE));
        for (u32 word : t.file)
            put_le32(request, word);
        ok = scx_set_parameter(chain_handle(), "o", request.data(), static_cast<u32>(request.size())) == SCX_OK;
    }
    // Status is asked after the sending loop, one J and f pair for each address, empty ones
    // included. A user stop is looked at here and not while sending.
    for (u32 a = 0; ok && a < n_addresses; ++a) {
        u32 status = 0;
        ok = scx_set_parameter(chain_handle(), "J", a) == SCX_OK &&
             scx_get_parameter(chain_handle(), "f", &status) == SCX_OK && status == PROGRAM_DONE;
        set_percent_complete(u64{a} * 100 / n_addresses);
        if (ok && get_user_stop())
            ok = false;
    }
    // Mark 0 of second is there when the element also asked for verify. This read has to succeed
    // but compares nothing; verify does the comparing.
    if (ok && m_op.test_second(0))
        ok = read_pass(11, 1);
    // The verify of this run judges the words as they were programmed: it undoes the
    // adjustment itself.
    if (!ok || !m_op.test_second(0))
        undo_adjustment();
    return ok ? 1 : fail();
}

u32 DORV_VANQ1_ALGORITHM::verify(u32 device)
{
    reset_progress();
    dorv_post(IDORV_PERFORMING_VERIFY_ON_DEVICE("", DEVICE_1));
    set_active_device(device, PGM_OP_VERIFY);
    bool ok;
    // Mark 2 is set together with the program marks, so a run without programming enters here and
    // has to make the adjustment itself.
    if (!m_op.test_second(2)) {
        adjust_erased_words();
        ok = read_pass(15, 2);
    } else {
        // Programming in this run left its adjustment in force for this read.
        ok = read_pass(3, 2);
    }
    // The count precedes the undo because the comparison is against the adjusted words.
    ok = ok && mismatches() == 0;
    undo_adjustment();
    if (ok)
        return 1;
    dorv_post(EDORV_DEVICE_VERIFY_ERROR(DEVICE_1));
    return fail();
}

u32 DORV_VANQ1_ALGORITHM::exam(u32 device)
{
    reset_progress();
    set_active_device(device, PGM_OP_EXAMINE);
    dorv_post(IDORV_PERFORMING_EXAMINE_ON_DEVICE(DEVICE_1));
    if (!read_pass(2, 2))
        return fail();
    // The read words replace the expected ones, so the image built below is the device's content,
    // and a later verify on the same tree would compare against it.
    for (PGMIO_VANQ1_TABLE& t : m_tree.tables)
        t.file = t.read;
    auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
    bitfield->set_device_name(m_element->get_name());
    bitfield->set_data(m_tree.svf_update_tree(), m_info->image_bits());
    m_element->set_bitfield(std::move(bitfield));
    return 1;
}
