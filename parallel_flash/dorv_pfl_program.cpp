// program: the erase pass and the program pass of the flashes with work, block by
// block, with the status polls of both command-set families and the retries.
#include "parallel_flash/dorv_pfl_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>
#include <deque>
#include <optional>

namespace {

constexpr u32 NODE_READ = 50;
// Pass mask of the erase pass; erase_or_program hands it to the device selection calls where the
// program pass hands PGM_OP_PROGRAM.
constexpr u32 OP_ERASE_PASS = 0x81;
// Upper limit of status reads in poll_status_paced. The number of reads is fixed, so a larger
// budget lengthens the wait before a read instead of adding reads.
constexpr u32 PACED_READS = 99;
constexpr u32 PACED_DELAY_US = 10000;
constexpr u32 TIMED_ROUND_US = 100;
constexpr u32 ERASE_BUDGET_FIRST_US = 1500000;
constexpr u32 ERASE_BUDGET_SECOND_US = 5000000;
constexpr u32 ERASE_BUDGET_MAKER20_US = 60000000;
constexpr u32 ERASE_BUDGET_AREA_US = 2000000;

template <typename... ARGS>
void debug(const char* format, const ARGS&... args)
{
    // The text is formatted first and passed as an argument to "%s", so a percent sign in the
    // finished text is not taken for a format specifier.
    dorv_debug(2, "%s", dorv_format_to_string(format, args...).c_str());
}

}  // namespace

void DORV_PFL_ALGORITHM::reset_progress()
{
    set_percent_complete(0);
}

void DORV_PFL_ALGORITHM::set_progress(u64 done, u64 total)
{
    // 64-bit percentage: no division by zero for totals below 100, never above 100.
    set_percent_complete(done, total);
}

u32 DORV_PFL_ALGORITHM::read_array_command() const
{
    // Any command set other than CMD_KELVO gets 0xF0, so a new family needs its own case here if
    // it leaves status mode by another command.
    return record().command_set == CMD_KELVO ? 0xFF : 0xF0;
}

bool DORV_PFL_ALGORITHM::read_status_word(u32* value, u32 bits)
{
    // The scan captures into this local, so the flush has to complete before the function returns.
    // The capture scope is declared after it and is therefore destroyed before it, on the failure
    // path too.
    u64 word = 0;
    SLD_CAPTURE_SCOPE pending_captures(m_session.node());
    if (!node_ir(NODE_READ) || !node_dr(bits, nullptr, &word) || !flush_node())
        return false;
    *value = static_cast<u32>(word);
    // On failure *value is left as it was. Callers ask for data_width + 1 bits; of a 33-bit scan
    // the cast to u32 drops the topmost bit.
    return true;
}

void DORV_PFL_ALGORITHM::report_poll_timeout(const DORV_POLL_WATCH& watch, bool program) const
{
    // element_at can give null, in which case the report names the loader instead. Positions count
    // from 0 inside and are shown from 1.
    const PGM_CHAIN_ELEMENT* e = element_at(m_program_position);
    watch.report(fmt::format("{} flash behind {}", record().name, e != nullptr ? e->get_name() : std::string("the loader")),
                 m_program_position + 1, program ? "program" : "erase");
}

// Turns the status of a part that is ready into a result: 0 for success, 2 for a program error or
// a failed second read, 3 for an erase error. Both status polls end here once the ready bits are
// set, and their callers in this file test only for zero or not.
u32 DORV_PFL_ALGORITHM::poll_finish(u32 status, bool program, bool report)
{
    const u32 width = record().data_width;
    // A true 32-bit part is judged by a second read, which replaces the status the poll ended on.
    // Two parts forming a virtual 32-bit word are judged by the poll's own read.
    if (width == 32 && !m_virtual_32bit) {
        u32 second = 0;
        // A failed second read is a failed poll, not "ready without error".
        if (!read_status_word(&second, 33)) {
            write_data(0x50);
            return 2;
        }
        status = second;
    }
    // In virtual 32-bit mode the upper half repeats the bits 16 places higher, so the erase mask
    // is 0x00400040 and the program mask 0x00200020. One half in error is enough to fail, whereas
    // the ready test in the polls needs both halves.
    const u32 erase_error = (1u << 6) | (m_virtual_32bit ? 1u << 22 : 0);
    const u32 program_error = (1u << 5) | (m_virtual_32bit ? 1u << 21 : 0);
    u32 result = 0;
    if (!program && (status & erase_error) != 0) {
        if (report)
            dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE("Erase", m_program_position + 1));
        result = 3;
    } else if (program && (status & program_error) != 0) {
        if (report)
            dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE("Program", m_program_position + 1));
        result = 2;
    }
    // 0x50 clears the status register. Error bits stay set in the part until then and would be
    // read as a failure of the next block. The result is already settled, so this write goes
    // unchecked.
    write_data(0x50);
    return result;
}

