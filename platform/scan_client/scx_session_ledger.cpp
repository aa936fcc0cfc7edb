#include "scan_client/scx_session_ledger.h"

#include <sstream>

bool SCX_SESSION_LEDGER::lock_chain(u32 client)
{
    if (m_chain_depth != 0 && m_chain_client != client) return false;
    m_chain_client = client;
    ++m_chain_depth;
    return true;
}

void SCX_SESSION_LEDGER::unlock_chain(u32 client)
{
    if (m_chain_depth == 0 || m_chain_client != client) {
        ++m_unbalanced_unlocks;
        return;
    }
    if (--m_chain_depth == 0) m_chain_client = 0;
}

SCX_HANDLE_RECORD& SCX_SESSION_LEDGER::add_handle(SCX_HANDLE_RECORD record)
{
    record.id = m_next_id++;
    const u32 id = record.id;
    return m_handles.emplace(id, std::move(record)).first->second;
}

void SCX_SESSION_LEDGER::remove_handle(u32 id) { m_handles.erase(id); }

SCX_HANDLE_RECORD* SCX_SESSION_LEDGER::find(u32 id)
{
    auto it = m_handles.find(id);
    return it == m_handles.end() ? nullptr : &it->second;
}

const SCX_HANDLE_RECORD* SCX_SESSION_LEDGER::foreign_lock(u32 client) const
{
    for (const auto& [id, h] : m_handles)
        if (h.lock_count != 0 && h.client != client) return &h;
    return nullptr;
}

size_t SCX_SESSION_LEDGER::locked_handle_count() const
{
    size_t n = 0;
    for (const auto& [id, h] : m_handles) n += h.lock_count != 0 ? 1 : 0;
    return n;
}

size_t SCX_SESSION_LEDGER::held_lock_count() const { return (m_chain_depth != 0 ? 1 : 0) + locked_handle_count(); }

std::string SCX_SESSION_LEDGER::describe() const
{
    std::ostringstream s;
    if (m_chain_depth != 0) s << "chain locked by client " << m_chain_client << " (depth " << m_chain_depth << "); ";
    for (const auto& [id, h] : m_handles)
        s << "handle " << id << " of client " << h.client << " \"" << h.client_name << "\" at position "
          << h.position << (h.lock_count ? " locked" : "") << "; ";
    if (s.str().empty()) return "nothing held";
    return s.str();
}
