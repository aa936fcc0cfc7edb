/*
 * Decides whether a programming file is meant for the quad-SPI flash loader and, if so, whether
 * its flash image fits the named device. The checks run from the section to the device, then size,
 * start address and partitions, and the first failure sets the reason. Later checks depend on
 * earlier ones having passed.
 */
#include "prog_fileio/pgmio_qpfl_image.h"

#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_partition_check.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

constexpr u32 QSPI_FAMILY = 41;

bool is_qspi_device(const PGM_DEVICE* device)
{
    // The null test must stay first, as a failed lookup ends up here. The name test accepts only a
    // prefix match.
    return device != nullptr && device->family() == QSPI_FAMILY && device->name().rfind("QSPI_", 0) == 0;
}

}  // namespace

bool pgmio_is_qpfl_file(const PGMIO_PROGRAMMING_FILE& file)
{
    // An option present with value 0 counts the same as no option.
    const auto it = file.options.find(PGMIO_OPT_QPFL);
    return it != file.options.end() && it->second != 0;
}

bool pgmio_check_qpfl_file(const PGMIO_PROGRAMMING_FILE& file, std::string& reason)
{
    using PF = PGMIO_PROGRAMMING_FILE;
    // Other files pass unchecked, so a caller needn't test the option first.
    if (!pgmio_is_qpfl_file(file))
        return true;
    const PF::SECTION* image = nullptr;
    for (const auto& s : file.sections)
        if (s.kind == PF::SECTION_FLASH) {
            image = &s;
            break;
        }
    if (image == nullptr) {
        reason = "a quad-SPI flash loader file needs a flash section";
        return false;
    }
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(image->device_name);
    if (!is_qspi_device(device)) {
        reason = fmt::format("flash device {} is not a quad-SPI flash", image->device_name);
        return false;
    }
    if (image->n_bits % 8 != 0) {
        reason = fmt::format("the image of {} holds {} bits, not whole bytes", image->device_name, image->n_bits);
        return false;
    }
    std::string lower = device->name();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto info = PGM_PCF_CONTAINER::get().get_pcf_file_info(lower);
    // Without a container entry the size counts as 0 bits, so an image holding data is refused
    // below.
    const u64 device_bits = info.empty() ? 0 : info.front()->get_device_bit_count();
    if (image->n_bits != device_bits) {
        reason = fmt::format("the image of {} holds {} bits, the device {}", image->device_name, image->n_bits,
                             device_bits);
        return false;
    }
    if (image->start_address != 0) {
        reason = fmt::format("the image of {} starts at 0x{:X}, not at 0", image->device_name, image->start_address);
        return false;
    }
    // n_bytes rounds up, but the whole-byte check above makes it exact here. The partitions are
    // measured against this size.
    const u64 image_bytes = image->n_bytes();
    return pgmio_check_image_partitions(file, image_bytes, reason);
}
