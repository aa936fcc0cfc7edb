#pragma once
// One case of a road table, run in a child process so that an abort, a crash or a
// hang is a failure that names the case instead of the end of the test binary (as a
// gtest death test runs its statement). The child writes lines to a pipe and ends with
// _exit; an internal error in the child writes its expression before the abort.
//
// And the verdict on one engage: false with an error message and without the success
// message, or true with the models holding the expected contents; the board's records
// clean (see road_ledger_problems).
#include "base_messages/msg_internal_error.h"
#include "support/message_recorder.h"
#include "support/road_rig.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline constexpr u32 ROAD_CANCELLED_ID = 209028;  // "Operation canceled"

// The pipe of the running child, for the internal-error handler.
inline int g_road_case_pipe = -1;

inline void road_case_write(const std::string& line)
{
    if (g_road_case_pipe < 0)
        return;
    std::string s = line + "\n";
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        const ssize_t n = ::write(g_road_case_pipe, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

[[noreturn]] inline void road_case_internal_error(const char* expr, const char* tag, const char* file, int line)
{
    road_case_write(std::string("problem: internal error \"") + (expr ? expr : "") + "\" [" + (tag ? tag : "") +
                    "] at " + (file ? file : "") + ":" + std::to_string(line));
    std::abort();
}

struct ROAD_CHILD_OUTCOME {
    std::vector<std::string> lines;  // what the child wrote
    std::string failure;             // empty when the child ended normally
};

// Runs `body` in a child; `body` writes its findings with road_case_write. The child is
// killed after `watchdog` of wall time.
inline ROAD_CHILD_OUTCOME road_run_in_child(const std::function<void()>& body, std::chrono::seconds watchdog)
{
    ROAD_CHILD_OUTCOME outcome;
    int fds[2];
    if (::pipe(fds) != 0) {
        outcome.failure = "pipe failed";
        return outcome;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        outcome.failure = "fork failed";
        return outcome;
    }
    if (pid == 0) {
        ::close(fds[0]);
        g_road_case_pipe = fds[1];
        try {
            body();
        } catch (const std::exception& e) {
            road_case_write(std::string("problem: exception: ") + e.what());
        } catch (...) {
            road_case_write("problem: unknown exception");
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    bool hung = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            hung = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            hung = true;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (hung)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        outcome.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (hung)
        outcome.failure = "hung: no end within " + std::to_string(watchdog.count()) + " s of wall time, killed";
    else if (WIFSIGNALED(status))
        outcome.failure = std::string("aborted: signal ") + std::to_string(WTERMSIG(status)) + " (" +
                          ::strsignal(WTERMSIG(status)) + ")";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        outcome.failure = "ended with status " + std::to_string(WEXITSTATUS(status));
    return outcome;
}

// Lines of the outcome that start with `prefix`, without it.
inline std::vector<std::string> road_lines(const ROAD_CHILD_OUTCOME& outcome, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : outcome.lines)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

// The problems of a case: the child's own and how it ended.
inline std::vector<std::string> road_problems(const ROAD_CHILD_OUTCOME& outcome)
{
    std::vector<std::string> problems = road_lines(outcome, "problem: ");
    if (!outcome.failure.empty())
        problems.push_back(outcome.failure);
    return problems;
}

// In the child, before engage: messages recorded from here on, internal errors abort
// after writing their expression to the pipe.
class ROAD_CASE_SCOPE {
public:
    ROAD_CASE_SCOPE() { MSG_INTERNAL_ERROR::set_handler(&road_case_internal_error); }
    MESSAGE_RECORDER recorder;
};

inline bool road_posted(const std::vector<MSG_RECORD>& records, u32 id)
{
    for (const MSG_RECORD& r : records)
        if (r.id == id)
            return true;
    return false;
}

// The verdict on one engage of a rig of `road` that returned `result`, the messages
// `records`. `cancelled`: a stop was asked for, so a false result must say "Operation
// canceled".
inline std::vector<std::string> road_verdict(const ROAD& road, ROAD_RIG& rig, bool result,
                                             const std::vector<MSG_RECORD>& records, bool cancelled = false)
{
    std::vector<std::string> problems;
    const bool success_posted = road_posted(records, road.success_id);
    if (result) {
        const std::string differ = rig.contents_differ();
        if (!differ.empty())
            problems.push_back("true, but the models do not hold the file: " + differ);
        if (!success_posted)
            problems.push_back("true without the success message " + std::to_string(road.success_id));
    } else {
        if (success_posted)
            problems.push_back("false, yet the success message " + std::to_string(road.success_id) + " was posted");
        bool error = false;
        for (const MSG_RECORD& r : records)
            error = error || r.type == MSG_POST_ERROR;
        if (cancelled) {
            if (!road_posted(records, ROAD_CANCELLED_ID))
                problems.push_back("false after a stop without \"Operation canceled\"");
        } else if (!error) {
            problems.push_back("false without an error message");
        }
    }
    for (std::string& p : road_ledger_problems(rig.board()))
        problems.push_back(std::move(p));
    return problems;
}

// The last messages of a run, for the failure output of a case.
inline std::string road_last_messages(const std::vector<MSG_RECORD>& records, size_t n = 4)
{
    std::string s;
    for (size_t i = records.size() > n ? records.size() - n : 0; i < records.size(); ++i)
        s += (s.empty() ? "" : " | ") + std::to_string(records[i].id) + " " + records[i].text;
    return s;
}
