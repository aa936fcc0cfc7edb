/*
 * Checks that start-up registers its memory group and leaves the fatal handlers off, then that the
 * handlers, once switched on, end the process with the right text and exit code. Since a fatal
 * handler can be watched only from outside, each fatal scenario runs in a forked child that
 * switches the handlers on itself and provokes a termination or a signal. The parent collects the
 * child's stderr through a pipe, decodes its wait status and compares both. Hooks and switches set
 * in a child die with it, so the parent's own state stays as start-up left it.
 */
#include "engine/dorv_startup.h"

#include "base_mainglob/main_glob.h"
#include "base_memory/mem_initializer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The defaults double as the answer when no pipe can be made: no text, not exited, exit code -1.
struct CHILD_RESULT {
    std::string err;
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
};

// Runs the action in a forked child whose stderr is captured; the child ends with
// exit code 0 when the action returns.
CHILD_RESULT run_in_child(const std::function<void()>& action)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return {};
    // Text still buffered at the fork would exist in both processes and could come out twice, or
    // land in the captured stderr.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[1]);
        // An exception leaving the action must not reach the test framework of the
        // child: through a noexcept call it ends in std::terminate, as uncaught.
        [&]() noexcept { action(); }();
        // Skips the exit handlers and static destructors the child inherited from the test
        // program.
        _exit(0);
    }
    // The parent must drop its own write end first; while it is open, read never reports end of
    // file and the loop below hangs.
    close(pipe_fds[1]);
    CHILD_RESULT result;
    char buffer[512];
    ssize_t n;
    // Read to the end before waiting: a child that fills the pipe blocks until it is drained, so
    // waiting first could deadlock.
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        result.err.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exited = WIFEXITED(status);
    // The exit code and signal number mean something only for their own kind of ending: exit code
    // 2 gives exited true, 2 and 0, while an abort gives exited false, -1 and SIGABRT.
    result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

void write_stderr(const char* text)
{
    // Writes to the descriptor directly, so no text is left in a buffer that _exit would throw
    // away, and hooks can call it inside a signal handler.
    ssize_t ignored = write(STDERR_FILENO, text, std::char_traits<char>::length(text));
    (void)ignored;
}

// A real access violation: a write to a page that allows no access.
void touch_forbidden_page()
{
    // The volatile store below keeps the compiler from dropping a write whose result nobody reads.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

const char* const k_terminate_text = "Fatal error: Program termination requested. The Morvane software will now exit.\n";
const char* const k_recursive_text = "\n*** Internal Error: Recursive termination requested.\n";
const char* const k_failed_text = "\n*** Fatal Error: Failed to complete termination procedures\n";

}  // namespace

TEST(StartUp, BuildsTheMemoryGroupAndLeavesTheHandlersOff)
{
    ASSERT_TRUE(dorv_startup_complete());
    EXPECT_GE(MEM_INITIALIZER::group_count("DORV"), 1u);

    EXPECT_FALSE(main_eh_enabled());
    EXPECT_NE(std::get_terminate(), &dorv_terminate_handler);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
        struct sigaction current {};
        sigaction(s, nullptr, &current);
        // Whatever is in force (the default, or a sanitizer's), it is not the engine's.
        EXPECT_FALSE((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &dorv_fault_handler) << s;
    }
}

TEST(FatalHandlers, EndTheProcessWithTheirTextAndExitCodeTwo)
{
    // Start-up must be complete before the fork, because the child inherits it and only flips the
    // switch.
    ASSERT_TRUE(dorv_startup_complete());
    struct CASE {
        const char* name;
        std::function<void()> action;
        std::string err;
    };
    const CASE cases[] = {
        {"terminate", [] { main_set_eh_enabled(true); std::terminate(); }, k_terminate_text},
        {"uncaught exception", [] { main_set_eh_enabled(true); throw std::runtime_error("x"); }, k_terminate_text},
        {"terminate while terminating",
         [] {
             main_set_eh_enabled(true);
             // Marks a termination as already under way, so the terminate that follows takes the
             // recursive path.
             main_terminate_called(true);
             std::terminate();
         },
         k_recursive_text},
        {"throwing terminator hook",
         [] {
             main_set_eh_enabled(true);
             main_terminator_callback = [] { throw 1; };
             std::terminate();
         },
         k_failed_text},
        {"raised segmentation fault", [] { main_set_eh_enabled(true); raise(SIGSEGV); },
         "Fatal error: SE 11 thrown. The Morvane software will now exit.\n"},
        {"raised arithmetic fault", [] { main_set_eh_enabled(true); raise(SIGFPE); },
         "Fatal error: SE 8 thrown. The Morvane software will now exit.\n"},
        {"access violation", [] { main_set_eh_enabled(true); touch_forbidden_page(); },
         "Fatal error: SE 11 thrown. The Morvane software will now exit.\n"},
        {"throwing fault hook",
         [] {
             main_set_eh_enabled(true);
             main_seh_callback = [](MAIN_EXCEPTION_POINTERS*) -> long { throw 1; };
             raise(SIGBUS);
         },
         k_failed_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHILD_RESULT r = run_in_child(c.action);
        // An exact match also catches a report that is printed twice or mixed with other output.
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 2);
    }
}

TEST(FatalHandlers, HooksReplaceTheReportAndTheProcessEnd)
{
    ASSERT_TRUE(dorv_startup_complete());
    // The fault hook's answer is returned; a raised signal is then dropped and the
    // program goes on.
    CHILD_RESULT fault = run_in_child([] {
        main_set_eh_enabled(true);
        main_seh_callback = [](MAIN_EXCEPTION_POINTERS* p) -> long {
            write_stderr(p && p->code == SIGSEGV ? "hook saw SE 11\n" : "hook saw something else\n");
            return 0;
        };
        // Raised rather than provoked by a real access: after the handler returns, a raise goes on
        // with the next statement, while a faulting instruction would run again.
        raise(SIGSEGV);
        write_stderr("went on\n");
    });
    EXPECT_EQ(fault.err, "hook saw SE 11\nwent on\n");
    EXPECT_TRUE(fault.exited);
    EXPECT_EQ(fault.exit_code, 0);

    // The terminator hook runs instead of the report; the runtime then aborts, since a
    // terminate handler may not return.
    CHILD_RESULT terminate = run_in_child([] {
        main_set_eh_enabled(true);
        main_terminator_callback = [] { write_stderr("terminator hook\n"); };
        std::terminate();
    });
    EXPECT_EQ(terminate.err, "terminator hook\n");
    EXPECT_FALSE(terminate.exited && terminate.exit_code == 2);
}

TEST(FatalHandlers, FaultWhileTerminatingIsIgnored)
{
    ASSERT_TRUE(dorv_startup_complete());
    CHILD_RESULT r = run_in_child([] {
        main_set_eh_enabled(true);
        main_terminate_called(true);
        raise(SIGSEGV);
        write_stderr("went on\n");
    });
    EXPECT_EQ(r.err, "went on\n");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(FatalHandlers, NothingIsInstalledWhileTheSwitchIsOff)
{
    ASSERT_TRUE(dorv_startup_complete());
    CHILD_RESULT r = run_in_child([] {
        // Puts back the default action, so the abort behind std::terminate ends the child without
        // an inherited handler.
        signal(SIGABRT, SIG_DFL);
        std::terminate();
    });
    // The runtime may print a text of its own here, so only the engine's wording is ruled out.
    EXPECT_EQ(r.err.find("Fatal error"), std::string::npos) << r.err;
    EXPECT_FALSE(r.exited && r.exit_code == 2);
}
