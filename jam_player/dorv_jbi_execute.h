#pragma once
// Runs one action of a JAM byte-code image on the whole chain of a player state.
#include "base_types/base_types.h"

struct DORV_JBI_STATE;

// image: the ".jbc" image; action: the action name (format 2); init_list: null-
// terminated texts NAME=value; error_address: code offset of a failing instruction;
// exit_code: the program's exit code; export_user: handed to the state's export hook.
// Returns the player status (0 success). A null state gives status 1.
i32 jbi_execute(DORV_JBI_STATE* state, const u8* image, u32 size, const char* action, const char* const* init_list,
                i32* error_address, i32* exit_code, void* export_user);
