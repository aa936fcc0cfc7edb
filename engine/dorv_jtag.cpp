/*
 * Turns register scans on a JTAG chain into scan client calls. Multi-device scans take registers
 * indexed by chain position but handles indexed by active device, and m_mask decides which
 * positions are active, so set_mask must come before them. Single-device overloads need no mask,
 * just one handle. Client errors are reported on the way and the caller sees false.
 * load_dr_then_wait, the relocked words and read_dr_loop share the scan list m_list, so starting
 * one can discard what another has built.
 */
#include "engine/dorv_jtag.h"

#include "engine/dorv_algorithm.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"
#include "scan_client/scan_client.h"

#include <algorithm>
#include <new>

namespace {

// Per-device arrays of one scan, held inline for the usual chains: a scan per word
// must not cost heap allocations.
template <typename T>
using SMALL = boost::container::small_vector<T, 8>;

// Loop reads are marked for the client so it can queue them until the flush.
constexpr u32 DR_LOOP_READ = 0x1;
// The repeated write of load_dr_loop: shift the record, read two status bits and
// retry until the device answers ready (read & 3 == 2), at most 30 times.
constexpr u32 DR_REPEAT_FLAGS = 15;
constexpr u32 DR_REPEAT_READ_BITS = 2;
constexpr u32 DR_REPEAT_MASK = 3;
constexpr u32 DR_REPEAT_READY = 2;
constexpr u32 DR_REPEAT_TIMES = 30;
// Records of a one-device read loop per scan list (two steps each).
constexpr u32 LIST_RECORDS = 2048;

// Rounds up to whole bytes: 8 bits need 1, 9 bits need 2, and 0 bits need none.
u32 bytes_for(u32 n_bits)
{
    return (n_bits + 7) / 8;
}

// The IR bits as one value, bit i to bit i. An IR longer than 32 bits is reported
// (with the device, when known) and gives false.
bool pack_ir(u32 n_bits, const u8* bits, u32& value, const PGM_CHAIN_ELEMENT* element = nullptr)
{
    value = 0;
    // The limit is checked before the loop, because shifting a 32-bit value by 32 or more is
    // undefined.
    if (n_bits > DORV_JTAG_CHAIN::MAX_IR_BITS) {
        const std::string why =
            element != nullptr
                ? dorv_format_to_string("the %s device at position %u has an instruction register of %u bits; "
                                        "at most %u can be shifted",
                                        element->get_name().c_str(), element->get_chain_position() + 1, n_bits,
                                        DORV_JTAG_CHAIN::MAX_IR_BITS)
                : dorv_format_to_string("an instruction register of %u bits cannot be shifted; at most %u can",
                                        n_bits, DORV_JTAG_CHAIN::MAX_IR_BITS);
        dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
        return false;
    }
    if (n_bits != 0 && bits == nullptr)
        return false;
    // Ten bits held in the bytes 0x05 and 0x02 give 0x205. A length of zero skips the loop and
    // succeeds with value 0.
    for (u32 i = 0; i < n_bits; ++i)
        if ((bits[i / 8] >> (i % 8)) & 1u)
            value |= 1u << i;
    return true;
}

// True means that the call failed and the error has been reported, so callers write !failed(...)
// for success and don't report again.
bool failed(SCX_ERROR error)
{
    if (error == SCX_OK)
        return false;
    DORV_ALGORITHM::report_jtag_error(error);
    return true;
}

// One single-device DR access (count 1, flags 0), then the idle clocks.
bool single_dr(SCX_OPEN* open, u32 n_bits, const u8* write, u8* read, u32 rti)
{
    // A direction without a buffer is passed as null arrays. Both directions start at bit 0 of
    // their buffer, so one zero offset serves them both.
    const u32 zero = 0;
    SCX_OPEN* const opens[1] = {open};
    const u8* const write_data[1] = {write};
    u8* const read_data[1] = {read};
    const SCX_ERROR error = scx_access_dr_multiple(1, 0, opens, &n_bits, write ? &zero : nullptr,
                                                   write ? &n_bits : nullptr, write ? write_data : nullptr,
                                                   read ? &zero : nullptr, read ? &n_bits : nullptr,
                                                   read ? read_data : nullptr);
    if (failed(error))
        return false;
    return rti == 0 || !failed(scx_run_test_idle(open, rti));
}

}  // namespace

