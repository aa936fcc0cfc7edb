#pragma once
// The error text of the calling thread (sld_get_error_info) and how JTAG client
// errors become result codes.
#include "debughub_api/sld_api.h"
#include "scan_client/scan_client.h"

#include <string>

void sld_set_error(std::string text);
void sld_clear_error();
// Maps a JTAG client error of call `what` to a result code and notes its text:
// unknown or removed hardware 1; a chain, device or lock held elsewhere 11; else 7.
SLD_RESULT sld_from_scx(SCX_ERROR error, const char* what);
