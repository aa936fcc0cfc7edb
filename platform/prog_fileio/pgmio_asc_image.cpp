/*
 * Decides whether the image of an active-serial programming file can be accepted. It measures the
 * device section, compares it with the capacity of a serial configuration device, and then hands
 * the same byte count to the partition check. The first failed test ends the check with its
 * reason.
 */
#include "prog_fileio/pgmio_asc_image.h"

#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_partition_check.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_qpfl_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

constexpr u32 SERIAL_CONFIGURATION_FAMILY = 10;
// Devices whose flash holds half of their files' image (the rest is not programmed).
constexpr const char* HALF_SIZE_DEVICES[] = {"asc-h8"};

}  // namespace

bool pgmio_check_asc_file(const PGMIO_PROGRAMMING_FILE& file, std::string& reason)
{
    using PF = PGMIO_PROGRAMMING_FILE;
    u64 image_bytes = 0, image_bits = 0;
    for (const auto& s : file.sections)
        if (s.kind == PF::SECTION_DEVICE) {
            // With several device sections the last one counts; with none both sizes stay 0.
            image_bytes = s.n_bytes();
            image_bits = s.n_bits;
        }

    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(file.device_name);
    if (device != nullptr && device->family() == SERIAL_CONFIGURATION_FAMILY) {
        if (image_bits % 8 != 0) {
            reason = fmt::format("the image of {} holds {} bits, not whole bytes", file.device_name, image_bits);
            return false;
        }
        std::string name = file.device_name;
        // The lookups below use the lower-case name; the messages keep the file's spelling.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto info = PGM_PCF_CONTAINER::get().get_pcf_file_info(name);
        // A device without an entry gives 0, which skips the size test instead of refusing the
        // image.
        u64 device_bits = info.empty() ? 0 : info.front()->get_device_bit_count();
        // For these devices the file may be twice the flash size: 8 Mbit of flash admits an image
        // of 16 Mbit.
        if (std::find(std::begin(HALF_SIZE_DEVICES), std::end(HALF_SIZE_DEVICES), name) != std::end(HALF_SIZE_DEVICES))
            device_bits *= 2;
        if (device_bits != 0 && image_bytes * 8 > device_bits) {
            reason = fmt::format("the image of {} bytes is larger than the {}-byte device {}", image_bytes,
                                 device_bits / 8, file.device_name);
            return false;
        }
    }

    // A quad-SPI loader file's partitions divide its flash image (pgmio_check_qpfl_file).
    if (pgmio_is_qpfl_file(file))
        return true;
    return pgmio_check_image_partitions(file, image_bytes, reason);
}
