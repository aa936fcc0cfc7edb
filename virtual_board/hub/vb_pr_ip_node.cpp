/*
 * Models a partial-reconfiguration controller that takes a bitstream word by word and checks it.
 * Each data scan passes through a FIFO into a parser that moves from sync words through header,
 * payload and CRC to the done pattern, and a good frame goes to the region writer. Requests and
 * resets start countdowns that idle clocks finish; idle clocks also drain the FIFO when it is
 * paced. The status word is composed afresh from the flags at each read. A host requests, idles
 * until ready, sends the words and then signals end of data.
 */
#include "virtual_board/hub/vb_pr_ip_node.h"

#include "virtual_board/vb_bits.h"

#include <boost/crc.hpp>

#include <algorithm>
#include <stdexcept>

namespace {

// Words of the PR bitstream format (pgmio_programming_file_format.md).
constexpr u16 SYNC_A_PLAIN = 0x56D2;
constexpr u16 SYNC_A_COMPRESSED = 0x56D3;
constexpr u16 SYNC_B = 0xA37C;
constexpr u16 ENHANCED_HEADER = 0x0200;
constexpr u16 PLAIN_DONE[] = {0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr u16 COMPRESSED_DONE[] = {0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0, 0x000E};

constexpr u32 STATUS_BITS_V1 = 15;
constexpr u32 STATUS_BITS = 17;
constexpr u32 DATA_BITS = 16;
constexpr u32 WORD_SHIFT_CLOCKS = 16;  // a data scan's own clocks
constexpr std::size_t MAX_IDLE_RUNS = 65536;
// The words of a frame after its payload: the CRC and the longer done pattern.
constexpr u64 FRAME_TAIL_WORDS = 2 + std::size(PLAIN_DONE);

enum STATUS_BIT : u32 {
    CRC_ERROR = 1u << 0,
    PR_ERROR = 1u << 1,
    PR_DONE = 1u << 2,
    PR_READY = 1u << 3,
    FREEZE = 1u << 4,
    READY_FOR_DATA = 1u << 5,
    JTAG_IDLE = 1u << 6,
    CRC_ERROR_REG = 1u << 10,
    PR_ERROR_REG = 1u << 11,
    PR_DONE_REG = 1u << 12,
    INTERNAL_HOST = 1u << 13,
    INCOMPATIBLE = 1u << 14,
    ENHANCED_DECOMPRESSION = 1u << 15,
    FIFO_EMPTY = 1u << 16,
};

enum INSTRUCTION : u32 {
    INS_PRE = 1,
    INS_DOUBLE_CYCLE = 2,
    INS_REQUEST = 3,
    INS_RESET = 4,
    INS_DATA = 5,
    INS_END_OF_DATA = 6,
    INS_STATUS = 7,
};

}  // namespace

VB_PR_IP_NODE::VB_PR_IP_NODE(VB_PR_IP_PARAMS params, REGION_WRITER writer) : m_p(params), m_writer(std::move(writer))
{
    // A FIFO of 0 words would make take_word refuse every word as an overflow.
    if (m_p.version == 0 || m_p.fifo_words == 0)
        throw std::invalid_argument("a PR controller has a version and a FIFO");
}

std::vector<u64> VB_PR_IP_NODE::idle_runs_after_words(u64 min_clocks) const
{
    std::vector<u64> out;
    for (const auto& [words, clocks] : m_idle_runs)
        if (clocks >= min_clocks)
            out.push_back(words);
    return out;
}

// Derives the word from the flags. A new version 2 node with default parameters gives JTAG_IDLE,
// INTERNAL_HOST, ENHANCED_DECOMPRESSION and FIFO_EMPTY: 0x40 + 0x2000 + 0x8000 + 0x10000 =
// 0x1A040.
u32 VB_PR_IP_NODE::compose_status() const
{
    u32 s = 0;
    const bool erring = m_crc_error || m_pr_error || m_incompatible;
    if (m_crc_error) s |= CRC_ERROR | CRC_ERROR_REG;
    if (m_pr_error) s |= PR_ERROR | PR_ERROR_REG;
    if (m_incompatible) s |= INCOMPATIBLE;
    if (m_done) s |= PR_DONE | PR_DONE_REG;
    // The ready bits drop on an error or on completion although m_ready stays set, so take_word
    // still accepts the rest of a refused frame, such as its done pattern.
    if (m_ready && !erring && !m_done) s |= PR_READY | READY_FOR_DATA;
    if (m_frozen) s |= FREEZE;
    if (m_idle) s |= JTAG_IDLE;
    if (m_p.internal_host) s |= INTERNAL_HOST;
    if (m_p.enhanced_decompression && m_p.version >= 2) s |= ENHANCED_DECOMPRESSION;
    if (m_fifo.empty()) s |= FIFO_EMPTY;
    // The JTAG state field: 1 while a request is pending or served.
    if (m_requested) s |= 1u << 7;
    return m_p.version == 1 ? s & ((1u << STATUS_BITS_V1) - 1) : s;
}

void VB_PR_IP_NODE::clear_cycle()
{
    m_fifo.clear();
    m_drain_credit = 0;
    m_enhanced = false;
    m_cycle_words = 0;
    m_parse = PARSE::HUNT;
    m_payload.clear();
    m_have_run_count = false;
    m_pattern_index = 0;
    m_cycles_done = 0;
    m_idle_since_cycle = 0;
}

void VB_PR_IP_NODE::update_instruction(u32 instruction)
{
    m_instruction = instruction;
    m_instructions.add(instruction);
    switch (instruction) {
    case INS_DOUBLE_CYCLE:
        if (!m_requested)
            m_double_cycle = true;
        break;
    case INS_REQUEST:
        // A frozen region takes no request until it is reset.
        if (m_requested || m_frozen || m_resetting)
            break;
        m_requested = true;
        m_idle = false;
        m_ready = false;
        // The flags of the last operation stay readable after end of data; they are dropped here
        // or by a finished reset.
        m_crc_error = m_pr_error = m_done = m_incompatible = false;
        m_frozen = true;
        clear_cycle();
        m_ready_countdown = m_p.ready_after_clocks;
        if (m_ready_countdown == 0 && !m_never_ready)
            m_ready = true;
        break;
    case INS_RESET:
        // Only starts the reset; run_test_idle does the clearing, so even a reset of 0 clocks
        // waits for the next idle batch. A second reset restarts the countdown.
        m_resetting = true;
        m_reset_countdown = m_p.reset_clocks;
        break;
    case INS_END_OF_DATA:
        if (!m_requested)
            break;
        m_requested = false;
        m_ready = false;
        m_idle = true;
        m_double_cycle = false;
        // After an error or an unfinished cycle the region stays frozen, and INS_REQUEST is then
        // refused until a reset thaws it.
        if (!m_crc_error && !m_pr_error && !m_incompatible && m_done)
            m_frozen = false;
        m_fifo.clear();
        break;
    default:
        break;
    }
}

VB_DR_SELECTION VB_PR_IP_NODE::data_register(u32 instruction) const
{
    if (instruction == INS_STATUS)
        return VB_DR_SELECTION::reg(STATUS_REGISTER, m_p.version == 1 ? STATUS_BITS_V1 : STATUS_BITS);
    if (instruction == INS_DATA)
        return VB_DR_SELECTION::reg(DATA_REGISTER, DATA_BITS);
    return VB_DR_SELECTION::bypass();
}

void VB_PR_IP_NODE::capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length)
{
    (void)instruction;
    if (register_id != STATUS_REGISTER)
        return;
    vb_set_bits(bits, 0, std::min<u32>(length, 32), compose_status());
}

