// The NAND loader's node primitives and the NAND operations built on them. Node
// traffic is queued; a flush is a round trip, so waits queue their status reads
// spaced by node delays and take the first ready word after one flush.
#include "parallel_flash/dorv_npfl_algorithm.h"

#include "base_general/gen_stopwatch.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "prog_fileio/pgm_chain_element.h"
#include "parallel_flash/dorv_npfl_page_wait.h"

namespace {

// Turns NAND commands, addresses and data into scans of a debug-hub node and finds out from the
// part's status register when it is done. An operation sets m_address_bytes through
// set_nand_address, sends command and address words, and then either waits live in wait_nand_ready
// or queues its status reads with queue_ready_wait for the caller to judge after its own flush.
// Captured bytes mean nothing until a flush has succeeded, so a slot has to live from queue_read
// until drop_captures. The first hub error stays in m_hub_error, which tells a lost link from a
// fault of the NAND.
enum MODE : u32 { NEUTRAL = 0, INFO = 1, DATA_WRITE = 2, DATA_READ = 3, COMMAND = 4, ADDRESS = 5, HEADER = 6 };
constexpr u32 NODE_INSTRUCTION_BASE = 16;
constexpr u32 SMALL_PAGE_DELAY_US = 15;
constexpr u32 ERASE_DELAY_US = 3000;
constexpr double READY_LIMIT_SECONDS = 2.0;
constexpr u32 POLLS_PER_FLUSH = 8;
constexpr u32 FIRST_POLL_SPACING_US = 10;
constexpr u32 LAST_POLL_SPACING_US = 2000;
constexpr u8 STATUS_NOT_PROTECTED = 0x80;
constexpr u8 STATUS_READY = 0x40;
constexpr u8 STATUS_REWRITE = 0x08;
constexpr u8 STATUS_FAIL = 0x01;

template <typename... ARGS>
void debug(const char* format, const ARGS&... args)
{
    dorv_debug(2, "%s", dorv_format_to_string(format, args...).c_str());
}

}  // namespace

// Keeps the first error, so failures that follow from it don't hide the cause. The return value is
// about this call alone and stays true for a good call after an earlier error.
bool DORV_NPFL_ALGORITHM::hub_ok(i32 result)
{
    if (result != SLD_OK && m_hub_error == SLD_OK)
        m_hub_error = result;
    return result == SLD_OK;
}

// The hub fills the slot during a flush. It starts as zeros so that the bytes a narrow scan leaves
// untouched read as 0.
u8* DORV_NPFL_ALGORITHM::capture_slot()
{
    m_captures.emplace_back();
    m_captures.back().fill(0);
    return m_captures.back().data();
}

// The queued captures are cancelled before their storage goes, or a later flush would write into
// freed slots.
void DORV_NPFL_ALGORITHM::drop_captures()
{
    for (std::array<u8, 4>& slot : m_captures) SLD_CAPTURE_SCOPE(m_pfl_node, slot.data(), slot.size()).cancel();
    m_captures.clear();
}

// A run of words in one mode costs a single instruction scan. m_current_ir moves only after both
// calls succeed, so a failed load is tried again the next time. COMMAND, for instance, is sent as
// 16 + 4 = 20.
bool DORV_NPFL_ALGORITHM::load_node_ir(u32 mode)
{
    if (mode == m_current_ir)
        return true;
    if (!hub_ok(sld_node_access_ir(m_pfl_node, NODE_INSTRUCTION_BASE + mode, nullptr, 0)) ||
        !hub_ok(sld_node_rti(m_pfl_node, 1)))
        return false;
    m_current_ir = mode;
    return true;
}

bool DORV_NPFL_ALGORITHM::write_data_word(u32 value)
{
    const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), 0, 0};
    return hub_ok(sld_node_access_dr(m_pfl_node, m_data_bus_width, bytes, nullptr, 0)) &&
           hub_ok(sld_node_rti(m_pfl_node, 1));
}

bool DORV_NPFL_ALGORITHM::write_nand_command(u32 value)
{
    return load_node_ir(COMMAND) && write_data_word(value & 0xFF);
}

bool DORV_NPFL_ALGORITHM::write_nand_address(u32 value)
{
    return load_node_ir(ADDRESS) && write_data_word(value & 0xFF);
}

