/*
 * Streams a partial reconfiguration bitstream into a PR controller that is reached as a debug-hub
 * node over JTAG. init finds and locks the node through m_session and notes the controller's
 * version; program then checks the file, requests the operation, sends the data as 16-bit words
 * and judges the final status; end releases the node. program fails unless init has left a node
 * open. The steps share m_current_instruction, which remembers the loaded instruction, and
 * m_stopped, which carries a user stop out of the data loops.
 */
#include "configuration/dorv_pr_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "debughub_api/sld_api.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_user_stop_scope.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr u32 WINDOW = 14;
// All 14 words must match, zeros included; a first word alone is not enough to count as a pattern.
constexpr u16 PLAIN_DONE[WINDOW] = {0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr u32 COMPRESSED_TESTED = 7;
constexpr u16 COMPRESSED_DONE[COMPRESSED_TESTED] = {0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0, 0x000E};
constexpr u16 ENHANCED_HEADER = 0x0200;
// The word after the pattern's start at which the back-to-back pause goes.
constexpr u32 PLAIN_PAUSE_OFFSET = 15;
// Both offsets count from the pattern's first word and land beyond the compared words: a plain
// pattern at word 1000 puts the pause after word 1015, a compressed one after word 1008.
constexpr u32 COMPRESSED_PAUSE_OFFSET = 8;
constexpr u32 LOGGED_WORDS = 20;
// The bits that end the stream early when a status read between data words shows one of them.
constexpr u32 ERROR_BITS = DORV_PR_ALGORITHM::ST_CRC_ERROR_REG | DORV_PR_ALGORITHM::ST_PR_ERROR_REG |
                           DORV_PR_ALGORITHM::ST_INCOMPATIBLE;

void pr_info(const std::string& text) { dorv_post(IDORV_PR_MESSAGE(text.c_str())); }
void pr_error(const std::string& text) { dorv_post(EDORV_PR_ERROR_MESSAGE(text.c_str())); }

}  // namespace

DORV_PR_ALGORITHM::DORV_PR_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle,
                                     u32 hardware_id)
    : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, "PR", "PR programming algorithm", "1.0", 0),
      m_hardware_id(hardware_id)
{
    // The settings file has to be read before the switch is looked up; without an entry the switch
    // is off.
    cfg_read_ini_file();
    m_double_cycle_switch = cfg_is_on("dorv_pr_double_cycle", false);
}

// Whatever ran, nothing of the hub stays open.
DORV_PR_ALGORITHM::~DORV_PR_ALGORITHM() { m_session.close(); }

// The mark set by init counts as much as a file name, so an element without a PR file can still
// have work, provided its PR operation mask is not 0.
bool DORV_PR_ALGORITHM::has_work(const PGM_CHAIN_ELEMENT& element) const
{
    return (element.has_pr_ip_mark() || !element.get_file_path().filename().empty()) &&
           element.get_pr_operation_mask() != 0;
}

// Rebuilds m_positions on each call, so the list describes the last query only. An element needs
// an ordinary programming file as well as PR work to be counted here, which set_active_device does
// not ask for.
u32 DORV_PR_ALGORITHM::count_work(u32 hardware_number, u32 op_mask, u32 device_index)
{
    m_positions.clear();
    for (const PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->is_skipped() || element->get_hardware_number() != hardware_number)
            continue;
        if (!element->has_programming_file() || !has_work(*element))
            continue;
        if ((element->get_pr_operation_mask() & op_mask) == 0)
            continue;
        const u32 position = element->get_chain_position();
        if (device_index != ALL_DEVICES && device_index != position)
            continue;
        m_positions.push_back(position);
    }
    return static_cast<u32>(m_positions.size());
}

// Clears the first flag of each device it visits before setting the chosen ones, so an earlier
// selection cannot linger. m_n_active changes only when all devices are selected, and then counts
// elements with PR work even if op_mask leaves them out.
bool DORV_PR_ALGORITHM::set_active_device(u32 device_index, u32 op_mask)
{
    const bool all = device_index == ALL_DEVICES;
    if (all)
        m_n_active = 0;
    bool any = false;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        const u32 position = element->get_chain_position();
        if (position >= m_op_mask.size())
            continue;
        DORV_ALG_OP_MASK& record = m_op_mask[position];
        record.set_first(0, false);
        if (!has_work(*element))
            continue;
        if (all)
            ++m_n_active;
        if ((element->get_pr_operation_mask() & op_mask) != 0 && (all || device_index == position)) {
            record.set_first(0, true);
            any = true;
        }
    }
    m_jtag_chain->set_padding(device_index);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = all ? -1 : static_cast<i32>(device_index);
    return any;
}

