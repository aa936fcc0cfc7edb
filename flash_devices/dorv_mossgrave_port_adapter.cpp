/*
 * Puts the algorithm object behind the port interface, so the drive can run it without knowing its
 * class. The factory builds one adapter per context and hands over its ownership; the adapter
 * holds the algorithm by value, and each override is a single forwarded call. Numeric results are
 * narrowed to bool on the way, so a count of devices becomes plain success, with zero meaning
 * failure.
 */
#include "flash_devices/dorv_mossgrave_port_adapter.h"

#include "flash_devices/dorv_mossgrave_algorithm.h"

namespace {

// The port's calls passed on to the algorithm; the algorithm's destructor runs end.
class DORV_MOSSGRAVE_PORT_ADAPTER : public DORV_MOSSGRAVE_PORT {
public:
    explicit DORV_MOSSGRAVE_PORT_ADAPTER(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.working_chain, context.chain_handle, context.hardware_id,
                      context.variant == 1)
    {
    }

    // The argument order turns round here: the port takes the operations first and the device
    // second, while the algorithm wants the device last, after two flags held at false.
    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }
    bool init(u32 dev) override { return m_algorithm.init(dev) != 0; }
    bool program_ekp_activation(u32 dev) override { return m_algorithm.program_ekp_activation(dev); }
    void check_icb_backup() override { m_algorithm.check_icb_backup(); }
    bool check_pof_speedmode() override { return m_algorithm.check_pof_speedmode(); }
    bool load_speedmode_image(u32 dev) override { return m_algorithm.load_speedmode_image(dev); }
    bool check_active_device_op(u32 op_bits, u32 dev, u32 first_row, u32 last_row) override
    {
        return m_algorithm.check_active_device_op(op_bits, dev, first_row, last_row);
    }
    bool erase(u32 dev) override { return m_algorithm.erase(dev) != 0; }
    bool blank_check(u32 dev) override { return m_algorithm.blank_check(dev) != 0; }
    bool program_block(u32 dev, u32 first_block, u32 last_block) override
    {
        return m_algorithm.program_block(dev, first_block, last_block);
    }
    bool verify(u32 dev, DORV_MOSSGRAVE_VERIFY_PASS pass) override
    {
        // The pass crosses over as its bare number, so the enumerators must keep the values that
        // the algorithm's verify tells apart.
        return m_algorithm.verify(dev, static_cast<u32>(pass));
    }
    u32 exam(u32 dev) override { return m_algorithm.exam(dev); }
    bool select_active_devices(u32 position) override { return m_algorithm.select_active_devices(position); }
    bool step_elements(bool ok, u32 dev) override { return m_algorithm.step_elements(ok, dev); }
    bool end(u32 dev) override { return m_algorithm.end(dev); }

private:
    // Held by value, so it is destroyed together with the adapter.
    DORV_MOSSGRAVE_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_MOSSGRAVE_PORT> dorv_make_mossgrave_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_MOSSGRAVE_PORT_ADAPTER>(context);
}

bool dorv_mossgrave_serves(u32 device_family) { return device_family == 75; }
