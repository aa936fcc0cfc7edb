/*
 * Erases, programs, reads back and completes ASHCOMBE devices and VANQE parts, whose flash sits
 * behind a hub, with raw JTAG scans. open_chain_probe comes first, then read_idcode_sld, which
 * sorts the parts into the two kinds that load_ir and the pass filter depend on; read_silicon_id
 * supplies the IDs that pick the block tables. A step marks its devices with set_active_device,
 * fills m_scan by position, has lay_out_scan join that into one chain vector, and leaves ISP
 * through device_wait. Spans that erase records in m_erased let verify skip blank flash, and
 * m_programmed lets end act.
 */
#include "flash_devices/dorv_grd_ashcombe_algorithm.h"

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
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_ashcombe_info.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_bits.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr u32 FAMILY_ASHCOMBE = 72;
constexpr u32 OP_ERASE_OR_PROGRAM = PGM_OP_ERASE | PGM_OP_PROGRAM;
constexpr u32 IR_BITS = 10;
// A read scan is 18 bits long: two bits come out ahead of the 16-bit word, and read_chunk steps
// over them.
constexpr u32 MODE_BITS = 2, ADDRESS_BITS = 23, WORD_BITS = 16, READ_BITS = 18, STATUS_BITS = 16;
constexpr u32 ERASE_STATUS_BITS = 23, IDCODE_BITS = 32, HUB_INSTRUCTION_BITS = 11, HUB_NIBBLE_BITS = 4;
constexpr u32 HUB_NIBBLES = 16;
constexpr u32 SILICON_ID_BITS = 18;
// Bit 1 of a mode, address or silicon ID capture; isp_mode, load_address and read_silicon_id fail
// the step when it reads 0.
constexpr u32 CAPTURE_VALID = 1u << 1;
// Values of the low two bits of a status capture. status_of takes the other two, 0 and 3, as a
// failure.
constexpr u32 STATUS_DONE = 2, STATUS_BUSY = 1;
// The silicon's raw instructions: IDCODE, and the hub's node instruction and data registers.
constexpr u32 IR_IDCODE = 0x059, IR_HUB_SELECT = 0x00E, IR_HUB_DATA = 0x00C;
constexpr u32 HUB_ADDRESS_NODE = 0x400;  // the node's address bit above its 10-bit instruction
constexpr u32 CHAIN_LOCK_MS = 10000, DEVICE_LOCK_MS = 1000, PACK_STYLE = 1;
constexpr u32 RESET_CLOCKS = 5;
constexpr u32 DR_FLAGS = 16;
constexpr u32 ISP_WAIT_US = 1000, DEVICE_WAIT_US = 100000, READ_WAIT_US = 100, POLL_WAIT_US = 10000;
constexpr u32 END_FIXED_WAIT_US = 150;
constexpr u32 START_CLOCKS = 256;
// 0x8000 words, the bottom 64 KiB that erase looks at before it decides on re-entering ISP.
constexpr u32 BOTTOM_WORDS = 0x10000 / 2;
constexpr u32 LOAD_IR_IDLE_CLOCKS = 16;
constexpr u32 DATA_CLOCKS = 3;
// Words programmed between two looks at the user's stop. With the fixed wait it is also the
// longest run of words sent as one list.
constexpr u32 STOP_CHECK_WORDS = 256;
// A word past the image: all ones, which programs nothing.
constexpr u8 BLANK_WORD[2] = {0xFF, 0xFF};
// Scan items of send_bit_sequence: TMS 1, 0, 0 reach Shift-DR, the last shift leaves
// with 1, then 1, 0 back to Run-Test/Idle; the first captured bit comes 3 clocks in.
constexpr u32 ITEM_OVERHEAD_CLOCKS = 5, ITEM_FIRST_DATA_CLOCK = 3;

const char* const ERASE_TEXT = "VANQ(4|8|16)/VANQE(4|8|16)";

// A shift by 64 is undefined in C++, so widths of 64 and more take the first branch. ones(10)
// gives 0x3FF.
u64 ones(u32 bits) { return bits >= 64 ? ~u64{0} : (u64{1} << bits) - 1; }

// Bits count from the least significant one of byte 0, so n = 11 is bit 3 of byte 1. A false value
// leaves the bit as it was, so the buffer has to start zeroed.
void put_bit(std::vector<u8>& bytes, u64 n, bool value)
{
    if (value)
        bytes[n / 8] = static_cast<u8>(bytes[n / 8] | (1u << (n % 8)));
}

}  // namespace

DORV_GRD_ASHCOMBE_ALGORITHM::DORV_GRD_ASHCOMBE_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain,
                                                         SCX_CHAIN* chain_handle, bool fixed_word_wait)
    : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, "GRENDAL ASHCOMBE",
                          "JTAG ISP multi-device ASHCOMBE/GRENDAL ASHCOMBE programming algorithm", "1.0", 0),
      m_fixed_word_wait(fixed_word_wait)
{
    set_family_mask(FAMILY_ASHCOMBE);
    // One slot per chain position in each table, because the methods index them by
    // get_chain_position().
    m_grd_ashcombe.assign(chain_size(), 0);
    m_silicon_ids.assign(chain_size(), 0);
    m_device_done.assign(chain_size(), 0);
    m_in_isp.assign(chain_size(), 0);
    m_scan.assign(chain_size(), SCAN{});
    // Gives the scans a layout to work with until open_chain_probe reads the server's TAP table,
    // which can add dummy positions.
    use_working_chain_layout();
    m_erased.reset(chain_size());
    reset_active_device();
}

// Lets devices still in ISP out and gives the handle back; without an open probe it does nothing.
DORV_GRD_ASHCOMBE_ALGORITHM::~DORV_GRD_ASHCOMBE_ALGORITHM() { close_chain_probe(); }

// --- selection ---------------------------------------------------------------------------------

u32 DORV_GRD_ASHCOMBE_ALGORITHM::set_active_device(u32 device_index, u32 op_mask, bool keep_all)
{
    // Rebuilds the marks from scratch, so it both picks a step's devices and brings back those
    // that unmark or drop_ended took out. That is why program, erase and the reads call it a
    // second time before device_wait. The result is the number of devices marked.
    m_n_active = 0;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_chain_position() >= m_op_mask.size())
            continue;
        const u32 position = element->get_chain_position();
        DORV_ALG_OP_MASK& record = m_op_mask[position];
        record.clear();
        if (!m_family_mask->test(element->get_family()))
            continue;
        const bool selected = device_index == ALL_DEVICES || position == device_index;
        // An operation counts when the element asks for it and the step allows it.
        const u32 eff = element->get_operation_mask() & op_mask;
        bool active = selected && eff != 0;
        // The pass filter: VANQE devices wait for the second pass, ASHCOMBE devices run in the first.
        if (active && !keep_all && (m_grd_ashcombe[position] != 0) != m_grd_pass)
            active = false;
        if (!active)
            continue;
        record.set_first(0);
        record.set_first(1);
        record.set_first(2);
        // Program bits go in first, since blank-check and verify choose theirs by them. Program
        // with verify sets first 4 and 7 and second 0 and 2; verify alone sets second 1 and 3.
        if (eff & PGM_OP_PROGRAM) {
            record.set_first(4);
            record.set_first(7);
        }
        if (eff & PGM_OP_BLANK_CHECK)
            record.set_first(record.test_first(4) ? 5 : 6);
        if (eff & PGM_OP_VERIFY) {
            record.set_second(record.test_first(7) ? 0 : 1);
            record.set_second(record.test_first(7) ? 2 : 3);
        }
        if (eff & PGM_OP_EXAMINE)
            record.set_second(4);
        if (eff & 16u)
            record.set_second(5);
        ++m_n_active;
    }
    m_device_index = device_index;
    m_active_device = device_index == ALL_DEVICES ? -1 : static_cast<i32>(device_index);
    return m_n_active;
}

// Returns a snapshot in chain order. Callers unmark parts while they walk it, and erase goes on
// using its copy after wait_ready has set new marks.
std::vector<PGM_CHAIN_ELEMENT*> DORV_GRD_ASHCOMBE_ALGORITHM::marked() const
{
    std::vector<PGM_CHAIN_ELEMENT*> out;
    for (PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && op_mask_at(element->get_chain_position()).active())
            out.push_back(element);
    return out;
}

// The test for an active mark keeps m_n_active right when a position is unmarked twice.
void DORV_GRD_ASHCOMBE_ALGORITHM::unmark(u32 position)
{
    if (position < m_op_mask.size() && m_op_mask[position].active()) {
        m_op_mask[position].set_active(false);
        if (m_n_active > 0)
            --m_n_active;
    }
}

// Starts a pass over one kind of part. m_programmed is cleared as well, so that end does not
// complete devices on the strength of the other pass's programming.
void DORV_GRD_ASHCOMBE_ALGORITHM::set_pass(bool vanqe_pass)
{
    m_grd_pass = vanqe_pass;
    m_programmed = false;
    std::fill(m_device_done.begin(), m_device_done.end(), u8{0});
}

