#pragma once
// Byte-code assembler text that drives JAM_TEST_MEMORY as the only device of a chain:
// the variables, procedures and VERIFY action every program of a 1024-byte memory
// needs. A program adds its header lines, its other actions and their procedures, and
// assembles with the data blocks "image" (the 1024 bytes to write) and "ones" (128
// bytes of 0xFF).
#include "base_types/base_types.h"

#include <string>

// Given: the action VERIFY (CHECK_ID, then VERIFY_ALL); the step DO_VERIFY (prints
// "Verifying", then VERIFY_ALL) that a PROGRAM action may name; the procedures CHECK_ID
// (exit code 6 when the ID code differs), WAIT_READY, ERASE_CHIP, ADDRESS_ZERO,
// WRITE_ALL, VERIFY_ALL (prints "Verify failed at page <n>", exit code 11) and
// BLANK_ALL (prints "Not blank at page <n>", exit code 9).
std::string jam_test_memory_program(u32 idcode, const std::string& program_part);
