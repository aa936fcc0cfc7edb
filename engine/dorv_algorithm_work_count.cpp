// How much work an algorithm finds in the chain: elements, or flash partitions of
// the loader families, whose operations meet the asked ones.
#include "engine/dorv_algorithm.h"

#include "engine/dorv_debug.h"
#include "name_tables/dev_family_enum.h"
#include "prog_fileio/pgm_chain_element.h"

#include <cstring>

#define DORV_ALGORITHM_ERROR(text) dorv_internal_error(text, "dorv_algorithm", __LINE__)

namespace {

// Operation values that do not count as work of their own.
constexpr u32 EXTRA_OPERATIONS = 0x800 | 0x1000;

bool named(const char* name, const char* wanted)
{
    return std::strcmp(name, wanted) == 0;
}

bool meets(u32 operations, u32 op_mask)
{
    return (operations & op_mask) != 0;
}

bool is_flash_partition(u32 flash_map_type)
{
    return flash_map_type == 2 || flash_map_type == 4 || flash_map_type == 8;
}

}  // namespace

u32 DORV_ALGORITHM::n_active_devices(u32 op_mask, bool qpfl_mode, bool npfl_mode, u32 device_index)
{
    const auto& chain = device_chain();
    if (device_index != ALL_DEVICES)
        return device_index < chain.size() ? element_work_count(chain[device_index], op_mask, qpfl_mode, npfl_mode)
                                           : 0;
    u32 count = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        count += element_work_count(element, op_mask, qpfl_mode, npfl_mode);
    return count;
}

u32 DORV_ALGORITHM::element_work_count(const PGM_CHAIN_ELEMENT* element, u32 op_mask, bool qpfl_mode,
                                       bool npfl_mode) const
{
    if (element == nullptr)
        DORV_ALGORITHM_ERROR("element != NULL");
    if (!m_family_mask)
        DORV_ALGORITHM_ERROR("family mask is not set");
    // An element with a PR request is partial reconfiguration's alone.
    if (element->is_skipped() || element->get_pr_operation_mask() != 0)
        return 0;

    const DEV_FAMILY_MASK& mask = *m_family_mask;
    const u32 family = element->get_family();
    const u32 operations = element->get_operation_mask();

    // Flash FPGAs carry separate SRAM, flash and key images for three algorithms.
    if (family == DEV_FAMILY_MOSSGRAVE &&
        (named(m_name, "SRAM") || named(m_name, "Zelm 10") || named(m_name, "Zelm 10 EKP"))) {
        if (!mask.test(DEV_FAMILY_MOSSGRAVE))
            return 0;
        if (named(m_name, "SRAM") && element->is_sram_mossgrave())
            return meets(operations, op_mask) ? 1 : 0;
        if (named(m_name, "Zelm 10") && element->is_mossgrave()) {
            if (meets(operations, op_mask))
                return 1;
            u32 partitions = 0;
            for (u32 i = 0; i < element->get_n_children(); ++i)
                if (is_flash_partition(element->get_child_flash_map_type(i)) &&
                    meets(element->get_child_operation_mask(i), op_mask))
                    ++partitions;
            return partitions;
        }
        if (named(m_name, "Zelm 10 EKP") && element->is_ekp_mossgrave())
            return meets(operations, op_mask) ? 1 : 0;
        return 0;
    }

    const bool sfl_element =
        element->is_sfl() || element->has_sfl_loader_flag() || element->has_second_sfl_loader_flag();

    // Loader partitions behind a parallel, quad-SPI or NAND flash loader.
    if (!sfl_element) {
        const bool parallel = element->is_pfl() && !element->is_qpfl() && !element->is_npfl();
        const bool loader = (parallel && named(m_name, "PFL") && !qpfl_mode && !npfl_mode) ||
                            (element->is_qpfl() && named(m_name, "QPFL") && qpfl_mode) ||
                            (element->is_npfl() && named(m_name, "NPFL") && npfl_mode);
        if (loader) {
            if (mask.test(DEV_FAMILY_KELVO_CFI)) {
                const PGM_DEVICE* flash = element->get_sec_device(0);
                if (flash == nullptr || flash->family() != DEV_FAMILY_KELVO_CFI)
                    return 0;
                // Without a CFI page there is no CFI partition to count.
                const i32 page = element->find_cfi_device_page();
                if (page < 0)
                    return 0;
                u32 partitions = 0;
                for (u32 i = static_cast<u32>(page); i < element->get_n_children(); ++i)
                    if (meets(element->get_child_operation_mask(i), op_mask))
                        ++partitions;
                return partitions;
            }
            return mask.test(family) && !named(m_name, "EKP") && !named(m_name, "PFL") && meets(operations, op_mask)
                       ? 1
                       : 0;
        }
    }

    // Serial flash loader elements: the configuration device behind the FPGA.
    if (sfl_element) {
        if (mask.test(DEV_FAMILY_ASC)) {
            // One flash behind the loader; an element built with another number of
            // children is no loader work (the drive then refuses it as unserved).
            if (element->get_n_children() != 1)
                return 0;
            const PGM_DEVICE* flash = element->get_sec_device(0);
            if (flash == nullptr || flash->family() != DEV_FAMILY_ASC)
                return 0;
            return meets(element->get_child_operation_mask(0), op_mask) ? 1 : 0;
        }
        return mask.test(family) && !named(m_name, "EKP") && meets(operations, op_mask) ? 1 : 0;
    }

    if (!mask.test(family))
        return 0;
    u32 own = operations & ~EXTRA_OPERATIONS;
    if (element->is_ekp())
        return named(m_name, "EKP") && meets(own, op_mask) ? 1 : 0;
    if (named(m_name, "EKP") || named(m_name, "PFL"))
        return 0;
    if (!element->children_separate()) {
        const i32 page = element->find_cfi_device_page();
        const u32 before_page = page < 0 ? element->get_n_children() : static_cast<u32>(page);
        for (u32 i = 0; i < before_page && i < element->get_n_children(); ++i)
            own |= element->get_child_operation_mask(i);
    }
    return meets(own, op_mask) || element->works_without_operation() ? 1 : 0;
}
