#pragma once
// The device-information manager: the table of per-family records. The table is
// process-wide and immutable; a manager object is a cheap view of it.
#include "base_types/base_types.h"
#include "prog_devices/pgmdev_device_info.h"

class PGM_DEVICE;

class PGMDEV_DEV_INFO_MANAGER {
public:
    // Number of rows of the table: one per family number below 77, then spare rows of family 0.
    static constexpr u32 RECORD_COUNT = 84;

    // Both arguments are kept for callers of the library's other builds; this table
    // has one set of records, so they select nothing.
    explicit PGMDEV_DEV_INFO_MANAGER(bool user_records = false, u32 variant = 0);

    u32 get_n_records() const { return RECORD_COUNT; }
    // Null past the end.
    const PGMDEV_DEVICE_INFO* get_record(u32 index) const;

    // The record of a family, or null for a family the table does not hold.
    static const PGMDEV_DEVICE_INFO* family_info(u32 family);
    // The record of a device (by its family), the answer of PGM_DEVICE::get_info.
    static const PGMDEV_DEVICE_INFO* device_info(const PGM_DEVICE& device);

    // Makes PGM_DEVICE::get_info answer from this table. Done once when the library
    // loads; tests that link the static library call it themselves. Idempotent.
    static void install();
};