// Waits for a KELVO-style part with a fixed number of reads, spreading the budget over them in 10
// ms delays, then leaves the verdict to poll_finish. Returns 0 for success. The early failure
// exits also send 0x50, so the part is not left with old status bits for a retry.
u32 DORV_PFL_ALGORITHM::poll_status_paced(u32 budget_us, bool program, bool report)
{
    // This flush sends the block's words: its failure is a failed transfer, not a
    // poll to go on with.
    if (!flush_node()) {
        write_data(0x50);
        return 2;
    }
    // 0x70 puts the part into status reading; without it the reads below could return array data.
    // Only the m_maker20_kelvo parts are sent it here.
    if (m_maker20_kelvo && !write_data(0x70)) {
        write_data(0x50);
        return 2;
    }
    const DORV_POLL_WATCH watch;
    // One 10 ms delay per read for each whole second of budget. A budget of 5000000 gives 5
    // delays, so 99 reads take about 4.95 s. A program pulse of 800 gives 0, and the reads then
    // follow one another with no added wait.
    const u32 delays = static_cast<u32>((u64(budget_us) + 9) / 1000000);
    const u32 bits = record().data_width + 1;
    const u32 ready_mask = (1u << 8) | (m_virtual_32bit ? 1u << 24 : 0);
    u32 status = 0;
    bool ready = false;
    for (u32 i = 0; i < PACED_READS && !ready; ++i) {
        for (u32 d = 0; d < delays; ++d)
            if (!hub_ok(node_delay(PACED_DELAY_US))) {
                write_data(0x50);
                return 2;
            }
        if (!read_status_word(&status, bits)) {
            write_data(0x50);
            return 2;
        }
        // Comparing with the whole mask makes a virtual 32-bit pair wait for both halves; a test
        // for non-zero would stop at the faster part.
        ready = (status & ready_mask) == ready_mask;
    }
    if (!ready) {
        if (report)
            report_poll_timeout(watch, program);
        write_data(0x50);
        return 2;
    }
    return poll_finish(status, program, report);
}

// Finer-grained variant for program_area_buffered: a 100 us wait comes before each read, so the
// budget sets the number of reads and not the spacing. It has no flush of its own at the start;
// the first status read flushes the queued words.
u32 DORV_PFL_ALGORITHM::poll_status_timed(u32 budget_us, bool program, bool report)
{
    const DORV_POLL_WATCH watch;
    // A budget of 2050 gives 20 rounds; anything below 200, zero included, still gives one, so the
    // status is read at least once.
    const u32 rounds = std::max<u32>(1, budget_us / TIMED_ROUND_US);
    const u32 bits = record().data_width + 1;
    const u32 ready_mask = (1u << 8) | (m_virtual_32bit ? 1u << 24 : 0);
    u32 status = 0;
    bool ready = false;
    for (u32 i = 0; i < rounds && !ready; ++i) {
        if (!hub_ok(node_delay(TIMED_ROUND_US)) || !read_status_word(&status, bits)) {
            write_data(0x50);
            return 2;
        }
        ready = (status & ready_mask) == ready_mask;
    }
    if (!ready) {
        if (report)
            report_poll_timeout(watch, program);
        write_data(0x50);
        return 2;
    }
    return poll_finish(status, program, report);
}

// Waits for an AMD-style part by testing one data bit and returns 0 when ready, 1 otherwise. There
// are no error bits to look at, so a failed operation shows up as a timeout. In this file
// erase_block is its caller.
u32 DORV_PFL_ALGORITHM::poll_ready_amd(u32 budget_us, bool program, bool report)
{
    const DORV_POLL_WATCH watch;
    // Splits the budget into about ten waits, rounded to 100 us. 1500000 gives steps of 150000 and
    // so ten reads; 250 gives a step of 100 and waits of 100, 100 and 50. A budget below 100 is
    // waited out in one go.
    const u32 step = budget_us < 100 ? budget_us : ((budget_us / 100 + 9) / 10) * 100;
    const u32 bits = record().data_width + 1;
    bool ready = false;
    u32 remaining = budget_us;
    if (node_ir(NODE_READ)) {
        do {
            const u32 wait = std::min(step, remaining);
            // A failed wait is a client failure, not a part that is not ready: the step
            // fails and its caller posts the hub error.
            if (!hub_ok(node_delay(wait)))
                return 1;
            // wait is never more than remaining, so the unsigned subtraction ends exactly at 0 and
            // the loop condition holds.
            remaining -= wait;
            u32 status = 0;
            // So is a failed status read: polling on would only scan a failing client.
            if (!read_status_word(&status, bits))
                return 1;
            // An AMD-style part drives data bit 7 low while it erases and high when done. The scan
            // carries one extra low bit, which puts data bit 7 at bit 8.
            ready = (status & (1u << 8)) != 0;
        } while (!ready && remaining != 0);
    } else {
        return 1;
    }
    if (!ready) {
        if (report) {
            report_poll_timeout(watch, program);
            dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(program ? "Program" : "Erase", m_program_position + 1));
        }
        return 1;
    }
    return 0;
}