// Only the address of the vector is kept: it must outlive this object, and later changes to it are
// seen here.
DORV_JTAG_CHAIN::DORV_JTAG_CHAIN(const std::vector<PGM_CHAIN_ELEMENT*>& chain) : m_chain(&chain) {}

// The object stays bound to the vector it was built with; assigning to it ends in an internal
// error.
DORV_JTAG_CHAIN& DORV_JTAG_CHAIN::operator=(const DORV_JTAG_CHAIN&)
{
    dorv_internal_error("assignment not allowed", "dorv_jtag", __LINE__);
}

DORV_JTAG_CHAIN::~DORV_JTAG_CHAIN() = default;

// The index is not checked, and the entry may be null, as the loops in this class allow for.
PGM_CHAIN_ELEMENT* DORV_JTAG_CHAIN::operator[](int i) const
{
    return (*m_chain)[static_cast<std::size_t>(i)];
}

u32 DORV_JTAG_CHAIN::size() const
{
    return static_cast<u32>(m_chain->size());
}

// Entry j of the result belongs to opens[j] in the scans. With positions 1 and 3 active the result
// is {1, 3}, and opens[0] must be the handle of position 1.
DORV_JTAG_CHAIN::POSITIONS DORV_JTAG_CHAIN::active_positions() const
{
    // A multi-device scan without the operation records would scan nothing and succeed.
    if (m_mask == nullptr)
        dorv_internal_error("mask != NULL", "dorv_jtag", __LINE__);
    POSITIONS positions;
    for (const PGM_CHAIN_ELEMENT* element : *m_chain) {
        if (element == nullptr)
            continue;
        // The element's own chain position is used, not its place in the vector, and it is checked
        // against the chain size before it indexes m_mask.
        const u32 position = element->get_chain_position();
        if (position < m_chain->size() && m_mask[position].active())
            positions.push_back(position);
    }
    return positions;
}

// --- IR -------------------------------------------------------------------------------

bool DORV_JTAG_CHAIN::load_ir(const std::vector<const PGM_BIT_ARRAY*>& irs, u32, SCX_OPEN** opens, u32 rti,
                              u32* captured)
{
    // All registers are packed before the client is called, so a missing or too long one fails
    // without shifting anything.
    const POSITIONS positions = active_positions();
    const u32 k = static_cast<u32>(positions.size());
    SMALL<u32> values(k, 0);
    for (u32 j = 0; j < k; ++j) {
        const u32 position = positions[j];
        const PGM_BIT_ARRAY* ir = position < irs.size() ? irs[position] : nullptr;
        if (ir == nullptr || !pack_ir(ir->n_bits(), ir->bits(), values[j], (*m_chain)[position]))
            return false;
    }
    // One captured IR per device; the caller wants the first active device's.
    SMALL<u32> captures(std::max<u32>(k, 1), 0);
    if (failed(scx_access_ir_multiple(k, opens, values.data(), captures.data())))
        return false;
    if (captured != nullptr)
        *captured = k > 0 ? captures[0] : 0;
    // One idle call on the first handle serves every device, since the devices of a JTAG chain
    // share clock and mode lines. The test of k keeps opens[0] from being read when no device is
    // active.
    return rti == 0 || k == 0 || !failed(scx_run_test_idle(opens[0], rti));
}

bool DORV_JTAG_CHAIN::load_ir(const PGM_BIT_ARRAY& ir, u32 unused, SCX_OPEN* open, u32 rti)
{
    return load_ir(ir.n_bits(), ir.bits(), unused, open, rti);
}

bool DORV_JTAG_CHAIN::load_ir(u32 n_bits, const u8* bits, u32, SCX_OPEN* open, u32 rti)
{
    // No element is known here, so the message for a register that is too long can't name the
    // device.
    u32 value = 0;
    if (!pack_ir(n_bits, bits, value))
        return false;
    if (failed(scx_access_ir(open, value, nullptr, 0)))
        return false;
    return rti == 0 || !failed(scx_run_test_idle(open, rti));
}

