#pragma once
// The error message of a failed player run: by the player status when it is not 0,
// else by the program's exit code.
#include "base_types/base_types.h"

class DORV_JBI_CONTEXT;

// The text "Programming error: %1!s!" carries for a status ("Unknown error" for any
// status without a text of its own).
const char* jam_status_text(i32 status);

// Posts the message of a failed run (nothing for the exit codes that have none).
void report_jam_error(DORV_JBI_CONTEXT* context, i32 status, i32 exit_code);
