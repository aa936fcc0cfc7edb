// The quad-SPI loader's object and its node access: open and close, the command word,
// register reads and writes, the grant, the status poll, raw line-level commands, the
// sector-address execute and `end`.
#include "serial_flash/dorv_qpfl_algorithm.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "name_tables/dev_family_enum.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_jtagapi/japi.h"
#include "serial_flash/dorv_qpfl_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr u8 NODE_ID = 11;
constexpr u8 OLD_NODE_ID = 6;
// wait_grant gives up once more than 5 seconds have passed, pausing 10 ms between tries.
constexpr u32 GRANT_SECONDS = 5;
constexpr u32 GRANT_RETRY_US = 10000;
constexpr u32 POWER_WAIT_US = 10000;
constexpr u32 RAW_WAIT_US = 1300;
// Eight status reads share one flush, so a long wait costs fewer round trips to the cable. The
// price is that a flash found idle early in a batch is noticed only when the batch returns.
constexpr u32 POLLS_PER_FLUSH = 8;
constexpr u32 OP_WRITE_ENABLE = 0x06;
constexpr u32 OP_READ_STATUS = 0x05;
constexpr u32 OP_FLAG_STATUS = 0x70;
constexpr u32 OP_POWER_DOWN = 0xB9;
constexpr u32 OP_RELEASE = 0xAB;
// Bit 4 is set here and clear in the entries that carry command bits, so idle entries mark where a
// raw command begins and ends.
constexpr u8 RAW_IDLE = 0x1F;

// Uses the steady clock, so setting the system time during a wait neither shortens nor stretches a
// limit.
double elapsed_seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(gen_clock().steady_now() - start).count();
}

// Spacing of the later status polls: 1/2000 of the time limit, 50 us .. 20 ms.
u32 poll_spacing_us(u32 limit_seconds)
{
    // A limit of 4 s gives 2000 us; 0 is raised to 50 us, and 40 s or more stays at 20000 us. The
    // 64-bit product keeps limits above 4294 s from overflowing.
    const u64 us = static_cast<u64>(limit_seconds) * 1'000'000 / 2000;
    return static_cast<u32>(std::clamp<u64>(us, 50, 20000));
}

}  // namespace

DORV_QPFL_ALGORITHM::DORV_QPFL_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                         SCX_CHAIN* chain_handle)
    : DORV_ALGORITHM(owner, chain, chain_handle, "QPFL", "QPFL programming algorithm", "1.0", 0)
{
    set_family_mask(DEV_FAMILY_KELVO_CFI);
}

// Closes a node that a failed run left open. The members are still alive in this body, so traffic
// still queued can read its buffers while the node closes.
DORV_QPFL_ALGORITHM::~DORV_QPFL_ALGORITHM()
{
    if (m_node_open)
        close_node();
}

// ---- helpers -----------------------------------------------------------------------

u32 DORV_QPFL_ALGORITHM::reverse_bits(u32 value, u32 count)
{
    // SPI sends the top bit first while JTAG shifts bit 0 first, hence the reversal: 0x06 over 8
    // bits becomes 0x60. Bits of the value above the count are dropped, and a count of 0 gives 0.
    QPFL_CHECK(count <= 32 && (count % 8) == 0);
    u32 r = 0;
    for (u32 i = 0; i < count; ++i)
        r |= ((value >> i) & 1u) << (count - 1 - i);
    return r;
}

void DORV_QPFL_ALGORITHM::build_command(u8* word, u32 opcode, u32 operand, u32 operand_bits)
{
    // The loops below only set bits, so all 7 bytes must start at zero. Opcode 0x20 with the
    // 24-bit operand 0x010000 gives the bytes 04 80 00 00 00 00 00.
    std::fill(word, word + (COMMAND_BITS + 7) / 8, u8{0});
    const u32 op = reverse_bits(opcode & 0xFF, 8);
    const u32 value = operand_bits == 0 ? 0 : reverse_bits(operand, operand_bits);
    for (u32 i = 0; i < 8; ++i)
        if ((op >> i) & 1u)
            word[i / 8] = static_cast<u8>(word[i / 8] | (1u << (i % 8)));
    for (u32 i = 0; i < operand_bits; ++i)
        if ((value >> i) & 1u)
            word[(8 + i) / 8] = static_cast<u8>(word[(8 + i) / 8] | (1u << ((8 + i) % 8)));
}