// --- raw scans ---------------------------------------------------------------------------------

void DORV_GRD_ASHCOMBE_ALGORITHM::clear_scan_arrays()
{
    // A bit count of zero is what says that a position has no data; the buffers stay allocated for
    // the next scan. Without this call before a new scan is filled in, fields of the previous one
    // would be laid out and shifted again.
    for (SCAN& scan : m_scan) {
        scan.write_bits = 0;
        scan.read_bits = 0;
    }
}

// Stores a field least significant bit first. The fill goes in before the value, so it remains
// visible only past bit 63: 10 bits of 0x3FF take two bytes, while 100 bits of ~0 come out as 100
// ones.
void DORV_GRD_ASHCOMBE_ALGORITHM::set_write(u32 position, u32 bits, u64 value)
{
    SCAN& scan = m_scan.at(position);
    scan.write.resize((bits + 7) / 8);
    // Bits past 64 repeat the top bit (a register of ones longer than a word).
    const bool high = (value >> 63) & 1u;
    scx_fill_bits(scan.write.data(), 0, bits, high);
    scx_set_bits(scan.write.data(), 0, std::min(bits, 64u), value);
    scan.write_bits = bits;
}

// Asks for a capture of this many bits; send_scan fills the buffer. A position may write and read
// in the same scan, but lay_out_scan then requires equal lengths.
void DORV_GRD_ASHCOMBE_ALGORITHM::set_read(u32 position, u32 bits)
{
    SCAN& scan = m_scan.at(position);
    scan.read.assign((bits + 7) / 8, 0);
    scan.read_bits = bits;
}

// Gives at most the low 64 bits of the capture, and 0 for a position that had no read in the scan.
u64 DORV_GRD_ASHCOMBE_ALGORITHM::read_value(u32 position) const
{
    const SCAN& scan = m_scan.at(position);
    return scan.read_bits == 0 ? 0 : scx_get_bits(scan.read.data(), 0, std::min(scan.read_bits, 64u));
}

u32 DORV_GRD_ASHCOMBE_ALGORITHM::lay_out_scan(bool ir)
{
    // The chain vector runs from the last TAP (nearest TDO) to the first; a dummy
    // position rides in bypass like an element without data.
    m_offsets.assign(m_taps.size(), 0);
    u64 total = 0;
    // For a data scan over two TAPs where the first writes 16 bits and the last has no data, the
    // last gets offset 0 and one bit, the first gets offset 1, and the vector is 17 bits long.
    for (size_t t = m_taps.size(); t-- > 0;) {
        const TAP& tap = m_taps[t];
        u32 length = 0;
        if (tap.position != DUMMY_TAP) {
            const SCAN& scan = m_scan[tap.position];
            if (scan.write_bits > 0 && scan.read_bits > 0 && scan.write_bits != scan.read_bits)
                DORV_INTERNAL_ERROR("element->pdata().n_bits() == element->vdata().n_bits()");
            length = std::max(scan.write_bits, scan.read_bits);
        }
        // Without data a TAP still takes up room: its whole instruction register in an IR scan,
        // the single bypass bit in a DR scan.
        if (length == 0)
            length = ir ? tap.ir_length : 1;
        m_offsets[t] = static_cast<u32>(total);
        total += length;
    }
    m_data.assign((total + 7) / 8, 0);
    for (size_t t = 0; t < m_taps.size(); ++t) {
        const u32 position = m_taps[t].position;
        const SCAN* scan = position != DUMMY_TAP ? &m_scan[position] : nullptr;
        if (scan != nullptr && scan->write_bits > 0) {
            scx_copy_bits(m_data.data(), m_offsets[t], scan->write.data(), 0, scan->write_bits);
        } else if (ir && (scan == nullptr || scan->read_bits == 0)) {
            // TAP t - 1 was laid out right after TAP t, so its offset is where this field ends.
            // For the first TAP the field runs to the end of the vector.
            const u64 end = t == 0 ? total : m_offsets[t - 1];
            scx_fill_bits(m_data.data(), m_offsets[t], end - m_offsets[t], true);  // bypass: all ones
        }
    }
    return static_cast<u32>(total);
}

