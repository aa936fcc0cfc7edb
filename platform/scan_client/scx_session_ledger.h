#pragma once
// The JTAG server's record of who holds what on one cable: the chain lock (per
// client, re-entrant with a count) and the open handles with their locks and claims.
// Tests ask it whether anything leaked after an operation.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <map>
#include <span>
#include <utility>
#include <string>
#include <vector>

struct SCX_HANDLE_RECORD {
    u32 id = 0;
    u32 client = 0;
    std::string client_name;
    i32 position = -1;       // device position (dummy positions not counted); -1 = whole chain
    u32 tap = 0;             // TAP index on the cable (device handles)
    u32 chain_type = 0;      // 0 device, 1 JTAG chain, 2 passive serial, 3 active serial
    u32 lock_count = 0;
    bool released = false;   // was locked, and its last lock has been released
    u32 pack_style = 0;
    std::vector<u32> claims;  // claimed instruction codes
};

class DORV_API SCX_SESSION_LEDGER {
public:
    // Chain lock.
    u32 chain_lock_client() const { return m_chain_client; }  // 0 = free
    u32 chain_lock_depth() const { return m_chain_depth; }
    bool lock_chain(u32 client);    // false when another client holds it
    void unlock_chain(u32 client);  // no-op (counted as unbalanced) without a lock

    // Handles.
    SCX_HANDLE_RECORD& add_handle(SCX_HANDLE_RECORD record);  // assigns the id
    void remove_handle(u32 id);
    SCX_HANDLE_RECORD* find(u32 id);
    const std::map<u32, SCX_HANDLE_RECORD>& handles() const { return m_handles; }
    // For the server only: rebinding device handles after the chain changed.
    std::map<u32, SCX_HANDLE_RECORD>& handles() { return m_handles; }
    // A locked handle of another client that a scan by `client` would run into.
    const SCX_HANDLE_RECORD* foreign_lock(u32 client) const
    {
        // Nearly always no lock is held, or only the scanning client's.
        if (m_locked_by_client.empty() || (m_locked_by_client.size() == 1 && m_locked_by_client[0].first == client))
            return nullptr;
        return foreign_lock_of_others(client);
    }

    size_t open_handle_count() const { return m_handles.size(); }
    size_t locked_handle_count() const;
    // Chain lock held (1) plus locked handles.
    size_t held_lock_count() const;
    u32 unbalanced_unlocks() const { return m_unbalanced_unlocks; }
    // Scans (IR, DR, raw clocks, idle clocks, reset, serial transfers) made on a handle
    // whose owner locked it and has released that lock since, while the owner holds no
    // lock at all on the cable (none of its handles, not the chain): the scan belongs to
    // a session that had ended. A handle never locked (a short probe) is not counted, nor
    // a multi-device scan under the lock of another of the owner's handles; a call over
    // several handles counts once.
    u32 scans_on_unlocked_handles() const { return m_scans_on_unlocked_handles; }
    // No handle open and no lock held.
    bool idle() const { return open_handle_count() == 0 && held_lock_count() == 0; }
    // What is still held, for failure output.
    std::string describe() const;

    void note_unbalanced_unlock() { ++m_unbalanced_unlocks; }
    // A handle lock taken or released (keeps `released` in step with the count).
    void lock_handle(SCX_HANDLE_RECORD& record);
    void unlock_handle(SCX_HANDLE_RECORD& record);  // without a lock: counted as unbalanced
    // unlock_handle then lock_handle, for a handle that holds a lock.
    void relock_handle(SCX_HANDLE_RECORD& record);
    // `scans` scan calls on the handles `ids`, with no lock taken or released between them.
    void note_scan(std::span<const u32> ids, u32 scans = 1)
    {
        // Nearly every scan is a session's: its first handle, found last time, is locked.
        const SCX_HANDLE_RECORD* last = m_last_found.record;
        if (!ids.empty() && last != nullptr && last->id == ids[0] && last->lock_count != 0) return;
        note_scan_looked_up(ids, scans);
    }

private:
    u32 m_chain_client = 0;
    u32 m_chain_depth = 0;
    u32 m_next_id = 1;
    u32 m_unbalanced_unlocks = 0;
    u32 m_scans_on_unlocked_handles = 0;
    std::map<u32, SCX_HANDLE_RECORD> m_handles;
    // Clients with locked handles and how many each holds: a scan's checks need no walk
    // over every handle while only the scanning client holds locks.
    std::vector<std::pair<u32, u32>> m_locked_by_client;
    // The record found last: a job scans on the same handle call after call. Dropped when
    // a handle is removed; a copy of the ledger starts without it.
    struct LAST_FOUND {
        SCX_HANDLE_RECORD* record = nullptr;
        LAST_FOUND() = default;
        LAST_FOUND(const LAST_FOUND&) {}
        LAST_FOUND& operator=(const LAST_FOUND&)
        {
            record = nullptr;
            return *this;
        }
    } m_last_found;
    SCX_HANDLE_RECORD* record_of(u32 id);
    void note_scan_looked_up(std::span<const u32> ids, u32 scans);
    const SCX_HANDLE_RECORD* foreign_lock_of_others(u32 client) const;
    void count_lock(u32 client, bool taken);
    u32 locks_of(u32 client) const;
};