std::vector<u8> DORV_QPFL_ALGORITHM::raw_line_sequence(u32 opcode, u32 bits, u32 data, u32 mode)
{
    // Two 8-bit opcodes, the data and three idle entries, at one entry per group of lines. Eight
    // data bits in mode 4 give 2 + 4 + 3 = 9, the least the check accepts; without data mode 4
    // would give 7 and break it. The mode must divide 8 and not be 0.
    const u32 total = bits / mode + 2 * (8 / mode) + 3;
    QPFL_CHECK(total >= 9);
    QPFL_CHECK(bits <= 32 && (bits % 8) == 0);
    std::vector<u8> seq;
    seq.reserve(total);
    auto groups = [&](u32 value, u32 count) {
        const u32 r = reverse_bits(value, count);
        for (u32 g = 0; g < count / mode; ++g) {
            // Groups are taken from the low end of the reversed value, so the top bits of the
            // original go out first. In mode 2 the two lowest lines are held high and the data
            // sits above them: 0x06 becomes the entries 03 03 0B 07.
            const u32 v = (r >> (g * mode)) & ((1u << mode) - 1);
            seq.push_back(static_cast<u8>(mode == 2 ? ((v << 2) | 3) : v));
        }
    };
    seq.push_back(RAW_IDLE);
    groups(OP_WRITE_ENABLE, 8);
    seq.push_back(RAW_IDLE);
    const u32 data_opcode_start = static_cast<u32>(seq.size());
    QPFL_CHECK(seq[data_opcode_start - 1] == RAW_IDLE);
    groups(opcode, 8);
    if (bits != 0)
        groups(data, bits);
    seq.push_back(RAW_IDLE);
    QPFL_CHECK(total == seq.size());
    return seq;
}

bool DORV_QPFL_ALGORITHM::node_ok(i32 result) { return result == SLD_OK; }

// Gives null for an index past the chain, and an entry may itself be null, so callers test the
// result before using it.
PGM_CHAIN_ELEMENT* DORV_QPFL_ALGORITHM::element(u32 device) const
{
    const auto& chain = device_chain();
    return device < chain.size() ? chain[device] : nullptr;
}

// The engine works on one device at a time: the given index must be in the chain and its operation
// mask must be the one active mask. An active mask on another device is an internal error as well.
void DORV_QPFL_ALGORITHM::check_device(u32 device)
{
    if (!(device != DEFAULT_STATE && device < static_cast<u32>(device_chain().size())))
        QPFL_FAIL("device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())");
    for (u32 i = 0; i < m_op_mask.size(); ++i) {
        if (i == device && !m_op_mask[i].active())
            QPFL_FAIL("m_op_mask[i].active");
        if (i != device && m_op_mask[i].active())
            QPFL_FAIL("!m_op_mask[i].active");
    }
}

bool DORV_QPFL_ALGORITHM::chain_has_unknown_device() const
{
    // A device counts as unknown when its base family is generic and its name contains UNKNOWN;
    // null entries are passed over.
    for (const PGM_CHAIN_ELEMENT* e : device_chain())
        if (e != nullptr && e->get_base_family() == DEV_FAMILY_GENERIC && e->get_name().find("UNKNOWN") != std::string::npos) {
            dorv_debug(2, "Unknown device chain");
            return true;
        }
    return false;
}

void DORV_QPFL_ALGORITHM::reset_read_state()
{
    // The count stays 0 until wait_grant reads it from the loader. sector_execute divides by it
    // and the page and sector spans multiply by it, so none of them may be used before the grant.
    m_device_info.device_count = 0;
    m_line_mode = 1;
    m_multi_line = 0;
    m_device_info.shift_count = 0;
    m_last_remaining = 0;
    m_device_info.child_mask_info.clear();
    m_accidentally_erased = 0;
    // Drops the bytes saved from kept partitions, so a reset between an erase and the program that
    // writes them back would lose them.
    m_saved.clear();
}

