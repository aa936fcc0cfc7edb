// The loader node operations: every flash cycle as node instruction and data-register
// scans. An instruction is loaded only when it differs from the last one, and is
// followed by one idle clock; a fast cable gets its extra idle clocks before each
// data-register access; every data-register access is followed by two idle clocks.
// Idle clocks that follow each other on the cable go to the node as one call: the
// clocks after an access wait until the next traffic of the node, which takes them
// along (the cable sees the same clocks in the same order).
#include "parallel_flash/dorv_pfl_algorithm.h"

#include "base_general/gen_clock.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace {

constexpr u32 NODE_INSTRUCTION_BITS = 5;
constexpr u32 NODE_CONTROL = 49;
constexpr u32 NODE_READ = 50;
constexpr u32 NODE_ADDRESS_BASE = 32;
constexpr u32 NODE_ADDRESS = 52;
constexpr u32 CONTROL_REQUEST = 1u << 0;
constexpr u32 CONTROL_BIT1 = 1u << 1;
constexpr u32 CONTROL_GRANTED = 1u << 2;
constexpr u32 CONTROL_PULSE = 1u << 22;
constexpr u32 FLASH_INDEX_SHIFT = 27;
constexpr u64 GRANT_WAIT_SECONDS = 60;
constexpr auto GRANT_POLL = std::chrono::milliseconds(500);

}  // namespace

u32 DORV_PFL_ALGORITHM::address_length() const
{
    const u32 width = m_flash.empty() ? 16 : record().data_width;
    if (width == 8)
        return m_pfl_ip_size + 1;
    if (width == 32)
        return m_pfl_ip_size - 1;
    return m_pfl_ip_size;
}

bool DORV_PFL_ALGORITHM::node_ir(u32 code)
{
    if (code == m_current_ir)
        return true;
    m_current_ir = code;
    // Codes from 32 up name the hub register's whole value: {node address, instruction}.
    const u32 mask = (1u << NODE_INSTRUCTION_BITS) - 1;
    const u32 value = code > mask ? (m_session.node_address() << NODE_INSTRUCTION_BITS) | (code & mask) : code;
    if (!emit_idle() || !hub_ok(sld_node_access_ir(m_session.node(), value, nullptr, 0)))
        return false;
    m_idle_pending += 1;
    return true;
}

bool DORV_PFL_ALGORITHM::emit_idle()
{
    if (m_idle_pending == 0)
        return true;
    const u32 clocks = m_idle_pending;
    m_idle_pending = 0;
    return hub_ok(sld_node_rti(m_session.node(), clocks));
}

bool DORV_PFL_ALGORITHM::node_idle(u32 clocks)
{
    m_idle_pending += clocks;
    return true;
}

i32 DORV_PFL_ALGORITHM::node_delay(u32 microseconds)
{
    // The pending idle clocks and the wait in one hub call.
    step_delay(microseconds);
    i32 delay_error = SLD_OK;
    queue_steps(&delay_error);
    return delay_error;
}

i32 DORV_PFL_ALGORITHM::close_session()
{
    emit_idle();
    m_idle_pending = 0;
    return m_session.close();
}

bool DORV_PFL_ALGORITHM::hub_ok(i32 result)
{
    if (result != SLD_OK && m_hub_error == SLD_OK)
        m_hub_error = result;
    return result == SLD_OK;
}

bool DORV_PFL_ALGORITHM::flush_node()
{
    return emit_idle() && hub_ok(sld_node_flush(m_session.node()));
}

bool DORV_PFL_ALGORITHM::report_hub_error()
{
    const i32 code = m_hub_error;
    m_hub_error = SLD_OK;
    report_jtag_error(code);
    return code != SLD_OK;
}

bool DORV_PFL_ALGORITHM::node_dr(u32 n_bits, const void* data, void* capture)
{
    // The pending idle clocks and the scan in one hub call.
    step_dr(n_bits, data, capture);
    i32 delay_error = SLD_OK;
    return queue_steps(&delay_error);
}

void DORV_PFL_ALGORITHM::make_step_room() { m_steps.resize(STEP_CHUNK_WORDS * MAX_STEPS_PER_WORD); }