bool DORV_PR_ALGORITHM::is_ready(u32 status)
{
    // Comparing with the whole mask demands all three bits at once; a plain non-zero test would
    // accept any one of them.
    constexpr u32 MUST_SET = ST_PR_READY | ST_FREEZE | ST_READY_FOR_DATA;
    constexpr u32 MUST_CLEAR = ST_CRC_ERROR | ST_PR_ERROR | ST_PR_DONE;
    return (status & MUST_SET) == MUST_SET && (status & MUST_CLEAR) == 0;
}

// Returns true only for exactly two patterns, plain and compressed counted together; none, one or
// three give false. first and compressed describe the earliest match even when the result is
// false, so a caller should use them only after true.
bool DORV_PR_ALGORITHM::count_pr_done(const DORV_PR_WORDS& data, u32 n_words, u32& first, bool& compressed)
{
    first = 0;
    compressed = false;
    u32 matches = 0;
    // The window of WINDOW words from each position; words past the end read 0xFFFF.
    const auto word = [&](u64 i) -> u16 { return i < n_words ? data.at(i) : 0xFFFF; };
    const auto window_is = [&](u64 at, const u16* pattern, u32 n) {
        // Starts at 1 because the caller has already compared the first word. A pattern cut off by
        // the end of the data fails, since the missing words read 0xFFFF and no pattern word has
        // that value.
        for (u32 k = 1; k < n; ++k)
            if (word(at + k) != pattern[k])
                return false;
        return true;
    };
    // Both patterns start with a word of their own (never 0xFFFF, so no window starts
    // past the end): only the positions that hold one are looked at further.
    for (u64 at = data.find_either(0, n_words, PLAIN_DONE[0], COMPRESSED_DONE[0]); at < n_words;
         at = data.find_either(at + 1, n_words, PLAIN_DONE[0], COMPRESSED_DONE[0])) {
        const u16 head = word(at);
        const bool plain = head == PLAIN_DONE[0] && window_is(at, PLAIN_DONE, WINDOW);
        if (plain) {
            dorv_debug(2, "Plain PR: Found PR_DONE instruction at word addressing 0x%08X or %d", static_cast<u32>(at),
                       static_cast<u32>(at));
        } else if (head == COMPRESSED_DONE[0] && window_is(at, COMPRESSED_DONE, COMPRESSED_TESTED)) {
            dorv_debug(2, "Compressed PR: Found PR_DONE instruction at word addressing 0x%08X or %d",
                       static_cast<u32>(at), static_cast<u32>(at));
        } else {
            continue;
        }
        if (matches == 0) {
            first = static_cast<u32>(at);
            compressed = !plain;
        }
        ++matches;
    }
    dorv_debug(2, "Found %d PR_DONE instruction in this PR bitstream (checking available for plain and compressed "
                  "bitstream)", matches);
    if (matches != 2)
        return false;
    pr_info("Found 2 PR_DONE instructions in the specified bitstream");
    return true;
}

bool DORV_PR_ALGORITHM::load_instruction(u32 instruction)
{
    // Skips the scan when the instruction is already loaded. A failed load resets the record to
    // INS_NONE, so the next request is sent again instead of trusting an unknown state.
    if (m_current_instruction == instruction)
        return true;
    const SLD_RESULT r = sld_node_access_ir(m_session.node(), instruction, nullptr, 0);
    if (r != SLD_OK) {
        m_current_instruction = INS_NONE;
        report_pr_jtag_error(r);
        return false;
    }
    m_current_instruction = instruction;
    return true;
}

