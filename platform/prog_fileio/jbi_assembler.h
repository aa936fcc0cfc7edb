#pragma once
// The JAM byte-code assembler: writes format-1 and format-2 images from a readable
// text, with the instruction set of jbi_opcodes.h. Tests write their programs with
// it; the JAM writer and the demo host emit byte code through it.
//
// Lines (';' starts a comment):
//   .format 1|2
//   .note KEY "value"
//   .integer NAME [= value]          .boolean NAME [= 0|1]
//   .integer_array NAME size [= v0 v1 ...]
//   .boolean_array NAME size [= byte0 byte1 ... | = @blob] [compressed]
//       (bit i of the array is bit i % 8 of byte i / 8; @blob names data given to
//       jbc_assemble)
//   .action NAME [PROC ...]          format 2: the procedures in chain order
//   .procedure NAME [optional|recommended]   format 2: the code that follows
//   label:
//   MNEMONIC arg ...                 numbers, symbol names, labels, "texts", TAP
//                                    state names, procedure names (CALL in format 2)
#include "base_types/base_types.h"

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct JBC_ERROR : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using JBC_BLOBS = std::map<std::string, std::vector<u8>>;

// Throws JBC_ERROR naming the line for any mistake in the text.
std::vector<u8> jbc_assemble(std::string_view source, const JBC_BLOBS& blobs = {});
// The same without exceptions: false with the message in *error.
bool jbc_try_assemble(std::string_view source, const JBC_BLOBS& blobs, std::vector<u8>* image, std::string* error);

// The compressed array of data in the scheme of jbi_jtag.h (length word included)
// for format 1 (format_bit 0) or format 2 (1).
std::vector<u8> jbc_compress(const std::vector<u8>& data, u32 format_bit = 0);

// Places of the image, for tests that break it on purpose.
struct JBC_LAYOUT {
    u32 format_bit = 0;
    u32 string_table = 0;
    u32 note_table = 0;
    u32 symbol_table = 0;
    u32 procedure_table = 0;
    u32 action_table = 0;
    u32 data_section = 0;
    u32 code_section = 0;
    u32 code_end = 0;
};
JBC_LAYOUT jbc_layout(const std::vector<u8>& image);

// Big-endian field access for patching.
void jbc_put_be32(std::vector<u8>& image, u32 offset, u32 value);
u32 jbc_get_be32(const std::vector<u8>& image, u32 offset);
// Little-endian, as the unpacked length word of a compressed array.
void jbc_put_le32(std::vector<u8>& image, u32 offset, u32 value);
