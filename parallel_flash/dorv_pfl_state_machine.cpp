// The loader's programming state machine: configured once, then fed whole buffers (or
// words) per block step, its three-bit status read at the end of each step. The
// program pulse starts at no delay and escalates to the typical, then the maximum
// program time after blocks that needed them.
#include "parallel_flash/dorv_pfl_algorithm.h"
#include "parallel_flash/dorv_pfl_retry_policy.h"

#include "base_general/gen_stopwatch.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>

namespace {

constexpr u32 SM_ARM = 63;
constexpr u32 SM_ENTER = 33;
constexpr u32 SM_AMD_UNLOCK1 = 35;
constexpr u32 SM_AMD_UNLOCK2 = 36;
constexpr u32 SM_DATA = 37;
constexpr u32 SM_OPEN = 38;
constexpr u32 SM_OPEN2 = 39;
constexpr u32 SM_COMMIT_KELVO = 40;
constexpr u32 SM_COMMIT_AMD = 41;
constexpr u32 SM_STATUS = 42;
constexpr u32 SM_COMMAND = 44;
constexpr u32 SM_CONFIG = 45;
constexpr u32 SM_AMD_BYPASS = 46;
constexpr u32 SM_EXIT = 47;
constexpr u32 SM_ADDRESS_CODE = 11;
// Bits of the status word. FULL is tested first and ends the polling; ERROR is looked at only once
// DONE is set.
constexpr u32 STATUS_FULL = 4;
constexpr u32 STATUS_DONE = 2;
constexpr u32 STATUS_ERROR = 1;
constexpr double STATUS_TIMEOUT_S = 60.0;

template <typename... ARGS>
void debug(const char* format, const ARGS&... args)
{
    // The formatted text goes in as an argument of "%s", so a percent sign inside it is not
    // interpreted a second time.
    dorv_debug(2, "%s", dorv_format_to_string(format, args...).c_str());
}

}  // namespace

bool DORV_PFL_ALGORITHM::sm_wait(u32 microseconds)
{
    // A pulse is idle clocks of the node at the cable's clock.
    u32 clocks = m_jtag_clock_mhz * microseconds;
    // A multiple of 8 gets ten clocks more: 24 MHz for 100 us gives 2400, sent as 2410. Zero is
    // such a multiple too, so a delay of 0 still idles for 10 clocks.
    if (clocks % 8 == 0)
        clocks += 10;
    return node_idle(clocks);
}