// Erases the block at the current flash address and returns 0 on success. A poll that fails leads
// to a second attempt with a longer budget, but a checked write that fails ends the method at
// once. result starts at 7, so such a write in the first attempt also counts as a failure.
u32 DORV_PFL_ALGORITHM::erase_block()
{
    const u32 budgets[2] = {ERASE_BUDGET_FIRST_US, ERASE_BUDGET_SECOND_US};
    u32 result = 7;
    for (u32 attempt = 0; attempt < 2; ++attempt) {
        // A first failure stays silent because the second attempt may still succeed; only the last
        // one posts an error.
        const bool report = attempt == 1;
        if (attempt == 1)
            debug("erased twice");
        if (record().command_set == CMD_KELVO) {
            if (!set_flash_address(0xFFFFFFFF, 20))
                return result;
            // 0x60 followed by 0xD0 unlocks the block. It is part of the attempt, so it is
            // repeated before a second erase.
            if (m_ext_feature && (!write_data(0x60) || !write_data(0xD0)))
                return result;
            if (m_maker20_kelvo) {
                // These cycles are not checked: the poll tells whether the erase ran.
                write_command(0x55, 0x20);
                set_flash_address(0xFFFFFFFF, 20);
                write_data(0xD0);
                result = poll_status_paced(ERASE_BUDGET_MAKER20_US, false, report);
            } else {
                if (!write_data(0x20) || !write_data(0xD0))
                    return result;
                // With m_kelvo_code_0200 both attempts get the same 2 s budget, which the paced
                // poll turns into 99 reads 20 ms apart. Otherwise the budget grows from 1.5 s to 5
                // s.
                result = poll_status_paced(m_kelvo_code_0200 ? ERASE_BUDGET_AREA_US : budgets[attempt], false, report);
            }
        } else if (record().command_set == CMD_AMD) {
            // The standard sector erase sequence: two unlock cycles, 0x80, two more unlock cycles,
            // then 0x30 at the address of the sector. The part drops the command if a cycle is
            // missing or out of order.
            if (!write_command(0x555, 0xAA) || !write_command(0x2AA, 0x55) || !write_command(0x555, 0x80) ||
                !write_command(0x555, 0xAA) || !write_command(0x2AA, 0x55) || !set_flash_address(0xFFFFFFFF, 20) ||
                !write_data(0x30))
                return result;
            result = poll_ready_amd(budgets[attempt], false, report);
        } else {
            return 7;
        }
        if (result == 0)
            return 0;
    }
    return result;
}

// Sends n_bytes of the image, starting at address, as flash words of data_width bits. In word mode
// a program command goes before each word and a delay of pulse_us after it; in buffer mode the
// data words go alone and pulse_us is not used. Null data sends zero words. The caller has already
// set the flash address.
bool DORV_PFL_ALGORITHM::send_words(const u8* data, u64 address, u64 n_bytes, bool word_mode, u32 pulse_us)
{
    if (n_bytes == 0)
        return true;
    const u32 width = record().data_width;
    const u32 bytes_per_word = width / 8;
    // 0x40 is the KELVO-style word program command. 0xA0 serves the AMD style in unlock bypass,
    // and also the m_maker20_kelvo parts without m_ext_feature.
    const u32 program_command =
        record().command_set == CMD_KELVO && !(m_maker20_kelvo && !m_ext_feature) ? 0x40 : 0xA0;
    // Each word as write_data(program_command), node_ir(56), node_dr and node_delay would
    // queue it; the words go to the node a chunk per hub call.
    if (!node_ir(NODE_WRITE))
        return false;
    // Sized once, before any step is gathered: the steps hold pointers into this vector, and a
    // later resize could move the words away from under them.
    m_step_words.resize(STEP_CHUNK_WORDS + 1);
    m_step_words[0] = write_word(program_command);
    u64 offset = 0;
    while (offset < n_bytes) {
        // The chunk's words: words[0] the program command, words[1..n] the data words.
        u64* const words = m_step_words.data();
        u32 n = 0;
        for (; n < STEP_CHUNK_WORDS && offset < n_bytes; ++n, offset += bytes_per_word) {
            u32 value = 0;
            if (data != nullptr) {
                const u8* from = data + address + offset;
                // The image is little-endian: bytes 0x34, 0x12 become the word 0x1234.
                if (bytes_per_word == 2)
                    value = u32(from[0]) | u32(from[1]) << 8;
                else
                    for (u32 i = 0; i < bytes_per_word; ++i)
                        value |= u32(from[i]) << (8 * i);
            }
            // The lowest scan bit marks the last word of the whole transfer, not of a chunk. The
            // word 0x1234 goes out as 0x2468, or as 0x2469 when it is the last one.
            const bool last = offset + bytes_per_word >= n_bytes;
            words[1 + n] = (u64(value) << 1) | (last ? 1 : 0);
        }
        // The first word takes the idle clocks owed; every word after it leaves the same
        // clocks owed as it found, so its steps are those of the second with its own data.
        const auto gather_word = [&](STEP_GATHER& gather, const u64* word) {
            if (word_mode)
                gather.dr(width + 1, &words[0], nullptr);
            gather.dr(width + 1, word, nullptr);
            if (word_mode)
                gather.delay(pulse_us);
        };
        STEP_GATHER first = gather_steps();
        gather_word(first, &words[1]);
        keep_steps(first);
        i32 delay_error = SLD_OK;
        bool ok = queue_steps(&delay_error);
        // The remaining n - 1 words are sent as repeats of the steps gathered for the second word,
        // so words[2] must exist: a chunk of one word skips this.
        if (ok && n > 1) {
            SLD_NODE_STEP round[MAX_STEPS_PER_WORD];
            STEP_GATHER next{round, 0, m_idle_pending, dr_prefix_clocks()};
            gather_word(next, &words[2]);
            size_t strides[MAX_STEPS_PER_WORD] = {};
            // Only the step that points at the data word moves on, by one u64 per round. The
            // program command step keeps stride 0 and sends words[0] again each time.
            for (u32 i = 0; i < next.count; ++i)
                if (round[i].data == &words[2])
                    strides[i] = sizeof(u64);
            m_idle_pending = next.pending;
            ok = queue_rounds(round, strides, next.count, n - 1, &delay_error);
        }
        if (!ok) {
            // A failed delay is reported here with its own code; other failures just return false
            // and are left to the caller.
            if (delay_error != SLD_OK)
                report_jtag_error(delay_error);
            return false;
        }
    }
    return true;
}

