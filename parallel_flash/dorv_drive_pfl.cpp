// The PFL port over DORV_PFL_ALGORITHM. The port's init answers bool while the
// algorithm's is the u32 step of DORV_ALGORITHM; one class cannot be both, so this
// thin object forwards. Variant 0 (the counting object) lists the positions with
// loader work; variant 1 runs one position.
#include "parallel_flash/dorv_drive_pfl.h"

#include "parallel_flash/dorv_pfl_algorithm.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"

namespace {

class DORV_PFL_DRIVE_PORT : public DORV_PFL_PORT {
public:
    explicit DORV_PFL_DRIVE_PORT(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle, context.hardware_id, 0)
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }
    std::vector<u32> positions() override
    {
        return dorv_positions_with_work(m_algorithm.device_chain(), [this](u32 dev) { return work(~0u, dev); });
    }
    bool init(u32 position) override { return m_algorithm.init(position) != 0; }
    u32 program(u32 position, bool program_pass) override { return m_algorithm.program(position, program_pass); }
    u32 exam(u32 position) override { return m_algorithm.exam(position); }
    u32 verify(u32 position, bool verify_pass) override { return m_algorithm.verify(position, verify_pass); }
    bool end(u32 position) override { return m_algorithm.end(position); }

private:
    DORV_PFL_ALGORITHM m_algorithm;
};

}  // namespace

std::vector<u32> dorv_positions_with_work(const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                          const std::function<u32(u32)>& work)
{
    std::vector<u32> out;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (element != nullptr && work(element->get_chain_position()) != 0)
            out.push_back(element->get_chain_position());
    return out;
}

std::unique_ptr<DORV_PFL_PORT> dorv_make_pfl_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_PFL_DRIVE_PORT>(context);
}

bool dorv_pfl_serves(u32 device_family)
{
    const PGMDEV_DEV_INFO_MANAGER manager(false, 0);
    for (u32 i = 0; i < manager.get_n_records(); ++i) {
        const PGMDEV_DEVICE_INFO* record = manager.get_record(i);
        if (record != nullptr && record->family != 0 && record->family == device_family &&
            record->jtag_program_initialize_microsec != 0)
            return true;
    }
    return false;
}
