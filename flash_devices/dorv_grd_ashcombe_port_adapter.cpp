/*
 * Gives the drive the GRENDAL ASHCOMBE algorithm behind the port interface. The factory builds an
 * adapter that owns one algorithm object, made from the drive context, and each port call goes
 * straight to it, so chain and pass state last as long as the port.
 */
#include "flash_devices/dorv_grd_ashcombe_port_adapter.h"

#include "flash_devices/dorv_ashcombe_port_adapter.h"
#include "flash_devices/dorv_grd_ashcombe_algorithm.h"

namespace {

// The port's calls passed on to the algorithm.
class DORV_GRD_ASHCOMBE_PORT_ADAPTER : public DORV_GRD_ASHCOMBE_PORT {
public:
    // The last argument settles how the algorithm waits after each programmed word: true for
    // cables that get a fixed wait, false where the device status is polled.
    explicit DORV_GRD_ASHCOMBE_PORT_ADAPTER(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle,
                      dorv_ashcombe_word_by_word_cable(context))
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }
    u32 set_active_device(u32 dev, u32 op_mask, bool keep_all) override
    {
        return m_algorithm.set_active_device(dev, op_mask, keep_all);
    }
    bool open_chain_probe() override { return m_algorithm.open_chain_probe(); }
    void close_chain_probe() override { m_algorithm.close_chain_probe(); }
    u32 read_idcode_sld(u32 dev) override { return m_algorithm.read_idcode_sld(dev); }
    bool check_pof_device_match(u32 dev) override { return m_algorithm.check_pof_device_match(dev); }
    u32 read_silicon_id(u32 dev) override { return m_algorithm.read_silicon_id(dev); }
    // The second pass maps to true, the VANQE devices; another value gives the ASHCOMBE pass.
    void set_pass(DORV_GRD_ASHCOMBE_PASS pass) override { m_algorithm.set_pass(pass == DORV_GRD_ASHCOMBE_PASS::SECOND); }
    // The algorithm returns a number here, and anything but 0 counts as success.
    bool erase(u32 dev) override { return m_algorithm.erase(dev) != 0; }
    u32 blank_check(u32 dev) override { return m_algorithm.blank_check(dev); }
    u32 program(u32 dev) override { return m_algorithm.program(dev); }
    u32 exam(u32 dev) override { return m_algorithm.exam(dev); }
    u32 verify(u32 dev) override { return m_algorithm.verify(dev); }
    bool end(u32 dev) override { return m_algorithm.end(dev); }

private:
    DORV_GRD_ASHCOMBE_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_GRD_ASHCOMBE_PORT> dorv_make_grd_ashcombe_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_GRD_ASHCOMBE_PORT_ADAPTER>(context);
}

bool dorv_grd_ashcombe_serves(u32 device_family) { return device_family == 72; }
