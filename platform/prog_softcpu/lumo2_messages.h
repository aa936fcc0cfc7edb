#pragma once
// Messages the soft-processor flash programmer posts itself (ids 214001 and up).
#include "base_types/base_types.h"

#include <string>

enum LUMO2_MESSAGE_ID : u32 {
    ELUMO2_ARGUMENT = 214001,
    ELUMO2_IMAGE_FILE = 214002,
    ELUMO2_NO_HARDWARE = 214003,
    ELUMO2_NO_PROCESSOR = 214004,
    ELUMO2_JTAG = 214005,
    ELUMO2_NOT_STOPPED = 214006,
    ELUMO2_IMAGE_REJECTED = 214007,
    ELUMO2_NO_FLASH = 214008,
    ELUMO2_WRONG_FLASH = 214009,
    ELUMO2_FLASH_FAILED = 214010,
    ELUMO2_VERIFY = 214011,
    ELUMO2_OUTPUT = 214012,
    ELUMO2_IMAGE_TOO_LARGE = 214013,
    ELUMO2_NOTHING_TO_DO = 214014,
};

// "Soft-processor flash programmer: argument %1!d! has the value %2!s!, which it does not know"
void lumo2_post_argument(u32 index, const std::string& value);
// "Soft-processor flash programmer: flash image %1!s! is not valid: %2!s!"
void lumo2_post_image_file(const std::string& path, const std::string& reason);
// "Soft-processor flash programmer: can't find hardware %1!s!"
void lumo2_post_no_hardware(const std::string& cable);
// "Soft-processor flash programmer: device %1!d! has no soft processor %2!d! on its debug hub"
void lumo2_post_no_processor(u32 device, u32 processor);
// "Soft-processor flash programmer: debug hub error %1!d! at %2!s!: %3!s!"
void lumo2_post_jtag(i32 code, const std::string& where, const std::string& text);
// "Soft-processor flash programmer: the processor of device %1!d! does not stop"
void lumo2_post_not_stopped(u32 device);
// "Soft-processor flash programmer: the processor of device %1!d! did not run the flash programmer"
void lumo2_post_image_rejected(u32 device);
// "Soft-processor flash programmer: no %1!s! flash answers behind the processor of device %2!d!"
void lumo2_post_no_flash(const std::string& kind, u32 device);
// "Soft-processor flash programmer: %1!s! is for flash ID 0x%2!s!, but the flash of device %3!d! has ID 0x%4!s!"
void lumo2_post_wrong_flash(const std::string& path, u32 expected, u32 device, u32 found);
// "Soft-processor flash programmer: %1!s! failed at flash address 0x%2!s!: %3!s!"
void lumo2_post_flash_failed(const std::string& operation, u64 address, const std::string& reason);
// "Soft-processor flash programmer: verify failed at flash address 0x%1!s!: read 0x%2!s!, expected 0x%3!s!"
void lumo2_post_verify(u64 address, u32 read, u32 expected);
// "Soft-processor flash programmer: can't write %1!s!: %2!s!"
void lumo2_post_output(const std::string& path, const std::string& reason);
// "Soft-processor flash programmer: %1!s! ends at 0x%2!s!, past the flash's 0x%3!s! bytes"
void lumo2_post_image_too_large(const std::string& path, u64 end, u64 size);
// "Soft-processor flash programmer: no operation is asked for"
void lumo2_post_nothing_to_do();