// --- DR ---------------------------------------------------------------------------------

bool DORV_JTAG_CHAIN::load_dr(const std::vector<const PGM_BIT_ARRAY*>& drs, u32, SCX_OPEN** opens, u32 rti)
{
    // The empty second argument tells scan_dr that nothing is to be captured.
    return scan_dr(drs, {}, opens, rti, /*write=*/true);
}

// The write and the wait go out as one scan list, which saves a separate client call for the
// delay.
bool DORV_JTAG_CHAIN::load_dr_then_wait(const std::vector<const PGM_BIT_ARRAY*>& drs, SCX_OPEN** opens,
                                        u32 delay_us)
{
    const POSITIONS positions = active_positions();
    const u32 k = static_cast<u32>(positions.size());
    // With no active device there is nothing to shift, but the delay still runs on the first
    // handle. Without a first handle the answer is false.
    if (k == 0 || opens == nullptr || opens[0] == nullptr)
        return load_dr(drs, 0, opens, 0) && opens != nullptr && opens[0] != nullptr &&
               !failed(scx_delay(opens[0], delay_us));
    if (!find_word_registers(drs, positions))
        return false;
    // A list kept by the other loops is built again when they come back.
    m_list.clear();
    m_list.write_dr_devices(k, opens, m_word_lengths.data(), m_word_bits.data());
    m_list.delay(delay_us);
    return m_list.run(opens[0]);
}

// Keeps each active device's register length and a pointer to its bits, not a copy. The registers
// must therefore not be resized or destroyed while these arrays are in use. A missing register
// gives false and leaves the arrays partly filled.
bool DORV_JTAG_CHAIN::find_word_registers(const std::vector<const PGM_BIT_ARRAY*>& drs, const POSITIONS& positions)
{
    const size_t k = positions.size();
    m_word_bits.resize(k);
    m_word_lengths.resize(k);
    for (size_t j = 0; j < k; ++j) {
        const PGM_BIT_ARRAY* source = positions[j] < drs.size() ? drs[positions[j]] : nullptr;
        if (source == nullptr)
            return false;
        m_word_lengths[j] = source->n_bits();
        m_word_bits[j] = source->bits();
    }
    return true;
}

// First step of a sequence: this call, then add_relocked_word for each word, then
// run_relocked_words. Nothing is shifted before the last one. The opens array is kept by address
// and must stay valid while words are added.
bool DORV_JTAG_CHAIN::start_relocked_words(const std::vector<const PGM_BIT_ARRAY*>& drs, SCX_OPEN** opens)
{
    const POSITIONS positions = active_positions();
    const u32 k = static_cast<u32>(positions.size());
    if (k == 0 || opens == nullptr || opens[0] == nullptr || !find_word_registers(drs, positions))
        return false;
    m_word_opens = opens;
    m_list.clear();
    return true;
}

// Queues one word as relock, write and delay, in that order, so the lock is taken again before
// each write. Lengths and bits come from the registers found by start_relocked_words.
void DORV_JTAG_CHAIN::add_relocked_word(u32 timeout_ms, u32 pack_style, u32 delay_us)
{
    m_list.relock(timeout_ms, pack_style);
    m_list.write_dr_devices_copied(static_cast<u32>(m_word_bits.size()), m_word_opens, m_word_lengths.data(),
                                   m_word_bits.data());
    m_list.delay(delay_us);
}

bool DORV_JTAG_CHAIN::run_relocked_words(SCX_OPEN* open, bool& lock_held)
{
    u32 done = 0;
    const bool ok = m_list.run_kept(open, &done);
    // done is where the run stopped. The lock counts as lost only if the run failed on a RELOCK
    // step; a failure on a write or a delay leaves it held. The range test must come before
    // steps()[done] is read, and the list can be cleared only after this line.
    lock_held = ok || done >= m_list.size() || m_list.steps()[done].kind != SCX_SCAN_STEP::RELOCK;
    m_list.clear();
    return ok;
}

bool DORV_JTAG_CHAIN::load_dr(const PGM_BIT_ARRAY& dr, u32, SCX_OPEN* open, u32 rti)
{
    return single_dr(open, dr.n_bits(), dr.bits(), nullptr, rti);
}

