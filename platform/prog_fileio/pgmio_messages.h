#pragma once
// Messages the programming-file library posts itself (ids 213001 and up).
#include "base_messages/msg_base.h"
#include "base_types/base_types.h"

#include <string>

// Posts one error of the library: the literal "text/NAME" filled with the arguments.
template <typename... Args>
void pgmio_post_error(u32 id, const char* literal, const Args&... args)
{
    MSG_E message;
    message.fill_args(literal, args...);
    message.set_id(id);
    message.post();
}

enum PGMIO_MESSAGE_ID : u32 {
    EPGM_FILE_OPEN_FAILED = 213001,
    EPGM_FILE_INVALID = 213002,
    EPGM_FILE_UNKNOWN_DEVICE = 213003,
    EPGM_FILE_DEVICE_MISMATCH = 213004,
    EPGM_NO_DEVICE = 213005,
    EPGM_UNSUPPORTED_SCHEME = 213006,
    EPGM_FILE_UNKNOWN_FLASH_DEVICE = 213007,
};

// "Can't open programming file %1!s!"
void pgmio_post_file_open_failed(const std::string& path);
// "Programming file %1!s! is not valid: %2!s!"
void pgmio_post_file_invalid(const std::string& path, const std::string& reason);
// "Programming file %1!s! is for device %2!s!, which the device database does not hold"
void pgmio_post_file_unknown_device(const std::string& path, const std::string& device);
// "Programming file %1!s! is for device %2!s!, but device %3!d! of the chain is %4!s!"
void pgmio_post_file_device_mismatch(const std::string& path, const std::string& file_device, u32 device_number,
                                     const std::string& element_device);
// "No device is given for device %1!d!"
void pgmio_post_no_device(u32 device_number);
// "Configuration scheme %1!d! is not supported for programming file %2!s!"
void pgmio_post_unsupported_scheme(u32 scheme, const std::string& path);
// "Programming file %1!s! names flash device %2!s!, which the device database does not hold"
void pgmio_post_file_unknown_flash_device(const std::string& path, const std::string& device);