void VB_PR_IP_NODE::update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length)
{
    (void)instruction;
    if (register_id != DATA_REGISTER || length < DATA_BITS)
        return;
    const u16 word = static_cast<u16>(vb_get_bits(bits, 0, DATA_BITS));
    // Recorded before take_word checks anything, so words() also holds the words it turns away.
    m_words.push_back(word);
    take_word(word);
}

void VB_PR_IP_NODE::take_word(u16 word)
{
    // Data without an accepted request, or past the end of the cycles, is an error.
    if (!m_requested || !m_ready) {
        m_pr_error = true;
        return;
    }
    if (m_cycle_words == 0 && word == ENHANCED_HEADER)
        m_enhanced = true;
    // 0x0200 followed by 0 or 1 keeps the enhanced mode, 0x0200 followed by 2 or more drops it.
    // This is decided on the first two words after clear_cycle, so a second cycle does not decide
    // again.
    if (m_cycle_words == 1 && m_enhanced && word >= 2)
        m_enhanced = false;
    ++m_cycle_words;
    if (m_fifo.size() >= m_p.fifo_words) {
        m_pr_error = true;  // overflow: the word is lost
        return;
    }
    if (m_fifo.empty() && !paced()) {
        process(word);  // what drain() would do with this word alone in the FIFO
        return;
    }
    m_fifo.push_back(word);
    drain(WORD_SHIFT_CLOCKS);
}