bool DORV_JTAG_CHAIN::load_dr(u32 n_bits, const u8* bits, u32, SCX_OPEN* open, u32 rti, u32 max_bits)
{
    // A max_bits of 0 means one piece. With 20 bits and max_bits 8 the pieces are 8, 8 and 4 bits:
    // the first is marked as having more to follow, the second carries both flags, and the last is
    // only a continuation. With n_bits 0 the loop is skipped and only the idle clocks run.
    const u32 chunk = max_bits == 0 ? n_bits : max_bits;
    for (u32 start = 0; start < n_bits; start += chunk) {
        u32 length = std::min(chunk, n_bits - start);
        u32 flags = 0;
        if (start > 0)
            flags |= SCX_DR_CONTINUATION;
        if (start + length < n_bits)
            flags |= SCX_DR_MORE_FOLLOWS;
        // A chunk may start inside a byte: the offset tells the client which bit.
        u32 offset = start % 8;
        // With pieces of 12 bits the second starts at bit 12, which is byte 1 with offset 4.
        SCX_OPEN* const opens[1] = {open};
        const u8* const data[1] = {bits + start / 8};
        if (failed(scx_access_dr_multiple(1, flags, opens, &length, &offset, &length, data, nullptr, nullptr,
                                          nullptr)))
            return false;
    }
    return rti == 0 || !failed(scx_run_test_idle(open, rti));
}

// Shifts n_bits starting at bit from of the runs laid end to end, without copying them into one
// buffer. The pieces and their flags are made as in the overload for plain bits.
bool DORV_JTAG_CHAIN::load_dr(const std::vector<SCX_BIT_RUN>& runs, u64 from, u32 n_bits, SCX_OPEN* open, u32 rti,
                              u32 max_bits)
{
    const u32 chunk = max_bits == 0 ? n_bits : max_bits;
    std::vector<SCX_BIT_RUN> piece;
    for (u32 start = 0; start < n_bits; start += chunk) {
        const u32 length = std::min(chunk, n_bits - start);
        u32 flags = 0;
        if (start > 0)
            flags |= SCX_DR_CONTINUATION;
        if (start + length < n_bits)
            flags |= SCX_DR_MORE_FOLLOWS;
        // The runs' share of bits [from + start, from + start + length).
        piece.clear();
        const u64 first = from + start;
        const u64 last = first + length;
        u64 run_start = 0;
        // With runs of 10 and 20 bits, from 8 and n_bits 6, the wanted range is 8 to 14. The first
        // run gives 2 bits at its offset plus 8, the second gives 4 bits at its own offset.
        for (const SCX_BIT_RUN& run : runs) {
            const u64 run_end = run_start + run.n_bits;
            const u64 lo = std::max(first, run_start);
            const u64 hi = std::min(last, run_end);
            if (lo < hi)
                piece.push_back({run.data, run.offset + (lo - run_start), hi - lo});
            // Moved on for runs outside the range too, since it is the start of the next run in
            // the joined bits.
            run_start = run_end;
        }
        if (failed(scx_access_dr_multiple(open, flags, length, piece.data(), static_cast<u32>(piece.size()))))
            return false;
    }
    return rti == 0 || !failed(scx_run_test_idle(open, rti));
}

bool DORV_JTAG_CHAIN::read_dr(const std::vector<PGM_BIT_ARRAY*>& drs, bool, u32, SCX_OPEN** opens, u32 rti)
{
    // The targets also give the scan lengths, so each must have its size before the call.
    std::vector<const PGM_BIT_ARRAY*> lengths(drs.begin(), drs.end());
    return scan_dr(lengths, drs, opens, rti, /*write=*/false);
}

bool DORV_JTAG_CHAIN::read_dr(PGM_BIT_ARRAY& dr, bool, u32, SCX_OPEN* open, u32 rti)
{
    return single_dr(open, dr.n_bits(), nullptr, dr.bits(), rti);
}

bool DORV_JTAG_CHAIN::read_dr(u32 n_bits, u8* out, bool, u32, SCX_OPEN* open, u32 rti)
{
    return single_dr(open, n_bits, nullptr, out, rti);
}

