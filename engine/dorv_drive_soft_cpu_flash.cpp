// The soft-processor flash port over the programmer's do_ufp.
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_element.h"

namespace {

class DORV_SOFT_CPU_FLASH_STEP : public DORV_SOFT_CPU_FLASH_PORT {
public:
    explicit DORV_SOFT_CPU_FLASH_STEP(const DORV_DRIVE_CONTEXT& context) : m_context(context) {}

    // Elements with a soft-processor flash child: their flash children asking for op_mask.
    u32 work(u32 op_mask, u32 dev) override
    {
        u32 n = 0;
        const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
        for (u32 position = 0; position < chain.size(); ++position) {
            const PGM_CHAIN_ELEMENT* element = chain[position];
            if (element == nullptr || !element->has_ufp_child() || (dev != DORV_DRIVE_ALL && dev != position))
                continue;
            for (u32 i = 0; i < element->get_n_children(PGM_CHILD_BLOCK_FLASH); ++i)
                if ((element->get_child_operation_mask(i) & op_mask) != 0)
                    ++n;
        }
        return n;
    }

    bool do_ufp(PGM_CHAIN_ELEMENT* element, bool go_ahead) override
    {
        return m_context.programmer != nullptr && m_context.programmer->do_ufp(element, go_ahead);
    }

private:
    DORV_DRIVE_CONTEXT m_context;
};

}  // namespace

std::unique_ptr<DORV_SOFT_CPU_FLASH_PORT> dorv_make_soft_cpu_flash_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_SOFT_CPU_FLASH_STEP>(context);
}

// A soft processor may sit in the design of any device with a debug hub; work() tells.
bool dorv_soft_cpu_flash_serves(u32 device_family)
{
    (void)device_family;
    return true;
}