u32 DORV_QPFL_ALGORITHM::get_total_active(bool no_flash_check)
{
    // Callers that run before the flash is identified pass true; wait_grant does so, as it needs
    // the active count but no flash row.
    if (!(no_flash_check || M_FLASH != nullptr))
        QPFL_FAIL("no_flash_check || M_FLASH != NULL");
    u32 result = 0;
    for (const auto& m : m_op_mask)
        if (m.active())
            ++result;
    if (!(result == 0 || result == 1))
        QPFL_FAIL("result == 0 || result == 1");
    return result;
}

// ---- node open and close -------------------------------------------------------------

bool DORV_QPFL_ALGORITHM::open_node(u32 device, bool wait)
{
    const u32 length = static_cast<u32>(device_chain().size());
    i32 r = JAPI::open_sld_node(chain_handle(), &m_hub, &m_node, device, length, NODE_ID, true, wait);
    // The old node id is tried only when the first search found no node and the setting allows it.
    // Other errors go straight to the failure below.
    if (r == SLD_ERR_NODE_NOT_FOUND && cfg_is_on("pgm_enable_old_pfl_node_id", false))
        r = JAPI::open_sld_node(chain_handle(), &m_hub, &m_node, device, length, OLD_NODE_ID, true, wait);
    if (r != SLD_OK) {
        m_hub = m_node = 0;
        dorv_post(EDORV_SFL_NOT_FOUND(device + 1));
        return false;
    }
    // Remembered so that poll_status can name the device in its report. m_node_open is not changed
    // here; while it is 0, end and the destructor leave the node alone.
    m_device = device;
    return true;
}

void DORV_QPFL_ALGORITHM::close_node()
{
    sld_node_unlock(m_node);
    sld_node_close(m_node);
    sld_hub_close(m_hub);
    // Queued traffic points into these words, so they are released only after the node and the hub
    // are closed.
    m_words.clear();
    m_node = m_hub = 0;
    m_node_open = 0;
}

bool DORV_QPFL_ALGORITHM::end(u32 device)
{
    bool ok = true;
    // Without an open node there is nothing to undo and the result is true. With one, the node is
    // closed even when the reset or the configure instruction fails, and the failure is still
    // returned.
    if (m_node_open) {
        ok = reset_node_ir();
        const PGM_CHAIN_ELEMENT* e = element(device);
        if (ok && e != nullptr && e->initiate_configuration())
            ok = node_ok(sld_node_access_ir(m_node, IR_CONFIGURE, nullptr, 0)) && node_ok(sld_node_flush(m_node));
        close_node();
    }
    m_device_info.child_mask_info.clear();
    return ok;
}

// ---- node operations ------------------------------------------------------------------

bool DORV_QPFL_ALGORITHM::reset_node_ir()
{
    return node_ok(sld_node_access_ir(m_node, IR_RESET, nullptr, 0)) && node_ok(sld_node_flush(m_node));
}

bool DORV_QPFL_ALGORITHM::select_flash(u32 value)
{
    // Queued traffic reads its data when it runs: the values live as long as the program.
    static constexpr u8 VALUES[4] = {0, 1, 2, 3};
    // Only the low two bits count, so 5 selects the same as 1. The selection is queued, not
    // flushed, and goes out with the next flush.
    return node_ok(sld_node_access_ir(m_node, IR_SELECT, nullptr, 0)) &&
           node_ok(sld_node_access_dr(m_node, 2, &VALUES[value & 3], nullptr, 0));
}

// Queues one SPI command in three steps: the command instruction, the 49-bit word, then the
// instruction that picks the transfer. It returns before the command has necessarily run, so
// callers flush when they need its effect or its data.
bool DORV_QPFL_ALGORITHM::execute(u32 opcode, u32 operand, u32 operand_bits, u32 instruction)
{
    // Queued words must live until their traffic ran: they are kept until a flush
    // that empties the pool.
    if (m_words.size() >= WORD_POOL_LIMIT) {
        // If the flush fails the words are kept, because traffic still queued may point at them.
        if (!node_ok(sld_node_flush(m_node)))
            return false;
        m_words.clear();
    }
    // Adding to the end of a deque does not move its elements, so the pointers already handed to
    // the queue stay valid as the pool grows.
    u8* word = m_words.emplace_back().data();
    build_command(word, opcode, operand, operand_bits);
    return node_ok(sld_node_access_ir(m_node, IR_COMMAND, nullptr, 0)) &&
           node_ok(sld_node_access_dr(m_node, COMMAND_BITS, word, nullptr, 0)) &&
           node_ok(sld_node_access_ir(m_node, instruction, nullptr, 0));
}