// Returns 1 when the selected device's controller was found, locked and its status read, otherwise
// 0. It stops after the first active element, so selecting several devices still opens one node.
u32 DORV_PR_ALGORITHM::init(u32 device_index)
{
    m_ip_found = false;
    const bool selected = set_active_device(device_index, ALL_OPERATIONS);
    // Without the hub library's hardware there is no PR controller to find.
    if (m_session.read_hardware_name(m_hardware_id) != SLD_OK) {
        dorv_post(EDORV_PR_IP_NOT_IN_CHAIN());
        return 0;
    }
    if (!selected)
        return 0;
    if (!m_session.read_devices(chain_size())) {
        // Two different failures end here: the hub library returned an error, or it answered with
        // a device count that does not fit the chain. Positions could not be matched to hub
        // devices in the second case.
        if (m_session.devices_result() != SLD_OK)
            report_pr_jtag_error(m_session.devices_result());
        else
            pr_error(dorv_format_to_string("The debug hub found %u device(s) in the JTAG chain; the device chain has %u",
                                           m_session.devices_read(), chain_size()));
        return 0;
    }
    bool result = true;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (!result)
            break;
        if (element == nullptr || !op_mask_at(element->get_chain_position()).active())
            continue;
        const u32 position = element->get_chain_position();
        u32 version = 0;
        u32 node_count = 0;
        const bool found = m_session.find_node(position, PR_MAKER_ID, PR_NODE_ID, &version, &node_count);
        if (m_session.hubs_open() != 0)
            dorv_debug(2, "Detected hardware: %s node count->%d", m_session.hardware_name().c_str(), node_count);
        if (!found) {
            dorv_post(EDORV_PR_IP_NOT_IN_CHAIN());
            result = false;
            break;
        }
        m_ip_found = true;
        // From here on has_work accepts this element even without a PR file name.
        element->set_pr_ip_mark(true);
        m_ip_version = version;
        dorv_debug(2, "Device %d PR IP is version %d", position + 1, version);
        const i32 locked = m_session.open_and_lock(NODE_LOCK_MS);
        if (locked != SLD_OK) {
            report_pr_jtag_error(locked);
            result = false;
            break;
        }
        // The newly opened node's instruction is unknown, so the record is cleared and the first
        // load really goes out.
        m_current_instruction = INS_NONE;
        u32 status = 0;
        result = read_status(&status, false);
        if (result)
            pr_info((status & ST_INTERNAL_HOST) != 0 ? "Detected PR IP is configured as Internal Host"
                                                     : "Detected PR IP is configured as External Host");
        // One position per object: the drive makes an object for each.
        break;
    }
    return result ? 1 : 0;
}

// Works through the active devices in chain order and gives up at the first failure or user stop,
// returning 0. The 100 percent mark is set only after all of them succeeded, because stream itself
// never gets past 99.
u32 DORV_PR_ALGORITHM::program(u32 device_index)
{
    dorv_debug(2, "Starting to configure PR bitstream...");
    set_percent_complete(0u);
    set_active_device(device_index, PGM_OP_PROGRAM);
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (get_user_stop())
            return 0;
        if (element == nullptr)
            DORV_INTERNAL_ERROR("parent_element != NULL");
        if (!op_mask_at(element->get_chain_position()).active())
            continue;
        if (!program_device(*element))
            return 0;
    }
    set_percent_complete(100u);
    return 1;
}

