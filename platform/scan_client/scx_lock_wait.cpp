#include "scan_client/scx_lock_wait.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

namespace {

std::mutex g_threads_mutex;
std::map<std::pair<const SCX_CABLE*, u32>, std::thread::id> g_lock_threads;
// Writes to g_lock_threads so far (changed under g_threads_mutex).
std::atomic<u64> g_lock_thread_writes{0};

// The note this thread wrote last, and the count of writes right after it: while the count
// has not moved, the map still names this thread for that cable and client.
struct LAST_NOTE {
    const SCX_CABLE* cable = nullptr;
    u32 client = 0;
    u64 writes = 0;
};
thread_local LAST_NOTE t_last_note;

// Threads inside scx_wait_for_other_thread_holding.
std::atomic<u32> g_lock_waiters{0};

// Short enough that a waiter takes the lock soon after it is let go.
constexpr std::chrono::microseconds POLL{100};

}  // namespace

void scx_time_out_lock_wait(SCX_CABLE& cable, u32 timeout_ms)
{
    if (cable.time_is_virtual()) cable.wait_ns(u64{timeout_ms} * 1000000);
}

namespace {
[[gnu::noinline]] void write_lock_holder(const SCX_CABLE& cable, u32 client)
{
    std::lock_guard guard(g_threads_mutex);
    g_lock_threads[{&cable, client}] = std::this_thread::get_id();
    t_last_note = {&cable, client, g_lock_thread_writes.fetch_add(1, std::memory_order_acq_rel) + 1};
}
}  // namespace

void scx_note_lock_holder(const SCX_CABLE& cable, u32 client)
{
    // A job locks the same handle word after word: the note is written again only when
    // another note (of any thread, cable or client) may have changed what the map holds.
    // A note for this cable is written under the cable's mutex, which the caller holds,
    // so a write of another thread for the same key is seen here.
    const LAST_NOTE& last = t_last_note;
    if (last.cable == &cable && last.client == client &&
        last.writes == g_lock_thread_writes.load(std::memory_order_acquire))
        return;
    write_lock_holder(cable, client);
}

bool scx_client_on_other_thread(const SCX_CABLE& cable, u32 client)
{
    std::lock_guard guard(g_threads_mutex);
    const auto it = g_lock_threads.find({&cable, client});
    return it != g_lock_threads.end() && it->second != std::this_thread::get_id();
}

bool scx_lock_waiters_present() { return g_lock_waiters.load(std::memory_order_acquire) != 0; }

void scx_wait_for_other_thread_holding(std::unique_lock<std::recursive_mutex>& lock, const SCX_CABLE& cable,
                                       u32 timeout_ms, const std::function<u32()>& holder)
{
    struct WAITING {
        WAITING() { g_lock_waiters.fetch_add(1, std::memory_order_acq_rel); }
        ~WAITING() { g_lock_waiters.fetch_sub(1, std::memory_order_acq_rel); }
        WAITING(const WAITING&) = delete;
        WAITING& operator=(const WAITING&) = delete;
    } waiting;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const u32 client = holder();
        if (client == 0 || !scx_client_on_other_thread(cable, client))
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        lock.unlock();
        std::this_thread::sleep_for(POLL);
        lock.lock();
    }
}
