#pragma once
// Tests write their byte-code programs with the library's assembler.
#include "prog_fileio/jbi_assembler.h"
