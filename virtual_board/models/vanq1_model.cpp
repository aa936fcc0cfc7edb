/*
 * Plays a one-time-programmable memory driven by lettered commands, with numbers and byte blocks
 * coming in and single numbers going out. Programming moves a cursor that "I" puts at address 0
 * and each accepted "o" or "K" advances, so the order of blocks decides where data lands. Reads
 * and ID look-ups give no direct answer: they append to one shared queue that "e" drains from the
 * front and "F" empties.
 */
#include "virtual_board/models/vanq1_model.h"

namespace {

u32 le32(const std::vector<u8>& bytes, size_t at)
{
    return u32(bytes[at]) | u32(bytes[at + 1]) << 8 | u32(bytes[at + 2]) << 16 | u32(bytes[at + 3]) << 24;
}

}  // namespace

// Rows are first_index + words long, so a word's absolute index is also its position in the row.
VB_VANQ1_MODEL::VB_VANQ1_MODEL(u32 addresses, u32 first_index, u32 words)
    : m_first_index(first_index), m_memory(addresses, std::vector<u16>(first_index + words, 0xFFFF)), m_status(addresses, 0)
{
}

bool VB_VANQ1_MODEL::set_value(const std::string& letter, u32 value)
{
    if (letter == "F") {
        m_programming = false;
        m_answers.clear();
    } else if (letter == "H") {
        m_selectors.push_back(value);
    } else if (letter == "I") {
        m_programming = true;
        m_next = 0;
    } else if (letter == "K") {
        if (!m_programming || m_next >= m_memory.size())
            return true;  // nothing to pass over: ignored
        m_status[m_next++] = 1;
        ++m_passed;
    } else if (letter == "J") {
        m_status_address = value;
    } else if (letter == "G") {
        m_read_address = value;
    } else {
        return false;
    }
    return true;
}

bool VB_VANQ1_MODEL::set_bytes(const std::string& letter, const std::vector<u8>& bytes)
{
    if (letter == "o") {
        if (!m_programming || m_next >= m_memory.size() || bytes.size() < 8)
            return true;  // ignored: the address stays unprogrammed
        const u32 n = le32(bytes, 0);
        // The length must match the count exactly: n = 2 needs 8 + 8 = 16 bytes. On a mismatch the
        // cursor stays, so the next good block lands on this same address.
        if (bytes.size() != 8 + 4 * size_t(n))
            return true;
        m_address_value = le32(bytes, 4);
        std::vector<u16>& words = m_memory[m_next];
        for (u32 i = 0; i < n; ++i) {
            const u32 w = m_first_index + i;
            if (w >= words.size())
                break;
            u16 keep = 0;
            if (!m_stuck.empty()) {  // a look-up per word only where a fault is armed
                auto stuck = m_stuck.find({m_next, w});
                keep = stuck != m_stuck.end() ? stuck->second : 0;
            }
            // The AND can only clear bits: 0xFF0F sent over 0x0FFF leaves 0x0F0F. Bits in keep
            // stay as they were.
            words[w] = static_cast<u16>(words[w] & (le32(bytes, 8 + 4 * size_t(i)) | keep));
        }
        m_status[m_next++] = 1;
        ++m_programmed;
        return true;
    }
    if (letter == "n") {
        if (bytes.size() < 8 || m_read_address >= m_memory.size())
            return true;
        const u32 first = le32(bytes, 0), n = le32(bytes, 4);
        if (bytes.size() != 8 + 4 * size_t(n))
            return true;
        const std::vector<u16>& words = m_memory[m_read_address];
        for (u32 i = 0; i < n; ++i) {
            const u32 w = first + i;
            // A word outside the row reads as erased, still under its mask, so each mask yields
            // exactly one answer.
            const u32 value = w < words.size() ? words[w] : 0xFFFF;
            m_answers.push_back(value & le32(bytes, 8 + 4 * size_t(i)));
        }
        return true;
    }
    if (letter == "m") {
        if (bytes.size() != 8)
            return true;
        auto it = m_id.find(le32(bytes, 0));
        const u32 index = le32(bytes, 4);
        m_answers.push_back(it != m_id.end() && index < it->second.size() ? it->second[index] : 0);
        return true;
    }
    return false;
}

bool VB_VANQ1_MODEL::get_value(const std::string& letter, u32& value)
{
    if (letter == "f") {
        // A forced status wins over the recorded one, even for an address outside the memory.
        auto forced = m_forced_status.find(m_status_address);
        if (forced != m_forced_status.end())
            value = forced->second;
        else
            value = m_status_address < m_status.size() ? m_status[m_status_address] : 0;
        return true;
    }
    if (letter == "e") {
        if (m_answers.empty())
            return false;
        value = m_answers.front();
        m_answers.pop_front();
        return true;
    }
    return false;
}
