// The PR controller's status word: its read, its log, the judgement of the last word,
// the two bounded waits and the debug-hub error report.
#include "configuration/dorv_pr_algorithm.h"

#include "base_general/gen_clock.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>

namespace {

// A version 1 IP is read with 15 bits, so its scan stops at ST_INCOMPATIBLE (bit 14). Every other
// version number, including an unset 0, gets 17 bits, up to ST_FIFO_EMPTY (bit 16).
constexpr u32 STATUS_BITS_V1 = 15;
constexpr u32 STATUS_BITS = 17;

// Indexed by bit number, so the order must follow STATUS_BIT in the header. The assertion below
// checks only the count and would not notice two names swapped.
constexpr const char* STATUS_NAMES[] = {
    "CRC_ERROR",       "PR_ERROR",        "PR_DONE",      "PR_READY",           "FREEZE",
    "READY_FOR_PR_DATA", "JTAG_STATE_IDLE", "JTAG_STATE_BIT0", "JTAG_STATE_BIT1", "JTAG_STATE_BIT2",
    "CRC_ERROR_REG",   "PR_ERROR_REG",    "PR_DONE_REG",  "INFO_INTERNAL_HOST", "INFO_BITSTREAM_INCOMPATIBLE_REG",
    "INFO_ENHANCED_DECOMPRESSION_IS_ENABLED", "INFO_FIFO_IS_EMPTY",
};
static_assert(std::size(STATUS_NAMES) == STATUS_BITS);

void pr_error(const char* text) { dorv_post(EDORV_PR_ERROR_MESSAGE(text)); }

}  // namespace

// Without wait_ready this is one read, and the result says only whether the scan worked, not what
// the word holds. With it, the read repeats until is_ready accepts the word, an error occurs or
// the time limit passes.
bool DORV_PR_ALGORITHM::read_status(u32* status, bool wait_ready)
{
    const auto start = gen_clock().steady_now();
    const DORV_POLL_WATCH watch;
    const u32 node = m_session.node();
    const u32 length = m_ip_version == 1 ? STATUS_BITS_V1 : STATUS_BITS;
    for (;;) {
        // A failed read leaves a zero word, never a stale one.
        *status = 0;
        const u8 zeros[4] = {};
        u8 captured[4] = {};
        // Declared after captured, so it is destroyed before that buffer on each pass of the loop.
        SLD_CAPTURE_SCOPE pending_captures(node);
        bool ok = load_instruction(INS_STATUS);
        if (ok) {
            // The word is accepted only when the flush succeeded as well as the scan; a failed
            // scan skips the flush and keeps its own error.
            const SLD_RESULT read = sld_node_access_dr(node, length, zeros, captured, 0);
            const SLD_RESULT flushed = read == SLD_OK ? sld_node_flush(node) : read;
            if (flushed != SLD_OK) {
                report_pr_jtag_error(flushed);
                // After a failed scan the record must not go on claiming that the status
                // instruction is loaded.
                m_current_instruction = INS_NONE;
                ok = false;
            }
        }
        // The lowest byte comes first: captured bytes 08 10 01 give 0x011008, which is PR_READY,
        // PR_DONE_REG and FIFO_EMPTY.
        if (ok)
            *status = static_cast<u32>(captured[0]) | static_cast<u32>(captured[1]) << 8 |
                      static_cast<u32>(captured[2]) << 16;
        log_status_word(*status);
        if (!wait_ready || !ok)
            return ok;
        if (is_ready(*status))
            return true;
        // Checked after the read, so a slow first read can still succeed, and the wait may exceed
        // the limit by the length of one round.
        if (gen_clock().steady_now() - start > std::chrono::seconds(STATUS_TIMEOUT_SECONDS)) {
            report_poll_timeout(watch, "PR request");
            dorv_post(EDORV_PR_ACCESS_TIMEOUT());
            return false;
        }
        // The idle clocks separate two polls. If they fail, the result is false although *status
        // still holds the last word read.
        const SLD_RESULT rti = sld_node_rti(node, STATUS_RETRY_IDLE_CLOCKS);
        if (rti != SLD_OK) {
            report_pr_jtag_error(rti);
            return false;
        }
    }
}

void DORV_PR_ALGORITHM::log_status_word(u32 status)
{
    dorv_debug(2, "---- PR IP INFO is 0x%08X ----", status);
    for (u32 bit = 0; bit < STATUS_BITS; ++bit)
        dorv_debug(2, "PR IP INFO - %s : %d", STATUS_NAMES[bit], static_cast<int>((status >> bit) & 1u));
}

// The order decides the verdict: errors come before PR_DONE_REG. A word of 0x1400 has both
// CRC_ERROR_REG and PR_DONE_REG set and is a failure, with only the CRC message posted.
bool DORV_PR_ALGORITHM::check_final_status(u32 status)
{
    if ((status & ST_INCOMPATIBLE) != 0) {
        pr_error("Detected incompatible PR bitstream during operation");
        return false;
    }
    if ((status & ST_CRC_ERROR_REG) != 0) {
        pr_error("Detected CRC_ERROR goes high during operation");
        return false;
    }
    if ((status & ST_PR_ERROR_REG) != 0) {
        pr_error("Detected PR_ERROR goes high during operation");
        return false;
    }
    if ((status & ST_PR_DONE_REG) != 0) {
        dorv_post(IDORV_PR_MESSAGE("Detected PR_DONE goes high during operation"));
        return true;
    }
    pr_error("PR_DONE did not go high at the end of the PR operation");
    return false;
}

void DORV_PR_ALGORITHM::report_poll_timeout(const DORV_POLL_WATCH& watch, const char* step) const
{
    watch.report(fmt::format("the PR IP in {}", m_device_name.empty() ? std::string("the device") : m_device_name),
                 m_device_number, step);
}

// Bounded by rounds, not by time: at most 100 reads, each followed by 1000 idle clocks when the
// bit is still low. A failed read or idle run ends the wait at once without the timeout report.
bool DORV_PR_ALGORITHM::wait_status_bit(u32 bit, const char* timeout_text, const char* step)
{
    const DORV_POLL_WATCH watch;
    for (u32 round = 0; round < WAIT_ROUNDS; ++round) {
        u32 status = 0;
        if (!read_status(&status, false))
            return false;
        if ((status & bit) != 0)
            return true;
        const SLD_RESULT rti = sld_node_rti(m_session.node(), WAIT_ROUND_IDLE_CLOCKS);
        if (rti != SLD_OK) {
            report_pr_jtag_error(rti);
            return false;
        }
    }
    report_poll_timeout(watch, step);
    pr_error(timeout_text);
    return false;
}

bool DORV_PR_ALGORITHM::wait_fifo_empty()
{
    return wait_status_bit(ST_FIFO_EMPTY, "Timed out waiting for fifo to be empty.", "data FIFO drain");
}

bool DORV_PR_ALGORITHM::wait_pr_done()
{
    return wait_status_bit(ST_PR_DONE_REG, "Timed out waiting for PR_DONE.", "PR completion");
}

// Code 0 posts nothing, so a success may be passed in. Codes without a message of their own are
// shown as unsigned numbers, so -1 would appear as 4294967295.
void DORV_PR_ALGORITHM::report_pr_jtag_error(i32 code)
{
    switch (code) {
    case 0:
        return;
    case 1:
        dorv_post(EDORV_UNKNOWN_HARDWARE());
        return;
    case 11:
        dorv_post(EDORV_CHAIN_IN_USE());
        return;
    default:
        dorv_post(EDORV_UNEXPECTED_ERROR(static_cast<u32>(code)));
        return;
    }
}