bool VB_PR_IP_NODE::paced() const { return m_enhanced && m_p.enhanced_decompression && m_p.version >= 2; }

void VB_PR_IP_NODE::drain(u64 clocks)
{
    if (!paced()) {
        while (!m_fifo.empty()) {
            const u16 w = m_fifo.front();
            m_fifo.pop_front();
            process(w);
        }
        return;
    }
    // At the default 40 clocks per word, back-to-back scans give credit 16, 32, 48: the third scan
    // releases one word and keeps 8. Without idle clocks the 64-word FIFO is full after 106 words
    // and the 107th is lost.
    m_drain_credit += clocks;
    while (!m_fifo.empty() && m_drain_credit >= m_p.enhanced_clocks_per_word) {
        m_drain_credit -= m_p.enhanced_clocks_per_word;
        const u16 w = m_fifo.front();
        m_fifo.pop_front();
        process(w);
    }
    // Left-over credit goes with the last word, so a later word waits its full time.
    if (m_fifo.empty())
        m_drain_credit = 0;
}

void VB_PR_IP_NODE::start_frame(bool compressed)
{
    // The first frame is not checked. A second needs m_double_cycle and enough idle clocks since
    // the first cycle ended; one after two finished cycles is an error either way. The frame is
    // parsed all the same.
    if (m_cycles_done >= 1) {
        const u32 allowed = m_double_cycle ? 2 : 1;
        if (m_cycles_done >= allowed || m_idle_since_cycle < m_p.back_to_back_clocks)
            m_pr_error = true;
    }
    m_compressed = compressed;
    m_payload.clear();
    m_have_run_count = false;
    m_parse = PARSE::REGION;
}

void VB_PR_IP_NODE::process(u16 word)
{
    switch (m_parse) {
    case PARSE::HUNT:
        if (word == SYNC_A_PLAIN || word == SYNC_A_COMPRESSED) {
            m_compressed = word == SYNC_A_COMPRESSED;
            m_parse = PARSE::SYNC_B;
        }
        return;
    case PARSE::SYNC_B:
        if (word == SYNC_B)
            start_frame(m_compressed);
        else
            m_parse = PARSE::HUNT;
        return;
    case PARSE::REGION:
        m_region = word;
        m_parse = PARSE::LENGTH_LO;
        return;
    case PARSE::LENGTH_LO:
        m_length_words = word;
        m_parse = PARSE::LENGTH_HI;
        return;
    case PARSE::LENGTH_HI: {
        // Low half first: 0x86A0 then 0x0001 is 0x186A0, or 100000 words. A length of 0 must skip
        // the payload state, which would take a word and then never match the length.
        m_length_words |= static_cast<u32>(word) << 16;
        m_parse = m_length_words == 0 ? PARSE::CRC_LO : PARSE::PAYLOAD;
        // Room for the frame once, not by doubling (and copying) as it comes: as much as
        // the region takes at most, whatever length a damaged header claims.
        const u64 expected = std::min<u64>(m_length_words, m_p.region_bits / 16);
        m_payload.reserve(2 * expected);
        // The record of words keeps every frame's: it grows at least by doubling, so a
        // stream of many small frames is not copied once per frame.
        if (const u64 need = m_words.size() + expected + FRAME_TAIL_WORDS; need > m_words.capacity())
            m_words.reserve(std::max<u64>(need, 2 * m_words.capacity()));
        return;
    }
    case PARSE::PAYLOAD:
        if (!m_compressed) {
            m_payload.push_back(static_cast<u8>(word));
            m_payload.push_back(static_cast<u8>(word >> 8));
        } else if (!m_have_run_count) {
            // Compressed payload comes in pairs of count and value: 3 then 0x1234 adds the bytes
            // 34 12 three times. A count of 0 latches the error, but its value word is still
            // consumed.
            m_run_count = word;
            m_have_run_count = true;
            if (word == 0)
                m_pr_error = true;
            return;
        } else {
            m_have_run_count = false;
            // Tested before the run is added, so the payload cannot grow beyond the claimed
            // length.
            if (payload_words() + m_run_count > m_length_words) {
                m_pr_error = true;  // a run past the frame's length
                m_parse = PARSE::HUNT;
                return;
            }
            for (u32 k = 0; k < m_run_count; ++k) {
                m_payload.push_back(static_cast<u8>(word));
                m_payload.push_back(static_cast<u8>(word >> 8));
            }
        }
        if (payload_words() == m_length_words)
            m_parse = PARSE::CRC_LO;
        return;
    case PARSE::CRC_LO:
        m_crc_lo = word;
        m_parse = PARSE::CRC_HI;
        return;
    case PARSE::CRC_HI:
        // The region is written here, before the done pattern is seen, so a wrong pattern
        // afterwards latches the error without undoing the write.
        finish_frame(m_crc_lo | static_cast<u32>(word) << 16);
        m_pattern_index = 0;
        m_parse = PARSE::PATTERN;
        return;
    case PARSE::PATTERN: {
        const u16* pattern = m_compressed ? COMPRESSED_DONE : PLAIN_DONE;
        const u32 n = m_compressed ? std::size(COMPRESSED_DONE) : std::size(PLAIN_DONE);
        if (word != pattern[m_pattern_index]) {
            m_pr_error = true;
            m_parse = PARSE::HUNT;
            return;
        }
        if (++m_pattern_index == n) {
            m_parse = PARSE::HUNT;
            end_cycle();
        }
        return;
    }
    }
}

