// The NPFL port over DORV_NPFL_ALGORITHM: the port's steps answer bool while the
// algorithm's are the u32 steps of DORV_ALGORITHM, so this thin object forwards.
// Variant 0 counts (and runs the steps itself when one position has work); variant 1
// runs one position.
#include "parallel_flash/dorv_drive_npfl.h"

#include "parallel_flash/dorv_drive_pfl.h"
#include "parallel_flash/dorv_npfl_algorithm.h"
#include "prog_fileio/pgm_chain_element.h"

namespace {

class DORV_NPFL_DRIVE_PORT : public DORV_NPFL_PORT {
public:
    explicit DORV_NPFL_DRIVE_PORT(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle, context.hardware_id, 0)
    {
    }

    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, true, dev); }
    std::vector<u32> positions() override
    {
        return dorv_positions_with_work(m_algorithm.device_chain(), [this](u32 dev) { return work(~0u, dev); });
    }
    bool init(u32 dev) override { return reported(m_algorithm.init(dev) != 0); }
    bool erase(u32 dev, bool program_also) override { return reported(m_algorithm.erase(dev, program_also)); }
    bool verify_nand(u32 dev, bool verify, bool examine) override
    {
        return reported(m_algorithm.verify_nand(dev, verify, examine));
    }
    bool program(u32 dev) override { return reported(m_algorithm.program(dev) != 0); }
    bool end(u32 dev) override { return m_algorithm.end(dev); }

private:
    // A step that failed on a hub error says which.
    bool reported(bool ok)
    {
        if (!ok)
            m_algorithm.report_hub_error();
        return ok;
    }

    DORV_NPFL_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_NPFL_PORT> dorv_make_npfl_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_NPFL_DRIVE_PORT>(context);
}

bool dorv_npfl_serves(u32 device_family) { return dorv_pfl_serves(device_family); }
