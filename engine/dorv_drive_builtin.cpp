// The family algorithms this library builds, as the per-family drive reaches them.
// Adding a family: write its adapter (a DORV_DRIVE_FAMILY over the real algorithm)
// with a maker function beside the algorithm, declare the maker below and add one
// line to dorv_register_builtin_drive_families, with the device families the
// algorithm takes. The drive's block for the family is already in place in
// dorv_family_drive.cpp.
#include "engine/dorv_family_drive.h"

#include "prog_devices/pgmdev_dev_info_manager.h"

#include <memory>

// Makers, defined with their algorithms (the engine includes nothing of theirs).
std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_sram_drive_family(const DORV_DRIVE_CONTEXT& context);
std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_sfl_drive_family(const DORV_DRIVE_CONTEXT& context);
bool dorv_sfl_serves(u32 device_family);

namespace {

// The SRAM algorithm takes every device family with a JTAG configuration time, as
// its own family mask does.
bool sram_takes(u32 device_family)
{
    const PGMDEV_DEV_INFO_MANAGER manager(false, 0);
    for (u32 i = 0; i < manager.get_n_records(); ++i) {
        const PGMDEV_DEVICE_INFO* record = manager.get_record(i);
        if (record != nullptr && record->family != 0 && record->family == device_family &&
            record->jtag_program_initialize_microsec != 0)
            return true;
    }
    return false;
}

}  // namespace

void dorv_register_builtin_drive_families(DORV_DRIVE_FAMILIES& families)
{
    families.set(DORV_DRIVE_FAMILY_ID::SRAM, &dorv_make_sram_drive_family, &sram_takes);
    families.set(DORV_DRIVE_FAMILY_ID::SFL, &dorv_make_sfl_drive_family, &dorv_sfl_serves);
}
