// The active-serial port over DORV_ASC_ALGORITHM. The algorithm's steps are its own
// non-virtual bools without a device index (the active-serial chain holds one flash),
// so this thin object forwards.
#include "serial_flash/dorv_drive_asc.h"

#include "name_tables/dev_family_enum.h"
#include "serial_flash/dorv_asc_algorithm.h"

namespace {

class DORV_ASC_DRIVE_PORT : public DORV_ACTIVE_SERIAL_PORT {
public:
    explicit DORV_ASC_DRIVE_PORT(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.working_chain, context.chain_handle)
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }
    bool init(u32) override { return m_algorithm.init(); }
    bool erase(u32) override { return m_algorithm.erase(); }
    bool exam(u32) override { return m_algorithm.exam(); }
    bool blank_check(u32) override { return m_algorithm.blank_check(); }
    bool program(u32) override { return m_algorithm.program(); }
    bool verify(u32) override { return m_algorithm.verify(); }
    bool end(u32) override { return m_algorithm.end(); }
    void set_progress_band(u32 first, u32 last) override { m_algorithm.set_progress_band(first, last); }
    // Pins taken by init go back to the FPGA before the flash's handle is closed.
    bool unlock_devices(bool close_all) override
    {
        m_algorithm.release_pins();
        return m_algorithm.unlock_devices(close_all);
    }
    SCX_OPEN* first_open() const override { return m_algorithm.open(); }
    bool four_byte_addressing() override { return m_algorithm.four_byte_addressing(); }
    bool uses_bank_register() override { return m_algorithm.uses_bank_register(); }
    bool register_setup() override { return m_algorithm.configure_flash_registers(); }
    u8 store_protection_mask() override { return m_algorithm.store_protection_mask(); }
    u8 status_value() override { return m_algorithm.status_value(); }

private:
    DORV_ASC_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_ACTIVE_SERIAL_PORT> dorv_make_asc_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_ASC_DRIVE_PORT>(context);
}

bool dorv_asc_serves(u32 device_family) { return device_family == DEV_FAMILY_ASC; }