// Needs m_address_bytes filled beforehand. A count of 4 starts at index 0 with the column; 3
// starts at index 1 and 2 at index 2, the row bytes erase_nand_block sends for small and large
// pages.
bool DORV_NPFL_ALGORITHM::write_nand_address_cycles(u32 count)
{
    if (count == 0 || count > 4)
        DORV_INTERNAL_ERROR("address_cycle > 0 && address_cycle <= 4");
    // The last `count` address bytes (row bytes only for fewer than four).
    for (u32 i = 4 - count; i < 4; ++i)
        if (!write_nand_address(m_address_bytes[i]))
            return false;
    return true;
}

bool DORV_NPFL_ALGORITHM::queue_read(u8* capture, u32 bits)
{
    static const u8 zeros[4] = {};
    return load_node_ir(DATA_READ) && hub_ok(sld_node_access_dr(m_pfl_node, bits, zeros, capture, 0)) &&
           hub_ok(sld_node_rti(m_pfl_node, 1));
}

bool DORV_NPFL_ALGORITHM::node_delay(u32 microseconds)
{
    return hub_ok(sld_node_delay(m_pfl_node, microseconds));
}

bool DORV_NPFL_ALGORITHM::node_rti(u32 clocks)
{
    return hub_ok(sld_node_rti(m_pfl_node, clocks));
}

bool DORV_NPFL_ALGORITHM::flush()
{
    ++m_flushes;
    return hub_ok(sld_node_flush(m_pfl_node));
}

bool DORV_NPFL_ALGORITHM::read_nand_word(u64* out)
{
    u8* slot = capture_slot();
    const bool ok = queue_read(slot, m_data_bus_width) && flush();
    *out = ok ? (slot[0] | (u32(slot[1]) << 8)) & ((1u << m_data_bus_width) - 1) : 0;
    drop_captures();
    return ok;
}

bool DORV_NPFL_ALGORITHM::read_nand_words(u32 count, u32* out)
{
    if (count == 0 || count > 4)
        DORV_INTERNAL_ERROR("count > 0 && count <= 4");
    std::vector<u8*> slots;
    for (u32 i = 0; i < count; ++i) {
        slots.push_back(capture_slot());
        if (!queue_read(slots.back(), m_data_bus_width))
            return false;
    }
    if (!flush())
        return false;
    u32 value = 0;
    for (u32 i = 0; i < count; ++i) {
        const u32 word = (slots[i][0] | (u32(slots[i][1]) << 8)) & ((1u << m_data_bus_width) - 1);
        // The first word read ends up highest: on an 8-bit bus 0x12 followed by 0x34 gives 0x1234.
        value |= word << (m_data_bus_width * (count - 1 - i));
    }
    *out = value;
    drop_captures();
    return true;
}

void DORV_NPFL_ALGORITHM::set_nand_address(u32 block, u32 page, u32 column)
{
    if (m_small_page) {
        m_address_bytes[0] = column & 0xFF;
        // The page takes the low five bits, so it must be below 32. Block 300, page 7 is row
        // 0x2587: this byte is 0x87 and the next 0x25.
        m_address_bytes[1] = ((block << 5) | page) & 0xFF;
        m_address_bytes[2] = (block >> 3) & 0xFF;
        m_address_bytes[3] = (block >> 11) & 0xFF;
    } else {
        m_address_bytes[0] = column & 0xFF;
        m_address_bytes[1] = (column >> 8) & 0xFF;
        // Here the page takes six bits. Block 300, page 7 is row 0x4B07, sent as 0x07 and then
        // 0x4B.
        m_address_bytes[2] = ((block << 6) | page) & 0xFF;
        m_address_bytes[3] = (block >> 2) & 0xFF;
    }
}

bool DORV_NPFL_ALGORITHM::nand_page_read_command(bool second_half, bool spare, bool command_only)
{
    // Small pages choose the area by command: first half, second half or spare. Large pages have
    // one command, and the read starts only with the 0x30 sent after the address.
    const u32 command = m_small_page ? (second_half ? 0x01 : spare ? 0x50 : 0x00) : 0x00;
    if (!write_nand_command(command))
        return false;
    if (command_only)
        return true;
    if (!write_nand_address_cycles(4))
        return false;
    if (m_small_page)
        return node_delay(SMALL_PAGE_DELAY_US);
    return write_nand_command(0x30) && node_delay(m_read_delay);
}

