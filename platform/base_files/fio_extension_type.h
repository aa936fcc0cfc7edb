#pragma once
// File-extension types of the file library and their extension strings (with the
// leading dot). The engine compares file extensions against these strings.
//
//   type  extension  file kind
//     85  ".sci"     SRAM configuration image (an FPGA configured over JTAG)
//     87  ".jam"     JAM/STAPL source program
//     88  ".jbc"     JAM/STAPL byte-code program
//     92  ".rcb"     raw configuration bitstream (passive-serial configuration)
//     95  ".prb"     partial-reconfiguration bitstream
//    109  ".dpi"     device programming image (non-volatile configuration memory)
//    114  ".ifi"     indirect flash image (configuration flash reached through an FPGA)
//    257  ".ccert"   compact certificate
#include "base_types/base_types.h"

#include <string>

enum FIO_EXTENSION_TYPE : u32 {
    FIO_EXT_SRAM_IMAGE = 85,
    FIO_EXT_JAM = 87,
    FIO_EXT_JBC = 88,
    FIO_EXT_RAW_BITSTREAM = 92,
    FIO_EXT_PR_BITSTREAM = 95,
    FIO_EXT_PROGRAMMING_IMAGE = 109,
    FIO_EXT_INDIRECT_FLASH_IMAGE = 114,
    FIO_EXT_COMPACT_CERTIFICATE = 257,
};

class FIO_EXTENSION_TYPE_INFO {
public:
    // "" for a type the library does not know.
    static std::string get_extension_string(u32 type);
};
