/*
 * Passes the VANQ1 port's calls to one algorithm object, built on the working chain and kept for
 * the adapter's life. Beside the steps, the port reaches the VANQ2 probe, the hardware request and
 * its release, so a caller can run these one by one instead of through init and end. The element's
 * pin tables are replaced between request_hardware and release_hardware, so the two belong
 * together.
 */
#include "cpld/dorv_vanq1_port_adapter.h"

#include "cpld/dorv_vanq1_algorithm.h"

namespace {

// The port's calls passed on to the algorithm; no logic of its own.
class DORV_VANQ1_PORT_ADAPTER : public DORV_VANQ1_PORT {
public:
    explicit DORV_VANQ1_PORT_ADAPTER(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.working_chain, context.chain_handle)
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }
    bool set_active_device(u32 dev, u32 op_mask) override { return m_algorithm.set_active_device(dev, op_mask); }
    bool probe_answers_vanq2() override { return m_algorithm.probe_answers_vanq2(); }
    bool state_flag() override { return m_algorithm.state_flag(); }
    bool request_hardware() override { return m_algorithm.request_hardware(); }
    u32 read_silicon_id(u32 dev) override { return m_algorithm.read_silicon_id(dev); }
    u32 exam(u32 dev) override { return m_algorithm.exam(dev); }
    u32 blank_check(u32 dev) override { return m_algorithm.blank_check(dev); }
    u32 program(u32 dev) override { return m_algorithm.program(dev); }
    u32 verify(u32 dev) override { return m_algorithm.verify(dev); }
    bool release_hardware() override { return m_algorithm.release_hardware(); }
    bool unlock_devices(bool close_all) override { return m_algorithm.unlock_devices(close_all); }

private:
    DORV_VANQ1_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_VANQ1_PORT> dorv_make_vanq1_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_VANQ1_PORT_ADAPTER>(context);
}

bool dorv_vanq1_serves(u32 device_family)
{
    // 25 has to agree with the family number the algorithm tests its element against.
    return device_family == 25;
}
