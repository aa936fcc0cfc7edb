#pragma once
// A VANQ1 configuration EPROM seated in a programming adapter, at the adapter's level:
// the letters the adapter turns into socket activity. One-time programmable: words
// start erased (all ones) and programming only clears bits.
//
// "F" starts a session; "H" selects a pass; "I" = count starts programming at address
// 0; each "o" (u32 n, u32 value, n u32 words; little endian) programs the next address
// from the device's first word index, each "K" = 255 passes an address over; "J" = a
// selects the address whose status "f" answers (1 done, also for a passed address; 0
// never programmed). "G" = a selects an address to read and "n" (u32 first index, u32
// n, n u32 masks) queues its words under the masks; "m" (u32 value, u32 index) queues
// a silicon-ID word; "e" answers the queued words in order.
#include "virtual_board/models/socket_adapter_model.h"

#include <deque>
#include <map>
#include <optional>
#include <vector>

class VB_VANQ1_MODEL : public VB_SOCKET_DEVICE {
public:
    // Each address holds `words` words from word index first_index on.
    VB_VANQ1_MODEL(u32 addresses, u32 first_index, u32 words);

    // Silicon-ID words of a descriptor value, by index.
    void set_id_words(u32 value, std::vector<u16> words) { m_id[value] = std::move(words); }
    // Faults: the status "f" answers for an address, a bit that never programs.
    void set_program_status(u32 address, u32 status) { m_forced_status[address] = status; }
    void stick_bit(u32 address, u32 word, u32 bit) { m_stuck[{address, word}] |= u16(1u << bit); }

    // Word w (from the first index) of an address.
    u16 word(u32 address, u32 w) const { return m_memory.at(address).at(m_first_index + w); }
    void set_word(u32 address, u32 w, u16 value) { m_memory.at(address).at(m_first_index + w) = value; }
    // Every "H" value, in order; the addresses programmed by "o"; passed by "K".
    const std::vector<u32>& selectors() const { return m_selectors; }
    u32 programmed_addresses() const { return m_programmed; }
    u32 passed_addresses() const { return m_passed; }
    u32 last_address_value() const { return m_address_value; }

    bool set_value(const std::string& letter, u32 value) override;
    bool set_bytes(const std::string& letter, const std::vector<u8>& bytes) override;
    bool get_value(const std::string& letter, u32& value) override;

private:
    u32 m_first_index;
    std::vector<std::vector<u16>> m_memory;
    std::vector<u32> m_status;
    std::map<u32, u32> m_forced_status;
    std::map<std::pair<u32, u32>, u16> m_stuck;
    std::map<u32, std::vector<u16>> m_id;
    std::vector<u32> m_selectors;
    std::deque<u32> m_answers;
    bool m_programming = false;
    u32 m_next = 0;
    u32 m_status_address = 0;
    u32 m_read_address = 0;
    u32 m_programmed = 0;
    u32 m_passed = 0;
    u32 m_address_value = 0;
};