bool DORV_JTAG_CHAIN::swap_dr(const std::vector<const PGM_BIT_ARRAY*>& in, const std::vector<PGM_BIT_ARRAY*>& out,
                              u32, SCX_OPEN** opens, u32 rti)
{
    return scan_dr(in, out, opens, rti, /*write=*/true);
}

// Common path of the multi-device scans. in sets each length even when write is false, in which
// case its bits are not sent; an empty out means no capture. A missing register of an active
// device fails before the client is called.
bool DORV_JTAG_CHAIN::scan_dr(const std::vector<const PGM_BIT_ARRAY*>& in, const std::vector<PGM_BIT_ARRAY*>& out,
                              SCX_OPEN** opens, u32 rti, bool write)
{
    const POSITIONS positions = active_positions();
    const u32 k = static_cast<u32>(positions.size());
    const bool read = !out.empty();
    SMALL<u32> lengths(k), offsets(k, 0);
    SMALL<const u8*> write_data(k, nullptr);
    SMALL<u8*> read_data(k, nullptr);
    for (u32 j = 0; j < k; ++j) {
        const u32 position = positions[j];
        const PGM_BIT_ARRAY* source = position < in.size() ? in[position] : nullptr;
        if (source == nullptr)
            return false;
        lengths[j] = source->n_bits();
        write_data[j] = source->bits();
        if (read) {
            PGM_BIT_ARRAY* target = position < out.size() ? out[position] : nullptr;
            if (target == nullptr)
                return false;
            // The capture must fit the shifted length.
            if (target->n_bits() < lengths[j])
                target->resize(lengths[j]);
            // The pointer is taken after the possible resize, which may move the bits.
            read_data[j] = target->bits();
        }
    }
    const SCX_ERROR error = scx_access_dr_multiple(k, 0, opens, lengths.data(), write ? offsets.data() : nullptr,
                                                   write ? lengths.data() : nullptr,
                                                   write ? write_data.data() : nullptr,
                                                   read ? offsets.data() : nullptr, read ? lengths.data() : nullptr,
                                                   read ? read_data.data() : nullptr);
    if (failed(error))
        return false;
    return rti == 0 || k == 0 || !failed(scx_run_test_idle(opens[0], rti));
}

bool DORV_JTAG_CHAIN::swap_dr(const PGM_BIT_ARRAY& in, PGM_BIT_ARRAY& out, u32, SCX_OPEN* open, u32 rti)
{
    // Here a size mismatch is an internal error, whereas the multi-device form enlarges a target
    // that is too small.
    if (in.n_bits() != out.n_bits())
        dorv_internal_error("tdi_ba.n_bits() == tdo_ba.n_bits()", "dorv_jtag", __LINE__);
    return single_dr(open, in.n_bits(), in.bits(), out.bits(), rti);
}

bool DORV_JTAG_CHAIN::swap_dr(u32 n_bits, const u8* in, u8* out, u32, SCX_OPEN* open, u32 rti)
{
    return single_dr(open, n_bits, in, out, rti);
}

// --- DR loops -----------------------------------------------------------------------------

