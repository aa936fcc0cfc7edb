#pragma once
// Our flash-programmer program as it is loaded into the soft processor's RAM at
// address 0, and the layout of RAM while it runs:
//   +0 "LUMOFLSH", +8 version 1, +12 image bytes n, +16 mailbox address, +20 and +24
//   the two data buffers, +28 their size, then the program's code, and at n-4 the
//   CRC-32 of bytes 0 .. n-5. The processor runs the image only when tag and CRC hold.
// Mailbox words (offsets from the mailbox address): the host writes command, address
// (low, high), length, argument and, last, a new tag; the program answers with the
// tag it finished, a result code and three result words, and while a command runs the
// bytes done and an estimate of the time left (µs).
#include "base_types/base_types.h"

#include <vector>

namespace lumo2 {

inline constexpr u32 MAILBOX_ADDRESS = 0x1000;
inline constexpr u32 BUFFER_ADDRESS[2] = {0x10000, 0x20000};
inline constexpr u32 BUFFER_BYTES = 0x10000;

enum MAILBOX_OFFSET : u32 {
    MB_COMMAND = 0, MB_ADDRESS_LO = 4, MB_ADDRESS_HI = 8, MB_LENGTH = 12, MB_ARGUMENT = 16, MB_TAG = 20,
    MB_DONE_TAG = 24, MB_RESULT = 28, MB_R0 = 32, MB_R1 = 36, MB_R2 = 40, MB_BYTES_DONE = 44, MB_ESTIMATE_US = 48,
    MB_STATUS_WORDS = 7,  // MB_DONE_TAG .. MB_ESTIMATE_US
};

enum COMMAND : u32 { CMD_IDENTIFY = 1, CMD_ERASE = 2, CMD_PROGRAM = 3, CMD_VERIFY = 4, CMD_READ = 5 };
enum RESULT : u32 {
    RESULT_DONE = 0, RESULT_UNKNOWN_COMMAND = 1, RESULT_NO_FLASH = 2, RESULT_TIMEOUT = 3, RESULT_FLASH_ERROR = 4,
    RESULT_MISMATCH = 5, RESULT_RANGE = 6,
};
enum FLASH_KIND_ARGUMENT : u32 { KIND_CFI = 1, KIND_SPI = 2 };

// The image the host loads.
const std::vector<u8>& program_image();

}  // namespace lumo2
