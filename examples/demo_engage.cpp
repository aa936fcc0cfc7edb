#include "examples/demo_engage.h"

#include <condition_variable>
#include <mutex>

namespace {

// Shared with the signal thread; never destroyed, as that thread may outlive main.
struct STATE {
    std::mutex mutex;
    std::condition_variable changed;
    DORV_PROGRAMMER* running = nullptr;
    bool stopping = false;
};

STATE& state()
{
    static STATE* const s = new STATE;
    return *s;
}

// The process is ending: the calling thread waits for it.
[[noreturn]] void wait_for_the_end(std::unique_lock<std::mutex>& lock)
{
    for (;;)
        state().changed.wait(lock);
}

}  // namespace

bool demo_engage(DORV_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    STATE& s = state();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.stopping)
            wait_for_the_end(lock);
        s.running = &programmer;
    }
    const bool ok = programmer.engage(mode, chain, false, nullptr);
    std::unique_lock<std::mutex> lock(s.mutex);
    s.running = nullptr;
    s.changed.notify_all();
    // What follows in the scenario would read files about to go: it never runs.
    if (s.stopping)
        wait_for_the_end(lock);
    return ok;
}

void demo_stop_engage(std::chrono::milliseconds bound)
{
    STATE& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopping = true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // engage clears the flag when it starts: set again until it has returned.
    constexpr std::chrono::milliseconds AGAIN{20};
    while (s.running != nullptr && std::chrono::steady_clock::now() < deadline) {
        s.running->set_user_stop(true);
        s.changed.wait_for(lock, AGAIN);
    }
}
