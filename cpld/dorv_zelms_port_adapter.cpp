/*
 * Wraps one ZELMS algorithm object behind the port interface the drive calls, so that the drive
 * needs no knowledge of the algorithm class. The maker builds the adapter from a drive context and
 * hands it out as a port; each call then goes straight to the wrapped algorithm and its result
 * comes back unchanged. A separate predicate tells which device families this port takes.
 */
#include "cpld/dorv_zelms_port_adapter.h"

#include "cpld/dorv_zelms_algorithm.h"

namespace {

// The port's calls passed on to the algorithm; no logic of its own.
class DORV_ZELMS_PORT_ADAPTER : public DORV_ZELMS_PORT {
public:
    explicit DORV_ZELMS_PORT_ADAPTER(const DORV_DRIVE_CONTEXT& context)
        : m_algorithm(context.programmer, context.jtag_chain, context.chain_handle)
    {
    }

    // Both mode flags of the count are fixed at false here, so only the operation mask and the
    // device index vary.
    u32 work(u32 op_mask, u32 dev) override { return m_algorithm.n_active_devices(op_mask, false, false, dev); }
    bool program_examine_jam() override { return m_algorithm.program_examine_jam(); }
    bool init() override { return m_algorithm.init(); }
    bool erase() override { return m_algorithm.erase(); }
    bool blank_check_requested() override { return m_algorithm.blank_check_requested(); }
    bool program_or_examine(bool program) override
    {
        // The two directions take different entry points: true runs program(), false runs
        // program_or_examine(false).
        return program ? m_algorithm.program() : m_algorithm.program_or_examine(false);
    }
    bool program() override { return m_algorithm.program(); }
    bool verify() override { return m_algorithm.verify(); }
    bool examine() override { return m_algorithm.examine(); }
    bool secure() override { return m_algorithm.secure(); }
    void end_adapter_manager() override { m_algorithm.end_adapter_manager(); }
    bool release_hardware() override { return m_algorithm.release_socket(); }

private:
    DORV_ZELMS_ALGORITHM m_algorithm;
};

}  // namespace

// The caller owns the returned port, and the algorithm inside it is destroyed with it.
std::unique_ptr<DORV_ZELMS_PORT> dorv_make_zelms_port(const DORV_DRIVE_CONTEXT& context)
{
    return std::make_unique<DORV_ZELMS_PORT_ADAPTER>(context);
}

bool dorv_zelms_serves(u32 device_family)
{
    return device_family == DORV_ZELMS_ALGORITHM::FAMILY_ZELM7000S ||
           device_family == DORV_ZELMS_ALGORITHM::FAMILY_ZELM7000A;
}
