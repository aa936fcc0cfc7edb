// The demo's temporary folder and the thread that removes it when a signal ends the process.
#include "examples/demo_temp_folder.h"

#include "examples/demo_engage.h"
#include "examples/demo_output.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

constexpr std::chrono::seconds ENGAGE_STOP_BOUND{10};

// What the signal thread shares with the owner. Never destroyed: the detached thread
// may still wait on it while the process runs its exit handlers.
struct SHARED {
    std::mutex mutex;
    std::filesystem::path path;  // empty once removed
};

SHARED& shared()
{
    static SHARED* const state = new SHARED;
    return *state;
}

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Called with the mutex held.
void remove_folder()
{
    std::filesystem::path& path = shared().path;
    if (path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    path.clear();
}

void wait_for_signals()
{
    const sigset_t set = ending_signals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    // A running engage reads its files until it returns: it is stopped and awaited before
    // the folder goes. Bounded, as its thread may be held by a stopped terminal.
    demo_stop_engage(ENGAGE_STOP_BOUND);
    // The lock is kept: the process ends below, and no write may start in the folder meanwhile.
    shared().mutex.lock();
    remove_folder();
    // The main thread may be blocked in a write on a stopped terminal, holding stdio's
    // lock; only a raw write here.
    demo_end_progress_line_raw();
    // End the way the signal ends a process, so the caller sees which signal it was.
    std::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace

DEMO_TEMP_FOLDER::DEMO_TEMP_FOLDER()
{
    // Before any other thread exists, so every thread inherits the mask and only the
    // waiting thread receives these signals.
    const sigset_t set = ending_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(&wait_for_signals).detach();

    std::error_code ec;
    const std::filesystem::path base = std::filesystem::absolute(std::filesystem::temp_directory_path(ec), ec);
    if (ec) {
        m_error = "no temporary directory: " + ec.message();
        return;
    }
    const std::string pattern = (base / "dorv_demo_XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const std::lock_guard<std::mutex> lock(shared().mutex);
    if (::mkdtemp(buffer.data()) == nullptr) {
        m_error = "cannot make a temporary folder in " + base.string() + ": " + std::strerror(errno);
        return;
    }
    m_path = buffer.data();
    shared().path = m_path;
}

DEMO_TEMP_FOLDER::~DEMO_TEMP_FOLDER()
{
    const std::lock_guard<std::mutex> lock(shared().mutex);
    remove_folder();
}

std::unique_lock<std::mutex> DEMO_TEMP_FOLDER::hold()
{
    return std::unique_lock<std::mutex>(shared().mutex);
}
