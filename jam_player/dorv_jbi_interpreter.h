#pragma once
// The JAM byte-code interpreter: runs one action of a byte-code image through a
// JBI_PORT (see dorv_jbi_opcodes.h for the instruction set, prog_fileio/jbi_header.h
// for the image layout).
#include "base_types/base_types.h"
#include "jam_player/dorv_jbi_port.h"
#include "prog_fileio/jbi_header.h"

// Limits of a run.
inline constexpr u32 JBI_STACK_LIMIT = 127;         // deepest stack after an instruction
inline constexpr u32 JBI_MESSAGE_LIMIT = 1024;      // characters of the message text
inline constexpr u32 JBI_NAME_LIMIT = 1024;         // characters of an init-list name
inline constexpr u32 JBI_MAX_PADDING_BITS = 1u << 20;
// Arrays the interpreter allocates: beyond these the run ends with status 1.
inline constexpr u64 JBI_MAX_BOOLEAN_ARRAY_BITS = 1ull << 28;
inline constexpr u64 JBI_MAX_INTEGER_ARRAY_ELEMENTS = 1ull << 22;

// Runs the action (format 2) or the program (format 1). init_list: null-terminated
// texts NAME=value. error_address receives the code offset of the failing
// instruction when the instruction loop ends with a nonzero status; exit_code the
// program's exit code (format-2 codes translated). Returns the status.
i32 jbi_run(JBI_PORT& port, const u8* image, u32 size, const char* action, const char* const* init_list,
            i32* error_address, i32* exit_code, void* export_user);

// The learned tick total T shared by the runs of one process.
i32 jbi_get_tick_total();
void jbi_set_tick_total(i32 total);

// The translation of a format-2 exit code into the codes the runners report.
i32 jbi_translate_exit_code(i32 code);
