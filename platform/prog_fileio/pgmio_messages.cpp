/*
 * Turns the programming-file library's failures into user-visible errors, one function per
 * message. Each function passes an id and a literal to the pgmio_post_error template, which fills
 * in the arguments, sets the id and posts. The digit after % picks an argument by its position and
 * !s! or !d! gives its type, so the arguments must keep the order and types the literal expects.
 * The functions return nothing, so stopping the failed operation is left to the caller.
 */
#include "prog_fileio/pgmio_messages.h"

void pgmio_post_file_open_failed(const std::string& path)
{
    pgmio_post_error(EPGM_FILE_OPEN_FAILED, "Can't open programming file %1!s!/EPGM_FILE_OPEN_FAILED", path);
}

void pgmio_post_file_invalid(const std::string& path, const std::string& reason)
{
    pgmio_post_error(EPGM_FILE_INVALID, "Programming file %1!s! is not valid: %2!s!/EPGM_FILE_INVALID", path, reason);
}

void pgmio_post_file_unknown_device(const std::string& path, const std::string& device)
{
    pgmio_post_error(EPGM_FILE_UNKNOWN_DEVICE,
                     "Programming file %1!s! is for device %2!s!, which the device database does not hold"
                     "/EPGM_FILE_UNKNOWN_DEVICE",
                     path, device);
}

void pgmio_post_file_device_mismatch(const std::string& path, const std::string& file_device, u32 device_number,
                                     const std::string& element_device)
{
    // The number goes third because the text names it as %3!d!; it is printed as passed, with no
    // offset added.
    pgmio_post_error(EPGM_FILE_DEVICE_MISMATCH,
                     "Programming file %1!s! is for device %2!s!, but device %3!d! of the chain is %4!s!/EPGM_FILE_DEVICE_MISMATCH",
                     path, file_device, device_number, element_device);
}

void pgmio_post_no_device(u32 device_number)
{
    pgmio_post_error(EPGM_NO_DEVICE, "No device is given for device %1!d!/EPGM_NO_DEVICE", device_number);
}

void pgmio_post_unsupported_scheme(u32 scheme, const std::string& path)
{
    pgmio_post_error(EPGM_UNSUPPORTED_SCHEME,
                     "Configuration scheme %1!d! is not supported for programming file %2!s!/EPGM_UNSUPPORTED_SCHEME", scheme,
                     path);
}

void pgmio_post_file_unknown_flash_device(const std::string& path, const std::string& device)
{
    pgmio_post_error(EPGM_FILE_UNKNOWN_FLASH_DEVICE,
                     "Programming file %1!s! names flash device %2!s!, which the device database does not hold"
                     "/EPGM_FILE_UNKNOWN_FLASH_DEVICE",
                     path, device);
}