// Takes one device from file to final status. Nearly every failure leaves through failed, which
// names the device; a stop noticed while streaming returns false without that message, so a cancel
// is not reported as a failed operation.
bool DORV_PR_ALGORITHM::program_device(PGM_CHAIN_ELEMENT& element)
{
    const u32 number = element.get_chain_position() + 1;
    m_device_name = element.get_name();
    m_device_number = number;
    dorv_post(IDORV_PARTIAL_RECONFIG_STARTED(number));
    auto failed = [&] {
        pr_error(dorv_format_to_string("Failed to perform Partial Reconfiguration operation at device index %d",
                                       number));
        return false;
    };
    if (!m_session.node_open())
        return failed();

    // The bitstream, read through a temporary element; a refused file is reported by the reader.
    PGM_CHAIN_ELEMENT pr_element;
    pr_element.m_file_path = FIO_PATH(element.get_file_path().fullpath());
    pr_element.m_chain_position = element.get_chain_position();
    pr_element.set_operation_mask(PGM_OP_PROGRAM);
    if (!PGM_CHAIN_ELEMENT::create_chain_element(&pr_element, true, "none", true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                 false, 0))
        return failed();
    const PGMIO_BITFIELD* bitfield = pr_element.get_bitfield();
    const u8* source = bitfield != nullptr ? bitfield->get_base_address() : nullptr;
    auto no_data = [&] {
        pr_error(dorv_format_to_string("The PR file of device index %d holds no PR bitstream", number));
        return failed();
    };
    if (source == nullptr || bitfield->get_bit_size() == 0)
        return no_data();
    const u64 bits = bitfield->get_bit_size();
    u64 bytes = (bits + 7) / 8;
    if (bits % 16 != 0) {
        dorv_debug(2, "(databuf_bit_size %% 16) != 0");
        ++bytes;
    }
    // The pad bits of a last partial word are 0, and nothing reads past the file's data.
    const DORV_PR_WORDS data(source, bits);
    // The limit leaves room for the pause offset: the last possible pattern start is 0xFFFFFFEF,
    // and adding 15 still fits in 32 bits.
    if (data.count() > 0xFFFFFFF0u)
        return no_data();
    const u32 words = static_cast<u32>(data.count());
    dorv_debug(2, "PR bitstream size (bit) : %llu", static_cast<unsigned long long>(bits));
    dorv_debug(2, "PR bitstream size (byte) : %llu", static_cast<unsigned long long>(bytes));
    dorv_debug(2, "PR bitstream size (word) : %u", words);

    u32 status = 0;
    if (!load_instruction(INS_BEFORE_STATUS) || !read_status(&status, false))
        return failed();

    // Enhanced data is recognised by its first word together with a second word of 0 or 1. The low
    // bit of that second word later asks for the double cycle.
    const bool enhanced = data.at(0) == ENHANCED_HEADER && data.at(1) < 2;
    // Version 1 is refused whatever its status bit says; later versions must report the feature.
    if (enhanced && (m_ip_version == 1 || (status & ST_ENHANCED_DECOMPRESSION) == 0)) {
        pr_error("This bitstream is enhanced compressed, but enhanced decompression isn't enabled in the PR IP.");
        return failed();
    }
    // The controller must be idle and not frozen before a new request, so leftovers of an earlier
    // operation are reset first. INS_PRE goes ahead of the reset only when the JTAG side reports
    // idle.
    if ((status & ST_FREEZE) != 0 || (status & ST_JTAG_IDLE) == 0) {
        if ((status & ST_JTAG_IDLE) != 0 && !load_instruction(INS_PRE))
            return failed();
        if (!reset_pr_ip())
            return failed();
    }

    if (!load_instruction(INS_PRE))
        return failed();
    u32 first = 0;
    bool compressed = false;
    const bool two_patterns = count_pr_done(data, words, first, compressed);
    bool double_cycle = false;
    // Two patterns in the file take precedence over the setting and the header bit, and only they
    // move first on to the word after which the pause belongs.
    if (two_patterns) {
        first += compressed ? COMPRESSED_PAUSE_OFFSET : PLAIN_PAUSE_OFFSET;
        double_cycle = true;
    } else if (m_double_cycle_switch) {
        double_cycle = true;
    } else if (enhanced && (data.at(1) & 1u) != 0) {
        double_cycle = true;
    }

    bool all = true;
    if (double_cycle) {
        pr_info("Configuring Partial Reconfiguration IP to handle double PR cycle");
        dorv_debug(2, "Issue double PR cycle instruction");
        // The double-cycle instruction has to go out before the request; if it cannot be loaded,
        // no request is made and nothing is streamed.
        all = load_instruction(INS_DOUBLE_CYCLE);
    }
    bool requested = false;
    if (all) {
        all = load_instruction(INS_REQUEST);
        requested = all && read_status(&status, true);
    }

    bool error_seen = false;
    // Nothing is streamed into a controller that did not accept the request.
    if (all && requested)
        all = stream(data, words, first, two_patterns || m_double_cycle_switch, enhanced, error_seen);
    if (m_stopped) {
        // The data ends; the release follows in the drive.
        load_instruction(INS_END_OF_DATA);
        return false;
    }
    // An error seen in the status still leads to the wait, while a stream broken off by a failed
    // scan skips it. The wait stands left of && so that it runs in any case.
    if (requested && (all || error_seen))
        all = wait_pr_done() && all;

    // The end of data is sent even after a failed stream or a refused request, so the status read
    // below follows it on each of these paths.
    const bool ended = load_instruction(INS_END_OF_DATA);
    if (ended && all)
        all = sld_node_rti(m_session.node(), END_OF_DATA_IDLE_CLOCKS) == SLD_OK;
    all = ended && all;
    const bool read = read_status(&status, false);
    // check_final_status comes before all in the expression, so it still examines the status when
    // an earlier step has failed.
    all = read && check_final_status(status) && all;

    // Once a request was accepted, the controller must end up unfrozen and idle. Any failure, or a
    // status without both conditions, brings a reset; a request that was never accepted needs
    // none. A successful reset does not turn an earlier failure into success.
    if (requested && !(all && (status & ST_FREEZE) == 0 && (status & ST_JTAG_IDLE) != 0)) {
        bool reset = true;
        if ((status & ST_JTAG_IDLE) != 0)
            reset = load_instruction(INS_PRE);
        all = reset && reset_pr_ip() && all;
    }

    if (all && requested && !error_seen) {
        pr_info(dorv_format_to_string("Successfully performed Partial Reconfiguration operation at device index %d",
                                      number));
        return true;
    }
    return failed();
}

