// Running the demo host binary in a pseudo-terminal or in pipes.
#include "demo_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How long a run may take at most before the test gives up on it (a hang, not a timing check).
constexpr auto GIVE_UP_AFTER = std::chrono::seconds(120);
// How long a run held at its first write may take to make its temporary folder.
constexpr auto FOLDER_WAIT = std::chrono::seconds(30);

[[noreturn]] void exec_demo(const std::vector<std::string>& args, const std::filesystem::path& tmpdir)
{
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(DEMO_HOST_PATH));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(DEMO_HOST_PATH, argv.data());
    ::_exit(127);
}

// Reads what is ready on fd into out; false at the end of the stream (EOF, or EIO on a
// pseudo-terminal master whose slave side was closed).
bool read_some(int fd, std::string& out)
{
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && errno == EINTR;
}

// Reads every fd to its end (or until the deadline), then waits for the child;
// after_read, when given, is called after each read.
int drain_and_wait(pid_t child, std::vector<std::pair<int, std::string*>> streams,
                   const std::function<void()>& after_read = {})
{
    const auto deadline = std::chrono::steady_clock::now() + GIVE_UP_AFTER;
    while (!streams.empty() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (const auto& s : streams)
            fds.push_back({s.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            break;
        for (size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            if (!read_some(streams[i].first, *streams[i].second))
                streams.erase(streams.begin() + static_cast<long>(i));
            else if (after_read)
                after_read();
        }
    }
    if (!streams.empty())
        ::kill(child, SIGKILL);
    int status = -1;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

DEMO_TMPDIR::DEMO_TMPDIR()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "demo_host_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

DEMO_TMPDIR::~DEMO_TMPDIR()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::vector<std::string> DEMO_TMPDIR::entries() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_path))
        names.push_back(entry.path().filename().string());
    return names;
}

DEMO_RESULT run_demo_in_terminal(const std::vector<std::string>& args, unsigned columns,
                                 const std::filesystem::path& tmpdir)
{
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    if (child < 0)
        throw std::runtime_error("forkpty failed");
    if (child == 0)
        exec_demo(args, tmpdir);
    DEMO_RESULT result;
    result.status = drain_and_wait(child, {{master, &result.out}});
    ::close(master);
    return result;
}

DEMO_RESULT run_demo_in_pipes(const std::vector<std::string>& args, const std::filesystem::path& tmpdir)
{
    return run_demo_in_pipes_and_signal(args, "", 0, tmpdir);
}

DEMO_RESULT run_demo_in_pipes_and_signal(const std::vector<std::string>& args, const std::string& marker,
                                         int signal, const std::filesystem::path& tmpdir)
{
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        exec_demo(args, tmpdir);
    }
    ::close(out[1]);
    ::close(err[1]);
    DEMO_RESULT result;
    bool sent = false;
    auto signal_at_marker = [&] {
        if (!sent && !marker.empty() && result.out.find(marker) != std::string::npos) {
            ::kill(child, signal);
            sent = true;
        }
    };
    result.status = drain_and_wait(child, {{out[0], &result.out}, {err[0], &result.err}}, signal_at_marker);
    ::close(out[0]);
    ::close(err[0]);
    return result;
}

DEMO_RESULT run_demo_and_signal(int signal, const std::filesystem::path& tmpdir)
{
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        throw std::runtime_error("openpty failed");
    // Output held: the demo's first write blocks, so it cannot finish before the signal.
    ::tcflow(slave, TCOOFF);
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(master);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        if (slave > STDERR_FILENO)
            ::close(slave);
        exec_demo({}, tmpdir);
    }
    DEMO_RESULT result;
    const auto deadline = std::chrono::steady_clock::now() + FOLDER_WAIT;
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
        started = !std::filesystem::is_empty(tmpdir);
        int status = 0;
        if (!started && ::waitpid(child, &status, WNOHANG) == child) {
            ::close(slave);
            ::close(master);
            return result;  // ended without ever making its folder
        }
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, started ? signal : SIGKILL);
    // Let the output go, so a demo that handles the signal in its main thread can get there.
    ::tcflow(slave, TCOON);
    ::close(slave);
    result.status = drain_and_wait(child, {{master, &result.out}});
    ::close(master);
    if (!started)
        result.status = -1;
    return result;
}