// Plans one step from address to the end of its erase block, cut at the image end. With blocks of
// 0x20000, address 0x20040 and a total of 0x30000, the block starts at 0x20000 and block_end is
// 0x30000. Without trim the data is taken to reach block_end; with trim it ends where
// dorv_pfl_data_end puts it.
DORV_PFL_BLOCK_PLAN DORV_PFL_ALGORITHM::plan_step(const DORV_CFI_QUERY_DATA& query, const u8* data, u64 address,
                                                  u64 total, bool trim, u64 buffer_mask) const
{
    const u64 next = next_block_address(query, address);
    const u64 size = erase_block_size_at(query, address);
    const u64 block_end = std::min(next, total);
    u64 end = block_end;
    if (trim) {
        // The steps of one block share its data end: found once, from the block's first
        // step on (a step further in ends there too, or has no data left).
        DATA_END_CACHE& c = m_data_end_cache;
        // The cache is keyed by the data pointer and not by the contents, and serves only steps at
        // or after the address it was filled from. A rewind to an earlier address of the block
        // therefore searches anew.
        if (c.data != data || c.block_end != block_end || address < c.from) {
            c = {data, block_end, address, dorv_pfl_data_end(data, address, block_end)};
        }
        // A step that begins past the data end gets an empty range instead of an end before its
        // start.
        end = std::max(c.end, address);
    }
    DORV_PFL_BLOCK_PLAN plan =
        dorv_pfl_plan_block_to(end, address, next - size, block_end, record().data_width / 8, buffer_mask);
    plan.block_size = size;
    return plan;
}

namespace {
// A KELVO-style status word that shows the part ready with a program or erase error.
bool kelvo_refused(u32 status, bool virtual_32bit)
{
    const u32 ready = (1u << 8) | (virtual_32bit ? 1u << 24 : 0);
    const u32 errors = (1u << 5) | (1u << 6) | (virtual_32bit ? (1u << 21) | (1u << 22) : 0);
    // All ready bits but any one error bit: 0x120 (ready with a program error) is refused, while
    // 0x020 is not, since the part has not finished yet.
    return (status & ready) == ready && (status & errors) != 0;
}

// The status read after a buffer that is not its block's last: it goes out with the
// node's queued traffic and is answered at the block's last buffer.
struct DEFERRED_STATUS {
    // Byte address of the buffer this status belongs to, which is where programming resumes if the
    // buffer was refused.
    u64 address = 0;
    // Written by the queued scan, so it means nothing before the next successful flush. Until then
    // its 0 reads as "not ready", not as a refusal.
    u64 status = 0;
};
}  // namespace

