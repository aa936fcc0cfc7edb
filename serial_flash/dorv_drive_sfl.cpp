#include "serial_flash/dorv_drive_sfl.h"

#include "engine/dorv_programmer.h"
#include "name_tables/dev_family_enum.h"
#include "serial_flash/dorv_sfl_algorithm.h"

namespace {

class DORV_DRIVE_SFL : public DORV_DRIVE_FAMILY {
public:
    explicit DORV_DRIVE_SFL(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.dummy_view, context.chain_handle, context.hardware_id),
          m_programmer(context.programmer),
          m_working_chain(context.working_chain)
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }

    u32 call(DORV_DRIVE_CALL what, u32 dev, u32, u32) override
    {
        switch (what) {
        case DORV_DRIVE_CALL::CHECK_FLASH_DEVICES:
            return m_programmer != nullptr && m_programmer->check_sfl_flash_devices(m_working_chain) ? 1 : 0;
        case DORV_DRIVE_CALL::INIT:
            return m_algorithm.init(dev);
        case DORV_DRIVE_CALL::ERASE:
            return m_algorithm.erase(dev);
        case DORV_DRIVE_CALL::EXAM:
            return m_algorithm.exam(dev);
        case DORV_DRIVE_CALL::BLANK_CHECK:
            return m_algorithm.blank_check(dev);
        case DORV_DRIVE_CALL::PROGRAM:
            return m_algorithm.program(dev);
        case DORV_DRIVE_CALL::VERIFY:
            return m_algorithm.verify(dev);
        case DORV_DRIVE_CALL::END:
            return m_algorithm.end(dev) ? 1 : 0;
        default:
            return 0;
        }
    }

    std::string text(DORV_DRIVE_CALL what, u32 dev) override
    {
        return what == DORV_DRIVE_CALL::READ_FLASH_NAME ? m_algorithm.read_flash_name(dev) : std::string();
    }

private:
    DORV_SFL_ALGORITHM m_algorithm;
    DORV_PROGRAMMER* m_programmer;
    std::vector<PGM_CHAIN_ELEMENT*>* m_working_chain;
};

}  // namespace

std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_sfl_drive_family(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_DRIVE_SFL>(context);
}

bool dorv_sfl_serves(u32 device_family) { return device_family == DEV_FAMILY_ASC; }