bool DORV_JTAG_CHAIN::read_dr_loop(u8** out, u8 n_bits, SCX_OPEN** opens, u32 count, u32 drop_bits)
{
    // More dropped bits than a record has would unpack a negative length.
    if (drop_bits > n_bits || out == nullptr)
        return false;
    const POSITIONS positions = active_positions();
    const u32 k = static_cast<u32>(positions.size());
    // A 17-bit record takes 3 bytes in the buffer; with drop_bits 1 it yields 16 bits of output.
    const u32 record_bytes = bytes_for(n_bits);
    // Whole bytes per record with nothing dropped: the records are the data, read straight
    // into the device's output. Others are read into a buffer and unpacked after the flush.
    const bool in_place = drop_bits == 0 && n_bits % 8 == 0;
    std::vector<std::vector<u8>> buffers(k);
    SMALL<u8*> cursors(k);
    try {
        for (u32 j = 0; j < k; ++j) {
            if (in_place && out[positions[j]] != nullptr) {
                cursors[j] = out[positions[j]];
                continue;
            }
            // A device whose output entry is null still shifts along with the others, so it gets a
            // buffer too, which is ignored after the flush.
            buffers[j].assign(static_cast<std::size_t>(count) * record_bytes, 0);
            cursors[j] = buffers[j].data();
        }
    } catch (const std::bad_alloc&) {
        // count records of every device did not fit in memory: nothing was read.
        if (k > 0)
            scx_flush(opens[0]);
        return false;
    }

    // The reads and their idle clocks go out as lists, a call per LIST_RECORDS records
    // instead of two per record; the records of several devices are one scan each. A list
    // that reads as many records of the same devices into the same places as the last one
    // (a loop of chunks into one buffer) is that one, run again.
    boost::container::small_vector<u64, 24> key;
    // A count of 5000 goes out as lists of 2048, 2048 and 904 records. With no active device the
    // loop is skipped, as there is no opens[0] to run on.
    for (u32 first = 0; k != 0 && first < count; first += LIST_RECORDS) {
        const u32 records = std::min(LIST_RECORDS, count - first);
        // The key must hold everything the queued steps depend on, handles and target addresses
        // included. If one were left out, a kept list could read into the places of an earlier
        // call.
        key.assign({k, n_bits, DR_LOOP_READ, record_bytes, records});
        for (u32 j = 0; j < k; ++j) {
            key.push_back(reinterpret_cast<std::uintptr_t>(opens[j]));
            key.push_back(reinterpret_cast<std::uintptr_t>(cursors[j]));
        }
        if (m_list.kept_for({key.data(), key.size()})) {
            // Nothing is queued in this branch, so the cursors jump over the whole list at once:
            // 2048 records of 2 bytes move them by 4096.
            for (u8*& cursor : cursors)
                cursor += static_cast<std::size_t>(records) * record_bytes;
        } else {
            m_list.clear();
            m_list.reserve(2 * size_t{records}, k == 1 ? 0 : size_t{records} * k);
            for (u32 record = 0; record < records; ++record) {
                if (k == 1)
                    m_list.read_dr(n_bits, cursors[0], DR_LOOP_READ);
                else
                    m_list.read_dr_devices(k, opens, n_bits, cursors.data(), DR_LOOP_READ);
                m_list.idle(1);
                for (u8*& cursor : cursors)
                    cursor += record_bytes;
            }
            // The key was made before the cursors moved, so it names the places where this list
            // starts. It is attached only once the list is complete.
            m_list.keep_for({key.data(), key.size()});
        }
        if (!m_list.run_kept(opens[0])) {
            scx_flush(opens[0]);  // drop what is queued; the failure is already reported
            return false;
        }
    }
    if (k > 0 && failed(scx_flush(opens[0])))
        return false;

    // Reads are valid only after the flush.
    const u32 kept = n_bits - drop_bits;
    for (u32 j = 0; j < k; ++j) {
        u8* target = out[positions[j]];
        if (target == nullptr)
            continue;
        if (in_place)
            continue;
        // Counts output bits across all records, so the kept bits of one record follow those of
        // the one before without a gap.
        u64 bit = 0;
        for (u32 record = 0; record < count; ++record) {
            const u8* source = buffers[j].data() + static_cast<std::size_t>(record) * record_bytes;
            // Up to eight bits at a time: the unpacking runs once per word of a pass.
            for (u32 i = drop_bits; i < drop_bits + kept;) {
                const u32 room = 8 - static_cast<u32>(bit % 8);
                // Each step stops at the nearest of three ends: the output byte, the source byte
                // or the record. With 10-bit records and nothing dropped, the second record starts
                // at output bit 10, so its first step takes 6 bits and the next ones 2 and 2.
                const u32 take = std::min({room, 8 - i % 8, drop_bits + kept - i});
                const u32 field = (source[i / 8] >> (i % 8)) & ((1u << take) - 1);
                const u8 mask = static_cast<u8>(((1u << take) - 1) << (bit % 8));
                // Only the bits under the mask change, so bits already unpacked into this byte,
                // and the caller's bits past the end, are kept.
                target[bit / 8] = static_cast<u8>((target[bit / 8] & ~mask) | (field << (bit % 8)));
                i += take;
                bit += take;
            }
        }
    }
    return true;
}

