/*
 * Connects the per-family drive to the ASHCOMBE algorithm: each port call goes to one algorithm
 * object that the adapter owns for its whole life. The factory builds the adapter from the drive
 * context, and the cable test decides at that moment whether words are written with a fixed wait.
 * Counts pass through unchanged, while init and erase results are reduced to zero or not zero.
 */
#include "flash_devices/dorv_ashcombe_port_adapter.h"

#include "engine/dorv_programmer.h"
#include "flash_devices/dorv_ashcombe_algorithm.h"

#include <cstring>

bool dorv_ashcombe_word_by_word_cable(const DORV_DRIVE_CONTEXT& context)
{
    if ((context.hardware_features & DORV_ASHCOMBE_ALGORITHM::FEATURE_WORD_BY_WORD) != 0)
        return true;
    const char* name = context.programmer != nullptr ? context.programmer->get_scx_hardware_name() : nullptr;
    constexpr const char* PREFIX = "USB-Vextor";
    // Compares the prefix's length alone, so a name with a port or serial text after it still
    // matches; a missing name does not.
    return name != nullptr && std::strncmp(name, PREFIX, std::strlen(PREFIX)) == 0;
}

namespace {

// The port's calls passed on to the algorithm.
class DORV_ASHCOMBE_PORT_ADAPTER : public DORV_ASHCOMBE_PORT {
public:
    explicit DORV_ASHCOMBE_PORT_ADAPTER(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle,
                      dorv_ashcombe_word_by_word_cable(context))
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }
    bool init(u32 dev) override { return m_algorithm.init(dev) != 0; }
    bool erase(u32 dev) override { return m_algorithm.erase(dev) != 0; }
    u32 blank_check(u32 dev) override { return m_algorithm.blank_check(dev); }
    u32 program(u32 dev) override { return m_algorithm.program(dev); }
    u32 exam(u32 dev) override { return m_algorithm.exam(dev); }
    u32 verify(u32 dev) override { return m_algorithm.verify(dev); }
    // A failed run lets every device put in ISP out before the devices are closed.
    bool unlock_devices(bool close_all) override
    {
        // Comes first because the instruction that ends ISP needs devices that are still open.
        m_algorithm.leave_isp();
        return m_algorithm.unlock_devices(close_all);
    }
    bool end(u32 dev) override { return m_algorithm.end(dev); }

private:
    DORV_ASHCOMBE_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_ASHCOMBE_PORT> dorv_make_ashcombe_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_ASHCOMBE_PORT_ADAPTER>(context);
}

bool dorv_ashcombe_serves(u32 device_family) { return device_family == 72; }
