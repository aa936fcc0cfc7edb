/*
 * Keeps a bounded record of calls in a deque and answers queries by walking it from oldest to
 * newest. Entries enter through append alone, which numbers and trims them; the queries compare
 * function names exactly and change nothing.
 */
#include "scan_client/scx_operation_log.h"

#include <sstream>

SCX_LOG_ENTRY* SCX_OPERATION_LOG::append(SCX_LOG_ENTRY entry)
{
    // A refused entry uses up no number, so switching the log off and on leaves no gap in the
    // sequence.
    if (!m_enabled) return nullptr;
    entry.sequence = m_next++;
    // With the default limit of 4096, 5000 bytes of data keep their first 4096, while 10 bytes
    // stay 10.
    if (entry.data.size() > m_data_limit) entry.data.resize(m_data_limit);
    if (entry.capture.size() > m_data_limit) entry.capture.resize(m_data_limit);
    m_entries.push_back(std::move(entry));
    return &m_entries.back();
}

std::vector<const SCX_LOG_ENTRY*> SCX_OPERATION_LOG::calls(const std::string& function) const
{
    std::vector<const SCX_LOG_ENTRY*> out;
    for (const auto& e : m_entries)
        if (e.function == function) out.push_back(&e);
    return out;
}

size_t SCX_OPERATION_LOG::count(const std::string& function) const
{
    size_t n = 0;
    for (const auto& e : m_entries) n += e.function == function ? 1 : 0;
    return n;
}

std::vector<std::string> SCX_OPERATION_LOG::functions() const
{
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (const auto& e : m_entries) out.push_back(e.function);
    return out;
}

std::string SCX_OPERATION_LOG::to_string() const
{
    std::ostringstream s;
    for (const auto& e : m_entries) {
        s << e.sequence << ' ' << e.function << " client=" << e.client;
        // A handle without a matching position prints as @-1, the same as a whole-chain handle.
        for (size_t i = 0; i < e.handles.size(); ++i)
            s << " h" << e.handles[i] << "@" << (i < e.positions.size() ? e.positions[i] : -1);
        s << " args=[";
        for (size_t i = 0; i < e.args.size(); ++i) s << (i ? "," : "") << e.args[i];
        s << "]";
        if (!e.text.empty()) s << " \"" << e.text << '"';
        s << " -> " << e.result << '\n';
    }
    return s.str();
}
