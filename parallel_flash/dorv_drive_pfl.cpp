#include "parallel_flash/dorv_drive_pfl.h"

#include "name_tables/dev_family_enum.h"
#include "parallel_flash/dorv_pfl_algorithm.h"
#include "prog_fileio/pgm_chain_element.h"

#include <vector>

namespace {

// Variant 0 counts the positions with loader work; variant 1 runs one position.
class DORV_DRIVE_PFL : public DORV_DRIVE_FAMILY {
public:
    explicit DORV_DRIVE_PFL(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle, context.hardware_id, 0)
    {
        if (context.variant == 0)
            for (const PGM_CHAIN_ELEMENT* element : m_algorithm.device_chain())
                if (element != nullptr && m_algorithm.n_active_devices(~0u, false, false, element->get_chain_position()) != 0)
                    m_positions.push_back(element->get_chain_position());
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }

    u32 call(DORV_DRIVE_CALL what, u32 dev, u32 a, u32) override
    {
        switch (what) {
        case DORV_DRIVE_CALL::POSITIONS: return static_cast<u32>(m_positions.size());
        case DORV_DRIVE_CALL::POSITION: return dev < m_positions.size() ? m_positions[dev] : DORV_DRIVE_ALL;
        case DORV_DRIVE_CALL::INIT: return m_algorithm.init(dev);
        case DORV_DRIVE_CALL::ERASE: return m_algorithm.program(dev, false);
        case DORV_DRIVE_CALL::EXAM: return m_algorithm.exam(dev);
        case DORV_DRIVE_CALL::BLANK_CHECK: return m_algorithm.verify(dev, false);
        case DORV_DRIVE_CALL::PROGRAM: return m_algorithm.program(dev, true);
        case DORV_DRIVE_CALL::VERIFY: return m_algorithm.verify(dev, true);
        case DORV_DRIVE_CALL::END: return m_algorithm.end(dev) ? 1 : 0;
        case DORV_DRIVE_CALL::UNLOCK_DEVICES: return m_algorithm.unlock_devices(a != 0) ? 1 : 0;
        default: return 0;
        }
    }

private:
    DORV_PFL_ALGORITHM m_algorithm;
    std::vector<u32> m_positions;
};

}  // namespace

std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_pfl_drive_family(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_DRIVE_PFL>(context);
}

bool dorv_pfl_takes(u32 device_family) { return device_family == DEV_FAMILY_KELVO_CFI; }
