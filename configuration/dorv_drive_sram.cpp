#include "configuration/dorv_drive_sram.h"

#include "configuration/dorv_sram_algorithm.h"

namespace {

class DORV_DRIVE_SRAM : public DORV_DRIVE_FAMILY {
public:
    explicit DORV_DRIVE_SRAM(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle), m_out(context.sram_out)
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }

    u32 call(DORV_DRIVE_CALL what, u32 dev, u32 a, u32) override
    {
        switch (what) {
        case DORV_DRIVE_CALL::INIT_LOCK_DEVICES:
            return m_algorithm.init_lock_devices() ? 1 : 0;
        case DORV_DRIVE_CALL::SET_ACTIVE_DEVICE:
            return m_algorithm.set_active_device(dev, a) ? 1 : 0;
        case DORV_DRIVE_CALL::UNLOCK_DEVICES:
            return m_algorithm.unlock_devices(a != 0) ? 1 : 0;
        case DORV_DRIVE_CALL::INTOSC_BYPASS:
            return m_algorithm.intosc_bypass(a != 0) ? 1 : 0;
        case DORV_DRIVE_CALL::SET_TWO_PASS:
            m_algorithm.set_two_pass(a != 0);
            return 1;
        case DORV_DRIVE_CALL::PROGRAM: {
            // The status word of the host is an unsigned long; the algorithm keeps a u32.
            u32 status = m_out != nullptr ? static_cast<u32>(*m_out) : 0;
            const i32 count = m_algorithm.program(a, m_out != nullptr ? &status : nullptr);
            if (m_out != nullptr)
                *m_out = status;
            return count > 0 ? static_cast<u32>(count) : 0;
        }
        case DORV_DRIVE_CALL::END:
            return m_algorithm.end(a != 0 ? a : dev) ? 1 : 0;
        default:
            return 0;
        }
    }

    SCX_OPEN* first_open() override { return m_algorithm.first_open(); }

private:
    DORV_JTAG_SRAM_ALGORITHM m_algorithm;
    unsigned long* m_out;
};

}  // namespace

std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_sram_drive_family(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_DRIVE_SRAM>(context);
}
