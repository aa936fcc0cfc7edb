#pragma once
// The board's names for the log of client calls, which the client keeps per cable.
#include "scan_client/scx_operation_log.h"

using VB_LOG_ENTRY = SCX_LOG_ENTRY;
using VB_OPERATION_LOG = SCX_OPERATION_LOG;
