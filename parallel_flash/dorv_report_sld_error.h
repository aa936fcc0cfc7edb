#pragma once
// The user message of a hub-library error met by the flash-loader families' sessions.
#include "base_types/base_types.h"

// Posts nothing for success, the hardware or chain-in-use message when the code says
// so, and the unexpected-error message with the code otherwise.
void dorv_report_sld_error(i32 sld_code);