bool DORV_JTAG_CHAIN::load_dr_loop(const u8** data, u8 n_bits, SCX_OPEN** opens, u32 count, u32 rti)
{
    if (data == nullptr)
        return false;
    const POSITIONS positions = active_positions();
    const u32 k = static_cast<u32>(positions.size());
    const u32 record_bytes = bytes_for(n_bits);
    SMALL<u32> lengths(k, n_bits), offsets(k, 0);
    SMALL<const u8*> cursors(k);
    // data is indexed by chain position, and each active position needs an entry there.
    for (u32 j = 0; j < k; ++j)
        cursors[j] = data[positions[j]];

    const auto write_record = [&] {
        return !failed(scx_access_dr_repeat_multiple(k, DR_REPEAT_FLAGS, opens, lengths.data(), offsets.data(),
                                                     lengths.data(), cursors.data(), 0, DR_REPEAT_READ_BITS,
                                                     nullptr, DR_REPEAT_MASK, DR_REPEAT_READY, nullptr, nullptr,
                                                     DR_REPEAT_TIMES));
    };

    // This write comes on top of the passes, so there are count + 1 writes: a count of 3 shifts
    // records 0, 1, 2 and 2, and a count of 0 still shifts record 0.
    bool ok = write_record();
    if (ok && k > 0)
        scx_run_test_idle(opens[0], rti);  // its result does not decide the write
    for (u32 pass = 0; ok && pass < count; ++pass) {
        const bool last = pass + 1 == count;
        if (!last)
            for (const u8*& cursor : cursors)
                cursor += record_bytes;
        // The last pass shifts the last record again.
        ok = write_record();
        if (ok && !last && k > 0)
            scx_run_test_idle(opens[0], rti);
    }
    // The flush also runs after a failed write, so nothing stays queued, and its own failure makes
    // the whole loop fail.
    if (k > 0 && failed(scx_flush(opens[0])))
        ok = false;
    return ok;
}

// --- padding, mask, delay -------------------------------------------------------------------

void DORV_JTAG_CHAIN::set_padding(u32 devices_after, u32 ir_bits_after, u32 devices_before, u32 ir_bits_before)
{
    m_devices_after = devices_after;
    m_ir_bits_after = ir_bits_after;
    m_devices_before = devices_before;
    m_ir_bits_before = ir_bits_before;
}

// Works out the padding around one device. With instruction lengths 10, 4 and 5 and index 1, there
// is one device with 10 bits before it and one with 5 bits after it. An index of ~0 clears the
// padding.
void DORV_JTAG_CHAIN::set_padding(u32 device_index)
{
    if (device_index == ~0u) {
        set_padding(0, 0, 0, 0);
        return;
    }
    u32 devices_after = 0, ir_bits_after = 0, devices_before = 0, ir_bits_before = 0;
    for (u32 i = 0; i < m_chain->size(); ++i) {
        const PGM_CHAIN_ELEMENT* element = (*m_chain)[i];
        // A null element still counts as a device, but adds no instruction bits.
        const u32 ir_length = element ? element->get_ir_length() : 0;
        if (i < device_index) {
            ++devices_before;
            ir_bits_before += ir_length;
        } else if (i > device_index) {
            ++devices_after;
            ir_bits_after += ir_length;
        }
    }
    set_padding(devices_after, ir_bits_after, devices_before, ir_bits_before);
}

void DORV_JTAG_CHAIN::get_padding(u32& devices_after, u32& ir_bits_after, u32& devices_before,
                                  u32& ir_bits_before) const
{
    devices_after = m_devices_after;
    ir_bits_after = m_ir_bits_after;
    devices_before = m_devices_before;
    ir_bits_before = m_ir_bits_before;
}

// Only the pointer is kept, so the records must stay alive during the scans, and there must be one
// for each chain position. After a null mask the next multi-device scan is an internal error.
void DORV_JTAG_CHAIN::set_mask(DORV_ALG_OP_MASK* mask)
{
    m_mask = mask;
}

bool DORV_JTAG_CHAIN::jtag_delay(u32 time, SCX_OPEN* open)
{
    // time goes to the client unchanged, in the same unit as delay_us in load_dr_then_wait.
    return !failed(scx_delay(open, time));
}
