#pragma once
// The rule table of the chain check: whether one chain element may be handled in a
// programming mode with the operations it asks for. check_chain applies it to every
// element of the working chain; device_is_legal answers the host with its own table.
#include "base_types/base_types.h"

class PGM_CHAIN_ELEMENT;

// Modes 0 passive serial, 1 in-socket, 2 JTAG, 3 active serial; any other mode has
// no legal element. A null element or one without a device is not legal.
bool dorv_chain_element_is_legal(i32 mode, const PGM_CHAIN_ELEMENT* element);
