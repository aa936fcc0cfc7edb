/*
 * Turns each failure of the flash programmer into a posted message. Every function pairs one
 * message ID with one text and hands its values to `post`, which fills, numbers and posts the
 * message. The numbered places in a text follow the order of the arguments, so both must change
 * together. Each literal ends in a slash and the name of its ID, which the texts in the header
 * leave out.
 */
#include "prog_softcpu/lumo2_messages.h"

#include "base_messages/msg_base.h"

#include <fmt/format.h>

namespace {

// Takes any number of values; their types must suit the places in the literal, !d! for numbers and
// !s! for strings.
template <typename... Args>
void post(u32 id, const char* literal, const Args&... args)
{
    MSG_E message;
    message.fill_args(literal, args...);
    message.set_id(id);
    message.post();
}

// Gives upper-case digits without a prefix or padding, as the texts write the 0x themselves:
// 0x1740EF becomes "1740EF". The result is a string, so its place is !s!.
std::string hex(u64 v) { return fmt::format("{:X}", v); }

}  // namespace

// `index` is the position in the parameter list of arguments_parser, counted from 1: the cable is
// 1, the device 13.
void lumo2_post_argument(u32 index, const std::string& value)
{
    post(ELUMO2_ARGUMENT,
         "Soft-processor flash programmer: argument %1!d! has the value %2!s!, which it does not know/ELUMO2_ARGUMENT",
         index, value);
}

// Also posted when the file itself reads well but is for the other kind of flash, or when no image
// was read at all.
void lumo2_post_image_file(const std::string& path, const std::string& reason)
{
    post(ELUMO2_IMAGE_FILE, "Soft-processor flash programmer: flash image %1!s! is not valid: %2!s!/ELUMO2_IMAGE_FILE",
         path, reason);
}

void lumo2_post_no_hardware(const std::string& cable)
{
    post(ELUMO2_NO_HARDWARE, "Soft-processor flash programmer: can't find hardware %1!s!/ELUMO2_NO_HARDWARE", cable);
}

void lumo2_post_no_processor(u32 device, u32 processor)
{
    post(ELUMO2_NO_PROCESSOR,
         "Soft-processor flash programmer: device %1!d! has no soft processor %2!d! on its debug hub/ELUMO2_NO_PROCESSOR",
         device, processor);
}

// The three values are the first error the debug link kept, not the latest one.
void lumo2_post_jtag(i32 code, const std::string& where, const std::string& text)
{
    post(ELUMO2_JTAG, "Soft-processor flash programmer: debug hub error %1!d! at %2!s!: %3!s!/ELUMO2_JTAG", code, where,
         text);
}

void lumo2_post_not_stopped(u32 device)
{
    post(ELUMO2_NOT_STOPPED,
         "Soft-processor flash programmer: the processor of device %1!d! does not stop/ELUMO2_NOT_STOPPED", device);
}

// Posted when the loaded bit is missing from the status read after the start.
void lumo2_post_image_rejected(u32 device)
{
    post(ELUMO2_IMAGE_REJECTED,
         "Soft-processor flash programmer: the processor of device %1!d! did not run the flash programmer"
         "/ELUMO2_IMAGE_REJECTED",
         device);
}

void lumo2_post_no_flash(const std::string& kind, u32 device)
{
    post(ELUMO2_NO_FLASH,
         "Soft-processor flash programmer: no %1!s! flash answers behind the processor of device %2!d!/ELUMO2_NO_FLASH",
         kind, device);
}

// `expected` comes from the image file and `found` from the flash; the device number stands
// between them in the text.
void lumo2_post_wrong_flash(const std::string& path, u32 expected, u32 device, u32 found)
{
    post(ELUMO2_WRONG_FLASH,
         "Soft-processor flash programmer: %1!s! is for flash ID 0x%2!s!, but the flash of device %3!d! has ID 0x%4!s!"
         "/ELUMO2_WRONG_FLASH",
         path, hex(expected), device, hex(found));
}

// `operation` opens the sentence, so callers pass a capitalized word such as "Erase".
void lumo2_post_flash_failed(const std::string& operation, u64 address, const std::string& reason)
{
    post(ELUMO2_FLASH_FAILED,
         "Soft-processor flash programmer: %1!s! failed at flash address 0x%2!s!: %3!s!/ELUMO2_FLASH_FAILED", operation,
         hex(address), reason);
}

void lumo2_post_verify(u64 address, u32 read, u32 expected)
{
    post(ELUMO2_VERIFY,
         "Soft-processor flash programmer: verify failed at flash address 0x%1!s!: read 0x%2!s!, expected 0x%3!s!"
         "/ELUMO2_VERIFY",
         hex(address), hex(read), hex(expected));
}

void lumo2_post_output(const std::string& path, const std::string& reason)
{
    post(ELUMO2_OUTPUT, "Soft-processor flash programmer: can't write %1!s!: %2!s!/ELUMO2_OUTPUT", path, reason);
}

// `end` is the first address after the data: a start of 0x7FFF00 with 0x200 bytes ends at
// 0x800100, past a flash of 0x800000 bytes.
void lumo2_post_image_too_large(const std::string& path, u64 end, u64 size)
{
    post(ELUMO2_IMAGE_TOO_LARGE,
         "Soft-processor flash programmer: %1!s! ends at 0x%2!s!, past the flash's 0x%3!s! bytes/ELUMO2_IMAGE_TOO_LARGE",
         path, hex(end), hex(size));
}

void lumo2_post_nothing_to_do()
{
    post(ELUMO2_NOTHING_TO_DO, "Soft-processor flash programmer: no operation is asked for/ELUMO2_NOTHING_TO_DO");
}
