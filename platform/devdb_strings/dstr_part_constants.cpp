#include "devdb_strings/dstr_part_constants.h"

// Kept out of line so that importers copy the values at load, as from any other library.
const i32 DEV_PART_GENERIC = 0x1F00;
const i32 DEV_PART_INVALID = -1;