// Shifts one prepared vector. A DR access gets n for each direction in use and 0 for the other.
// The idle clocks follow only a good scan, and an error from either call is posted here, so
// callers just pass the false on.
bool DORV_GRD_ASHCOMBE_ALGORITHM::transfer(bool ir, const u8* data, u32 n, bool any_write, u8* capture, u32 clocks)
{
    SCX_ERROR error = ir ? scx_access_ir(m_open, n, data, capture, 0)
                         : scx_access_dr(m_open, n, DR_FLAGS, 0, any_write ? n : 0, data, 0, capture != nullptr ? n : 0,
                                         capture);
    if (error == SCX_OK && clocks > 0)
        error = scx_run_test_idle(m_open, clocks);
    if (error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    return true;
}

// Lays out m_scan, shifts it, and copies the captured bits of each reading position back into its
// own buffer, where read_value finds them. An IR scan needs at least one written instruction, a DR
// scan at least one write or read.
bool DORV_GRD_ASHCOMBE_ALGORITHM::send_scan(bool ir, u32 clocks)
{
    if (m_open == nullptr)
        return false;
    bool any_write = false, any_read = false;
    for (const SCAN& scan : m_scan) {
        any_write = any_write || scan.write_bits > 0;
        any_read = any_read || scan.read_bits > 0;
    }
    if (ir && !any_write)
        DORV_INTERNAL_ERROR("program");
    if (!ir && !any_write && !any_read)
        DORV_INTERNAL_ERROR("program | read");
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = device_chain();
    const u32 n = lay_out_scan(ir);
    // Has to follow lay_out_scan, which has just given m_data the length of this scan.
    if (any_read)
        m_capture.assign(m_data.size(), 0);
    if (!transfer(ir, m_data.data(), n, any_write, any_read ? m_capture.data() : nullptr, clocks))
        return false;
    for (size_t t = 0; any_read && t < m_taps.size(); ++t) {
        const u32 position = m_taps[t].position;
        if (position == DUMMY_TAP || position >= chain.size())
            continue;
        SCAN& scan = m_scan[position];
        // What comes back has the layout of what went out, so the offset used for writing also
        // locates the capture.
        if (scan.read_bits > 0)
            scx_copy_bits(scan.read.data(), 0, m_capture.data(), m_offsets[t], scan.read_bits);
    }
    return true;
}

// Builds the TMS bits for count DR scans of n bits back to back, each starting and ending in
// Run-Test/Idle, and captures TDO for the whole run. n must be at least 1, since the last shift is
// at n - 1. With n = 18 an item is 23 clocks, with TMS at 1 in clocks 0, 20 and 21 and at 0 in the
// others.
bool DORV_GRD_ASHCOMBE_ALGORITHM::send_bit_sequence(u32 n, u32 count, std::vector<u8>& tdo)
{
    const u64 item = u64{n} + ITEM_OVERHEAD_CLOCKS;
    const u64 clocks = item * count;
    std::vector<u8> tms((clocks + 7) / 8, 0);
    auto put_item = [&](u32 k) {
        const u64 at = item * k;
        put_bit(tms, at, true);                 // Select-DR-Scan
        put_bit(tms, at + 3 + (n - 1), true);   // last shift, to Exit1-DR
        put_bit(tms, at + 3 + n, true);         // Update-DR
    };
    // Eight items fill whole bytes: laid out once, the rest of the sequence repeats them.
    constexpr u32 ITEMS_PER_PATTERN = 8;
    const u32 whole = count / ITEMS_PER_PATTERN * ITEMS_PER_PATTERN;
    for (u32 k = 0; k < std::min(whole, ITEMS_PER_PATTERN); ++k)
        put_item(k);
    // With 23-bit items, eight of them are 184 bits or exactly 23 bytes, so item 8 starts on a
    // byte boundary and a byte copy keeps the bits in place. Of 20 items, 0 to 7 are laid out, 8
    // to 15 are copied, and 16 to 19 are put one by one.
    const size_t pattern_bytes = static_cast<size_t>(item);  // 8 items of `item` bits
    for (u32 k = ITEMS_PER_PATTERN; k < whole; k += ITEMS_PER_PATTERN)
        std::memcpy(tms.data() + pattern_bytes * (k / ITEMS_PER_PATTERN), tms.data(), pattern_bytes);
    for (u32 k = whole; k < count; ++k)
        put_item(k);
    tdo.assign(tms.size(), 0);
    const SCX_ERROR error = scx_any_sequence(m_open, static_cast<u32>(clocks), nullptr, tms.data(), tdo.data());
    if (error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    return true;
}

// Reads a run of words from the marked parts in one sequence. No address goes out between items,
// so each item's data is stored as the next word. The address and the read instruction must have
// been sent before, and out[position] must have room for 2 * words bytes for each marked part.
bool DORV_GRD_ASHCOMBE_ALGORITHM::read_chunk(std::vector<std::vector<u8>>& out, u32 words)
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = device_chain();
    auto active = [&](const TAP& tap) {
        return tap.position != DUMMY_TAP && chain[tap.position] != nullptr && op_mask_at(tap.position).active();
    };
    // Where each active part's word sits in an item (the chain's last TAP shifts out
    // first), worked out once for the chunk.
    struct PLACE {
        u8* to;
        u64 bit;
    };
    std::vector<PLACE> places;
    u32 n = 0;
    for (size_t t = m_taps.size(); t-- > 0;) {
        if (!active(m_taps[t])) {
            ++n;
            continue;
        }
        // The + 2 steps over the two bits ahead of the word. With two marked parts alone on the
        // chain, the last one's word starts at bit 5 of an item, the other's at bit 23, and an
        // item is 41 clocks long.
        places.push_back({out[m_taps[t].position].data(), ITEM_FIRST_DATA_CLOCK + n + 2});
        n += READ_BITS;
    }
    std::vector<u8> tdo;
    if (!send_bit_sequence(n, words, tdo))
        return false;
    const u64 item = u64{n} + ITEM_OVERHEAD_CLOCKS;
    for (const PLACE& place : places) {
        u8* to = place.to;
        u64 bit = place.bit;
        for (u32 k = 0; k < words; ++k, bit += item, to += 2) {
            // Stored low byte first, as the file image holds a word, so that verify can compare
            // the buffers byte by byte.
            const u32 word = static_cast<u32>(scx_get_bits(tdo.data(), bit, WORD_BITS));
            to[0] = static_cast<u8>(word);
            to[1] = static_cast<u8>(word >> 8);
        }
    }
    return true;
}

// Looks up the device's own code for a symbol. The 10-bit check matters because callers shift the
// code as IR_BITS bits or set the hub's node bit just above it.
bool DORV_GRD_ASHCOMBE_ALGORITHM::ir_code(u32 position, u32 symbol, u32& code) const
{
    const PGM_CHAIN_ELEMENT* element = device_chain().at(position);
    code = element->instr_code(symbol);
    if (element->get_device() == nullptr || element->get_device()->ir_length() != IR_BITS || code >= (1u << IR_BITS))
        DORV_INTERNAL_ERROR("element->instr(instr)->n_bits() == 10");
    return true;
}

// Gives the marked parts one instruction. An ASHCOMBE part takes it directly in its instruction
// register. A VANQE takes three scans: IR_HUB_SELECT, the code shifted as data to the node, then
// IR_HUB_DATA, so that the next DR scan reaches the node. Mode 1 adds 16 idle clocks, other values
// none. read_idcode_sld must have run before, because it sorts the parts.
bool DORV_GRD_ASHCOMBE_ALGORITHM::load_ir(u32 symbol, u32 mode, u32* captured)
{
    (void)captured;
    if (!m_chain_got_ashcombe && !m_chain_got_grd_ashcombe)
        DORV_INTERNAL_ERROR("m_chain_got_ashcombe | m_chain_got_grd_ashcombe");
    // wait_ready looks at this later to tell an erase from other steps.
    m_current_instruction = symbol;
    const std::vector<PGM_CHAIN_ELEMENT*> parts = marked();
    bool any_vanqe = false, any_ashcombe = false;
    for (PGM_CHAIN_ELEMENT* element : parts)
        (m_grd_ashcombe[element->get_chain_position()] != 0 ? any_vanqe : any_ashcombe) = true;
    if (any_vanqe) {
        clear_scan_arrays();
        for (PGM_CHAIN_ELEMENT* element : parts)
            if (m_grd_ashcombe[element->get_chain_position()] != 0)
                set_write(element->get_chain_position(), IR_BITS, IR_HUB_SELECT);
        if (!send_scan(true, 0))
            return false;
        clear_scan_arrays();
        for (PGM_CHAIN_ELEMENT* element : parts)
            if (m_grd_ashcombe[element->get_chain_position()] != 0) {
                u32 code = 0;
                ir_code(element->get_chain_position(), symbol, code);
                // The node bit sits above the 10-bit code: 0x059 goes out as 0x459 in 11 bits.
                set_write(element->get_chain_position(), HUB_INSTRUCTION_BITS, code | HUB_ADDRESS_NODE);
            }
        if (!send_scan(false, mode == 1 ? LOAD_IR_IDLE_CLOCKS : 0))
            return false;
    }
    clear_scan_arrays();
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        const u32 position = element->get_chain_position();
        // Elements that are not marked get all ones, the JTAG bypass instruction, so they add one
        // bit each to the data scans that follow; read_chunk counts on that.
        if (!op_mask_at(position).active()) {
            if (element->get_device() != nullptr)
                set_write(position, element->get_device()->ir_length(), ones(element->get_device()->ir_length()));
            else
                set_write(position, 1, 1);
            continue;
        }
        // A VANQE's node already holds the instruction from the scans above, so its own register
        // just needs the hub's data path.
        u32 code = IR_HUB_DATA;
        if (m_grd_ashcombe[position] == 0)
            ir_code(position, symbol, code);
        set_write(position, IR_BITS, code);
    }
    return send_scan(true, mode == 1 && any_ashcombe ? LOAD_IR_IDLE_CLOCKS : 0);
}

bool DORV_GRD_ASHCOMBE_ALGORITHM::delay(u32 us) { return dorv_client_delay(m_open, us); }
bool DORV_GRD_ASHCOMBE_ALGORITHM::flush() { return dorv_client_flush(m_open); }
bool DORV_GRD_ASHCOMBE_ALGORITHM::run_test_idle(u32 clocks) { return dorv_client_run_test_idle(m_open, clocks); }

// --- probe, ID codes, file match ---------------------------------------------------------------

void DORV_GRD_ASHCOMBE_ALGORITHM::use_working_chain_layout()
{
    // One TAP per chain position and no dummies. An element without a known device is counted with
    // a 1-bit instruction register.
    m_taps.clear();
    for (u32 position = 0; position < device_chain().size(); ++position) {
        const PGM_CHAIN_ELEMENT* element = device_chain()[position];
        const u32 ir = element != nullptr && element->get_device() != nullptr ? element->get_device()->ir_length() : 1;
        m_taps.push_back({position, ir});
    }
}

// The whole-chain handle shifts through every TAP of the board, the dummy positions the
// working chain leaves out included: the scans are laid out over the server's TAP table.
SCX_ERROR DORV_GRD_ASHCOMBE_ALGORITHM::read_tap_layout(SCX_CHAIN* chain)
{
    u32 count = 0;
    // The first call is there to learn the count, so the answer that a buffer is needed is
    // expected; the second call fills the table.
    SCX_ERROR error = scx_read_tap_table(chain, &count, nullptr);
    if (error != SCX_OK && error != SCX_ERR_BUFFER_NEEDED)
        return error;
    std::vector<SCX_TAP_INFO> taps(count);
    if (count > 0 && (error = scx_read_tap_table(chain, &count, taps.data())) != SCX_OK)
        return error;
    const u32 real = static_cast<u32>(
        std::count_if(taps.begin(), taps.begin() + count, [](const SCX_TAP_INFO& t) { return t.dummy == 0; }));
    // A table that does not describe the working chain leaves the chain as the host gave it.
    if (real != device_chain().size())
        return SCX_OK;
    m_taps.clear();
    u32 next = 0;
    // next moves on real entries alone. A table of device, dummy, device for a chain of two
    // elements gives position 0, DUMMY_TAP and position 1.
    for (u32 t = 0; t < count; ++t) {
        if (taps[t].dummy != 0) {
            m_taps.push_back({DUMMY_TAP, std::max<u32>(taps[t].ir_length, 1)});
            continue;
        }
        const PGM_CHAIN_ELEMENT* element = device_chain()[next];
        const u32 ir = element != nullptr && element->get_device() != nullptr ? element->get_device()->ir_length()
                                                                              : taps[t].ir_length;
        m_taps.push_back({next++, ir});
    }
    return SCX_OK;
}