// Checks one buffer without waiting for the part. A refusal comes back as 2, while a failed
// transfer comes back as 0 with *ok set to false, so the caller has to look at both.
u32 DORV_PFL_ALGORITHM::buffer_result(u32 width, bool program, bool report, bool* ok)
{
    const bool kelvo = record().command_set == CMD_KELVO;
    if (!kelvo) {
        // An AMD-style part answers with data polling, not a status register: the scan
        // goes out with the node's queued traffic and verify tells.
        *ok = node_ir(NODE_READ) && node_dr(width + 1, nullptr, nullptr);
        return 0;
    }
    // A KELVO-style part refuses a buffer (a count it cannot take, a program error) in
    // its status register: a refused buffer fails the step.
    u32 status = 0;
    if (!read_status_word(&status, width + 1)) {
        *ok = false;
        return 0;
    }
    if (!kelvo_refused(status, m_virtual_32bit))
        return 0;
    if (report)
        dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(program ? "Program" : "Erase", m_program_position + 1));
    write_data(0x50);
    return 2;
}

// Runs one pass over the flashes with work and picks the programming method for each. Returns 0 if
// any flash failed, otherwise the device count returned for the last flash.
u32 DORV_PFL_ALGORITHM::program(u32 position, bool program_pass)
{
    // Sizes are checked for all the flashes before the loop below erases or programs the first
    // one, so a mismatch in the last flash does not leave the earlier ones half done.
    for (u32 flash : m_active_flash_location) {
        m_flash_index = flash;
        set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, false, false);
        if (!check_pfl_sizes(position))
            return 0;
    }
    if (program_pass)
        dorv_post(IDORV_PERFORMING_PROGRAM());
    else
        dorv_post(IDORV_PERFORMING_ERASE("CFI Flash"));
    if (m_active_flash_location.empty())
        return 0;
    // Every location is processed; one failure fails the step.
    bool failed = false;
    u32 result = 0;
    for (u32 flash : m_active_flash_location) {
        m_flash_index = flash;
        if (!select_flash(flash)) {
            failed = true;
            continue;
        }
        // The loader's state machine is used with IP version 5, 7 and from 8 on, unless
        // default_mode is set. With m_extra_clock it takes version 8: version 7 then falls back to
        // the buffered routines.
        const bool loader_machine = m_pfl_ip_version >= 5 && m_pfl_ip_version != 6 && !m_options.default_mode &&
                                    (!m_extra_clock || m_pfl_ip_version >= 8);
        if (!program_pass) {
            result = erase_or_program(position, false);
        } else if (m_kelvo_code_0200) {
            const bool area_buffered = !loader_machine || cfg_is_on("DORV_PFL_G18_AREA_PROGRAMMING", true);
            if (area_buffered) {
                result = program_area_buffered(position);
            } else {
                DORV_PFL_FLASH_RECORD& r = record();
                m_saved_buffer_size = r.buffer_size;
                u32 divisor = 1;
                // Buffers of 128 bytes or more are cut to 64 for the state machine, and the times
                // shrink by the same ratio. A buffer of 1024 gives a divisor of 16, so a maximum
                // time of 4096 us becomes 256 us.
                if (r.buffer_size >= 128) {
                    r.buffer_size = 64;
                    divisor = m_saved_buffer_size / 64;
                }
                r.max_program_time_us /= divisor;
                r.program_time_us /= divisor;
                result = program_state_machine(position, true);
            }
        } else if (loader_machine && record().buffer_size < 128) {
            result = program_state_machine(position, false);
        } else {
            result = erase_or_program(position, true);
        }
        failed = failed || result == 0;
    }
    return failed ? 0 : result;
}

