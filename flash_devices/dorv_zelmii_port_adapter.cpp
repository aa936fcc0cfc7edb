/*
 * Puts one ZELMII algorithm object behind the DORV_ZELMII_PORT interface, so that a drive can run
 * its steps without knowing the algorithm's class. The maker builds the adapter from a drive
 * context and hands its ownership to the caller. After that the port calls go to the same
 * algorithm object, which carries the state from init to end. Integer results are passed through,
 * or turned into bool where the port wants one.
 */
#include "flash_devices/dorv_zelmii_port_adapter.h"

#include "flash_devices/dorv_zelmii_algorithm.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"

namespace {

// The port's calls passed on to the algorithm.
class DORV_ZELMII_PORT_ADAPTER : public DORV_ZELMII_PORT {
public:
    explicit DORV_ZELMII_PORT_ADAPTER(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle, false)
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }
    bool init(u32 dev) override { return m_algorithm.init(dev) != 0; }
    bool erase(u32 dev) override { return m_algorithm.erase(dev) != 0; }
    u32 exam(u32 dev) override { return m_algorithm.exam(dev); }
    u32 blank_check(u32 dev) override { return m_algorithm.blank_check(dev); }
    u32 program(u32 dev) override { return m_algorithm.program(dev); }
    u32 verify(u32 dev, DORV_ZELMII_VERIFY_PASS pass) override
    {
        return m_algorithm.verify(dev, static_cast<u32>(pass));
    }
    u32 secure(u32 dev) override { return m_algorithm.secure(dev); }
    bool is_automotive(u32 position) override
    {
        const auto& chain = m_algorithm.device_chain();
        // The position is tested before the element is read: in a chain of 3, position 3 answers
        // false, and so do an empty slot and an element without a bitfield.
        if (position >= chain.size() || chain[position] == nullptr)
            return false;
        const PGMIO_BITFIELD* bitfield = chain[position]->get_bitfield();
        return bitfield != nullptr && bitfield->is_automotive();
    }
    // A failed run leaves ISP on every device put there before the devices are closed.
    bool unlock_devices(bool close_all) override
    {
        m_algorithm.close_open_ids(DORV_DRIVE_ALL);
        return m_algorithm.unlock_devices(close_all);
    }
    bool end(u32 dev) override { return m_algorithm.end(dev); }

private:
    DORV_ZELMII_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_ZELMII_PORT> dorv_make_zelmii_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_ZELMII_PORT_ADAPTER>(context);
}

bool dorv_zelmii_serves(u32 device_family) { return device_family == 50 || device_family == 71; }