// Opens the whole chain as one handle. The chain lock is held while the handle is opened and the
// TAP table is read; the handle's own lock comes after it and stays until close_chain_probe.
// m_chain_open is set last, so each failure path here has to close the handle itself.
bool DORV_GRD_ASHCOMBE_ALGORITHM::open_chain_probe()
{
    SCX_CHAIN* chain = chain_handle();
    SCX_ERROR error = scx_lock_chain(chain, CHAIN_LOCK_MS);
    if (error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    error = scx_open_entire_device_chain(chain, &m_open, SCX_CHAIN_JTAG, "JTAG Chain Probe");
    if (error != SCX_OK) {
        report_jtag_error(error);
        m_open = nullptr;
        scx_unlock_chain(chain);
        return false;
    }
    error = read_tap_layout(chain);
    scx_unlock_chain(chain);
    if (error == SCX_OK)
        error = m_chain_lock.lock(m_open, DEVICE_LOCK_MS, PACK_STYLE);
    if (error == SCX_OK) {
        // Five clocks with TMS at 1 (0x1F) bring a TAP to Test-Logic-Reset from any state.
        const u8 tms = static_cast<u8>(ones(RESET_CLOCKS));
        error = scx_any_sequence(m_open, RESET_CLOCKS, nullptr, &tms, nullptr);
        if (error != SCX_OK)
            m_chain_lock.release();
    }
    if (error != SCX_OK) {
        report_jtag_error(error);
        scx_close_device(m_open);
        m_open = nullptr;
        return false;
    }
    m_chain_open = true;
    return true;
}

// The order counts: the WAIT instruction needs the open handle and its lock, so it goes first,
// then the lock is given back, then the handle is closed. A second call returns at once, as
// m_chain_open is false by then.
void DORV_GRD_ASHCOMBE_ALGORITHM::close_chain_probe()
{
    if (!m_chain_open)
        return;
    // A failed step lets every device it put in ISP out before the chain is released.
    if (std::any_of(m_in_isp.begin(), m_in_isp.end(), [](u8 v) { return v != 0; })) {
        for (u32 p = 0; p < m_op_mask.size(); ++p) {
            // load_ir addresses marked devices, so the marks of the interrupted step are replaced
            // by the devices whose m_in_isp flag is still up.
            m_op_mask[p].clear();
            m_op_mask[p].set_active(m_in_isp[p] != 0);
        }
        if (load_ir(SYM_WAIT, 0))
            flush();
        std::fill(m_in_isp.begin(), m_in_isp.end(), u8{0});
    }
    m_chain_open = false;
    m_chain_lock.release();
    scx_close_device(m_open);
    m_open = nullptr;
}

// Loads the device's own code for the symbol and reads 32 bits back. This position alone has scan
// data, so lay_out_scan puts the other TAPs in bypass.
bool DORV_GRD_ASHCOMBE_ALGORITHM::read_dword(const PGM_CHAIN_ELEMENT& element, u32 symbol, u32& out)
{
    const u32 position = element.get_chain_position();
    u32 code = 0;
    ir_code(position, symbol, code);
    clear_scan_arrays();
    set_write(position, IR_BITS, code);
    if (!send_scan(true, 0))
        return false;
    clear_scan_arrays();
    set_read(position, IDCODE_BITS);
    if (!send_scan(false, 0))
        return false;
    out = static_cast<u32>(read_value(position));
    return true;
}

// The silicon's hub must hold the configuration device: its node answers the device's
// ID code and the hub enumerates the one node of that kind.
bool DORV_GRD_ASHCOMBE_ALGORITHM::hub_check(u32 position)
{
    // Both helpers send one scan in which this position alone carries data; a dr call either reads
    // or writes.
    auto ir = [&](u32 code) {
        clear_scan_arrays();
        set_write(position, IR_BITS, code);
        return send_scan(true, 0);
    };
    auto dr = [&](u32 bits, u64 value, bool read) {
        clear_scan_arrays();
        if (read)
            set_read(position, bits);
        else
            set_write(position, bits, value);
        return send_scan(false, 0);
    };
    // The node's ID instruction goes out as 0x459, that is 0x400 | 0x059. After the switch to
    // IR_HUB_DATA, the 32 bits read come from the node.
    if (!ir(IR_HUB_SELECT) || !dr(HUB_INSTRUCTION_BITS, HUB_ADDRESS_NODE | IR_IDCODE, false) || !ir(IR_HUB_DATA) ||
        !dr(IDCODE_BITS, 0, true))
        return false;
    if (read_value(position) != ASHCOMBE_IDCODE)
        return false;
    // The second query shifts 32 ones under IR_HUB_SELECT, after which the answer is read in 4-bit
    // pieces.
    if (!ir(IR_HUB_SELECT) || !dr(IDCODE_BITS, ones(IDCODE_BITS), false) || !ir(IR_HUB_DATA))
        return false;
    u64 info = 0;
    for (u32 k = 0; k < HUB_NIBBLES; ++k) {
        if (!dr(HUB_NIBBLE_BITS, 0, true))
            return false;
        // The lowest nibble comes first: read k lands at bit 4k, so the read with k = 8 supplies
        // the low four bits of the second 32-bit word.
        info |= (read_value(position) & 0xF) << (HUB_NIBBLE_BITS * k);
    }
    return static_cast<u32>(info) == HUB_WORD_0 && static_cast<u32>(info >> 32) == HUB_WORD_1;
}

// Sorts the parts into ASHCOMBE and VANQE and returns their count, or 0 at the first one that
// fails. It marks with keep_all, because the pass filter needs the kinds that are found here. A
// part that does not answer ASHCOMBE_IDCODE to the raw instruction is asked again with its own
// IDCODE code; it must then give GRENDAL_IDCODE and pass hub_check.
u32 DORV_GRD_ASHCOMBE_ALGORITHM::read_idcode_sld(u32 device_index)
{
    set_active_device(device_index, ALL_OPERATIONS, true);
    u32 count = 0;
    for (PGM_CHAIN_ELEMENT* element : marked()) {
        const u32 position = element->get_chain_position();
        clear_scan_arrays();
        set_write(position, IR_BITS, IR_IDCODE);
        if (!send_scan(true, 0))
            return 0;
        clear_scan_arrays();
        set_read(position, IDCODE_BITS);
        if (!send_scan(false, 0))
            return 0;
        if (read_value(position) == ASHCOMBE_IDCODE) {
            // load_ir raises an internal error as long as neither of the two chain flags is set.
            m_chain_got_ashcombe = true;
            m_grd_ashcombe[position] = 0;
            dorv_post(IDORV_DISPLAY_IDCODE(position + 1, "0100A0DD"));
            ++count;
            continue;
        }
        u32 idcode = 0;
        if (!read_dword(*element, SYM_IDCODE, idcode))
            return 0;
        if (idcode != GRENDAL_IDCODE) {
            const std::string found = dorv_format_to_string("%08X", idcode);
            dorv_post(EDORV_DEVICE_IDCODE_ERROR(position + 1, "0100A0DD", found.c_str()));
            return 0;
        }
        if (!hub_check(position)) {
            dorv_post(EDORV_DEVICE_SLD_ERROR(position + 1));
            return 0;
        }
        m_chain_got_grd_ashcombe = true;
        m_grd_ashcombe[position] = 1;
        const std::string text = dorv_format_to_string("%08X", idcode);
        dorv_post(IDORV_DISPLAY_IDCODE(position + 1, text.c_str()));
        ++count;
    }
    return count;
}

// Compares the kind of part the element names with the kind found on the chain, so read_idcode_sld
// has to come first. Equal kinds match, and each of the two mixed cases is decided by its own
// setting. The first part that fails ends the check.
bool DORV_GRD_ASHCOMBE_ALGORITHM::check_pof_device_match(u32 device_index)
{
    set_active_device(device_index, ALL_OPERATIONS, true);
    for (PGM_CHAIN_ELEMENT* element : marked()) {
        const u32 position = element->get_chain_position();
        const bool named_vanqe = PGM_DEVICE_INDEX::is_grd_ashcombe_device(element->get_device());
        const bool found_vanqe = m_grd_ashcombe[position] != 0;
        bool match = named_vanqe == found_vanqe;
        if (found_vanqe && !named_vanqe)
            match = cfg_is_on("PGM_ALLOW_ASHCOMBE_POF_IN_VANQE", true);
        else if (!found_vanqe && named_vanqe)
            match = cfg_is_on("PGM_ALLOW_VANQE_POF_IN_ASHCOMBE", false);
        if (!match) {
            dorv_post(EDORV_DEVICE_SIID_ERROR(position + 1));
            return false;
        }
        // Nothing is put in ISP for a device whose data cannot be programmed or verified.
        if ((element->get_operation_mask() & (PGM_OP_PROGRAM | PGM_OP_VERIFY)) != 0 && dorv_ashcombe_data(*element) == nullptr) {
            const std::string text = dorv_format_to_string("device %u (%s) has no image of its own size to %s",
                                                           position + 1, element->get_name().c_str(),
                                                           "program or verify");
            dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
            return false;
        }
    }
    return true;
}

// --- ISP, address, waits -----------------------------------------------------------------------

bool DORV_GRD_ASHCOMBE_ALGORITHM::isp_mode(u32 mode)
{
    const std::vector<PGM_CHAIN_ELEMENT*> parts = marked();
    // The flags go up before the first scan, so that if the entry fails halfway close_chain_probe
    // still sends WAIT to these devices.
    for (PGM_CHAIN_ELEMENT* element : parts)
        m_in_isp[element->get_chain_position()] = 1;
    if (!load_ir(SYM_ISP_MODE, 13))
        return false;
    // Mode 3, which the ASHCOMBE reads use, takes two idle clocks in place of a data scan. Other
    // modes are shifted in as two bits, and bit 1 of each part's capture has to be 1.
    if (mode == 3) {
        if (!run_test_idle(2))
            return false;
    } else {
        clear_scan_arrays();
        for (PGM_CHAIN_ELEMENT* element : parts) {
            set_write(element->get_chain_position(), MODE_BITS, mode & 3u);
            set_read(element->get_chain_position(), MODE_BITS);
        }
        if (!send_scan(false, 1))
            return false;
        for (PGM_CHAIN_ELEMENT* element : parts)
            if ((read_value(element->get_chain_position()) & CAPTURE_VALID) == 0) {
                dorv_post(EDORV_OPERATION_FAILED());
                return false;
            }
    }
    return delay(ISP_WAIT_US) && flush();
}

// Takes the marked devices out of ISP. The delay and the flush are tried even when the instruction
// failed, but m_in_isp is cleared only when all of it succeeded; otherwise close_chain_probe sends
// WAIT again. Callers restore dropped marks first, or those devices would stay in ISP.
bool DORV_GRD_ASHCOMBE_ALGORITHM::device_wait()
{
    const bool ok = load_ir(SYM_WAIT, 1);
    const bool waited = delay(DEVICE_WAIT_US);
    if (!flush())
        return false;
    if (ok && waited)
        for (PGM_CHAIN_ELEMENT* element : marked())
            m_in_isp[element->get_chain_position()] = 0;
    return ok && waited;
}

// Sends the same 23-bit word address to the marked parts and checks what each one captures in that
// scan. Addresses count words, so byte 0x10000 is address 0x8000.
bool DORV_GRD_ASHCOMBE_ALGORITHM::load_address(u32 address)
{
    if (!load_ir(SYM_ADDRESS, 15))
        return false;
    const std::vector<PGM_CHAIN_ELEMENT*> parts = marked();
    clear_scan_arrays();
    for (PGM_CHAIN_ELEMENT* element : parts) {
        set_write(element->get_chain_position(), ADDRESS_BITS, address);
        set_read(element->get_chain_position(), ADDRESS_BITS);
    }
    if (!send_scan(false, 1))
        return false;
    for (PGM_CHAIN_ELEMENT* element : parts)
        if ((read_value(element->get_chain_position()) & CAPTURE_VALID) == 0) {
            dorv_post(EDORV_OPERATION_FAILED());
            return false;
        }
    return true;
}

// Shifts an address under the ERASE instruction and, unlike load_address, asks for no capture.
bool DORV_GRD_ASHCOMBE_ALGORITHM::load_address_unchecked(u32 address)
{
    if (!load_ir(SYM_ERASE, 13))
        return false;
    clear_scan_arrays();
    for (PGM_CHAIN_ELEMENT* element : marked())
        set_write(element->get_chain_position(), ADDRESS_BITS, address);
    const bool ok = send_scan(false, 1);
    // load_ir has just noted SYM_ERASE. If that stayed, a wait_ready coming next would poll 23
    // bits and handle the step as an erase.
    m_current_instruction = SYM_PROGRAM;
    return ok;
}

// Lays out the status read once so that polling can repeat it as it is. The capture buffer is
// sized before read_dr takes its address and must keep its size while the poll is in use.
// lay_out_scan overwrites m_data and m_offsets here, so a caller that still needs its own layout
// copies it first, as program does.
void DORV_GRD_ASHCOMBE_ALGORITHM::lay_out_status_poll(const std::vector<PGM_CHAIN_ELEMENT*>& parts, u32 bits,
                                                      STATUS_POLL& poll)
{
    clear_scan_arrays();
    for (PGM_CHAIN_ELEMENT* element : parts)
        set_read(element->get_chain_position(), bits);
    poll.bits = lay_out_scan(false);
    poll.capture.assign(m_data.size(), 0);
    poll.read.clear();
    poll.read.read_dr(poll.bits, poll.capture.data(), DR_FLAGS);
    poll.parts.clear();
    for (PGM_CHAIN_ELEMENT* element : parts)
        for (size_t t = 0; t < m_taps.size(); ++t)
            if (m_taps[t].position == element->get_chain_position())
                poll.parts.push_back({element, m_offsets[t]});
}

// Runs the prepared read once and leaves the answer in poll.capture, where status_of looks at it.
bool DORV_GRD_ASHCOMBE_ALGORITHM::read_status(STATUS_POLL& poll)
{
    if (poll.parts.empty())
        DORV_INTERNAL_ERROR("program | read");
    return m_open != nullptr && poll.read.run_kept(m_open);
}

// One part that is neither done nor busy fails the whole group at once; otherwise READY needs each
// part done. Statuses 2 and 2 give READY, 2 and 1 give BUSY, 2 and 0 give FAILED.
DORV_GRD_ASHCOMBE_ALGORITHM::STATUS DORV_GRD_ASHCOMBE_ALGORITHM::status_of(const STATUS_POLL& poll)
{
    bool ready = true;
    for (const STATUS_POLL::PART& part : poll.parts) {
        const u32 s = static_cast<u32>(scx_get_bits(poll.capture.data(), part.at, 2));
        if (s != STATUS_DONE && s != STATUS_BUSY)
            return STATUS::FAILED;
        ready = ready && s == STATUS_DONE;
    }
    return ready ? STATUS::READY : STATUS::BUSY;
}

// Polls until the parts are no longer busy or MAX_POLLS reads are used up. read says that the
// capture already holds a status, which then counts as the first poll. waits is the number of 10
// ms pauses before each read; with 0 the client repeats the read by itself.
bool DORV_GRD_ASHCOMBE_ALGORITHM::poll_status(STATUS_POLL& poll, u32 waits, bool read, const DORV_POLL_WATCH& watch,
                                              bool after_erase)
{
    u32 polled = read ? 1 : 0;
    STATUS status = read ? status_of(poll) : STATUS::BUSY;
    while (status == STATUS::BUSY && polled < MAX_POLLS) {
        if (waits == 0) {
            // Nothing comes between the reads: the client reads again while the status
            // says busy, up to the polls left.
            if (poll.parts.empty())
                DORV_INTERNAL_ERROR("program | read");
            if (m_open == nullptr)
                return false;
            u32 done = 0;
            // The callback judges the capture that poll.read writes into and asks for another read
            // while it says busy. done returns the reads made, which count against the limit.
            const SCX_ERROR error = scx_access_dr_polls(
                m_open, poll.read.steps().front(), MAX_POLLS - polled,
                [](void* p) { return status_of(*static_cast<const STATUS_POLL*>(p)) == STATUS::BUSY; }, &poll, &done);
            if (!dorv_client_ok(error))
                return false;
            polled += done;
        } else {
            for (u32 i = 0; i < waits; ++i)
                if (!delay(POLL_WAIT_US))
                    return false;
            if (!read_status(poll))
                return false;
            ++polled;
        }
        status = status_of(poll);
    }
    if (status == STATUS::READY)
        return true;
    // Which device stayed busy, in which step, after how long.
    if (status == STATUS::BUSY)
        for (const STATUS_POLL::PART& part : poll.parts)
            if (scx_get_bits(poll.capture.data(), part.at, 2) == STATUS_BUSY)
                watch.report(part.element->get_name(), part.element->get_chain_position() + 1,
                             after_erase ? "erase" : "program");
    dorv_post(EDORV_OPERATION_FAILED());
    return false;
}

// Waits for the erase or program step under way and, where needed, puts the devices back in ISP.
// Re-entry marks devices anew for ALL_DEVICES, even when the step runs on one, so a caller has to
// keep its own list of parts across this call, as erase does.
bool DORV_GRD_ASHCOMBE_ALGORITHM::wait_ready(u32 delay_us, bool reenter, bool idle_first)
{
    if (idle_first && !run_test_idle(1))
        return false;
    const bool after_erase = m_current_instruction == SYM_ERASE;
    // Whole seconds of the given time become 10 ms pauses: 3000000 gives 3, which is 30 ms before
    // each read, while 150 gives 0 and polls without a pause.
    const u32 waits = static_cast<u32>((u64{delay_us} + 9) / 1000000);
    // Under the ERASE instruction the register being read is the 23-bit one the block start went
    // into; after a program it is the 16-bit word register.
    lay_out_status_poll(marked(), after_erase ? ERASE_STATUS_BITS : STATUS_BITS, m_status);
    const DORV_POLL_WATCH watch;
    if (!poll_status(m_status, waits, false, watch, after_erase))
        return false;
    // In a VANQE pass an erase is followed by re-entry whatever reenter says.
    if (!reenter && !(after_erase && m_grd_pass))
        return true;
    if (reenter && !after_erase)
        DORV_INTERNAL_ERROR("m_current_instruction == ERASE");
    // The device needs ISP again after an erase (a VANQE leaves ISP when it ends).
    if (set_active_device(ALL_DEVICES, OP_ERASE_OR_PROGRAM, false) == 0)
        DORV_INTERNAL_ERROR("this->set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE)");
    if (!device_wait() || !isp_mode(m_grd_pass ? 2 : 1))
        return false;
    // Tells erase that the next block of a VANQE has to be armed again.
    m_isp_reentered = true;
    return true;
}

// --- silicon ID --------------------------------------------------------------------------------

u32 DORV_GRD_ASHCOMBE_ALGORITHM::read_silicon_id(u32 device_index)
{
    // Reads a two-byte ID from each part and accepts it if the device's list of known IDs has it.
    // The ID kept in m_silicon_ids later selects the block table in erase and program_setup, so
    // this step has to run before them. Both kinds of part are marked together, since keep_all
    // turns the pass filter off.
    set_active_device(device_index, ALL_OPERATIONS, true);
    if (!isp_mode(2))
        return 0;
    const std::vector<PGM_CHAIN_ELEMENT*> parts = marked();
    std::vector<u32> ids(device_chain().size(), 0);
    for (u32 pass = 0; pass < 2; ++pass) {
        if (!load_address(pass) || !load_ir(SYM_SILICON_ID, 1))
            return 0;
        clear_scan_arrays();
        for (PGM_CHAIN_ELEMENT* element : parts)
            set_read(element->get_chain_position(), SILICON_ID_BITS);
        if (!send_scan(false, 0))
            return 0;
        for (PGM_CHAIN_ELEMENT* element : parts) {
            const u32 position = element->get_chain_position();
            const u32 value = static_cast<u32>(read_value(position));
            if ((value & CAPTURE_VALID) == 0) {
                dorv_post(EDORV_DEVICE_SIID_ERROR(position + 1));
                return 0;
            }
            // The ID byte sits above the two low bits of the capture. Address 0 gives the high
            // byte and address 1 the low one: 0x12 and then 0x34 make 0x1234.
            ids[position] = ids[position] << 8 | ((value >> 2) & 0xFF);
        }
    }
    u32 count = 0;
    for (PGM_CHAIN_ELEMENT* element : parts) {
        const u32 position = element->get_chain_position();
        const u16 id = static_cast<u16>(ids[position]);
        const std::vector<u16> known = pgmio_ashcombe_silicon_ids(*element->get_device());
        if (std::find(known.begin(), known.end(), id) == known.end()) {
            // An unknown ID is an error here as on the older path.
            dorv_post(EDORV_DEVICE_SIID_ERROR(position + 1));
            return 0;
        }
        m_silicon_ids[position] = id;
        const std::string text = dorv_format_to_string("0x%X", id);
        dorv_post(IDORV_DISPLAY_SIID(position + 1, text.c_str()));
        dorv_debug(2, "Grd Ashcombe Silicon ID : 0x%.4X", id);
        ++count;
    }
    if (set_active_device(device_index, ALL_OPERATIONS, true) == 0)
        DORV_INTERNAL_ERROR("this->set_active_device(device_index, DEFAULT_STATE, true)");
    // A failure to leave ISP turns the result into 0, though the IDs were read and stored.
    return device_wait() ? count : 0;
}

// --- data ----------------------------------------------------------------------------------------

bool DORV_GRD_ASHCOMBE_ALGORITHM::drop_ended(u32 w, u32 n)
{
    // Unmarks parts whose flash ends at or before word w, and tells whether the file is all ones
    // in the next n words of the others. With no part left it gives true. Chunks run upward, so a
    // part dropped here stays out until set_active_device marks it again.
    bool all_blank = true;
    for (PGM_CHAIN_ELEMENT* element : marked()) {
        const u32 position = element->get_chain_position();
        if (dorv_ashcombe_words(*element) <= w) {
            unmark(position);
            m_device_done[position] = 1;
        } else {
            all_blank = all_blank && dorv_ashcombe_file_blank(*element, w, n);
        }
    }
    return all_blank;
}

bool DORV_GRD_ASHCOMBE_ALGORITHM::erased_in_this_run(const std::vector<PGM_CHAIN_ELEMENT*>& parts, u32 w, u32 n) const
{
    for (const PGM_CHAIN_ELEMENT* element : parts) {
        // The range is cut at each part's own end. For a part of 0x9000 words, w = 0x8000 and n =
        // 0x2000 need just 0x1000 words covered.
        const u32 own = dorv_ashcombe_words(*element);
        if (own > w && !m_erased.covers(element->get_chain_position(), w, std::min(n, own - w)))
            return false;
    }
    return true;
}

u32 DORV_GRD_ASHCOMBE_ALGORITHM::max_vanq_bit_count() const
{
    // The largest marked part sets how far the chunk loops of program and read_step run;
    // drop_ended takes smaller parts out on the way.
    u32 most = 0;
    for (PGM_CHAIN_ELEMENT* element : marked())
        most = std::max(most, dorv_ashcombe_bit_count(*element));
    if (most == 0 || most % 8 != 0)
        DORV_INTERNAL_ERROR("(vanq_bit_count > 0) && ((vanq_bit_count % 8) == 0)");
    return most;
}

// --- erase ---------------------------------------------------------------------------------------

u32 DORV_GRD_ASHCOMBE_ALGORITHM::erase(u32 device_index)
{
    // Erases block b of the marked parts together, with b running to the end of the longest block
    // table, and returns 1 or 0. A failed or stopped run skips the final device_wait, which leaves
    // the m_in_isp flags up for close_chain_probe.
    set_percent_complete(0);
    // The isp_mode call below is an entry like any other, so the first VANQE block has to be
    // armed.
    m_isp_reentered = true;
    set_active_device(device_index, OP_ERASE_OR_PROGRAM, false);
    bool ok = isp_mode(m_grd_pass ? 2 : 1);
    if (device_index == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_ERASE(ERASE_TEXT));
    else
        dorv_post(IDORV_PERFORMING_ERASE_ON_DEVICE(device_index + 1));
    std::vector<PGMIO_ASHCOMBE_CONSTANTS> constants(device_chain().size());
    i16 most_blocks = 0;
    // Re-entry after each erase wait holds while only boot blocks were erased and no
    // device has data in its bottom 64 KiB.
    bool reenter = true;
    for (PGM_CHAIN_ELEMENT* element : marked()) {
        const u32 position = element->get_chain_position();
        if (!pgmio_get_ashcombe_constants(*element->get_device(), m_silicon_ids[position], constants[position]))
            DORV_INTERNAL_ERROR("tree != NULL");
        most_blocks = std::max(most_blocks, constants[position].n_blocks);
        if (!dorv_ashcombe_file_blank(*element, 0, BOTTOM_WORDS))
            reenter = false;
    }
    if (ok && most_blocks <= 0)
        DORV_INTERNAL_ERROR("int(block_count) > 0");
    const bool erase_blocks = cfg_is_on("erase_blocks");
    for (i16 b = 0; ok && b < most_blocks; ++b) {
        // The marks are rebuilt for each block, because the round before may have unmarked parts
        // with blank data and wait_ready sets marks of its own.
        set_active_device(device_index, OP_ERASE_OR_PROGRAM, false);
        for (PGM_CHAIN_ELEMENT* element : marked()) {
            const u32 position = element->get_chain_position();
            const PGMIO_ASHCOMBE_CONSTANTS& c = constants[position];
            // Parts with shorter block tables drop out while the others go on.
            if (b >= c.n_blocks) {
                unmark(position);
                continue;
            }
            if (!erase_blocks)
                continue;
            const u32 start = c.starts[b];
            // A block ends where the next one starts, and the last one ends with the device.
            // Starts of 0, 0x1000 and 0x8000 in a part of 0x10000 words give [0, 0x1000), [0x1000,
            // 0x8000) and [0x8000, 0x10000).
            const u32 end = b + 1 < c.n_blocks ? c.starts[b + 1] : dorv_ashcombe_words(*element);
            if (end <= start)
                DORV_INTERNAL_ERROR("next_block > start_block");
            // With erase_blocks on, a block whose file data is all ones is left as it is and is
            // therefore not recorded in m_erased either.
            if (dorv_ashcombe_file_blank(*element, start, end - start))
                unmark(position);
        }
        const std::vector<PGM_CHAIN_ELEMENT*> parts = marked();
        if (parts.empty())
            continue;
        // Each part gets its own block start within one scan. This is kept as a lambda because
        // arming makes the instruction and the starts go out a second time.
        auto send_starts = [&] {
            clear_scan_arrays();
            for (PGM_CHAIN_ELEMENT* element : parts) {
                const u32 start = constants[element->get_chain_position()].starts[b];
                dorv_debug(2, "Erase address: 0x%.8X", start);
                set_write(element->get_chain_position(), ADDRESS_BITS, start);
                set_read(element->get_chain_position(), ADDRESS_BITS);
            }
            return send_scan(false, DATA_CLOCKS);
        };
        for (PGM_CHAIN_ELEMENT* element : parts) {
            const PGMIO_ASHCOMBE_CONSTANTS& c = constants[element->get_chain_position()];
            // Nothing sets reenter back to true, so once a block at or above the boundary comes
            // up, ASHCOMBE parts stay in ISP between the remaining blocks.
            if (c.starts[b] >= c.boundary)
                reenter = false;
        }
        ok = load_ir(SYM_ERASE, 8) && send_starts();
        // A VANQE takes an erase after its ISP entry only once armed.
        if (ok && m_grd_pass && m_isp_reentered) {
            ok = load_ir(SYM_ARM_ERASE, 13);
            clear_scan_arrays();
            for (PGM_CHAIN_ELEMENT* element : parts) {
                set_write(element->get_chain_position(), MODE_BITS, 1);
                set_read(element->get_chain_position(), MODE_BITS);
            }
            ok = ok && send_scan(false, 1) && load_ir(SYM_ERASE, 8) && send_starts();
            // wait_ready raises the flag again when it re-enters ISP, which it does after each
            // VANQE erase, so the next block is armed as well.
            m_isp_reentered = false;
        }
        // load_ir(SYM_ERASE) was the last instruction on both paths above, and wait_ready relies
        // on that to poll this as an erase.
        ok = ok && wait_ready(ERASE_WAIT_US, reenter, true);
        // Spans are recorded only after the devices report done, because verify takes them as
        // blank without reading. The loop uses parts, since wait_ready may have changed the marks.
        if (ok)
            for (PGM_CHAIN_ELEMENT* element : parts) {
                const u32 position = element->get_chain_position();
                const PGMIO_ASHCOMBE_CONSTANTS& c = constants[position];
                const u32 end = b + 1 < c.n_blocks ? c.starts[b + 1] : dorv_ashcombe_words(*element);
                m_erased.add(position, c.starts[b], end);
            }
        set_percent_complete(static_cast<u64>(b + 1), static_cast<u64>(most_blocks));
        // The stop is looked at after the block's wait, so it does not cut into an erase that is
        // still running.
        if (ok && get_user_stop())
            ok = false;
    }
    // Brings back parts that the last block left out, so that device_wait reaches them too.
    if (set_active_device(device_index, OP_ERASE_OR_PROGRAM, false) == 0)
        DORV_INTERNAL_ERROR("this->set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE)");
    ok = ok && device_wait();
    if (ok)
        set_percent_complete(100);
    return ok ? 1 : 0;
}

// --- program -------------------------------------------------------------------------------------

bool DORV_GRD_ASHCOMBE_ALGORITHM::program_setup(u32 device_index)
{
    (void)device_index;
    // Puts the VANQE parts in ISP one at a time and sends each the start of the blocks that have
    // file data. Single parts are picked by setting the marks directly, so the mask and its count
    // are saved here and put back at the end, after a failure as well.
    const std::vector<DORV_ALG_OP_MASK> kept = m_op_mask;
    const u32 kept_n = m_n_active;
    bool ok = true;
    for (u32 position = 0; ok && position < kept.size(); ++position) {
        if (!kept[position].active() || m_grd_ashcombe[position] == 0)
            continue;
        for (u32 p = 0; p < m_op_mask.size(); ++p)
            m_op_mask[p].set_active(p == position);
        const PGM_CHAIN_ELEMENT& element = *device_chain().at(position);
        ok = isp_mode(2);
        PGMIO_ASHCOMBE_CONSTANTS c;
        if (!pgmio_get_ashcombe_constants(*element.get_device(), m_silicon_ids[position], c))
            DORV_INTERNAL_ERROR("tree != NULL");
        for (i16 b = 0; ok && b < c.n_blocks; ++b) {
            const u32 start = c.starts[b];
            const u32 end = b + 1 < c.n_blocks ? c.starts[b + 1] : dorv_ashcombe_words(element);
            // A block of all ones has nothing to program, so its start is not sent.
            if (dorv_ashcombe_file_blank(element, start, end - start))
                continue;
            dorv_debug(2, "Program Setup at 0x%.8X (word addressing) 0x%.8X (BYTE addressing)", start, start * 2);
            ok = load_address_unchecked(start);
        }
    }
    m_op_mask = kept;
    m_n_active = kept_n;
    return ok;
}

u32 DORV_GRD_ASHCOMBE_ALGORITHM::program(u32 device_index)
{
    // Writes the file image chunk by chunk to the marked parts at once, with one word per part in
    // each scan. Returns the number of devices, or 0 after a failure or a stop. The configuration
    // word goes out just as the file has it; its start bit is cleared later by end.
    set_percent_complete(0);
    set_active_device(device_index, PGM_OP_PROGRAM, false);
    const u32 words = max_vanq_bit_count() / WORD_BITS;
    // program_setup enters ISP for each VANQE part itself, so that pass needs no isp_mode call
    // here.
    bool ok = m_grd_pass ? program_setup(device_index) : isp_mode(2);
    const u32 first = cfg_is_on("ashcombe_skip_bottom_boot_during_program") ? SKIP_BOTTOM_BOOT_WORD : 0;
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
        const std::vector<PGM_CHAIN_ELEMENT*> parts = marked();
        // A chunk is skipped when it is blank for the parts still marked. If one of them has data
        // the chunk is sent to all of them, and the blank ones receive ones, which change nothing.
        if (parts.empty() || all_blank)
            continue;
        ok = load_ir(SYM_READ, 2);
        clear_scan_arrays();
        for (PGM_CHAIN_ELEMENT* element : parts)
            set_write(element->get_chain_position(), READ_BITS, ones(READ_BITS));
        // The address goes out once per chunk and none follows between words. PROGRAM is loaded
        // last, so the word scans below shift into it.
        ok = ok && send_scan(false, DATA_CLOCKS) && load_address(w) && load_ir(SYM_PROGRAM, 2);
        // Each part's image and size looked up once per chunk, not per word.
        struct SOURCE {
            u32 position;
            const u8* data;
            u32 words;
            u32 at;  // bit of the word in the chain's scan
        };
        std::vector<SOURCE> sources;
        sources.reserve(parts.size());
        for (PGM_CHAIN_ELEMENT* element : parts)
            sources.push_back(
                {element->get_chain_position(), dorv_ashcombe_data(*element), dorv_ashcombe_words(*element), 0});
        // Every word's scan has the chunk's layout: laid out once, each word changes only
        // its parts' bits (the status polls between words scan their own buffer).
        clear_scan_arrays();
        // Only the 16-bit width matters for the layout; lay_word puts in the real words.
        for (const SOURCE& source : sources)
            set_write(source.position, WORD_BITS, 0xFFFF);
        const u32 scan_bits = lay_out_scan(false);
        // This copy and the offsets noted in source.at have to be taken before lay_out_status_poll
        // runs, because that call overwrites m_data and m_offsets.
        std::vector<u8> word_scan = m_data;
        for (SOURCE& source : sources)
            for (size_t t = 0; t < m_taps.size(); ++t)
                if (m_taps[t].position == source.position)
                    source.at = m_offsets[t];
        auto lay_word = [&](u8* scan, size_t at) {
            for (const SOURCE& source : sources) {
                // Parts of different sizes share a chunk, so a part past its own end gets 0xFFFF
                // while larger ones go on. The low byte comes first: 0x34, 0x12 is the word
                // 0x1234.
                const u16 word = source.data != nullptr && at < source.words
                                     ? static_cast<u16>(source.data[2 * at] | source.data[2 * at + 1] << 8)
                                     : u16{0xFFFF};
                scx_set_bits(scan, source.at, WORD_BITS, word);
            }
        };
        // Holds when one part is alone in the scan, with no bypass bit before or after its 16
        // bits.
        const bool straight = sources.size() == 1 && scan_bits == WORD_BITS && sources.front().at == 0;
        // Each polled word is one list over word_scan: its scan, its clocks and the
        // first read of the parts' program status (the read ends the list, so its capture
        // is at hand when the list returns); other polls follow one by one.
        if (!m_fixed_word_wait) {
            lay_out_status_poll(parts, STATUS_BITS, m_status);
            m_word_list.clear();
            // The list keeps the address of word_scan. lay_word changes the bits in place for each
            // word, so the same list can be run again without being rebuilt.
            m_word_list.write_dr(scan_bits, word_scan.data(), 0, DR_FLAGS);
            m_word_list.idle(DATA_CLOCKS);
            m_word_list.read_dr(m_status.bits, m_status.capture.data(), DR_FLAGS);
        }
        for (u32 k = 0; ok && k < n;) {
            if (k % STOP_CHECK_WORDS == 0 && k > 0 && get_user_stop()) {
                ok = false;
                break;
            }
            if (m_open == nullptr) {
                ok = false;
                break;
            }
            if (m_fixed_word_wait) {
                // Nothing is read before the next stop check: the words up to it go as
                // one list, each its scan, its clocks and the fixed wait.
                const u32 end = std::min(n, (k / STOP_CHECK_WORDS + 1) * STOP_CHECK_WORDS);
                if (straight) {
                    // The scan is the word alone, least significant bit first: the image
                    // holds it so, and each scan writes straight from it.
                    const SOURCE& source = sources.front();
                    for (u32 at = w + k; at < w + end; ++at) {
                        const bool in_image = source.data != nullptr && at < source.words;
                        m_list.write_dr(scan_bits, in_image ? source.data + 2 * size_t{at} : BLANK_WORD, 0, DR_FLAGS);
                        m_list.idle(DATA_CLOCKS);
                        m_list.delay(FIXED_WORD_WAIT_US);
                    }
                    ok = m_list.run(m_open);
                    k = end;
                    continue;
                }
                const size_t bytes = word_scan.size();
                // The list is run after the loop and points at the scans until then, so each word
                // needs a buffer of its own. Sizing them all before the loop keeps those addresses
                // valid.
                m_word_scans.resize(bytes * (end - k));
                for (u32 j = k; j < end; ++j) {
                    u8* scan = m_word_scans.data() + bytes * (j - k);
                    std::copy(word_scan.begin(), word_scan.end(), scan);
                    lay_word(scan, w + j);
                    m_list.write_dr(scan_bits, scan, 0, DR_FLAGS);
                    m_list.idle(DATA_CLOCKS);
                    m_list.delay(FIXED_WORD_WAIT_US);
                }
                ok = m_list.run(m_open);
                k = end;
                continue;
            }
            lay_word(word_scan.data(), w + k);
            ok = program_word(m_status);
            ++k;
        }
        m_word_list.clear();  // its steps point into this chunk's word_scan
        set_percent_complete(u64{w} + n, words);
    }
    if (ok && m_poll_ready)
        ok = wait_ready(0, false, false);
    // end writes the configuration word only when this is true, so a failed or stopped run does
    // not get its start bit cleared.
    m_programmed = ok;
    // Brings back the parts that drop_ended took out on the way, as they are still in ISP.
    if (set_active_device(device_index, PGM_OP_PROGRAM, false) == 0)
        DORV_INTERNAL_ERROR("this->set_active_device(device_index, PGM_OP_PROGRAM)");
    // Called whatever ok says, so that a failed run also tries to let its devices out of ISP.
    const bool left = device_wait();
    return ok && left ? m_n_active : 0;
}

