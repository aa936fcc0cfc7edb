#pragma once
// The player's instruction set lives with the image format in the programming-file
// library, where the byte-code assembler shares it.
#include "prog_fileio/jbi_opcodes.h"
