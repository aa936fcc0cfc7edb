// The user message of each JTAG-client error code.
#include "engine/dorv_algorithm.h"

#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"

void DORV_ALGORITHM::report_jtag_error(SCX_ERROR code)
{
    MSG_BASE* message = nullptr;
    switch (code) {
    case SCX_OK:
    case SCX_ERR_SILENT:
        return;
    case SCX_ERR_NOT_RESPONDING:
        message = EDORV_NOT_RESPONDING();
        break;
    case SCX_ERR_UNKNOWN_HARDWARE:
        message = EDORV_UNKNOWN_HARDWARE();
        break;
    case SCX_ERR_CHAIN_IN_USE:
    case SCX_ERR_CHAIN_IN_USE_SERVER:
        message = EDORV_CHAIN_IN_USE();
        break;
    case SCX_ERR_DEVICE_IN_USE:
    case SCX_ERR_DEVICE_OPEN_ELSEWHERE: {
        // The client names the application that holds the device.
        // A client that gives no name is still answered with the error it reported.
        const char* txt = scx_get_error_info();
        message = EDORV_DEVICE_IN_USE(txt != nullptr ? txt : "another application");
        break;
    }
    case SCX_ERR_NET_DOWN:
        // A lost connection is told once, naming the hardware and its address.
        message = scx_error_is_connection_lost() ? EDORV_HARDWARE_UNAVAILABLE(scx_get_error_info()) : EDORV_NET_DOWN();
        break;
    case SCX_ERR_SERVER_NOT_RUNNING:
        message = IDORV_SERVER_ERROR();
        break;
    case SCX_ERR_OUT_OF_MEMORY:
        message = EDORV_OUT_OF_MEMORY();
        break;
    case SCX_ERR_PORT_IN_USE:
        message = EDORV_PORT_IN_USE();
        break;
    case SCX_ERR_HARDWARE_UNAVAILABLE:
        message = EDORV_SERVER_HARDWARE_UNAVAILABLE();
        break;
    case SCX_ERR_BAD_CHAIN:
        message = EDORV_BAD_JTAG_CHAIN();
        break;
    case SCX_ERR_HARDWARE_DISABLED:
        message = EDORV_HARDWARE_IS_DISABLED();
        break;
    default:
        // The message layer prints "!d!" signed: a code of -1 reads "-1".
        message = EDORV_UNEXPECTED_ERROR(static_cast<u32>(code));
        break;
    }
    dorv_post(message);
}
