/*
 * Routes a drive call code to the matching step of the CPLD algorithm, which the object holds by
 * value so that one instance serves the whole sequence. Results come back as one u32, with bool
 * answers turned into 1 or 0.
 */
#include "cpld/dorv_drive_cpld.h"

#include "cpld/dorv_cpld_algorithm.h"

namespace {

// Passes the drive's calls on to the algorithm; no logic of its own.
class DORV_DRIVE_CPLD : public DORV_DRIVE_FAMILY {
public:
    explicit DORV_DRIVE_CPLD(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle)
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }

    // Only UNLOCK_DEVICES reads a, where any nonzero value is passed on as true.
    u32 call(DORV_DRIVE_CALL what, u32 dev, u32 a, u32) override
    {
        switch (what) {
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
        case DORV_DRIVE_CALL::UNLOCK_DEVICES:
            return m_algorithm.unlock_devices(a != 0) ? 1 : 0;
        case DORV_DRIVE_CALL::END:
            return m_algorithm.end(dev) ? 1 : 0;
        // A code without a case answers 0, the value a failed step gives too, so the caller cannot
        // tell the two apart.
        default:
            return 0;
        }
    }

private:
    DORV_CPLD_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_cpld_drive_family(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_DRIVE_CPLD>(context);
}
