#pragma once
// Process-wide switches and hooks of the fatal-error handlers. Everything is off by
// default: a module's handlers are installed only after the host turns them on.
//
// On this platform fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE) stand in for
// structured exceptions, and the handlers are process-wide. A module registers its
// installer once at load; it runs at once when the switch is already on, else when
// the host turns the switch on later.
#include "base_types/base_types.h"

#include <atomic>

// What a fault handler hands to main_seh_callback.
struct MAIN_EXCEPTION_POINTERS {
    i32 code = -1;                // the signal number
    void* signal_info = nullptr;  // the siginfo_t of the signal
    void* context = nullptr;      // the ucontext_t of the signal
};

bool main_eh_enabled();
// Turns the handlers on or off for modules registered from now on; turning them on
// also runs the installers registered so far (each at most once).
void main_set_eh_enabled(bool enabled);
void main_register_eh_installer(void (*installer)());

// Whether termination was already requested; true marks it requested.
bool main_terminate_called(bool set);
// Clears the request mark (tests and hosts that recover from a hook).
void main_reset_terminate_called();

// When set, a fault handler returns what this returns instead of ending the process.
extern std::atomic<long (*)(MAIN_EXCEPTION_POINTERS*)> main_seh_callback;
// When set, the terminate handler calls this instead of printing and ending the process.
extern std::atomic<void (*)()> main_terminator_callback;
