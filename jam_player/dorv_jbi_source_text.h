#pragma once
// Telling a JAM program in source text from one in byte code: the player runs byte
// code only, and a text file handed to it deserves its own message rather than a
// file error.
#include "base_types/base_types.h"

// True when the data does not begin with a byte-code header and its first bytes are
// all printable text (letters, digits, punctuation, spaces, tabs, line and page breaks).
bool jbi_is_source_text(const u8* data, u64 size);
