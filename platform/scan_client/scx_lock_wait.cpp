#include "scan_client/scx_lock_wait.h"

#include <chrono>
#include <map>
#include <thread>
#include <utility>

namespace {

std::mutex g_threads_mutex;
std::map<std::pair<const SCX_CABLE*, u32>, std::thread::id> g_lock_threads;

// Short enough that a waiter takes the lock soon after it is let go.
constexpr std::chrono::microseconds POLL{100};

}  // namespace

void scx_time_out_lock_wait(SCX_CABLE& cable, u32 timeout_ms)
{
    if (cable.time_is_virtual()) cable.wait_ns(u64{timeout_ms} * 1000000);
}

void scx_note_lock_holder(const SCX_CABLE& cable)
{
    std::lock_guard guard(g_threads_mutex);
    g_lock_threads[{&cable, scx_current_client()}] = std::this_thread::get_id();
}

bool scx_client_on_other_thread(const SCX_CABLE& cable, u32 client)
{
    std::lock_guard guard(g_threads_mutex);
    const auto it = g_lock_threads.find({&cable, client});
    return it != g_lock_threads.end() && it->second != std::this_thread::get_id();
}

void scx_wait_for_other_thread(std::unique_lock<std::recursive_mutex>& lock, const SCX_CABLE& cable, u32 timeout_ms,
                               const std::function<u32()>& holder)
{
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
