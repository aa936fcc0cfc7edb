// The engine's query of the serial flash behind a device's serial flash loader, named
// generically: from our part database when it knows the flash's JEDEC bytes, else from
// the loader's part table through the generic quad-SPI name.
#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_devices/pgmdev_flash_manager.h"
#include "prog_partdb/gfpdb_helper.h"
#include "serial_flash/dorv_sfl_algorithm.h"

#include <string>

std::string DORV_PROGRAMMER::get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index)
{
    if (index >= chain.size() || chain[index] == nullptr)
        return "";
    std::string name;
    u32 code = 0;
    u32 memory_info = 0;
    {
        std::vector<PGM_CHAIN_ELEMENT*>* view =
            get_device_chain_with_dummy_jtag_bit("SFL Japi Engine", &chain, get_chain_id());
        if (view == nullptr)
            return "";
        const u32 tap = static_cast<u32>(get_tap_position_in_chain_with_dummy_jtag_bit(view, index));
        {
            DORV_SFL_ALGORITHM algorithm(this, view, get_chain_id(), static_cast<u32>(get_scx_pid()));
            name = algorithm.read_flash_name(tap, &code, &memory_info);
        }
        delete_device_chain_with_dummy_jtag_bit(view);
    }
    if (cfg_is_on("dorv_sfl_legacy_auto_detect_flow", false))
        name = PGMDEV_FLASH_MANAGER::legacy_name(code);
    PGM_CHAIN_ELEMENT* element = chain[index];
    element->set_name_from_part_database(false);

    const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(GFPDB_HELPER::FAMILY_SERIAL_NOR, true);
    if (manager == nullptr)
        DORV_INTERNAL_ERROR("mgr");
    // Nothing read leaves the memory-info word 0, which no part answers with.
    std::string answer;
    if (const GFPDB_PART* part = memory_info != 0 ? manager->get_part_by_memory_info(memory_info) : nullptr) {
        dorv_debug(2, "Found flash name %s from gfdb", part->name.c_str());
        element->set_name_from_part_database(true);
        answer = part->generic_name();
    } else if (!name.empty()) {
        dorv_debug(2, "Found flash name %s from legacy database", name.c_str());
        answer = get_generic_qspi_name(name);
    }
    if (!answer.empty())
        dorv_debug(2, "Generic flash name = %s", answer.c_str());
    return answer;
}
