// Start-up at load. Static objects of one translation unit are constructed in
// declaration order, so everything that must run in a fixed order lives here.
#include "engine/dorv_startup.h"

#include "base_mainglob/main_glob.h"
#include "base_memory/mem_initializer.h"
#include "base_messages/msg_id_registrar.h"
#include "engine/dorv_messages.h"
#include "name_tables/dorv_name_tables.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace {

constexpr int k_fatal_exit_code = 2;
constexpr int k_fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

thread_local std::terminate_handler t_previous_terminate = nullptr;

void write_stderr(const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0)
            break;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

[[noreturn]] void end_process(const char* text)
{
    std::fflush(stdout);
    write_stderr(text);
    std::fflush(stderr);
    ::_exit(k_fatal_exit_code);
}

[[noreturn]] void end_recursive()
{
    end_process("\n*** Internal Error: Recursive termination requested.\n");
}

[[noreturn]] void end_failed()
{
    end_process("\n*** Fatal Error: Failed to complete termination procedures\n");
}

long fatal_fault_report(MAIN_EXCEPTION_POINTERS* pointers)
{
    if (main_terminate_called(true))
        end_recursive();
    if (auto callback = main_seh_callback.load())
        return callback(pointers);
    char line[128];
    std::snprintf(line, sizeof line, "Fatal error: SE %d thrown. The Morvane software will now exit.\n",
                  pointers ? pointers->code : -1);
    end_process(line);
}

// Returning from a fault handler retries the faulting instruction; with the default
// action restored, a real fault then ends the process as if nothing had caught it,
// while a signal sent by kill or raise is simply dropped.
void restore_default_action(int signal_number)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

void install_fatal_handlers()
{
    main_terminate_called(false);
    t_previous_terminate = std::set_terminate(&dorv_terminate_handler);
    for (int signal_number : k_fault_signals) {
        struct sigaction action {};
        action.sa_sigaction = &dorv_fault_handler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

bool register_fatal_handlers()
{
    main_register_eh_installer(&install_fatal_handlers);
    return true;
}

// 1. Fatal-error handlers (installed now or when the host turns them on).
const bool s_fatal_handlers = register_fatal_handlers();

// 2. Memory-accounting group.
MEM_INITIALIZER s_memory_group("DORV");

// 3. Name tables (released in reverse order at unload).
DORV_NAME_TABLES_LOADER s_name_tables;

// 4. Message ids and kinds.
MSG_ID_REGISTRAR s_message_registrar(dorv_message_registration().ids, dorv_message_registration().kinds,
                                     dorv_message_registration().count);

// Last: every object above is constructed.
bool s_startup_complete = false;
struct STARTUP_DONE {
    STARTUP_DONE() { s_startup_complete = true; }
} s_startup_done;

}  // namespace

bool dorv_startup_complete()
{
    return s_fatal_handlers && s_startup_complete;
}

void dorv_terminate_handler()
{
    try {
        if (main_terminate_called(true))
            end_recursive();
        if (auto callback = main_terminator_callback.load()) {
            callback();
            return;
        }
        end_process("Fatal error: Program termination requested. The Morvane software will now exit.\n");
    } catch (...) {
        end_failed();
    }
}

void dorv_fault_handler(int signal_number, siginfo_t* signal_info, void* context)
{
    try {
        if (main_terminate_called(false)) {
            restore_default_action(signal_number);
            return;
        }
        MAIN_EXCEPTION_POINTERS pointers;
        pointers.code = signal_number;
        pointers.signal_info = signal_info;
        pointers.context = context;
        fatal_fault_report(&pointers);
        restore_default_action(signal_number);
    } catch (...) {
        end_failed();
    }
}
