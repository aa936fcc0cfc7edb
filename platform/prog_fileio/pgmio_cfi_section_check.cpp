/*
 * Compares a flash section with the image size recorded for its device and gives the reason for
 * the first mismatch; devices outside the density records pass unexamined.
 */
#include "prog_fileio/pgmio_cfi_section_check.h"

#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_pcf_container.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr u32 FAMILY_KELVO_CFI = 41;
// The loader's CFI density records: device number 690 + log2(Mbit).
constexpr u32 FIRST_DENSITY_RECORD = 690;
// 701 - 690 = 11, so the last record stands for 2^11 = 2048 Mbit.
constexpr u32 LAST_DENSITY_RECORD = 701;

}  // namespace

bool pgmio_check_cfi_section(const PGM_DEVICE& flash, u64 n_bits, u64 start_address, std::string& reason)
{
    if (flash.family() != FAMILY_KELVO_CFI || flash.device_number() < FIRST_DENSITY_RECORD ||
        flash.device_number() > LAST_DENSITY_RECORD)
        return true;
    // The lookup is given the name in lower case. The lambda takes unsigned char because
    // std::tolower is undefined for negative char values.
    std::string lower = flash.name();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto infos = PGM_PCF_CONTAINER::get().get_pcf_file_info(lower);
    if (infos.empty()) {
        reason = "flash device " + flash.name() + " has no image size";
        return false;
    }
    const u64 device_bits = infos.front()->get_device_bit_count();
    // Tested before the size comparison so that a partial byte gets its own message.
    if (n_bits % 8 != 0) {
        reason = "flash section for " + flash.name() + " has " + std::to_string(n_bits) + " bits, not whole bytes";
        return false;
    }
    if (n_bits != device_bits) {
        reason = "flash section for " + flash.name() + " has " + std::to_string(n_bits) + " bits, its device " +
                 std::to_string(device_bits);
        return false;
    }
    // The section already equals the whole device here, so even a start address of 1 would push
    // its end past the flash.
    if (start_address != 0) {
        reason = "flash section for " + flash.name() + " starts at " + std::to_string(start_address) +
                 ": its data would run past the flash";
        return false;
    }
    return true;
}