bool DORV_PFL_ALGORITHM::queue_steps(i32* delay_error)
{
    const u32 count = m_step_count;
    m_step_count = 0;
    u32 done = 0;
    i32 result = SLD_OK;
    while (done < count && result == SLD_OK) {
        u32 taken = 0;
        result = sld_node_queue(m_session.node(), m_steps.data() + done, count - done, &taken);
        done += taken;
    }
    if (result == SLD_OK)
        return true;
    const auto kind = [&](u32 k) { return k < count ? m_steps[k].kind : SLD_NODE_STEP::DR; };
    queue_failed(result, kind(done), kind(done + 1), delay_error);
    return false;
}

bool DORV_PFL_ALGORITHM::queue_rounds(const SLD_NODE_STEP* round, const size_t* strides, u32 count, u32 rounds,
                                      i32* delay_error)
{
    const u64 total = u64(count) * rounds;
    u64 done = 0;
    i32 result = SLD_OK;
    while (done < total && result == SLD_OK) {
        u32 taken = 0;
        const u64 first = done / count;
        const u32 in_round = static_cast<u32>(done % count);
        // From the round a run of the queue cut short on: its steps with that round's data.
        SLD_NODE_STEP from[MAX_STEPS_PER_WORD];
        for (u32 i = 0; i < count; ++i) {
            from[i] = round[i];
            if (strides && round[i].data)
                from[i].data = static_cast<const u8*>(round[i].data) + first * strides[i];
        }
        if (in_round == 0)
            result = sld_node_queue_rounds(m_session.node(), from, strides, count, static_cast<u32>(rounds - first), &taken);
        else
            // The rest of the round, its steps as they are.
            result = sld_node_queue(m_session.node(), from + in_round, count - in_round, &taken);
        done += taken;
    }
    if (result == SLD_OK)
        return true;
    const auto kind = [&](u64 k) { return k < total ? round[k % count].kind : SLD_NODE_STEP::DR; };
    queue_failed(result, kind(done), kind(done + 1), delay_error);
    return false;
}

void DORV_PFL_ALGORITHM::queue_failed(i32 result, SLD_NODE_STEP::KIND failed, SLD_NODE_STEP::KIND next,
                                      i32* delay_error)
{
    // Each of the calls the steps stand for owes no idle clocks once it failed.
    m_idle_pending = 0;
    // A wait, or the idle clocks node_delay sends ahead of it, fails as node_delay's
    // result; any other step as its node_dr's.
    if (failed == SLD_NODE_STEP::DELAY || (failed == SLD_NODE_STEP::RTI && next == SLD_NODE_STEP::DELAY))
        *delay_error = result;
    else
        hub_ok(result);
}

bool DORV_PFL_ALGORITHM::pfl_control(bool request, bool bit1, bool pulse)
{
    u32 word = (request ? CONTROL_REQUEST : 0) | (bit1 ? CONTROL_BIT1 : 0) | (pulse ? CONTROL_PULSE : 0);
    if (control_length() == 32)
        word |= m_flash_index << FLASH_INDEX_SHIFT;
    u32 answer = 0;
    SLD_CAPTURE_SCOPE pending_captures(m_session.node());
    if (!node_ir(NODE_CONTROL) || !node_dr(control_length(), &word, &answer) ||
        !flush_node())
        return false;
    m_pfl_ip_size = 19 + ((answer >> 3) & 7) + ((answer & CONTROL_PULSE) ? 8 : 0);
    m_access_granted = ((answer & CONTROL_GRANTED) != 0) == (m_pfl_ip_version != 0);
    return true;
}

bool DORV_PFL_ALGORITHM::select_flash(u32 flash)
{
    const u32 word = control_length() == 32 ? flash << FLASH_INDEX_SHIFT : 0;
    return node_ir(NODE_CONTROL) && node_dr(control_length(), &word, nullptr);
}

u32 DORV_PFL_ALGORITHM::read_n_flash()
{
    if (!node_ir(NODE_CONTROL))
        return 0;
    if (m_pfl_ip_version < 6)
        return 1;
    const u32 word = m_flash_index << FLASH_INDEX_SHIFT;
    u32 answer = 0;
    SLD_CAPTURE_SCOPE pending_captures(m_session.node());
    if (!node_dr(control_length(), &word, &answer) || !flush_node())
        return 0;
    m_status_bit31 = (answer >> 31) & 1;
    return (answer >> 23) & 0xF;
}