// Sends words in fast runs through stream_words and handles singly those that need something
// extra. It returns false for a failed scan or a stop. A controller error instead sets error_seen
// and returns true, so the caller must look at both.
bool DORV_PR_ALGORITHM::stream(const DORV_PR_WORDS& data, u32 n_words, u32 first, bool pause_at_first,
                               bool enhanced, bool& error_seen)
{
    const u32 node = m_session.node();
    // The first status read comes about 1 percent in, then every tenth of the data: 1000 words are
    // checked after words 11, 111, 211 and so on up to 911. With fewer than 10 words the step
    // would be 0, hence the minimum of 1.
    u64 mark = n_words / 100 + 1;
    const u64 mark_step = std::max<u32>(n_words / 10, 1);
    if (!load_instruction(INS_DATA))
        return false;
    u32 last_percent = ~0u;
    u64 next_percent_word = 0;  // the first word whose percentage is not last_percent
    const u32 last_logged = n_words > LOGGED_WORDS ? n_words - LOGGED_WORDS : 0;
    for (u32 i = 0; i < n_words; ++i) {
        // The words up to the next one with more to do than its scan (a FIFO wait, a
        // status read, the pause, a debug line, a new percentage) go as one run.
        u64 plain_end = std::min<u64>({n_words, next_percent_word, mark, std::max(i, last_logged)});
        if (i < LOGGED_WORDS)
            plain_end = i;
        // The run must end before the pause word, because the idle clocks have to follow that very
        // word; a longer run would carry later data past the pause.
        if (pause_at_first && first >= i)
            plain_end = std::min<u64>(plain_end, first);
        // Ends the run at the next multiple of FIFO_WAIT_WORDS. When i is already such a multiple,
        // the run is empty and the wait below comes before the word is sent.
        if (enhanced)
            plain_end = std::min<u64>(plain_end, i % FIFO_WAIT_WORDS == 0 ? i : (i / FIFO_WAIT_WORDS + 1) * FIFO_WAIT_WORDS);
        if (plain_end > i) {
            if (!stream_words(data, i, static_cast<u32>(plain_end)))
                return false;
            // plain_end is the first word not yet sent, so it goes on through the single-word path
            // below.
            i = static_cast<u32>(plain_end);
            if (i == n_words)
                break;
        }
        // A stop ends the stream here, at any word; the outcome reports the cancel.
        if (get_user_stop()) {
            m_stopped = true;
            return false;
        }
        if (enhanced && i % FIFO_WAIT_WORDS == 0) {
            // INS_DATA is requested again after the wait, and likewise after a status read, since
            // the next scan must carry bitstream data.
            if (!wait_fifo_empty() || !load_instruction(INS_DATA))
                return false;
        }
        u8 padded[2];
        const SLD_RESULT r = sld_node_access_dr(node, 16, data.bytes_of(i, padded), nullptr, 0);
        if (r != SLD_OK) {
            report_pr_jtag_error(r);
            return false;
        }
        if (i == mark) {
            mark += mark_step;
            u32 status = 0;
            if (!read_status(&status, false))
                return false;
            error_seen = (status & ERROR_BITS) != 0;
            if (!load_instruction(INS_DATA))
                return false;
        }
        if (pause_at_first && i == first) {
            dorv_debug(2, "Double PR: just sent first PR_DONE instruction");
            dorv_debug(2, "Issue 5000 RTI to meet back-to-back PR_REQUEST spec");
            const SLD_RESULT rti = sld_node_rti(node, BACK_TO_BACK_IDLE_CLOCKS);
            if (rti != SLD_OK) {
                report_pr_jtag_error(rti);
                return false;
            }
        }
        if (i < LOGGED_WORDS)
            dorv_debug(2, "The FIRST 20 PR data being programmed at data_word_count %d is 0x%04X", i,
                       data.at(i));
        if (n_words - i <= LOGGED_WORDS)
            dorv_debug(2, "The LAST 20 PR data being programmed at data_word_count %d is 0x%04X", i,
                       data.at(i));
        // Dividing by n_words + 1 keeps the result below 100 even for the last word.
        const u32 percent = static_cast<u32>(static_cast<u64>(i) * 100 / (static_cast<u64>(n_words) + 1));
        if (percent != last_percent) {
            last_percent = percent;
            // Rounds up to the first word that reaches the next percentage. For 1000 words at 0
            // percent this gives (1001 + 99) / 100 = 11, and word 11 is indeed the first to
            // compute as 1 percent.
            next_percent_word = ((static_cast<u64>(percent) + 1) * (static_cast<u64>(n_words) + 1) + 99) / 100;
            set_percent_complete(percent);
        }
        if (error_seen)
            break;
    }
    return true;
}