// Walks one flash image step by step for either pass. An erase step covers the rest of a block, a
// program step the rest of a block in word mode or one buffer in buffer mode. Returns the number
// of active devices, or 0 on failure or a user stop.
u32 DORV_PFL_ALGORITHM::erase_or_program(u32 position, bool program_pass)
{
    m_hub_error = 0;
    const u32 pass_mask = program_pass ? PGM_OP_PROGRAM : OP_ERASE_PASS;
    reset_progress();
    set_active_device(0xFFFFFFFF, pass_mask, position, false, false);
    PGM_CHAIN_ELEMENT* element = active_element();
    if (element == nullptr)
        return 0;
    const u64 total = flash_image_bytes(*element, m_flash_index);
    const u8* data = flash_data(*element, m_flash_index);
    const DORV_CFI_QUERY_DATA& query = m_query.at(m_flash_index);
    const u32 width = record().data_width;
    // Blank data at a block's end is left out for widths other than 32; 32-bit flashes need the
    // setting for that.
    const bool trim = width != 32 || cfg_is_on("DORV_PFL_FLASH_SKIP_EMPTY_DATA", false);
    const u32 chain_position = element->get_chain_position();
    u64 address = 0;
    bool failed = false;
    // A KELVO-style part's status is read after every buffer, but a block's reads are
    // answered together at its last buffer, whose poll flushes anyway: no round trip per
    // buffer. A buffer found refused there is programmed again from its start with a
    // longer pulse, the rest of the block with it, as often as a single buffer would be.
    std::deque<DEFERRED_STATUS> deferred;  // elements stay put while their captures are pending
    const SLD_CAPTURE_SCOPE deferred_captures(m_session.node());
    // No block ends at this value, so the first step cannot be mistaken for part of a rewound
    // block.
    u64 rewind_block = ~u64{0};
    u32 block_rewinds = 0;
    u32 rewind_pulse = 0;
    const auto longer_pulse = [this](u32 attempt, u32 pulse) {
        const u32 max_time = record().max_program_time_us;
        // With a typical time of 200 and a maximum of 800 the pulses go 800, 1600; with no maximum
        // known they go 400, 600.
        if (attempt == 1)
            return max_time != 0 ? max_time : 2 * record().program_time_us;
        return pulse + (max_time != 0 ? max_time : record().program_time_us);
    };
    // Answers the deferred reads; the first refused buffer's entry, or null.
    const auto first_refused = [&](bool* ok) -> const DEFERRED_STATUS* {
        *ok = flush_node();
        const DEFERRED_STATUS* refused = nullptr;
        // The earliest refused buffer matters: restarting there also covers any later one in the
        // block.
        for (const DEFERRED_STATUS& d : deferred)
            if (refused == nullptr && kelvo_refused(static_cast<u32>(d.status), m_virtual_32bit))
                refused = &d;
        return *ok ? refused : nullptr;
    };
    while (address < total && !failed) {
        if (get_user_stop())
            return 0;
        // Flash addresses are kept in 16-bit units below, so an odd byte address could not be
        // expressed.
        if (address % 2 != 0)
            DORV_INTERNAL_ERROR("(wl % 2) == 0");
        u32 pulse = record().program_time_us;
        set_active_device(0xFFFFFFFF, pass_mask, position, false, false);
        m_program_position = chain_position;
        if (address == 0)
            info(dorv_format_to_string(program_pass ? "programming flash device %d (%s) at device chain position %d"
                                                    : "erasing flash device %d (%s) at device chain position %d",
                                       m_flash_index + 1, record().name, chain_position + 1));
        // The block's bounds first; its data end is looked for only in a step that takes part.
        DORV_PFL_BLOCK_PLAN plan = plan_step(query, data, address, total, false, 0);
        const u64 block_end = plan.block_end;
        u64 block_length = plan.block_length();
        // Stored in 16-bit units whatever the data width: byte address 0x20000 is kept as 0x10000.
        m_flash_address[chain_position] = static_cast<u32>(address / 2);
        // A rewound block keeps its longer pulse for all its remaining steps. The first step of
        // another block resets the count, and pulse is back at the typical time.
        if (block_end != rewind_block)
            block_rewinds = 0;
        else if (block_rewinds != 0)
            pulse = rewind_pulse;
        if (!set_active_device(static_cast<u32>(address), pass_mask, position, false, false)) {
            // The address is outside what this pass covers. A distance of 0 means nothing in the
            // rest of this block takes part, so it is skipped whole; otherwise the walk jumps to
            // where the next partition starts.
            const u64 distance = distance_to_next_partition(address, block_length, pass_mask, position);
            if (distance == 0) {
                address += block_length;
            } else {
                address += distance;
                info(dorv_format_to_string("block at address 0x%08X is not aligned on flash block boundary", address));
            }
            set_progress(address, total);
            continue;
        }
        if (program_pass && trim)
            plan = plan_step(query, data, address, total, true, 0);
        u64 data_length = program_pass ? plan.data_length : block_length;
        const bool chosen = !program_pass || plan.has_data();
        const u64 trailing = program_pass ? plan.trailing : 0;
        if (!program_pass) {
            info(dorv_format_to_string("erasing flash memory at byte address 0x%08X", address));
            if (erase_block() != 0)
                failed = true;
            address += block_length;
            set_progress(address, total);
            continue;
        }
        if (!chosen) {
            address += block_length;
            set_progress(address, total);
            continue;
        }
        const bool word_mode = record().mode == MOD_WORD;
        const bool amd = record().command_set == CMD_AMD;
        if (word_mode || (address & 0xFFFF) == 0)
            info(dorv_format_to_string("programming flash memory at byte address 0x%08X", address));
        bool ok = true;
        if (record().mode == MOD_BUFF) {
            // One buffer per step, not crossing the erase block.
            const u64 buffer = record().buffer_size - (address & (record().buffer_size - 1));
            block_length = std::min<u64>(buffer, block_length);
            data_length = std::min(data_length, block_length);
            // The unlock cycles stand outside the retry loop. That is enough because poll stays 0
            // for an AMD-style part, so it does not come to a second attempt.
            if (amd)
                ok = write_command(0x555, 0xAA) && write_command(0x2AA, 0x55);
        } else if (record().mode == MOD_WORD) {
            // Enters unlock bypass, in which each word needs only 0xA0 and its data instead of the
            // full unlock sequence. It must be left again after the loop.
            if (amd)
                ok = write_command(0x555, 0xAA) && write_command(0x2AA, 0x55) && write_command(0x555, 0x20);
            else if (m_ext_feature)
                ok = set_flash_address(0xFFFFFFFF, 20) && write_data(0x60) && write_data(0xD0);
        } else {
            DORV_INTERNAL_ERROR("unknown programming mode");
        }
        std::optional<u64> rewind_to;
        // Each turn is one try at the step. It ends on success, on a failed transfer, on a rewind,
        // or when program_retries tries are used up; 2 means one repeat.
        for (u32 attempt = 0; ok;) {
            ok = set_flash_address(0xFFFFFFFF, 20);
            if (ok && !word_mode) {
                if (amd)
                    ok = write_data(0x25);
                else if (m_maker20_kelvo)
                    ok = write_command(0xAA, 0xE8) && set_flash_address(0xFFFFFFFF, 20);
                else
                    ok = write_data(0xE8);
                // The part takes the word count minus one: 64 bytes at a width of 16 go out as 31.
                // A step without data was skipped earlier, since a length of 0 would wrap around
                // here.
                ok = ok && write_data(static_cast<u32>(data_length / (width / 8) - 1));
            }
            ok = ok && send_words(data, address, data_length, word_mode, pulse);
            if (ok && !word_mode) {
                // The confirm goes unchecked: the poll or verify tells.
                write_data(amd ? 0x29 : 0xD0);
                const i32 delayed = node_delay(pulse);
                if (delayed != SLD_OK) {
                    report_jtag_error(delayed);
                    ok = false;
                }
            }
            if (!ok)
                break;
            u32 poll = 0;
            // Without check_status poll stays 0, so the step counts as done after one try and
            // errors are left for verify.
            if (record().check_status) {
                const bool kelvo_poll = record().command_set == CMD_KELVO && (!m_maker20_kelvo || m_ext_feature);
                // Adding the trailing part makes the last buffer with data count as the block's
                // end even when blank data follows it. Without it the deferred reads of a trimmed
                // block would not be answered here.
                const bool buffer_at_end = address + data_length + trailing >= block_end;
                bool report = attempt + 1 == m_options.program_retries;
                const bool kelvo_buffer = !word_mode && record().command_set == CMD_KELVO;
                const DEFERRED_STATUS* refused = nullptr;
                if (kelvo_buffer && !buffer_at_end) {
                    // The entry must exist before the scan is queued, because the scan writes into
                    // its status field. The break leaves with poll at 0, so the walk goes on to
                    // the next buffer.
                    DEFERRED_STATUS& d = deferred.emplace_back();
                    d.address = address;
                    ok = node_ir(NODE_READ) && node_dr(width + 1, nullptr, &d.status);
                    break;
                }
                if (kelvo_buffer && !deferred.empty()) {
                    refused = first_refused(&ok);
                    if (!ok)
                        break;
                    // The last buffer's own check only waits for the part then.
                    report = report && refused == nullptr;
                }
                if (kelvo_poll && (word_mode || buffer_at_end)) {
                    poll = poll_status_paced(pulse, true, report);
                } else if (!word_mode) {
                    poll = buffer_result(width, true, report, &ok);
                }
                if (refused != nullptr) {
                    // Copied first: refused points into deferred, and clear() destroys the entry.
                    const u64 refused_address = refused->address;
                    deferred.clear();
                    if (!ok)
                        break;
                    // A failing check has already sent 0x50 itself. When buffer_result returned 0
                    // the register has not been cleared, and the old error bits would make the
                    // repeated buffers look refused.
                    if (poll == 0)
                        write_data(0x50);
                    // Counts the tries of the block as a whole. With program_retries at 2, the
                    // first refusal rewinds and a second one in the same block fails the step.
                    if (block_rewinds + 1 >= m_options.program_retries) {
                        dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE("Program", m_program_position + 1));
                        ok = false;
                        break;
                    }
                    ++block_rewinds;
                    rewind_block = block_end;
                    // The first rewind starts from the typical time; later ones build on the pulse
                    // of the rewind before, so the pulse keeps growing.
                    rewind_pulse = longer_pulse(block_rewinds, block_rewinds == 1 ? pulse : rewind_pulse);
                    debug("programming block again from address 0x%08X with %dus pulse",
                          static_cast<u32>(refused_address), rewind_pulse);
                    rewind_to = refused_address;
                    break;
                }
                deferred.clear();
            }
            if (!ok || poll == 0)
                break;
            ++attempt;
            if (attempt >= m_options.program_retries) {
                ok = false;
                break;
            }
            pulse = longer_pulse(attempt, pulse);
            debug("programming block again with %dus pulse", pulse);
        }
        // 0x90 followed by 0x00 leaves unlock bypass; until then the part would not accept the
        // normal command sequences of the next step.
        if (ok && amd && word_mode)
            ok = write_data(0x90) && write_data(0x00);
        failed = !ok;
        // Goes back without advancing or touching the progress. ok is still true here, so failed
        // is false and the loop carries on.
        if (rewind_to) {
            address = *rewind_to;
            continue;
        }
        // Advances by block_length and not by data_length, so a trimmed blank tail is passed over
        // as well.
        address += block_length;
        set_progress(address, total);
    }
    // Reads left over from a block whose last buffer had no data to send.
    if (!failed && !deferred.empty()) {
        // There is no later buffer to trigger a rewind, so a refusal found here fails the pass
        // directly.
        bool ok = true;
        if (first_refused(&ok) != nullptr) {
            write_data(0x50);
            dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE("Program", m_program_position + 1));
            failed = true;
        }
        failed = failed || !ok;
        deferred.clear();
    }
    if (failed) {
        report_hub_error();
        return 0;
    }
    // Zero active devices also comes back as 0, which program() counts as a failure.
    return n_active_devices(pass_mask, false, false, position);
}

