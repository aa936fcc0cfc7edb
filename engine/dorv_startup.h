#pragma once
// What the engine sets up when it loads, and its fatal-error handlers.
#include <csignal>

// True once every start-up object of the engine has been constructed. Calling it
// also keeps the start-up objects in programs that link the engine statically.
bool dorv_startup_complete();

// The fatal-error handlers; installed process-wide (std::set_terminate and sigaction
// for SIGSEGV, SIGBUS, SIGILL, SIGFPE) only when the base_mainglob switch is on.
void dorv_terminate_handler();
void dorv_fault_handler(int signal_number, siginfo_t* signal_info, void* context);
