/*
 * Lets the per-family drive run the CPLD algorithm through its port interface: the maker builds an
 * adapter from the drive context, and the calls go to one algorithm object held by value, so what
 * init sets up is still there for the later steps.
 */
#include "cpld/dorv_cpld_port_adapter.h"

#include "cpld/dorv_cpld_algorithm.h"

namespace {

// The port's calls passed on to the algorithm, whose steps answer counts where the
// port answers bools; no logic of its own.
class DORV_CPLD_PORT_ADAPTER : public DORV_CPLD_PORT {
public:
    explicit DORV_CPLD_PORT_ADAPTER(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle)
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }
    // Any nonzero count reads as success, so 1 and 3 both give true; exam to verify hand their
    // counts on.
    bool init(u32 dev) override { return m_algorithm.init(dev) != 0; }
    bool erase(u32 dev) override { return m_algorithm.erase(dev) != 0; }
    u32 exam(u32 dev) override { return m_algorithm.exam(dev); }
    u32 blank_check(u32 dev) override { return m_algorithm.blank_check(dev); }
    u32 program(u32 dev) override { return m_algorithm.program(dev); }
    u32 verify(u32 dev) override { return m_algorithm.verify(dev); }
    bool unlock_devices(bool close_all) override { return m_algorithm.unlock_devices(close_all); }
    bool end(u32 dev) override { return m_algorithm.end(dev); }

private:
    DORV_CPLD_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_CPLD_PORT> dorv_make_cpld_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_CPLD_PORT_ADAPTER>(context);
}

// The family must equal the mask; it is not tested bit by bit.
bool dorv_cpld_serves(u32 device_family) { return device_family == DORV_CPLD_ALGORITHM::FAMILY; }