// Sends the words from from up to, but not including, to. A stop does not drop words already
// counted: they are queued first, and only then does the function set m_stopped and return false.
bool DORV_PR_ALGORITHM::stream_words(const DORV_PR_WORDS& data, u32 from, u32 to)
{
    u8 spare[STREAM_CHUNK_WORDS * 2];
    u32 i = from;
    while (i < to) {
        u32 count = 0;
        bool stop = false;
        {
            // A stop ends the stream here, at any word; the outcome reports the cancel.
            const DORV_USER_STOP_SCOPE stop_flag(*this);
            const u32 page = std::min(STREAM_CHUNK_WORDS, to - i);
            // Counts how many words may go before a stop is noticed. If it is noticed at once,
            // count stays 0 and no queue call is made.
            for (; count < page; ++count) {
                if (stop_flag.stopped()) {
                    stop = true;
                    break;
                }
            }
        }
        u32 done = 0;
        const SLD_RESULT r =
            count != 0 ? sld_node_queue_dr_words(m_session.node(), count, 16, data.bytes_of(i, count, spare), 2, &done)
                       : SLD_OK;
        if (r != SLD_OK) {
            report_pr_jtag_error(r);
            return false;
        }
        // Advances by what was really taken: with i at 100, 50 words offered and 30 done, the next
        // pass starts at word 130 and decides about the stop afresh.
        i += done;
        // The queue ran midway: the flag is read again for the words after that run.
        if (done < count)
            continue;
        if (stop) {
            m_stopped = true;
            return false;
        }
    }
    return true;
}

// Succeeds only when one status read shows the controller both unfrozen and idle, and tries up to
// RESET_ATTEMPTS times. A failed scan or a user stop ends it at once; the message about a
// corrupted design is kept for the case where all attempts ran out.
bool DORV_PR_ALGORITHM::reset_pr_ip()
{
    for (u32 attempt = 0; attempt < RESET_ATTEMPTS; ++attempt) {
        if (get_user_stop())
            return false;
        if (!load_instruction(INS_RESET))
            return false;
        dorv_debug(2, "Resetting PR IP : Issue 5000 RTI");
        const SLD_RESULT rti = sld_node_rti(m_session.node(), RESET_IDLE_CLOCKS);
        if (rti != SLD_OK) {
            report_pr_jtag_error(rti);
            return false;
        }
        u32 status = 0;
        if (!read_status(&status, false))
            return false;
        if ((status & ST_FREEZE) == 0 && (status & ST_JTAG_IDLE) != 0)
            return true;
    }
    pr_error("Can't reset the PR IP. This issue occured because the design was corrupted by an incompatible PR "
             "bitstream in the previous PR operation. You must reconfigure the device with a good design.");
    return false;
}

bool DORV_PR_ALGORITHM::end(u32)
{
    return release_node();
}

bool DORV_PR_ALGORITHM::release_node()
{
    if (m_released)
        return true;
    // Set before the work starts, so a release is attempted once only; a later call returns true
    // even if this one fails.
    m_released = true;
    bool ok = true;
    if (m_session.node_open()) {
        ok = load_instruction(INS_RELEASE);
        if (ok) {
            // The release instruction must be flushed out to the node before the session closes. A
            // failed flush counts like a failed load and leads to the other closing branch.
            const SLD_RESULT flushed = sld_node_flush(m_session.node());
            if (flushed != SLD_OK) {
                report_pr_jtag_error(flushed);
                ok = false;
            }
        }
    }
    // The unlock runs only after a loaded release instruction; the node and every hub
    // are closed whatever happened.
    if (ok) {
        const i32 unlocked = m_session.close();
        if (unlocked != SLD_OK) {
            report_pr_jtag_error(unlocked);
            ok = false;
        }
    } else {
        m_session.close();
    }
    return ok;
}
