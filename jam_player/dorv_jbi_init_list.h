#pragma once
// The init list a runner hands to the interpreter: the "DO_" variables of the
// program, each set to 0 or 1 from the action, the element's operation mask and
// options, the JAM device type of its file and the hardware's speed.
#include "base_types/base_types.h"

class DORV_JBI_CONTEXT;
class PGM_CHAIN_ELEMENT;

// Entries 0..15 are the variables; entry 16 ends the list; the rest stay null.
inline constexpr u32 JAM_INIT_LIST_CAPACITY = 21;
inline constexpr u32 JAM_INIT_LIST_VARIABLES = 16;

// Action numbers: the init-list mode of a runner and the last action the learned
// tick total belongs to.
enum JAM_ACTION_NUMBER : u32 {
    JAM_ACTION_PROGRAM = 1,
    JAM_ACTION_VERIFY = 2,
    JAM_ACTION_BLANK_CHECK = 3,
    JAM_ACTION_CONFIGURE = 4,
    JAM_ACTION_CHECKSUM = 5,
    JAM_ACTION_EXAMINE = 6,
    JAM_ACTION_KEY_PROGRAM = 7,
    JAM_ACTION_KEY_CONFIGURE = 8,
    JAM_ACTION_ERASE = 9,
};

// Bits of the element's option byte the list reads.
inline constexpr u8 JAM_OPTION_INIT_CONFIGURATION = 0x01;
inline constexpr u8 JAM_OPTION_REAL_TIME_ISP = 0x02;
inline constexpr u8 JAM_OPTION_HALT_ON_CHIP_CC = 0x80;
// The JAM device type bit that asks for the key to be secured.
inline constexpr u32 JAM_DEVICE_TYPE_KEY_SECURE = 0x80;

// Fills init_list for mode 1..9 (an action number). A null element or a mode out
// of range is an internal error. A null context counts as normal speed.
void make_jam_init_list(const DORV_JBI_CONTEXT* context, const char* (&init_list)[JAM_INIT_LIST_CAPACITY], u32 mode,
                        u32 operation_mask, const PGM_CHAIN_ELEMENT* element);