bool DORV_QPFL_ALGORITHM::write_enable()
{
    // SPI flash drops its write-enable latch after a completed write or erase, so write_register
    // and sector_execute call this afresh before their command.
    return execute(OP_WRITE_ENABLE, 0, 0, IR_OPCODE_ONLY) && node_ok(sld_node_flush(m_node));
}

bool DORV_QPFL_ALGORITHM::power_command(bool wake)
{
    // The wait is queued behind the flushed command and holds back whatever is sent next while the
    // flash changes its power state.
    return execute(wake ? OP_RELEASE : OP_POWER_DOWN, 0, 0, IR_OPCODE_ONLY) && node_ok(sld_node_flush(m_node)) &&
           node_ok(sld_node_delay(m_node, POWER_WAIT_US));
}

u32 DORV_QPFL_ALGORITHM::read_register(u32 opcode, u32 count)
{
    SLD_CAPTURE_SCOPE pending_captures(m_node);  // nothing queued here outlives the call
    if (!(count == 8 || count == 16))
        QPFL_FAIL("count == 8 || count == 16");
    u8* capture = m_capture.data();
    m_capture.fill(0);
    // All ones marks a failed read. It lies outside the 8-bit and 16-bit ranges, so a register
    // that reads 0xFF or 0xFFFF is not mistaken for a failure.
    u32 value = ~0u;
    if (execute(opcode, 0, 0, count == 8 ? IR_REGISTER_8 : IR_REGISTER_16) &&
        node_ok(sld_node_access_dr(m_node, COMMAND_BITS, nullptr, capture, 0)) && node_ok(sld_node_flush(m_node))) {
        // Bit 8 + count holds the value's bit 0, bit 9 its top bit.
        value = 0;
        for (u32 i = 0; i < count; ++i) {
            // The value arrives top bit first after the 8 opcode clocks. With a count of 8, value
            // bit 7 is captured bit 9 and value bit 0 is captured bit 16, which is bit 0 of byte
            // 2.
            const u32 bit = 8 + count - i;
            value |= static_cast<u32>((capture[bit / 8] >> (bit % 8)) & 1u) << i;
        }
    }
    dorv_debug(2, "Read flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode,
               static_cast<int>(count), value);
    return value;
}

bool DORV_QPFL_ALGORITHM::write_register(u32 opcode, u32 count, u32 value)
{
    if (!(count == 8 || count == 16))
        QPFL_FAIL("count == 8 || count == 16");
    if (!((value & 0xFFFF0000) == 0))
        QPFL_FAIL("(value & 0xFFFF0000) == 0");
    // Returns once the command has been flushed and does not wait for the flash to finish writing.
    // A caller that goes on to another flash command has to poll the status first.
    return write_enable() && execute(opcode, value, count, count == 8 ? IR_REGISTER_8 : IR_REGISTER_16) &&
           node_ok(sld_node_flush(m_node));
}

bool DORV_QPFL_ALGORITHM::read_status(bool* needs_rewrite)
{
    const u32 status = read_register(OP_READ_STATUS, 8);
    // On a failed read the caller's flag is left untouched, so it means something only when this
    // returns true. M_FLASH must already be set.
    if (status == ~0u)
        return false;
    dorv_debug(2, "Flash status register is 0x%04X", status);
    *needs_rewrite = (status & M_FLASH->protection_mask) != M_FLASH->expected_status;
    if (*needs_rewrite)
        dorv_debug(2, "Flash status register is 0x%04X and need to be re-written 0x%04X", status,
                   M_FLASH->unprotect_value);
    return true;
}

