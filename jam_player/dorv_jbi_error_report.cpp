/*
 * Turns the outcome of a player run into at most one posted message. A nonzero status means that
 * the player itself stopped, and its text goes into the processing error. With status 0 the
 * program ran to its end and its exit code picks the message; exit code 0 posts nothing.
 */
#include "jam_player/dorv_jbi_error_report.h"

#include "engine/dorv_messages.h"
#include "jam_player/dorv_jbi_status.h"

namespace {

// Exit codes of a program that the player reports; the others say nothing.
enum JAM_EXIT_CODE : i32 {
    JAM_EXIT_IDCODE = 2,
    JAM_EXIT_OPERATION_FAILED = 4,
    JAM_EXIT_BLANK_CHECK = 5,
    JAM_EXIT_VERIFY = 6,
    JAM_EXIT_CONFIGURATION = 7,
    JAM_EXIT_CONFIGURATION_ALSO = 9,
    JAM_EXIT_OPERATION_FAILED_ALSO = 10,
};

}  // namespace

// The texts are string literals, so a caller may keep the pointer and must not free it.
// JBI_JTAG_CLIENT_FAILURE has no case here and reads "Unknown error".
const char* jam_status_text(i32 status)
{
    switch (status) {
    case JBI_OUT_OF_MEMORY: return "Out of memory";
    case JBI_IO_ERROR: return "File I/O error";
    case JBI_UNEXPECTED_END: return "Unexpected end of file";
    case JBI_UNDEFINED_SYMBOL: return "Undefined symbolic name";
    case JBI_INTEGER_OVERFLOW: return "Integer overflow";
    case JBI_DIVIDE_BY_ZERO: return "Division by zero";
    case JBI_CRC_ERROR: return "CRC mismatch";
    case JBI_INTERNAL_ERROR: return "Internal error";
    case JBI_BOUNDS_ERROR: return "Bounds error";
    case JBI_VECTOR_MAP_FAILED: return "Unrecognized vector signal name";
    case JBI_USER_ABORT: return "Processing cancelled";
    case JBI_STACK_OVERFLOW: return "Stack error";
    case JBI_ILLEGAL_OPCODE: return "Illegal instruction code";
    case JBI_ACTION_NOT_FOUND: return "ACTION statement not found";
    default: return "Unknown error";
    }
}

void report_jam_error(DORV_JBI_CONTEXT*, i32 status, i32 exit_code)
{
    // The status comes first because an exit code says little about a program that was cut short:
    // JBI_CRC_ERROR with exit code 6 posts "CRC mismatch" and no verify error.
    if (status != JBI_SUCCESS) {
        dorv_post(EDORV_PROCESSING_ERROR(jam_status_text(status)));
        return;
    }
    switch (exit_code) {
    case JAM_EXIT_IDCODE:
        dorv_post(EDORV_JAM_DEVICE_IDCODE_ERROR());
        break;
    case JAM_EXIT_OPERATION_FAILED:
    case JAM_EXIT_OPERATION_FAILED_ALSO:
        dorv_post(EDORV_OPERATION_FAILED());
        break;
    case JAM_EXIT_BLANK_CHECK:
        dorv_post(EDORV_JAM_DEVICE_BLANK_CHECK_ERROR());
        break;
    case JAM_EXIT_VERIFY:
        dorv_post(EDORV_JAM_DEVICE_VERIFY_ERROR());
        break;
    case JAM_EXIT_CONFIGURATION:
    case JAM_EXIT_CONFIGURATION_ALSO:
        dorv_post(EDORV_CONFIGURATION_FAILED());
        break;
    default:
        // 3, 8 and codes outside 2..10 end the run without a message of their own.
        break;
    }
}
