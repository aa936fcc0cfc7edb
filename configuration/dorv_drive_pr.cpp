#include "configuration/dorv_drive_pr.h"

#include "configuration/dorv_drive_sram.h"
#include "configuration/dorv_pr_algorithm.h"

namespace {

// The port's bool steps cannot share a class with the algorithm's u32 steps of the
// same signature: this object forwards to the algorithm it owns.
class DORV_PR_DRIVE_PORT : public DORV_PR_PORT {
public:
    explicit DORV_PR_DRIVE_PORT(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle, context.hardware_id)
    {
    }

    // Hardware number 0: the programmer's own hardware.
    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.count_work(PROGRAMMER_HARDWARE, op_mask, dev); }
    std::vector<u32> positions() override
    {
        m_algorithm.count_work(PROGRAMMER_HARDWARE);
        return m_algorithm.positions();
    }
    bool init(u32 position) override { return m_algorithm.init(position) != 0; }
    bool program(u32 position) override { return m_algorithm.program(position) != 0; }
    bool release_node(u32) override { return m_algorithm.release_node(); }

private:
    static constexpr u32 PROGRAMMER_HARDWARE = 0;
    DORV_PR_ALGORITHM m_algorithm;
};

}  // namespace

std::unique_ptr<DORV_PR_PORT> dorv_make_pr_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_PR_DRIVE_PORT>(context);
}

bool dorv_pr_serves(u32 device_family) { return dorv_sram_serves(device_family); }