bool DORV_QPFL_ALGORITHM::loader_done()
{
    SLD_CAPTURE_SCOPE pending_captures(m_node);  // nothing queued here outlives the call
    m_done_bit = 0;
    // False covers both a node error and a loader that is not done; the caller cannot tell them
    // apart.
    return node_ok(sld_node_access_ir(m_node, IR_DONE, nullptr, 0)) &&
           node_ok(sld_node_access_dr(m_node, 1, nullptr, &m_done_bit, 0)) && node_ok(sld_node_flush(m_node)) &&
           (m_done_bit & 1) != 0;
}

bool DORV_QPFL_ALGORITHM::raw_line_command(u32 opcode, u32 bits, u32 data, u32 mode)
{
    // Kept in a member because the queue holds pointers to the single entries. A local vector
    // would be freed on an early return while they are still queued.
    m_raw = raw_line_sequence(opcode, bits, data, mode);
    const std::vector<u8>& seq = m_raw;
    if (!node_ok(sld_node_access_ir(m_node, IR_RAW_LINES, nullptr, 0)))
        return false;
    for (u32 i = 0; i < seq.size(); ++i) {
        if (!node_ok(sld_node_access_dr(m_node, 5, &seq[i], nullptr, 0)))
            return false;
        if (i == 8 / mode + 2 && !node_ok(sld_node_delay(m_node, RAW_WAIT_US)))
            return false;
    }
    // The entries are queued: they go out before the sequence leaves scope.
    return node_ok(sld_node_flush(m_node)) && node_ok(sld_node_access_ir(m_node, IR_GRANT, nullptr, 0)) &&
           node_ok(sld_node_flush(m_node));
}

bool DORV_QPFL_ALGORITHM::wait_grant(u32 device)
{
    SLD_CAPTURE_SCOPE pending_captures(m_node);  // nothing queued here outlives the call
    if (get_total_active(true) != 1)
        QPFL_FAIL("this->get_total_active(true) == 1");
    // Loads the instruction once without a capture; the loop then loads it again and reads what
    // the scan returns.
    if (!node_ok(sld_node_access_ir(m_node, IR_GRANT, nullptr, 0)))
        return false;
    const DORV_POLL_WATCH watch;
    const auto start = gen_clock().steady_now();
    for (;;) {
        u32 capture = 0;
        if (!node_ok(sld_node_access_ir(m_node, IR_GRANT, &capture, 0)) || !node_ok(sld_node_flush(m_node)))
            return false;
        // Bit 7 is the grant, bit 6 the multi-line mark and bits 1 to 5 the flash count: 0xC4
        // means granted, multi-line, two flashes.
        if ((capture & 0x80) != 0) {
            m_device_info.device_count = static_cast<u8>((capture >> 1) & 0x1F);
            m_multi_line = static_cast<u8>((capture >> 6) & 1);
            return true;
        }
        // Checked after the read, so the loader gets at least one try, and a grant seen in a late
        // read still counts.
        if (elapsed_seconds(start) > GRANT_SECONDS) {
            const PGM_CHAIN_ELEMENT* e = element(device);
            watch.report(fmt::format("the quad-SPI flash loader in {}", e != nullptr ? e->get_name() : std::string("the device")),
                         device + 1, "flash access grant");
            dorv_post(EDORV_SFL_GRANTED_FAILED(device + 1));
            return false;
        }
        if (!node_ok(sld_node_delay(m_node, GRANT_RETRY_US)))
            return false;
    }
}

