#pragma once
// The flash-like test memory of the player's programs lives with the board's models.
#include "virtual_board/models/jam_test_memory.h"
