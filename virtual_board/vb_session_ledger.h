#pragma once
// The board's names for the JTAG server's ledger, which the client keeps per cable.
#include "scan_client/scx_session_ledger.h"

using VB_HANDLE_RECORD = SCX_HANDLE_RECORD;
using VB_SESSION_LEDGER = SCX_SESSION_LEDGER;