// Configures the machine once, then takes the image step by step: find the next address inside a
// partition, program up to a buffer boundary or the block's end, poll the status, and on a bad
// status erase the block and repeat with a longer delay. Returns 0 on a failure or user stop,
// otherwise the result of n_active_devices. `area` forces buffer programming with its own command
// codes, even where the record says word mode.
u32 DORV_PFL_ALGORITHM::program_state_machine(u32 position, bool area)
{
    m_hub_error = 0;
    DORV_PFL_FLASH_RECORD& r = record();
    const u32 bytes_per_word = r.data_width / 8;
    // Idle clocks after each single word, used only when m_extra_clock is set. The buffer path
    // works out its own number from the buffer size.
    const u32 settle = m_extra_clock_count == 2 ? 3600 : m_extra_clock_count == 3 ? 4800 : 2400;
    // The fallback is written into the record itself, because the delay escalation and the limit
    // on status reads below both take the maximum time from there.
    if (r.max_program_time_us == 0)
        r.max_program_time_us = 2 * r.program_time_us;
    reset_progress();
    set_active_device(0xFFFFFFFF, PGM_OP_PROGRAM, position, false, false);
    PGM_CHAIN_ELEMENT* element = active_element();
    if (element == nullptr)
        return 0;
    const u64 image_bits = element->get_child_bit_size(static_cast<u32>(child_of_flash(*element, m_flash_index)));
    // The size is the element's file's: one not in whole bytes is refused.
    if (image_bits % 8 != 0) {
        dorv_post(EDORV_PROCESSING_ERROR(
            dorv_format_to_string("the flash image of device %u is not a whole number of bytes",
                                  element->get_chain_position() + 1)
                .c_str()));
        return 0;
    }
    const u64 total = image_bits / 8;
    const u8* data = flash_data(*element, m_flash_index);
    const u32 chain_position = element->get_chain_position();
    m_program_position = chain_position;
    info(dorv_format_to_string("programming flash device %d (%s) at device chain position %d", m_flash_index + 1,
                               r.name, chain_position + 1));

    // Configuration of the machine.
    const bool kelvo = r.command_set == CMD_KELVO;
    const bool word_mode = !area && r.mode == MOD_WORD;
    const u32 words_per_buffer = r.buffer_size / bytes_per_word;
    const bool kelvo_word_command = area || (kelvo && (!m_maker20_kelvo || m_ext_feature));
    const bool maker20 = area || (m_maker20_kelvo && !m_ext_feature);
    u32 write_buffer_command = area ? 0xE9 : kelvo ? 0xE8 : 0x25;
    // With a 32-byte buffer and 16-bit words there are 16 words, which makes 19 cycles for the
    // Kelvo or area commands and 21 otherwise. Word mode takes 2, and the configuration keeps only
    // the low eight bits.
    const u32 cycles = word_mode ? 2 : words_per_buffer + (kelvo || area ? 3 : 5);
    const u32 mode_code = word_mode && !kelvo ? 3 : 0;
    // Selects the offset inside a buffer, 31 for a 32-byte buffer, which holds only for a buffer
    // size that is a power of two. plan_step gets the same mask as the alignment test further
    // down.
    const u64 address_mask = word_mode ? 3 : r.buffer_size - 1;
    // Bits 0-7 hold the cycles, 8-9 the mode code, 10 to 12 the three flags and 13-14 the extra
    // clock count.
    u32 config = (cycles & 0xFF) | (mode_code << 8) | (kelvo_word_command ? 1u << 10 : 0) | (word_mode ? 1u << 11 : 0) |
                 (maker20 ? 1u << 12 : 0) | ((m_extra_clock_count & 3) << 13);
    // The width follows the IP version, and fields above it are masked off: below version 6 the
    // maker20 flag and the clock count are dropped, in versions 6 and 7 only the clock count.
    const u32 config_length = m_pfl_ip_version < 6 ? 12 : m_pfl_ip_version < 8 ? 13 : 15;
    config &= (1u << config_length) - 1;
    // The word count less one sits above the command byte: 16 words with command 0xE8 give 0x0FE8.
    // Word mode does not send this register.
    const u32 command = write_buffer_command | ((words_per_buffer - 1) << 8);
    const u32 command_length = m_pfl_ip_version < 6 ? 16 : 32;
    debug("entering state-machine-mode");
    bool ok = node_ir(SM_ARM) && node_ir(SM_ENTER) && node_ir(SM_CONFIG) && node_dr(config_length, &config, nullptr);
    if (ok && !word_mode)
        ok = node_ir(SM_COMMAND) && node_dr(command_length, &command, nullptr);

    // Delay escalation state of this call.
    u32 typical_count = 0, maximum_count = 0;
    // Once set, these stay set for the rest of the call, so later blocks start with the longer
    // delay instead of failing first.
    bool typical_default = false, maximum_default = false;
    const u32 typical = r.program_time_us, maximum = r.max_program_time_us;
    // Each data shift carries one bit more than the flash word; that lowest bit marks the last
    // word of a group.
    const u32 bits = r.data_width + 1;
    // Declared outside the block loop, because a block can take several passes of it and they must
    // share one attempt count.
    DORV_PFL_RETRY_POLICY retries(m_options.fifosm_retries);
    const DORV_CFI_QUERY_DATA& query = m_query.at(m_flash_index);
    u64 address = 0;
    while (ok && address < total) {
        if (address % 2 != 0)
            DORV_INTERNAL_ERROR("(wl % 2) == 0");
        bool programmed = false;
        bool skip_block = false;
        DORV_PFL_BLOCK_PLAN plan;
        u64 next_address = 0;
        // The walk: partitions may move the address inside the block.
        for (;;) {
            set_active_device(0xFFFFFFFF, PGM_OP_PROGRAM, position, false, false);
            plan = plan_step(query, data, address, total, true, address_mask);
            // The loader is given addresses in 16-bit units, hence the halving and the check for
            // an even address above.
            m_flash_address[chain_position] = static_cast<u32>(address / 2);
            if (set_active_device(static_cast<u32>(address), PGM_OP_PROGRAM, position, false, false))
                break;
            const bool at_block_start = address == plan.block_start;
            // The search covers the whole block from its start, or only what is left of it when
            // the walk has already moved inside. A distance of 0 means that nothing more in this
            // block takes part.
            const u64 distance = distance_to_next_partition(
                address, at_block_start ? plan.block_size : plan.block_end - address, PGM_OP_PROGRAM, position);
            if (distance == 0) {
                skip_block = true;
                break;
            }
            address += distance;
            info(dorv_format_to_string("block at byte address 0x%08X is not aligned on flash block boundary", address));
        }
        const u64 block_end = plan.block_end, block_size = plan.block_size, block_start = plan.block_start;
        u64 remaining = plan.data_length;
        // A block with nothing to write is passed over without an erase or a status read, but
        // progress still moves on.
        if (skip_block || remaining == 0) {
            address = block_end;
            set_progress(address, total);
            continue;
        }
        // The attempt number belongs to the erase block: an earlier step's reprogramming
        // counts for this one too.
        u32 attempt = retries.attempt(block_start);
        bool reprogramming = false;
        while (ok && !programmed) {
            // Both counters are compared with their limits before each attempt and grow by at most
            // one per attempt, so the equality test cannot step over a limit. A limit of 0
            // switches the longer delay on from the first block.
            if (!maximum_default && maximum_count == m_options.fifosm_third_attempts) {
                maximum_default = true;
                debug("%d or more previous blocks programming attempts using typical delay failed, maximum delay is used "
                      "as default value",
                      m_options.fifosm_third_attempts);
            } else if (!maximum_default && typical_count == m_options.fifosm_second_attempts) {
                typical_default = true;
                debug("%d or more previous blocks programming attempts using no delay failed, typical delay is used as "
                      "default value",
                      m_options.fifosm_second_attempts);
            }
            // Take a typical time of 100 us and a maximum of 200 us. Attempts 1, 2 and 3 then wait
            // 0, 100 and 200 us at first; 100, 200 and 400 us once typical is the default; and
            // 200, 400 and 600 us once maximum is. The counter raised is the one for the kind of
            // delay used, which is what moves later blocks to the next stage.
            u32 delay = 0;
            if (maximum_default) {
                delay = maximum * (attempt == 1 ? 1 : attempt == 2 ? 2 : attempt);
                ++maximum_count;
            } else if (typical_default) {
                delay = attempt == 1 ? typical : attempt == 2 ? maximum : maximum * (attempt - 1);
                ++(attempt == 1 ? typical_count : maximum_count);
            } else if (attempt == 2) {
                delay = typical;
                ++typical_count;
            } else if (attempt >= 3) {
                delay = maximum * (attempt - 2);
                ++maximum_count;
            }
            if (!reprogramming) {
                debug("programming block 0x%08X: block size 0x%X, using delay of %dus", block_start, block_size, delay);
            } else {
                debug("exiting state-machine-mode");
                // The erase runs outside the state machine, so the machine is left before it and
                // entered again after it. A failed erase ends the call without using up further
                // attempts.
                ok = node_ir(SM_EXIT);
                info(dorv_format_to_string("erasing flash memory at byte address 0x%08X", block_start));
                if (!ok || erase_block() != 0) {
                    ok = false;
                    break;
                }
                debug("entering state-machine-mode");
                ok = node_ir(SM_ENTER);
                debug("reprogramming block 0x%08X: block size 0x%X", block_start, block_size);
                debug("reprogramming attempt %d, using delay of %dus (typical delay attempts=%d, maximum delay "
                      "attempts=%d)",
                      attempt - 1, delay, typical_count, maximum_count);
                // The erase took the whole block: what this call programmed in it is written again.
                address = std::max(block_start, retries.first_programmed(block_start, address));
                m_flash_address[chain_position] = static_cast<u32>(address / 2);
                // The data length belonged to the old address and is planned again. If 0x10010 to
                // 0x1001F went through and the buffers from 0x10020 then failed, the address is
                // back at 0x10010 and the short word step runs again first. The buffers follow in
                // the next pass of the outer loop, with the raised attempt number but no second
                // erase.
                remaining = plan_step(query, data, address, total, true, address_mask).data_length;
            }
            info(dorv_format_to_string("%s flash memory at byte address 0x%08X", reprogramming ? "reprogramming" : "programming",
                                       address));
            ok = ok && set_flash_address(0xFFFFFFFF, SM_ADDRESS_CODE) && node_ir(SM_ENTER);
            // The loops below advance `address`. This copy is what a failed attempt goes back to
            // and what a successful one records for the block.
            const u64 attempt_start = address;
            u32 buffers = 0, words = 0;
            // Worked out anew for each attempt, since a reprogramming may start at another address
            // than the step that failed.
            const bool partial = !word_mode && (address & address_mask) != 0;
            u64 step_end = block_end;
            auto data_word = [&](u64 at, bool last) {
                // The word moves up one bit to make room for the flag: 0xABCD as the last word is
                // sent as 0x1579B, otherwise as 0x1579A.
                const u64 value = (u64(gather_bits(data, at * 8)) << 1) | (last ? 1 : 0);
                return node_dr(bits, &value, nullptr);
            };
            if (ok && partial) {
                // The next buffer boundary: address 0x10010 with mask 0x1F gives 0x10020. Up to
                // there single words are written, so that the buffer writes that follow start
                // aligned.
                const u64 boundary = (address | address_mask) + 1;
                ok = node_ir(SM_DATA);
                const u64 program_access = (u64(0x40) << 1) | 1;
                while (ok && address < boundary && remaining > 0) {
                    // Each word is a command shift with the low bit set followed by its data. A
                    // fixed 100 us comes on top of the escalated delay, so these words get a pause
                    // even on a first attempt with delay 0.
                    ok = node_dr(bits, &program_access, nullptr) && data_word(address, false) && sm_wait(delay) &&
                         sm_wait(100) && (!m_extra_clock || node_idle(settle));
                    address += bytes_per_word;
                    // Clamped at zero, since the unsigned count would wrap when less than a whole
                    // word is left.
                    remaining = remaining > bytes_per_word ? remaining - bytes_per_word : 0;
                    ++words;
                }
                // The step counts as reaching the boundary even if the data ran out before it, so
                // the next pass starts aligned.
                step_end = boundary;
            } else if (ok && !word_mode) {
                while (ok && remaining > 0 && address < block_end) {
                    // The unlock pair goes before every buffer, unlike in word mode, where it is
                    // sent once per step. Kelvo and area commands do without it.
                    if (!area && !kelvo)
                        ok = node_ir(SM_AMD_UNLOCK1) && node_ir(SM_AMD_UNLOCK2);
                    ok = ok && node_ir(SM_OPEN) && node_ir(SM_OPEN2) && node_ir(SM_DATA);
                    for (u32 w = 0; ok && w < words_per_buffer; ++w)
                        ok = data_word(address + u64(w) * bytes_per_word, w + 1 == words_per_buffer);
                    const u64 one = 1;
                    ok = ok && node_ir(kelvo || area ? SM_COMMIT_KELVO : SM_COMMIT_AMD) && node_dr(1, &one, nullptr);
                    if (ok && m_extra_clock) {
                        // A 32-byte buffer gives 6144 clocks, 9216 with an extra clock count of 2
                        // and 12288 with 3.
                        u32 clocks = r.buffer_size * 192;
                        clocks = m_extra_clock_count == 2 ? clocks * 3 / 2 : m_extra_clock_count == 3 ? clocks * 2 : clocks;
                        ok = node_idle(clocks);
                    }
                    ok = ok && sm_wait(delay);
                    remaining = remaining > r.buffer_size ? remaining - r.buffer_size : 0;
                    address += r.buffer_size;
                    ++buffers;
                }
            } else if (ok) {
                // Without Kelvo commands the unlock bypass is entered once here, so each word
                // needs only its program command and data. It is left again after the loop, before
                // the status is read.
                ok = kelvo ? node_ir(SM_DATA)
                           : node_ir(SM_AMD_UNLOCK1) && node_ir(SM_AMD_UNLOCK2) && node_ir(SM_AMD_BYPASS) && node_ir(SM_DATA);
                // 0x40 is the program command for Kelvo parts, except maker20 ones without the
                // extended feature. Those and the remaining parts get 0xA0, sent as 0x141 with the
                // low bit set.
                const u64 access = kelvo && !(m_maker20_kelvo && !m_ext_feature) ? (u64(0x40) << 1) | 1 : (u64(0xA0) << 1) | 1;
                while (ok && remaining > 0 && address < block_end) {
                    ok = node_dr(bits, &access, nullptr) && data_word(address, false) && sm_wait(delay) &&
                         (!m_extra_clock || node_idle(settle));
                    address += bytes_per_word;
                    remaining = remaining > bytes_per_word ? remaining - bytes_per_word : 0;
                    ++words;
                }
                if (ok && !kelvo) {
                    debug("issuing unlock bypass reset command");
                    ok = write_data(0x90) && write_data(0x00);
                }
            }
            if (!ok)
                break;
            // Status: the limit follows what this step sent (at least one read).
            debug("synchronizing and checking status");
            ok = node_ir(SM_STATUS);
            u32 limit = m_options.fifosm_reads;
            // Unless the option fixes the number, it grows with the work sent: 100 buffers at 24
            // MHz with a maximum time of 200 us allow 100 * 24 * 200 / 8 = 60000 reads.
            if (!m_options.overwrite_fifosm_reads) {
                const u64 sent = buffers != 0 ? buffers : words;
                limit = static_cast<u32>(std::max<u64>(
                    1, sent * m_jtag_clock_mhz * std::max<u32>(r.max_program_time_us, 1) / 8));
            }
            GEN_STOPWATCH watch;
            u32 reads = 0;
            // Starts as true, so a full FIFO, an error bit, a timeout or running out of reads all
            // lead to a reprogramming. Only DONE without ERROR clears it.
            bool reprogram = true;
            while (ok && reads < limit) {
                u32 status = 0;
                // Declared after `status`, so it is destroyed first and no capture still pending
                // can outlive the variable it writes to.
                SLD_CAPTURE_SCOPE pending_captures(m_session.node());
                // The shift is only queued; `status` holds the loader's answer once the flush has
                // gone through.
                ok = node_dr(3, nullptr, &status) && flush_node();
                ++reads;
                if (!ok)
                    break;
                if (status & STATUS_FULL) {
                    debug("FULL_BIT == 1");
                    debug("error: DORV_PFL_FIFOSM_FULL, scfifo is overloaded, operation aborted");
                    break;
                }
                if (status & STATUS_DONE) {
                    debug("DONE_BIT == 1");
                    if (status & STATUS_ERROR) {
                        debug("ERROR_BIT == 1");
                        debug("error: DORV_PFL_FIFOSM_ERROR, programming operation failed with error");
                    } else {
                        debug("programming operation is successful");
                        reprogram = false;
                    }
                    break;
                }
                if (get_user_stop()) {
                    ok = false;
                    break;
                }
                // Tested after the read, so even a step past its time gets one look at the status.
                if (watch.elapsed_seconds() > STATUS_TIMEOUT_S || reads == limit) {
                    debug("error: DORV_PFL_TIMEOUT, programming operation time out (%ds)", 60);
                    break;
                }
            }
            debug("status register is polled %d times (maximum is %d times)", reads, limit);
            // A failed transfer or a user stop ends the call here. Only a bad status goes on to
            // the retry below.
            if (!ok)
                break;
            if (reprogram) {
                // Put back before the retry, because first_programmed falls back to this address
                // when no step of the block has succeeded yet.
                address = attempt_start;
                if (retries.retry(block_start)) {
                    attempt = retries.attempt(block_start);
                    reprogramming = true;
                    continue;
                }
                debug("reprogramming attempt(s) failed");
                ok = false;
                break;
            }
            programmed = true;
            // Recorded only after success. If a later step of this block fails, the erase takes
            // these words too and they must be written again from here.
            retries.note_programmed(block_start, attempt_start);
            // After a short word step the rest of the block is still to do, so the next pass
            // starts at the buffer boundary rather than at the next block.
            next_address = partial ? step_end : block_end;
        }
        if (!ok)
            break;
        address = next_address;
        set_progress(address, total);
        // A stop between two steps counts as a failure, so the call returns 0 even though the last
        // step succeeded.
        if (get_user_stop())
            ok = false;
    }
    set_active_device(0xFFFFFFFF, PGM_OP_PROGRAM, position, false, false);
    debug("exiting state-machine-mode");
    // The machine is left on failure too, so the loader takes plain node cycles again.
    const bool left = node_ir(SM_EXIT) && flush_node();
    if (!ok || !left) {
        report_hub_error();
        return 0;
    }
    report_jtag_error(0);
    return n_active_devices(PGM_OP_PROGRAM, false, false, position);
}
