// The QPFL port over DORV_QPFL_ALGORITHM, and the engine's quad-SPI name query. The
// port's calls take a device index and a mask where the algorithm's take more, so
// this thin object forwards.
#include "serial_flash/dorv_drive_qpfl.h"

#include "engine/dorv_programmer.h"
#include "serial_flash/dorv_drive_sfl.h"
#include "serial_flash/dorv_qpfl_algorithm.h"

namespace {

class DORV_QPFL_DRIVE_PORT : public DORV_QPFL_PORT {
public:
    explicit DORV_QPFL_DRIVE_PORT(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.working_chain, context.chain_handle)
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, true, false, dev); }
    bool set_active_device(u32 dev, u32 op_mask) override
    {
        return m_algorithm.set_active_device(DORV_QPFL_ALGORITHM::DEFAULT_STATE, dev, op_mask, 0);
    }
    u32 get_total_active() override { return m_algorithm.get_total_active(false); }
    bool init(u32 dev) override { return m_algorithm.init(dev) != 0; }
    u32 erase(u32 dev) override { return m_algorithm.erase(dev); }
    u32 exam(u32 dev) override { return m_algorithm.exam(dev); }
    void set_on_chip_verify(bool on) override { m_algorithm.set_on_chip_compare(on); }
    u32 blank_check(u32 dev) override { return m_algorithm.blank_check(dev); }
    u32 program(u32 dev) override { return m_algorithm.program(dev); }
    u32 verify(u32 dev) override { return m_algorithm.verify(dev); }
    void release_node(u32 dev) override { m_algorithm.end(dev); }

private:
    DORV_QPFL_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_QPFL_PORT> dorv_make_qpfl_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_QPFL_DRIVE_PORT>(context);
}

// The loader lives in the same FPGAs the serial flash loader's does.
bool dorv_qpfl_serves(u32 device_family) { return dorv_sfl_serves(device_family); }

std::string DORV_PROGRAMMER::get_qpfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index)
{
    if (index >= chain.size())
        return "";
    std::string name;
    DORV_QPFL_ALGORITHM algorithm(this, &chain, get_chain_id());
    algorithm.read_flash_name(&name, index);
    return name;
}