// Buffered programming for the m_kelvo_code_0200 parts. Unlike erase_or_program it unlocks, sends
// and polls each buffer separately, so an error is known before the next buffer goes out, and a
// single failure ends the pass without a retry.
u32 DORV_PFL_ALGORITHM::program_area_buffered(u32 position)
{
    m_hub_error = 0;
    if (record().command_set != CMD_KELVO)
        DORV_INTERNAL_ERROR("m_flash->at(m_flash_index).command_set== DORV_PFL_ALGORITHM::CMD_KELVO");
    if (record().mode != MOD_BUFF)
        DORV_INTERNAL_ERROR("m_flash->at(m_flash_index).mode == DORV_PFL_ALGORITHM::MOD_BUFF");
    reset_progress();
    set_active_device(0xFFFFFFFF, PGM_OP_PROGRAM, position, false, false);
    PGM_CHAIN_ELEMENT* element = active_element();
    if (element == nullptr)
        return 0;
    const u64 total = flash_image_bytes(*element, m_flash_index);
    const u8* data = flash_data(*element, m_flash_index);
    const DORV_CFI_QUERY_DATA& query = m_query.at(m_flash_index);
    const u32 width = record().data_width;
    const u32 chain_position = element->get_chain_position();
    m_program_position = chain_position;
    // Each buffer may take the maximum program time. poll_status_timed makes it one read per 100
    // us, and a single read if the record holds 0.
    const u32 budget = record().max_program_time_us;
    u64 address = 0;
    while (address < total) {
        if (get_user_stop())
            return 0;
        if (address % 2 != 0)
            DORV_INTERNAL_ERROR("(wl % 2) == 0");
        set_active_device(0xFFFFFFFF, PGM_OP_PROGRAM, position, false, false);
        if (address == 0)
            info(dorv_format_to_string("programming flash device %d (%s) at device chain position %d",
                                       m_flash_index + 1, record().name, chain_position + 1));
        const DORV_PFL_BLOCK_PLAN plan = plan_step(query, data, address, total, width != 32, 0);
        u64 block_length = plan.block_length();
        u64 data_length = plan.data_length;
        m_flash_address[chain_position] = static_cast<u32>(address / 2);
        if (!set_active_device(static_cast<u32>(address), PGM_OP_PROGRAM, position, false, false)) {
            const u64 distance = distance_to_next_partition(address, block_length, PGM_OP_PROGRAM, position);
            if (distance == 0) {
                address += block_length;
            } else {
                address += distance;
                info(dorv_format_to_string("block at address 0x%08X is not aligned on flash block boundary", address));
            }
            set_progress(address, total);
            continue;
        }
        // Nothing to program from here to the block's end, so the rest of the block is skipped in
        // one step.
        if (data_length == 0) {
            address += block_length;
            set_progress(address, total);
            continue;
        }
        if ((address & 0xFFFF) == 0)
            info(dorv_format_to_string("programming flash memory at byte address 0x%08X", address));
        block_length = std::min<u64>(block_length, record().buffer_size);
        data_length = std::min(data_length, block_length);
        // The order is fixed: unlock with 0x60 and 0xD0, program setup 0xE9, word count minus one,
        // the data, confirm 0xD0, then the poll. The && chain stops at the first failure, so a
        // buffer whose words did not all go out is not confirmed.
        bool ok = set_flash_address(0xFFFFFFFF, 20) && write_data(0x60) && write_data(0xD0) && write_data(0xE9) &&
                  write_data(static_cast<u32>(data_length / (width / 8) - 1)) &&
                  send_words(data, address, data_length, false, 0) && write_data(0xD0) &&
                  poll_status_timed(budget, true, true) == 0;
        if (ok)
            address += block_length;
        set_progress(address, total);
        if (!ok) {
            report_hub_error();
            return 0;
        }
    }
    return n_active_devices(PGM_OP_PROGRAM, false, false, position);
}
