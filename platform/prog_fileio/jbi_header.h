#pragma once
// The header of a JAM byte-code image and the reading of its tables' places.
//
// Every multi-byte field of the header and tables is big-endian (the length word
// of a compressed array is the exception, see jbi_jtag.h). v is the format bit (0 for
// format 1, 1 for format 2) and d = 8 * v. Header words, by byte offset:
//   0       0x4A414D00 (format 1) or 0x4A414D01 (format 2)
//   4, 8    format 2: action table, procedure table
//   4 + d   string table (texts ending in 0; symbol, action and procedure names
//           are offsets into it)
//   8 + d   note strings (texts ending in 0; note keys and values are offsets into it)
//   12 + d  note table: note-count records of (key offset, value offset), 8 bytes
//   16 + d  symbol table
//   20 + d  data section (initial array data; symbol values are offsets into it)
//   24 + d  code section (code offsets count from here)
//   28 + d  end of code (start of the debug section)
//   32 + d, 36 + d  reserved
//   40 + d  action count, 44 + d procedure count (format 2)
//   44 + 2d note count, 48 + 2d symbol count
// A format-1 header is 52 bytes, a format-2 header 68 bytes.
#include "base_types/base_types.h"

inline constexpr u32 JBI_MAGIC_FORMAT_1 = 0x4A414D00;
inline constexpr u32 JBI_MAGIC_FORMAT_2 = 0x4A414D01;
// No image shorter than this is read at all.
inline constexpr u32 JBI_MIN_IMAGE_SIZE = 53;

struct JBI_HEADER {
    u32 format_bit = 0;  // v: 0 format 1, 1 format 2
    u32 action_table = 0;
    u32 procedure_table = 0;
    u32 string_table = 0;
    u32 note_strings = 0;
    u32 note_table = 0;
    u32 symbol_table = 0;
    u32 data_section = 0;
    u32 code_section = 0;
    u32 code_end = 0;
    u32 action_count = 0;
    u32 procedure_count = 0;
    u32 note_count = 0;
    u32 symbol_count = 0;

    u32 symbol_record_size() const { return 11 + 2 * format_bit; }
};

// Symbol attribute bits of the symbol table. Bit 7 is cleared on load; the
// interpreter then uses it to mark arrays it allocated. A symbol without the
// integer bit is Boolean. An uninitialised scalar starts at 0.
inline constexpr u8 JBI_SYMBOL_COMPRESSED = 0x02;   // Boolean array data is compressed
inline constexpr u8 JBI_SYMBOL_INITIALISED = 0x04;  // scalars: the value; arrays: data in the data section
inline constexpr u8 JBI_SYMBOL_ARRAY = 0x08;
inline constexpr u8 JBI_SYMBOL_INTEGER = 0x10;
inline constexpr u8 JBI_SYMBOL_ALLOCATED = 0x80;

// Procedure attribute bits: bit 0 optional, bit 1 recommended; the interpreter adds
// the forcing marks of the init list.
inline constexpr u8 JBI_PROCEDURE_OPTIONAL = 0x01;
inline constexpr u8 JBI_PROCEDURE_RECOMMENDED = 0x02;
inline constexpr u8 JBI_PROCEDURE_FORCED_OFF = 0x40;
inline constexpr u8 JBI_PROCEDURE_FORCED_ON = 0x80;
// The next-procedure and first-procedure index that ends a chain.
inline constexpr u32 JBI_NO_PROCEDURE = 0xFFFFFFFF;

inline constexpr u32 JBI_ACTION_RECORD_SIZE = 12;
inline constexpr u32 JBI_PROCEDURE_RECORD_SIZE = 13;
inline constexpr u32 JBI_NOTE_RECORD_SIZE = 8;

// Reads and checks the header: 0 when every section and table lies inside the
// image; 2 (file I/O error) for a short image or a wrong first word; 4 (unexpected
// end of file) when a section or table reaches past the end.
i32 jbi_read_header(const u8* image, u32 size, JBI_HEADER* header);

// The text at offset into the string table, or null when it does not end inside
// the image.
const char* jbi_string_at(const JBI_HEADER& header, const u8* image, u32 size, u32 offset);
// The same for the note strings.
const char* jbi_note_string_at(const JBI_HEADER& header, const u8* image, u32 size, u32 offset);
