#pragma once
// Statuses of the JAM player: results of a run and of the scan engine's operations.
#include "base_types/base_types.h"
#include "prog_fileio/jbi_opcodes.h"

enum JBI_STATUS : i32 {
    JBI_SUCCESS = 0,
    JBI_OUT_OF_MEMORY = 1,
    JBI_IO_ERROR = 2,
    JBI_UNEXPECTED_END = 4,
    JBI_UNDEFINED_SYMBOL = 5,
    JBI_INTEGER_OVERFLOW = 7,
    JBI_DIVIDE_BY_ZERO = 8,
    JBI_CRC_ERROR = 9,
    JBI_INTERNAL_ERROR = 10,
    JBI_BOUNDS_ERROR = 11,
    JBI_VECTOR_MAP_FAILED = 18,
    JBI_USER_ABORT = 19,
    JBI_STACK_OVERFLOW = 20,
    JBI_ILLEGAL_OPCODE = 21,
    JBI_ACTION_NOT_FOUND = 24,
    JBI_JTAG_CLIENT_FAILURE = 25,
};