// Sends the word now in word_scan and waits for it. The list ends with a status read, so
// poll_status starts from that capture and reads again only if it says busy.
bool DORV_GRD_ASHCOMBE_ALGORITHM::program_word(STATUS_POLL& poll)
{
    // No waits come before the polls: (WORD_WAIT_US + 9) / 1 s of them.
    static_assert((u64{WORD_WAIT_US} + 9) / 1000000 == 0);
    const DORV_POLL_WATCH watch;
    return m_word_list.run_kept(m_open) && poll_status(poll, 0, true, watch, false);
}

// --- reads ---------------------------------------------------------------------------------------

u32 DORV_GRD_ASHCOMBE_ALGORITHM::read_step(u32 device_index, READ_STEP step)
{
    // Blank-check, verify and examine share this loop: the first two judge each chunk and stop at
    // the first mismatch, while examine gathers the chunks into images. Returns the number of
    // devices, or 0 after a failure, a mismatch or a stop.
    const u32 op = step == READ_STEP::BLANK ? PGM_OP_BLANK_CHECK : step == READ_STEP::VERIFY ? PGM_OP_VERIFY
                                                                                              : PGM_OP_EXAMINE;
    if (step == READ_STEP::EXAM)
        set_percent_complete(0);
    set_active_device(device_index, op, false);
    const u32 words = max_vanq_bit_count() / WORD_BITS;
    bool ok = isp_mode(m_grd_pass ? 2 : 3);
    dorv_ashcombe_post_read_start(op, device_index);
    std::vector<std::vector<u8>> images(device_chain().size());
    if (step == READ_STEP::EXAM)
        for (PGM_CHAIN_ELEMENT* element : marked()) {
            if (dorv_ashcombe_bit_count(*element) % 8 != 0)
                DORV_INTERNAL_ERROR("(count % 8) == 0");
            images[element->get_chain_position()].assign(dorv_ashcombe_bit_count(*element) / 8, 0xFF);
        }
    // The buffers are used again for each chunk, so after a short chunk their tails hold older
    // words. The byte count worked out per part below keeps those out of the checks and copies.
    std::vector<std::vector<u8>> read(device_chain().size(), std::vector<u8>(2 * size_t{CHUNK_WORDS}, 0));
    for (u32 w = 0; ok && w < words; w += CHUNK_WORDS) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const u32 n = std::min(CHUNK_WORDS, words - w);
        const bool all_blank = drop_ended(w, n);
        const std::vector<PGM_CHAIN_ELEMENT*> parts = marked();
        // Only flash this run erased (and saw erased) is taken as blank without reading it.
        if (parts.empty() || (step == READ_STEP::VERIFY && all_blank && erased_in_this_run(parts, w, n)))
            continue;
        ok = load_address(w) && load_ir(m_read_instruction, 1) && delay(READ_WAIT_US) && read_chunk(read, n);
        for (PGM_CHAIN_ELEMENT* element : parts) {
            if (!ok)
                break;
            const u32 position = element->get_chain_position();
            // drop_ended has removed parts that end at or before w, so the subtraction cannot
            // wrap. A part with 0x100 words left in a longer chunk is handled over 0x200 bytes.
            const size_t bytes = 2 * static_cast<size_t>(std::min(n, dorv_ashcombe_words(*element) - w));
            if (step == READ_STEP::EXAM) {
                std::memcpy(images[position].data() + 2 * static_cast<size_t>(w), read[position].data(), bytes);
                continue;
            }
            // A device programmed in this run has not been completed by `end` yet.
            const bool completed = (element->get_operation_mask() & PGM_OP_PROGRAM) == 0;
            ok = dorv_ashcombe_check_read(*element, read[position], w, bytes, step == READ_STEP::VERIFY, completed);
        }
        set_percent_complete(u64{w} + n, words);
    }
    // Has to come before the images are stored: smaller parts were unmarked when their flash
    // ended, and would otherwise lose their image and stay in ISP.
    set_active_device(device_index, op, false);
    if (ok && step == READ_STEP::EXAM)
        for (PGM_CHAIN_ELEMENT* element : marked())
            dorv_ashcombe_store_image(*element, images[element->get_chain_position()]);
    const bool left = device_wait();
    return ok && left ? m_n_active : 0;
}

