/*
 * Lets the per-family drive run the ZELMAE algorithm through the DORV_ZELMAE_PORT interface. The
 * maker builds one adapter from a drive context, and the adapter holds its own algorithm object,
 * so the state that successive calls build up lives and ends with that adapter.
 */
#include "cpld/dorv_zelmae_port_adapter.h"

#include "cpld/dorv_zelmae_algorithm.h"

namespace {

// The port's calls passed on to the algorithm; no logic of its own.
class DORV_ZELMAE_PORT_ADAPTER : public DORV_ZELMAE_PORT {
public:
    explicit DORV_ZELMAE_PORT_ADAPTER(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle, context.hardware_features)
    {
    }

    // The device index comes last in the algorithm's call, after two switches that this port
    // leaves off.
    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }
    bool set_active_device(u32 dev, u32 op_mask) override { return m_algorithm.set_active_device(dev, op_mask); }
    // The algorithm answers with a number; anything but zero counts as success.
    bool init(u32 position) override { return m_algorithm.init(position) != 0; }
    u32 read_silicon_id(u32 position) override { return m_algorithm.read_silicon_id(position); }
    u32 erase(u32 position) override { return m_algorithm.erase(position); }
    u32 blank_check(u32 position) override { return m_algorithm.blank_check(position); }
    u32 program(u32 position) override { return m_algorithm.program(position); }
    u32 exam(u32 position) override { return m_algorithm.exam(position); }
    u32 verify(u32 position) override { return m_algorithm.verify(position); }
    u32 program_margin_verify(u32 position) override { return m_algorithm.program_margin_verify(position); }
    u32 secure(u32 position) override { return m_algorithm.secure(position); }
    bool unlock_devices(bool close_all) override { return m_algorithm.unlock_devices(close_all); }
    bool end(u32 dev) override { return m_algorithm.end(dev); }

private:
    DORV_ZELMAE_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_ZELMAE_PORT> dorv_make_zelmae_port(const DORV_DRIVE_CONTEXT& context)
{
    // The caller owns the adapter, and with it the algorithm.
    return std::make_unique<DORV_ZELMAE_PORT_ADAPTER>(context);
}

bool dorv_zelmae_serves(u32 device_family)
{
    // Family 45 lies inside the range but is not served, so this cannot become a range test.
    return device_family == 44 || device_family == 46 || device_family == 47;
}