void VB_PR_IP_NODE::finish_frame(u32 crc)
{
    boost::crc_32_type computed;
    computed.process_bytes(m_payload.data(), m_payload.size());
    // The CRC and the region are checked apart; a refused frame ends the PR operation
    // at once: PR_DONE rises beside the error.
    const bool incompatible = m_region != m_p.region_id || payload_words() * 16 != m_p.region_bits;
    const bool crc_bad = m_force_crc_error || computed.checksum() != crc;
    m_force_crc_error = false;
    if (incompatible || crc_bad) {
        m_incompatible = m_incompatible || incompatible;
        m_crc_error = m_crc_error || crc_bad;
        m_done = true;
        return;
    }
    // The size check above guarantees that m_payload holds the region_bits bits the writer is told
    // to take.
    if (m_writer)
        m_writer(m_p.region_offset_bits, m_payload.data(), m_p.region_bits);
    ++m_frames_written;
}

void VB_PR_IP_NODE::end_cycle()
{
    ++m_cycles_done;
    m_idle_since_cycle = 0;
    // With two cycles asked for, the first leaves m_done clear, so the status stays ready for the
    // next frame.
    if (m_cycles_done == (m_double_cycle ? 2u : 1u))
        m_done = true;
}

// The order matters: readiness is settled before the reset, so a reset ending in the same batch
// wins, and the FIFO is drained last.
void VB_PR_IP_NODE::run_test_idle(u64 clocks)
{
    if (m_idle_runs.size() < MAX_IDLE_RUNS)
        m_idle_runs.emplace_back(m_words.size(), clocks);
    m_idle_since_cycle += clocks;
    if (m_requested && !m_ready && !m_never_ready) {
        // Batches add up: with 2000 clocks to wait, 1500 leave 500 and the next 500 make it ready.
        // Comparing first keeps the unsigned countdown from wrapping.
        if (clocks >= m_ready_countdown) {
            m_ready_countdown = 0;
            m_ready = true;
        } else {
            m_ready_countdown -= clocks;
        }
    }
    if (m_resetting) {
        if (clocks >= m_reset_countdown) {
            m_resetting = false;
            ++m_resets;
            m_requested = false;
            m_ready = false;
            m_idle = true;
            m_double_cycle = false;
            m_crc_error = m_pr_error = m_done = m_incompatible = false;
            clear_cycle();
            if (!m_stuck_frozen)
                m_frozen = false;
        } else {
            m_reset_countdown -= clocks;
        }
    }
    // Draining may end a cycle and zero m_idle_since_cycle, so this batch's clocks then do not
    // count towards the gap between cycles.
    if (!m_fifo.empty())
        drain(clocks);
}
