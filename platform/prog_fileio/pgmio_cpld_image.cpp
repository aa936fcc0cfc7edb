/*
 * Decides whether an image's bit count agrees with the memory of a CPLD device. The expected size
 * comes from a record list looked up by device name, or, for family 26, from the PCF container's
 * memory description. A device of another family, or one with no size on record, is accepted, so
 * true can also mean that there was nothing to compare.
 */
#include "prog_fileio/pgmio_cpld_image.h"

#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_zelmae_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr u32 FAMILY_VANQ2 = 26;
constexpr u32 FAMILY_ZELM3000A = 44;
constexpr u32 FAMILY_ZELM7000AE = 46;
constexpr u32 FAMILY_ZELM7000B = 47;

bool is_cpld_family(u32 family)
{
    return family == FAMILY_VANQ2 || family == FAMILY_ZELM3000A || family == FAMILY_ZELM7000AE ||
           family == FAMILY_ZELM7000B;
}

}  // namespace

bool pgmio_cpld_image_fits(const PGM_DEVICE& device, u64 n_bits, std::string& reason)
{
    if (!is_cpld_family(device.family()))
        return true;
    if (device.family() != FAMILY_VANQ2) {
        const auto& records = pgmio_zelmae_records(device.name());
        if (records.empty())
            return true;
        // A name can have several records, and matching one of them is enough; the refusal text
        // quotes the first record's size.
        for (const PGMIO_ZELMAE_INFO& record : records)
            if (record.image_bits() == n_bits)
                return true;
        reason = fmt::format("the image holds {} bits, device {} holds {}", n_bits, device.name(),
                             records.front().image_bits());
        return false;
    }
    // The container is asked with the name in lower case. Taking each character as unsigned char
    // keeps tolower defined for bytes above 127.
    std::string name = device.name();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto infos = PGM_PCF_CONTAINER::get().get_pcf_file_info(name);
    if (infos.empty())
        return true;  // no memory description, no size to hold the image to
    const u64 expected = infos.front()->get_device_bit_count();
    if (n_bits != expected) {
        reason = fmt::format("the image holds {} bits, device {} holds {}", n_bits, device.name(), expected);
        return false;
    }
    return true;
}
