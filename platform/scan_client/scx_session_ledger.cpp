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
    if (record.lock_count != 0) count_lock(record.client, true);
    return m_handles.emplace(id, std::move(record)).first->second;
}

namespace {
// Out of line: a job locks and unlocks word by word, and a count taken or given back should
// not pay for the frame a growing vector needs.
[[gnu::noinline]] void add_lock_holder(std::vector<std::pair<u32, u32>>& holders, u32 client)
{
    holders.emplace_back(client, 1);
}
}  // namespace

void SCX_SESSION_LEDGER::count_lock(u32 client, bool taken)
{
    for (auto it = m_locked_by_client.begin(); it != m_locked_by_client.end(); ++it) {
        if (it->first != client) continue;
        if (taken)
            ++it->second;
        else if (--it->second == 0)
            m_locked_by_client.erase(it);
        return;
    }
    if (taken) add_lock_holder(m_locked_by_client, client);
}

u32 SCX_SESSION_LEDGER::locks_of(u32 client) const
{
    for (const auto& [c, n] : m_locked_by_client)
        if (c == client) return n;
    return 0;
}

void SCX_SESSION_LEDGER::lock_handle(SCX_HANDLE_RECORD& record)
{
    if (record.lock_count++ == 0) count_lock(record.client, true);
    record.released = false;
}

void SCX_SESSION_LEDGER::unlock_handle(SCX_HANDLE_RECORD& record)
{
    if (record.lock_count == 0) {
        ++m_unbalanced_unlocks;
        return;
    }
    if (--record.lock_count == 0) {
        record.released = true;
        count_lock(record.client, false);
    }
}

void SCX_SESSION_LEDGER::relock_handle(SCX_HANDLE_RECORD& record)
{
    if (record.lock_count == 0) {
        unlock_handle(record);
        lock_handle(record);
        return;
    }
    // The count goes down by one and up again: the client's count of locked handles stays.
    record.released = false;
}

// A scan counts when a handle of the call had its lock released and the calling client
// holds no lock at all on the cable: none of its handles locked, not the chain. A scan
// over several devices protected by the lock of one of the client's handles (the
// engine's protocol for multi-device scans) is in a session.
void SCX_SESSION_LEDGER::note_scan_looked_up(std::span<const u32> ids, u32 scans)
{
    bool released = false;
    u32 client = 0;
    for (u32 id : ids) {
        const SCX_HANDLE_RECORD* record = record_of(id);
        if (!record) continue;
        if (record->lock_count != 0) return;
        released = released || record->released;
        client = record->client;
    }
    if (!released || (m_chain_depth != 0 && m_chain_client == client)) return;
    if (locks_of(client) != 0) return;
    m_scans_on_unlocked_handles += scans;
}

SCX_HANDLE_RECORD* SCX_SESSION_LEDGER::record_of(u32 id)
{
    if (m_last_found.record && m_last_found.record->id == id) return m_last_found.record;
    const auto it = m_handles.find(id);
    if (it == m_handles.end()) return nullptr;
    m_last_found.record = &it->second;
    return m_last_found.record;
}

void SCX_SESSION_LEDGER::remove_handle(u32 id)
{
    const auto it = m_handles.find(id);
    if (it == m_handles.end()) return;
    m_last_found.record = nullptr;
    if (it->second.lock_count != 0) count_lock(it->second.client, false);
    m_handles.erase(it);
}

SCX_HANDLE_RECORD* SCX_SESSION_LEDGER::find(u32 id) { return record_of(id); }

const SCX_HANDLE_RECORD* SCX_SESSION_LEDGER::foreign_lock_of_others(u32 client) const
{
    for (const auto& [id, h] : m_handles)
        if (h.lock_count != 0 && h.client != client) return &h;
    return nullptr;
}

size_t SCX_SESSION_LEDGER::locked_handle_count() const
{
    size_t n = 0;
    for (const auto& [client, locked] : m_locked_by_client) n += locked;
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
    if (m_unbalanced_unlocks != 0) s << m_unbalanced_unlocks << " unbalanced unlock(s); ";
    if (m_scans_on_unlocked_handles != 0) s << m_scans_on_unlocked_handles << " scan(s) on an unlocked handle; ";
    if (s.str().empty()) return "nothing held";
    return s.str();
}
