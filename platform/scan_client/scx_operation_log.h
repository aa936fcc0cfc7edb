#pragma once
// The log of JTAG-client calls that reached a cable, for tests to assert on.
//
// `args` holds the call's numbers in argument order, as written in the notes of the
// client (e.g. scx_access_ir value form: {value, flags}; scx_access_dr: {n_bits,
// flags, write_offset, write_bits, read_offset, read_bits}). `data` and `capture`
// hold the bits written and captured (the first data_limit() bytes, 4 KiB by default).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <deque>
#include <string>
#include <vector>

struct SCX_LOG_ENTRY {
    u64 sequence = 0;
    std::string function;          // e.g. "scx_access_dr"
    u32 client = 0;
    std::vector<u32> handles;      // handle ids (0 = no handle)
    std::vector<i32> positions;    // device positions of the handles (-1 = whole chain)
    std::vector<u64> args;
    std::string text;              // client name, parameter name, ...
    std::vector<u8> data;
    std::vector<u8> capture;
    i32 result = 0;
};

class DORV_API SCX_OPERATION_LOG {
public:
    static constexpr u64 DEFAULT_DATA_LIMIT_BYTES = 4 * 1024;

    // Bytes of data and capture kept per entry.
    void set_data_limit(u64 bytes) { m_data_limit = bytes; }
    u64 data_limit() const { return m_data_limit; }

    void set_enabled(bool enabled) { m_enabled = enabled; }
    bool enabled() const { return m_enabled; }
    // Adds an entry (numbered in order) unless disabled; returns it or null. The client
    // builds no entry while the log is off.
    SCX_LOG_ENTRY* append(SCX_LOG_ENTRY entry);
    void clear() { m_entries.clear(); }

    // A deque: appending never moves the entries already kept (a long run logs
    // millions), and an entry append returned stays where it is.
    const std::deque<SCX_LOG_ENTRY>& entries() const { return m_entries; }
    size_t size() const { return m_entries.size(); }
    // Entries of one function, in order.
    std::vector<const SCX_LOG_ENTRY*> calls(const std::string& function) const;
    size_t count(const std::string& function) const;
    // Function names in order, e.g. to compare a whole sequence.
    std::vector<std::string> functions() const;
    // One line per entry, for failure output.
    std::string to_string() const;

private:
    bool m_enabled = true;
    u64 m_data_limit = DEFAULT_DATA_LIMIT_BYTES;
    u64 m_next = 1;
    std::deque<SCX_LOG_ENTRY> m_entries;
};