bool DORV_QPFL_ALGORITHM::poll_status(u32 limit_seconds, bool progress, bool flag_status, const std::string& step)
{
    SLD_CAPTURE_SCOPE pending_captures(m_node);  // nothing queued here outlives the call
    if (progress)
        set_percent_complete(0);
    // Sends a single flag-status read and returns without capturing the answer. The time limit,
    // the busy loop and the user stop play no part here.
    if (flag_status)
        return execute(OP_FLAG_STATUS, 0, 0, IR_REGISTER_8) && node_ok(sld_node_flush(m_node));

    const DORV_POLL_WATCH watch;
    const auto start = gen_clock().steady_now();
    const u32 spacing = poll_spacing_us(limit_seconds);
    u8* word = m_poll_word.data();
    // Built once and queued again in every pass. It has its own member buffer because the word
    // pool may be emptied by a flush.
    build_command(word, OP_READ_STATUS, 0, 0);
    std::vector<u8>& captures = m_poll_captures;
    bool first = true;
    for (;;) {
        // A user stop returns false just as a node error or a timeout does, but reports nothing.
        if (get_user_stop())
            return false;
        // The first pass at once; later passes several per flush, spaced by node waits.
        const u32 passes = first ? 1 : POLLS_PER_FLUSH;
        // Seven bytes hold the 49 captured bits of a pass. The buffer gets its full size before
        // anything is queued, since growing it later would move bytes the queue points at.
        captures.assign(static_cast<std::size_t>(passes) * 7, 0);
        for (u32 p = 0; p < passes; ++p) {
            if (!first && !node_ok(sld_node_delay(m_node, spacing)))
                return false;
            if (!node_ok(sld_node_access_ir(m_node, IR_COMMAND, nullptr, 0)) ||
                !node_ok(sld_node_access_dr(m_node, COMMAND_BITS, word, nullptr, 0)) ||
                !node_ok(sld_node_access_ir(m_node, IR_REGISTER_8, nullptr, 0)) ||
                !node_ok(sld_node_access_dr(m_node, COMMAND_BITS, nullptr, &captures[p * 7], 0)))
                return false;
        }
        if (!node_ok(sld_node_flush(m_node)))
            return false;
        // One idle reading in the batch is enough; the passes after it do not matter.
        for (u32 p = 0; p < passes; ++p)
            if ((captures[p * 7 + 2] & 1u) == 0) {  // status bit 0 at captured bit 16
                // The flash was already idle at the very first poll. The bulk-erase flag is
                // cleared and the progress stays at 0, so bulk_erase_flag shows the difference
                // afterwards.
                if (first)
                    m_bulk_erase = 0;
                else if (progress)
                    set_percent_complete(100);
                return true;
            }
        first = false;
        const double elapsed = elapsed_seconds(start);
        // Tested after the readings, so a flash that became idle in the last batch still succeeds.
        // At the widest spacing a batch adds about 160 ms of waiting beyond the limit.
        if (elapsed > limit_seconds) {
            const PGM_CHAIN_ELEMENT* e = element(m_device);
            watch.report(fmt::format("{} behind {}", M_FLASH != nullptr && *M_FLASH->part_name ? M_FLASH->part_name : "quad-SPI flash",
                                     e != nullptr ? e->get_name() : std::string("the loader")),
                         m_device + 1, step);
            return false;
        }
        // Progress is estimated from elapsed time against the limit, not measured from the flash,
        // and is capped at 100. A limit of 0 is skipped to avoid dividing by it.
        if (progress && limit_seconds != 0)
            set_percent_complete(static_cast<u32>(std::min(100.0, elapsed * 100.0 / limit_seconds)));
    }
}

bool DORV_QPFL_ALGORITHM::flag_status_read() { return poll_status(0, false, true); }

bool DORV_QPFL_ALGORITHM::sector_execute(u32 word_address)
{
    const u32 n = m_device_info.device_count;
    // The loader drives its flashes in parallel, so the address must split evenly between them:
    // with two flashes, 0x20000 becomes 0x10000 on each.
    if (!((word_address % n) == 0))
        QPFL_FAIL("(wl % m_device_info.device_count) == 0");
    const u32 address = word_address / n;
    const bool byte4 = M_FLASH->addessing_bit == 32;
    // A 24-bit address reaches 16 MB. A larger one would lose its top bits in the command word and
    // erase a different sector.
    if (!(byte4 || address < 0x1000000))
        QPFL_FAIL("byte4 || single_flash_wl < 0x1000000");
    // The order matters: write enable first, then the erase, then a flush so that the command has
    // gone out before polling starts. The result is true only once the flash reports idle within
    // its sector erase time.
    return write_enable() &&
           execute(M_FLASH->sector_erase_opcode, address, byte4 ? 32 : 24, byte4 ? IR_ADDRESS_32 : IR_ADDRESS_24) &&
           node_ok(sld_node_flush(m_node)) && poll_status(M_FLASH->sector_erase_time, false, false,
                                                             dorv_step_at("sector erase", address));
}
