/*
 * Holds the fatal-error switch, its hooks and a queue of installers that wait until the switch is
 * turned on.
 */
#include "base_mainglob/main_glob.h"

#include <mutex>
#include <vector>

std::atomic<long (*)(MAIN_EXCEPTION_POINTERS*)> main_seh_callback{nullptr};
std::atomic<void (*)()> main_terminator_callback{nullptr};

namespace {

std::atomic<bool> g_enabled{false};
std::atomic<bool> g_terminate_called{false};

struct INSTALLERS {
    std::mutex mutex;
    std::vector<void (*)()> pending;
};

// Leaked on purpose: modules register from their static initialisers.
INSTALLERS& installers()
{
    static INSTALLERS* i = new INSTALLERS;
    return *i;
}

}  // namespace

bool main_eh_enabled()
{
    return g_enabled.load();
}

void main_set_eh_enabled(bool enabled)
{
    std::vector<void (*)()> run;
    {
        auto& i = installers();
        std::lock_guard lock(i.mutex);
        g_enabled = enabled;
        // Switch and queue change under one lock, so a concurrent registration is either in this
        // batch or sees the switch on. Swapping empties the queue, so a later enable doesn't run
        // these again.
        if (enabled)
            run.swap(i.pending);
    }
    // Runs unlocked, so an installer may itself register another without deadlock.
    for (auto installer : run)
        installer();
}

void main_register_eh_installer(void (*installer)())
{
    if (installer == nullptr)
        return;
    {
        auto& i = installers();
        std::lock_guard lock(i.mutex);
        if (!g_enabled) {
            i.pending.push_back(installer);
            return;
        }
    }
    installer();
}

bool main_terminate_called(bool set)
{
    if (set)
        return g_terminate_called.exchange(true);
    return g_terminate_called.load();
}

void main_reset_terminate_called()
{
    g_terminate_called = false;
}
