#include "scan_client/scx_lock_wait.h"

#include <chrono>
#include <map>
#include <thread>
#include <utility>

namespace {

std::mutex g_threads_mutex;
std::map<std::pair<const VB_BOARD*, u32>, std::thread::id> g_lock_threads;

// Short enough that a waiter takes the lock soon after it is let go.
constexpr std::chrono::microseconds POLL{100};

}  // namespace

void scx_note_lock_holder(const VB_BOARD& board)
{
    std::lock_guard guard(g_threads_mutex);
    g_lock_threads[{&board, scx_current_client()}] = std::this_thread::get_id();
}

bool scx_client_on_other_thread(const VB_BOARD& board, u32 client)
{
    std::lock_guard guard(g_threads_mutex);
    const auto it = g_lock_threads.find({&board, client});
    return it != g_lock_threads.end() && it->second != std::this_thread::get_id();
}

void scx_wait_for_other_thread(std::unique_lock<std::recursive_mutex>& lock, const VB_BOARD& board, u32 timeout_ms,
                               const std::function<u32()>& holder)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const u32 client = holder();
        if (client == 0 || !scx_client_on_other_thread(board, client))
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        lock.unlock();
        std::this_thread::sleep_for(POLL);
        lock.lock();
    }
}
