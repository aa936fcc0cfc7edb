#pragma once
// Writes the JAM byte code (format 2) that programs, verifies, blank-checks,
// examines and reads the checksum of a chain of ZELMS devices over their in-system
// programming instructions. Every device is worked on alone, the others held in
// BYPASS by the IR and DR paddings; placeholder positions are only ever bypassed.
//
// Actions:
//   PROGRAM        ID check and ISP entry of every active device, then the recommended
//                  or optional procedures DO_ERASE, DO_BLANKCHECK, DO_PROGRAM,
//                  DO_VERIFY, DO_SECURE (forced on or off by the player's init list),
//                  each acting on the devices whose own operation mask asks for it;
//                  ISP exit.
//   VERIFY         the devices whose mask has PGM_OP_VERIFY.
//   BLANKCHECK     the devices whose mask has PGM_OP_BLANK_CHECK; every active device
//                  when the chain is written for a blank check.
//   READ_CHECKSUM  the 32-bit sum of every word of the devices whose mask has 0x20,
//                  exported as "CHECKSUM" and printed.
//   EXAMINE        (only when examining) the examined device's rows into the Boolean
//                  array "EXAMINED", exported: bit r·S + 16k + b is bit b of word k of
//                  row r, S the row stride of the device.
// Exit codes: 6 a wrong ID code, 9 a blank-check failure, 11 a verify failure; a
// failure first leaves ISP mode on every active device.
#include "base_types/base_types.h"

#include <map>
#include <string>
#include <vector>

struct PGMIO_ZELMS_JAM_ROW {
    std::vector<u16> words;        // the file's data
    std::vector<u16> verify_mask;  // bits verify compares; program leaves the others erased
    std::vector<u16> blank_mask;   // bits a blank device has at 1
};

// Instruction codes of a device's ISP interface.
struct PGMIO_ZELMS_JAM_INSTRUCTIONS {
    u32 idcode = 0;
    u32 isp_enable = 0;
    u32 isp_exit = 0;
    u32 address = 0;
    u32 erase = 0;
    u32 program = 0;
    u32 read = 0;
};

struct PGMIO_ZELMS_JAM_DEVICE {
    bool bypass = true;        // a placeholder: held in BYPASS
    u32 ir_length = 0;
    u32 idcode = 0;
    u32 idcode_mask = 0xFFFFFFFFu;  // the bits of the ID code that identify the device
    u32 operation_mask = 0;    // PGM_OP_ bits of this device
    PGMIO_ZELMS_JAM_INSTRUCTIONS instructions;
    std::vector<PGMIO_ZELMS_JAM_ROW> rows;
    u32 program_us = 0;        // a program pulse
    u32 erase_us = 0;          // a bulk-erase pulse
};

struct PGMIO_ZELMS_JAM_CHAIN {
    std::vector<PGMIO_ZELMS_JAM_DEVICE> devices;  // by chain position, position 0 next to TDI
    bool examine = false;
    u32 examined_position = 0;
    bool blank_check = false;
};

class PGMIO_JAM_ZELMS_WRITER {
public:
    // Where the security word sits and the bit that secures.
    static constexpr u32 INFO_ROW = 0x8000;
    static constexpr u32 ROW_ADDRESS_BITS = 16;
    static constexpr u16 SECURITY_BIT = 0x0001;

    // Exit codes of the generated program (format 2).
    static constexpr i32 EXIT_UNRECOGNIZED_DEVICE = 6;
    static constexpr i32 EXIT_BLANK_CHECK = 9;
    static constexpr i32 EXIT_VERIFY = 11;

    // Row stride of a device in the generated arrays: 16 times its longest row's words.
    static u32 row_stride(const PGMIO_ZELMS_JAM_DEVICE& device);

    // The assembler text and its data blocks; false with the reason for a chain that
    // can't be written (no active device, rows whose masks don't match, ...).
    static bool to_assembly(const PGMIO_ZELMS_JAM_CHAIN& chain, std::string* program,
                            std::map<std::string, std::vector<u8>>* blobs, std::string* error);
    // The byte-code image.
    static bool to_image(const PGMIO_ZELMS_JAM_CHAIN& chain, std::vector<u8>* image, std::string* error);
};
