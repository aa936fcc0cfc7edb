#pragma once
// The player's entry points: one runner per action of a JAM byte-code program. A
// runner builds the init list, runs the action on the context's chain, drives the
// progress to 100 and posts the outcome (success, cancellation or the error), then
// returns whether the run succeeded. The caller has opened and locked the context's
// chain and ends the context after the last runner.
#include "base_types/base_types.h"

class DORV_JBI_CONTEXT;
class PGM_CHAIN_ELEMENT;

bool jam_program(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element);
bool jam_verify(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element);
bool jam_blank_check(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element);
bool jam_configure(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element);
bool jam_checksum(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element);
// export_user goes unchanged to the context's export hook.
bool jam_examine(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element, void* export_user);
bool jam_key_program(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element);
bool jam_key_configure(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element);
bool jam_erase(DORV_JBI_CONTEXT* context, PGM_CHAIN_ELEMENT* element);

// The action number of the last successful run (0 before any): a run of the same
// action keeps the tick total the previous one learned.
u32 jam_last_action();

// Forgets the last action and the learned tick total, as at load. For tests, which
// run many operations in one process.
void jam_runners_reset_for_tests();