u32 DORV_GRD_ASHCOMBE_ALGORITHM::blank_check(u32 device_index) { return read_step(device_index, READ_STEP::BLANK); }
u32 DORV_GRD_ASHCOMBE_ALGORITHM::verify(u32 device_index) { return read_step(device_index, READ_STEP::VERIFY); }
u32 DORV_GRD_ASHCOMBE_ALGORITHM::exam(u32 device_index) { return read_step(device_index, READ_STEP::EXAM); }

// --- end -----------------------------------------------------------------------------------------

bool DORV_GRD_ASHCOMBE_ALGORITHM::end(u32 device_index)
{
    // Completes programmed devices by writing the configuration word again with its start bit at
    // 0, takes the devices out of ISP, and starts configuration where an element asks for it.
    // Nothing is written unless m_programmed says that the last program run of this pass
    // succeeded.
    bool ok = true;
    if (set_active_device(device_index, PGM_OP_PROGRAM, false) != 0 && m_programmed) {
        // Clearing bit 13 of word 0x8000 lets the FPGA behind the device start from it.
        ok = isp_mode(2);
        if (ok && m_grd_pass) {
            // A VANQE first gets the address unchecked and then 18 ones under READ; program sends
            // the same READ scan at the head of each chunk. The checked address and PROGRAM follow
            // for both kinds.
            ok = load_address_unchecked(CONFIGURATION_WORD) && load_ir(SYM_READ, 2);
            clear_scan_arrays();
            for (PGM_CHAIN_ELEMENT* element : marked())
                set_write(element->get_chain_position(), READ_BITS, ones(READ_BITS));
            ok = ok && send_scan(false, DATA_CLOCKS);
        }
        ok = ok && load_address(CONFIGURATION_WORD) && load_ir(SYM_PROGRAM, 2);
        clear_scan_arrays();
        for (PGM_CHAIN_ELEMENT* element : marked()) {
            const u16 word = dorv_ashcombe_file_word(*element, CONFIGURATION_WORD);
            // The mask clears 0x2000, so 0xFFFF becomes 0xDFFF. Programming flash can turn a 1
            // into a 0, so the word needs no erase before this second write.
            set_write(element->get_chain_position(), WORD_BITS, static_cast<u16>(word & ~(1u << CONFIGURATION_BIT)));
        }
        ok = ok && send_scan(false, DATA_CLOCKS);
        // With m_poll_ready off, a fixed 150 microseconds pass before polling without pauses; with
        // it on, END_WAIT_US sets the pauses.
        if (ok && !m_poll_ready)
            ok = delay(END_FIXED_WAIT_US) && wait_ready(0, false, false);
        else if (ok)
            ok = wait_ready(END_WAIT_US, false, false);
    }
    // The marks widen from programmed devices to those of this pass with any operation. With none
    // marked there is nothing to take out of ISP, and that counts as success.
    set_active_device(device_index, ALL_OPERATIONS, false);
    const bool left = marked().empty() || device_wait();
    ok = ok && left;
    if (ok && m_programmed) {
        bool start = false;
        for (PGM_CHAIN_ELEMENT* element : marked())
            start = start || element->get_flag(PGM_FLAG_INITIATE_CONFIGURATION);
        // One element with the flag is enough: START then goes to all devices marked here,
        // followed by 256 idle clocks.
        if (start)
            ok = load_ir(SYM_START, 1) && run_test_idle(START_CLOCKS) && flush();
    }
    return ok;
}
