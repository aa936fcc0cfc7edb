/*
 * Looks up per-family records in the shared constant table and registers device_info with
 * PGM_DEVICE at load time; a query for a device then goes through its family number to
 * family_info.
 */
#include "prog_devices/pgmdev_dev_info_manager.h"

#include "prog_devices/pgmdev_family_records.h"
#include "prog_fileio/pgm_device.h"

static_assert(PGMDEV_DEV_INFO_MANAGER::RECORD_COUNT == std::tuple_size_v<PGMDEV_FAMILY_RECORDS>);

PGMDEV_DEV_INFO_MANAGER::PGMDEV_DEV_INFO_MANAGER(bool, u32) {}

const PGMDEV_DEVICE_INFO* PGMDEV_DEV_INFO_MANAGER::get_record(u32 index) const
{
    return index < RECORD_COUNT ? &pgmdev_family_records()[index] : nullptr;
}

const PGMDEV_DEVICE_INFO* PGMDEV_DEV_INFO_MANAGER::family_info(u32 family)
{
    // Rows 0..76 hold their own family; family 0 names no device family.
    if (family == 0 || family >= RECORD_COUNT)
        return nullptr;
    const PGMDEV_DEVICE_INFO& info = pgmdev_family_records()[family];
    // The range check is not enough: the spare rows 77 to 83 hold family 0, so family 80 passes it
    // and is turned away here.
    return info.family == family ? &info : nullptr;
}

const PGMDEV_DEVICE_INFO* PGMDEV_DEV_INFO_MANAGER::device_info(const PGM_DEVICE& device)
{
    return family_info(device.family());
}

void PGMDEV_DEV_INFO_MANAGER::install()
{
    PGM_DEVICE::set_info_provider(&PGMDEV_DEV_INFO_MANAGER::device_info);
}

namespace {
// The library answers PGM_DEVICE::get_info from the moment it is loaded.
const bool g_installed = (PGMDEV_DEV_INFO_MANAGER::install(), true);
}  // namespace