bool DORV_PFL_ALGORITHM::set_flash_address(u32 address, u32 code)
{
    const u32 position = m_program_position < m_flash_address.size() ? m_program_position : 0;
    if (address != 0xFFFFFFFF)
        m_flash_address[position] = address;
    u64 value = m_flash_address[position];
    const u32 width = record().data_width;
    if (width == 8)
        value <<= 1;
    else if (width == 32)
        value >>= 1;
    return node_ir(NODE_ADDRESS_BASE + code) && node_dr(address_length(), &value, nullptr);
}

bool DORV_PFL_ALGORITHM::write_command(u32 address, u32 data)
{
    u64 a = address;
    if (record().data_width == 8) {
        a *= 2;
        // The byte-mode second unlock address.
        if (record().command_set == CMD_AMD && a == 0x554 && data != 0xF0)
            a = 0x555;
    }
    return node_ir(NODE_ADDRESS) && node_dr(address_length(), &a, nullptr) && write_data(data);
}

bool DORV_PFL_ALGORITHM::write_data(u32 data)
{
    const u64 word = write_word(data);
    return node_ir(NODE_WRITE) && node_dr(record().data_width + 1, &word, nullptr);
}

bool DORV_PFL_ALGORITHM::lock_node()
{
    const i32 locked = m_session.lock();
    if (locked == SLD_OK || locked == SLD_ERR_ALREADY_LOCKED)
        return true;
    report_jtag_error(locked);
    return false;
}

bool DORV_PFL_ALGORITHM::read_flash_block(u8* buffer, u64 byte_address, u32 n_bytes, bool unpack, u32 command,
                                          u32 command_address, u8* high_buffer)
{
    if (!lock_node())
        return false;
    if (command == 0) {
        command = read_array_command();
        command_address = 0;
    }
    if (!write_command(command_address, command) || !set_flash_address(static_cast<u32>(byte_address / 2), 20) ||
        !node_ir(NODE_READ))
        return false;
    const u32 width = record().data_width;
    u32 n = n_bytes * 8 / width;
    if (high_buffer != nullptr)
        n *= 2;
    std::vector<u64> words(n, 0);
    SLD_CAPTURE_SCOPE pending_captures(m_session.node(), words.data(), words.size() * sizeof(u64));
    // The reads as node_dr would queue them, a chunk per hub call.
    for (u32 i = 0; i < n;) {
        STEP_GATHER gather = gather_steps();
        for (const u32 end = std::min<u32>(n, i + STEP_CHUNK_WORDS); i < end; ++i)
            gather.dr(width + 1, nullptr, &words[i]);
        keep_steps(gather);
        i32 delay_error = SLD_OK;
        if (!queue_steps(&delay_error))
            return false;
    }
    if (!flush_node())
        return false;
    u64 out = 0;
    for (u32 i = 0; i < n; ++i) {
        const u32 value = static_cast<u32>(words[i] >> 1);
        if (width == 32 && unpack) {
            if (out + 2 > n_bytes)
                break;
            buffer[out] = static_cast<u8>(value);
            buffer[out + 1] = static_cast<u8>(value >> 8);
            if (high_buffer != nullptr) {
                high_buffer[out] = static_cast<u8>(value >> 16);
                high_buffer[out + 1] = static_cast<u8>(value >> 24);
            }
            out += 2;
            continue;
        }
        for (u32 b = 0; b < width / 8 && out < n_bytes; ++b)
            buffer[out++] = static_cast<u8>(value >> (8 * b));
    }
    return true;
}

bool DORV_PFL_ALGORITHM::wait_flash_access_granted()
{
    bool ok = pfl_control(true, false, false);
    const u64 start = gen_get_time_seconds();
    const DORV_POLL_WATCH watch;
    for (;;) {
        if (ok)
            ok = pfl_control(true, false, false);
        if (!m_access_granted && !m_cfi_name_query)
            dorv_post(IDORV_DISPLAY_SIID(1, "not ready - waiting for pfl_flash_access_granted to be asserted"));
        if (!m_access_granted && gen_get_time_seconds() - start > GRANT_WAIT_SECONDS) {
            if (!m_cfi_name_query) {
                const PGM_CHAIN_ELEMENT* e = active_element();
                watch.report(fmt::format("the parallel flash loader in {}", e != nullptr ? e->get_name() : std::string("the device")),
                             e != nullptr ? e->get_chain_position() + 1 : 0, "flash access grant");
                dorv_post(EDORV_FLASH_ACCESS_TIME_OUT());
            }
            return false;
        }
        gen_clock().sleep_for(GRANT_POLL);
        if (m_access_granted)
            return ok;
        if (!ok)
            return false;
    }
}