// The rewrite advice is only reported; the fail bit alone decides the result.
bool DORV_NPFL_ALGORITHM::check_ready_status(u8 status, bool rewrite_check)
{
    if (!m_ecc_disabled && !m_small_page && rewrite_check && (status & STATUS_REWRITE) != 0)
        info("Device recommends to rewrite");
    return (status & STATUS_FAIL) == 0;
}

// The part keeps putting out its status after 0x70, so a caller that wants page data must send
// 0x00 next. A false result covers a hub error, write protection, a timeout and a failed
// operation; *status holds a status word only when one ended the wait.
bool DORV_NPFL_ALGORITHM::wait_nand_ready(u8* status, bool rewrite_check, const char* step)
{
    *status = 0;
    if (!write_nand_command(0x70) || !node_delay(m_small_page ? SMALL_PAGE_DELAY_US : m_read_delay))
        return false;
    GEN_STOPWATCH watch;
    const DORV_POLL_WATCH waited;
    u32 spacing = FIRST_POLL_SPACING_US;
    bool first = true;
    for (;;) {
        std::vector<u8*> slots;
        for (u32 i = 0; i < POLLS_PER_FLUSH; ++i) {
            slots.push_back(capture_slot());
            if (!queue_read(slots.back(), m_data_bus_width) || !node_delay(spacing)) {
                drop_captures();
                return false;
            }
        }
        if (!flush()) {
            drop_captures();
            return false;
        }
        for (u8* slot : slots) {
            const u8 word = slot[0];
            if (first && (word & STATUS_NOT_PROTECTED) == 0) {
                drop_captures();
                info("Device is write-protected");
                *status = word;
                return false;
            }
            first = false;
            if ((word & STATUS_READY) != 0) {
                drop_captures();
                *status = word;
                return check_ready_status(word, rewrite_check);
            }
        }
        drop_captures();
        // Checked after the whole batch was looked at, so a part that became ready in the last
        // batch still counts as ready.
        if (watch.elapsed_seconds() > READY_LIMIT_SECONDS) {
            const PGM_CHAIN_ELEMENT* e = active_element();
            const u32 position = e != nullptr ? e->get_chain_position() + 1 : 0;
            waited.report(fmt::format("NAND flash behind {}", e != nullptr ? e->get_name() : std::string("the loader")),
                          position, step);
            return false;
        }
        // The spacing goes 10, 20, 40 and on to 1280, then stays at 2000: short waits end early
        // and long ones cost few flushes.
        spacing = std::min(spacing * 2, LAST_POLL_SPACING_US);
    }
}

// Nothing is flushed here. The slots stay empty until the caller's flush, after which queued_ready
// reads them; they must not be dropped in between.
bool DORV_NPFL_ALGORITHM::queue_ready_wait(PAGE_WAIT& wait, u32 expected_us)
{
    wait.slots.clear();
    if (!write_nand_command(0x70) ||
        !node_delay(std::max(expected_us, m_small_page ? SMALL_PAGE_DELAY_US : m_read_delay)))
        return false;
    for (u32 i = 0; i < PAGE_WAIT::POLLS; ++i) {
        wait.slots.push_back(capture_slot());
        if (!queue_read(wait.slots.back(), m_data_bus_width))
            return false;
        if (i + 1 < PAGE_WAIT::POLLS && !node_delay(PAGE_WAIT::SPACING_US))
            return false;
    }
    return true;
}

// False means only that no poll saw the part ready, not that the operation failed.
bool DORV_NPFL_ALGORITHM::queued_ready(const PAGE_WAIT& wait, u8* status) const
{
    for (const u8* slot : wait.slots)
        if ((slot[0] & STATUS_READY) != 0) {
            *status = slot[0];
            return true;
        }
    *status = wait.slots.empty() ? 0 : wait.slots.front()[0];
    return false;
}

// False may also come from the hub, so callers look at m_hub_error before they treat the block as
// bad.
bool DORV_NPFL_ALGORITHM::erase_nand_block(u32 block)
{
    set_nand_address(block, 0, 0);
    u8 status = 0;
    const bool ok = write_nand_command(0x60) && write_nand_address_cycles(m_small_page ? 3 : 2) &&
                    write_nand_command(0xD0) && node_delay(ERASE_DELAY_US) && wait_nand_ready(&status, false, "block erase");
    if (!ok)
        debug("The ERASE operation FAILED at block address %d. The Status Register value is 0x%08X.", block,
              static_cast<u32>(status));
    return ok;
}
