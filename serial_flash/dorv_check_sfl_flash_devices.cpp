// The engine's check before a serial-flash-loader block: every loader element must
// name a flash device the device database knows.
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_sfl_image.h"

// Walks the chain and fails at the first loader element that has flash work but no known flash
// device, posting one error for it; a null chain passes.
bool DORV_PROGRAMMER::check_sfl_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    if (chain == nullptr)
        return true;
    for (u32 position = 0; position < chain->size(); ++position) {
        const PGM_CHAIN_ELEMENT* element = (*chain)[position];
        if (element == nullptr || element->is_skipped())
            continue;
        const bool loader = element->is_sfl() || element->has_sfl_loader_flag() || element->has_second_sfl_loader_flag();
        // Elements that are no loader, have no operation selected or have a resolved flash device
        // need no check.
        if (!loader || element->get_n_children(8) != 1 || element->get_child_operation_mask(0) == 0 ||
            element->get_sec_device(0) != nullptr)
            continue;
        // An empty name means the flash was not recognized; otherwise the unknown name is
        // reported. Positions are shown counted from 1.
        const std::string name = pgm_get_sec_device_name(*element, 0);
        if (name.empty())
            dorv_post(EDORV_CANT_RECOGNIZE_FLASH_DEVICE(position + 1));
        else
            dorv_post(EDORV_INVALID_FLASH_DEVICE(name.c_str(), position + 1));
        return false;
    }
    return true;
}
