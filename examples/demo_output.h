#pragma once
// What the demo host prints: the engine's messages, its own lines, progress and a
// summary. On a terminal progress is one bar sized to the terminal's width, ended
// before anything else is printed, and lines are wrapped to the width; in a pipe
// progress is one "progress N%" line per step. Errors and warnings go to stderr.
#include "base_messages/msg_sink.h"

#include <string>

class DEMO_HARDWARE;

// Quiet: no progress at all, messages and lines as usual.
void demo_output_set_quiet(bool quiet);

// Progress function for DORV_PROGRAMMER::set_progress_func.
void demo_on_percent(unsigned int percent);

// The message sink the demo installs.
void demo_on_message(const MSG_RECORD& record);

// One line of the demo's own on stdout; an error of its own on stderr.
void demo_line(const std::string& text);
void demo_error(const std::string& text);
// A demo line from a printf-style format.
void demo_say(const char* format, ...);

// Ends an open progress bar's line; only async-signal-safe calls, so a signal
// handling thread may call it while the main thread is blocked in a write.
void demo_end_progress_line_raw();

// Ends the hardware's registration and prints one line with its counters (bits
// shifted, TCK cycles, round trips).
void demo_print_summary(const char* scenario, DEMO_HARDWARE& hardware, bool ok);
