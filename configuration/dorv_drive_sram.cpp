/*
 * Builds the SRAM port on the JTAG chain. A family is served when at least one device record of it
 * has a non-zero JTAG initialize time; family 0 is refused even if a record carries it.
 */
#include "configuration/dorv_drive_sram.h"

#include "configuration/dorv_sram_algorithm.h"
#include "prog_devices/pgmdev_dev_info_manager.h"

std::unique_ptr<DORV_SRAM_PORT> dorv_make_sram_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_JTAG_SRAM_ALGORITHM>(context.programmer, context.jtag_chain, context.chain_handle);
}

bool dorv_sram_serves(u32 device_family)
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
