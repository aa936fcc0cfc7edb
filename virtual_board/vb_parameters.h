#pragma once
// The board's names for the JTAG-server parameters, which the client keeps per cable.
#include "scan_client/scx_parameters.h"

using VB_PARAMETER_HANDLER = SCX_PARAMETER_HANDLER;
using VB_PARAMETERS = SCX_PARAMETERS;
