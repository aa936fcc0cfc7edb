#pragma once
// Byte-level helpers of the JAM byte-code player: numbers and texts of the image,
// and the packing of 32-bit scan words.
#include "base_types/base_types.h"

// Scan words are packed little-endian so that bit i of the value is scan bit i
// (bit i % 8 of byte i / 8). File fields of the image are big-endian; see
// jbi_get_be32.
u32 jbi_get_dword(const u8* bytes);
void jbi_make_dword(u8* bytes, u32 value);

// The big-endian 32-bit field of the image at bytes.
u32 jbi_get_be32(const u8* bytes);

// Decimal text to number: optional blanks, optional sign, digits; stops at the
// first other character; 0 when there are no digits. Wraps like 32-bit arithmetic.
i32 jbi_atol(const char* text);

// Decimal text of value into buffer (at least 12 bytes for any 32-bit value).
void jbi_ltoa(char* buffer, i32 value);

u32 jbi_strlen(const char* text);

// Copies at most limit - 1 characters and always terminates (limit >= 1).
void jbi_strncpy(char* destination, const char* source, u32 limit);

// Case-insensitive compare of two texts: 0 when equal, else the sign of the
// first difference of the lower-cased characters.
int jbi_stricmp(const char* left, const char* right);
