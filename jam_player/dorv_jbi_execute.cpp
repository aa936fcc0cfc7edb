/*
 * Connects the byte-code interpreter to the JTAG client for the length of one action. The
 * interpreter calls a port that holds no data of its own: scans, padding and state moves work on
 * the player state it points to, while progress and the stop flag go through the state's owner,
 * which may be null. Changing the clock frequency is the delicate part, since it needs the
 * hardware chain's lock in place of the run's lock on the handle.
 */
#include "jam_player/dorv_jbi_execute.h"

#include "engine/dorv_algorithm.h"
#include "engine/dorv_programmer.h"
#include "jam_player/dorv_jbi_context.h"
#include "jam_player/dorv_jbi_interpreter.h"
#include "jam_player/dorv_jbi_state.h"
#include "scan_client/scan_client.h"

namespace {

constexpr u32 RESET_IDLE_CLOCKS = 16;

// The interpreter's view of a player state: the scan engine over the JTAG client and
// the owner's progress and stop flag.
class STATE_PORT : public JBI_PORT {
public:
    explicit STATE_PORT(DORV_JBI_STATE* state) : m_state(state) {}

    // Touches the bookkeeping alone and sends nothing to the hardware; reset_tap does that. Until
    // the program says otherwise, scans end in idle and carry no padding for other devices in the
    // chain.
    void reset_scan_engine() override
    {
        m_state->dr_end_state = JBI_IDLE;
        m_state->ir_end_state = JBI_IDLE;
        m_state->dr_preamble = 0;
        m_state->dr_postamble = 0;
        m_state->ir_preamble = 0;
        m_state->ir_postamble = 0;
    }

    void reset_tap() override
    {
        SCX_ERROR error = scx_test_logic_reset(m_state->open);
        if (error == SCX_OK)
            error = scx_run_test_idle(m_state->open, RESET_IDLE_CLOCKS);
        if (error != SCX_OK) {
            DORV_ALGORITHM::report_jtag_error(error);
            return;
        }
        // Reached after both client calls succeeded, so that the recorded state matches the
        // hardware: the reset followed by idle clocks leaves the TAP in idle. On a failure the
        // error is posted and the recorded state stays as it was.
        m_state->tap_state = JBI_IDLE;
    }

    i32 scan(JBI_REGISTER reg, u32 count, const u8* data, u32 first_bit) override
    {
        return reg == JBI_REGISTER::DR ? jbi_scan_dr(m_state, count, data, first_bit)
                                       : jbi_scan_ir(m_state, count, data, first_bit);
    }

    i32 scan_capture(JBI_REGISTER reg, u32 count, const u8* data, u32 first_bit, u8* out, u32 first_out) override
    {
        return reg == JBI_REGISTER::DR ? jbi_scan_dr_capture(m_state, count, data, first_bit, out, first_out)
                                       : jbi_scan_ir_capture(m_state, count, data, first_bit, out, first_out);
    }

    i32 set_padding(JBI_PADDING which, i32 count, u32 first_bit, const u8* data) override
    {
        switch (which) {
        case JBI_PADDING::DR_PREAMBLE: return jbi_set_dr_preamble(m_state, count, first_bit, data);
        case JBI_PADDING::DR_POSTAMBLE: return jbi_set_dr_postamble(m_state, count, first_bit, data);
        case JBI_PADDING::IR_PREAMBLE: return jbi_set_ir_preamble(m_state, count, first_bit, data);
        case JBI_PADDING::IR_POSTAMBLE: return jbi_set_ir_postamble(m_state, count, first_bit, data);
        }
        // Reached when the value is none of the four paddings; the switch has no default.
        return JBI_INTERNAL_ERROR;
    }

    i32 goto_state(u32 state, u32 idle_clocks) override { return jbi_goto_jtag_state(m_state, state, idle_clocks); }
    u32 current_state() const override { return m_state->tap_state; }

    void set_end_state(JBI_REGISTER reg, u32 state) override
    {
        (reg == JBI_REGISTER::DR ? m_state->dr_end_state : m_state->ir_end_state) = state;
    }

    i32 flush() override { return jbi_flush_queue(m_state, nullptr); }

    i32 delay(u32 microseconds) override { return jbi_delay(m_state, microseconds); }

    i32 export_value(const char* key, i32 value) override { return jbi_export_value(m_state, key, value); }

    void export_array(const char* name, const u8* data, i32 right, i32 left, void* user) override
    {
        if (m_state->export_hook != nullptr)
            m_state->export_hook(name, data, right, left, user);
    }

    void post_message(const char* text) override { jbi_post_message(m_state, text); }

    i32 set_key_program_frequency(u32 hz) override
    {
        // Recorded before the first client call, so the state shows that the frequency was meant
        // to change even if setting it fails.
        m_state->frequency_controlled = true;
        return with_chain_locked([&](SCX_CHAIN* chain) {
            SCX_ERROR error = SCX_OK;
            // The client takes kHz, and the division drops the rest: 6,500,000 Hz becomes 6500 and
            // 1,999 Hz becomes 1. The speed is set before the control is switched on. With hz 0 no
            // speed is set and the control is switched off.
            if (hz != 0)
                error = scx_set_parameter(chain, "Set_TCK_Frequency_KHz", hz / 1000);
            if (error == SCX_OK)
                error = scx_set_parameter(chain, "Set_TCK_Frequency_Control", hz != 0 ? 1 : 0);
            return error;
        });
    }

    i32 restore_frequency() override
    {
        return with_chain_locked(
            [](SCX_CHAIN* chain) { return scx_set_parameter(chain, "Set_TCK_Frequency_Control", 0); });
    }

    JBI_PROGRESS& progress() override { return m_state->progress; }

    void report_percent(i32 percent) override
    {
        if (m_state->owner != nullptr)
            m_state->owner->set_percent_complete(static_cast<unsigned int>(percent));
    }

    bool stop_requested() override { return m_state->owner != nullptr && m_state->owner->get_user_stop(); }

    void release_buffers() override
    {
        // Swapping with an empty vector gives the memory back, which clear() need not do. The
        // lengths below are zeroed with it, so that none of them describes a buffer that is gone.
        for (std::vector<u8>* buffer : {&m_state->dr_preamble_data, &m_state->dr_postamble_data,
                                        &m_state->ir_preamble_data, &m_state->ir_postamble_data, &m_state->dr_buffer,
                                        &m_state->ir_buffer})
            std::vector<u8>().swap(*buffer);
        m_state->dr_preamble = m_state->dr_postamble = m_state->ir_preamble = m_state->ir_postamble = 0;
        m_state->dr_buffer_size = m_state->ir_buffer_size = 0;
    }

private:
    // Gives up the run's lock of the handle, sets parameters under the hardware chain's
    // lock and takes the handle's lock back; every step is tried so that the locks end
    // as they began, and the first failure decides. Only a lock the run holds is given
    // up and taken again.
    template <typename SET>
    i32 with_chain_locked(SET set)
    {
        SCX_CHAIN* chain = m_state->owner != nullptr ? m_state->owner->get_chain_id() : nullptr;
        // Read before the release, which would otherwise hide whether the run held the lock and so
        // whether it has to be taken again.
        const bool held = m_state->lock.held();
        SCX_ERROR first = m_state->lock.release();
        {
            SCX_SCOPED_LOCK chain_lock;
            const SCX_ERROR locked = chain_lock.lock_chain(chain, DORV_JBI_CONTEXT::LOCK_TIMEOUT_MS);
            if (first == SCX_OK)
                first = locked;
            if (locked == SCX_OK) {
                const SCX_ERROR set_error = set(chain);
                if (first == SCX_OK)
                    first = set_error;
                // Released by hand rather than left to the end of the block, because a failed
                // unlock counts as a failure of the whole change.
                const SCX_ERROR unlocked = chain_lock.release();
                if (first == SCX_OK)
                    first = unlocked;
            }
        }
        if (held) {
            // Runs after the block has closed, so the hardware chain's lock is no longer held when
            // the handle's lock is asked for. It is tried even if setting the parameter failed;
            // the run goes on using the handle.
            const SCX_ERROR relocked = m_state->lock.lock(m_state->open, DORV_JBI_CONTEXT::LOCK_TIMEOUT_MS, 0);
            if (first == SCX_OK)
                first = relocked;
        }
        return first == SCX_OK ? JBI_SUCCESS : JBI_JTAG_CLIENT_FAILURE;
    }

    DORV_JBI_STATE* m_state;
};

}  // namespace

i32 jbi_execute(DORV_JBI_STATE* state, const u8* image, u32 size, const char* action, const char* const* init_list,
                i32* error_address, i32* exit_code, void* export_user)
{
    // A null state is what DORV_JBI_CONTEXT holds after a failed allocation, hence the
    // out-of-memory status. The output arguments are left untouched in that case.
    if (state == nullptr)
        return JBI_OUT_OF_MEMORY;
    STATE_PORT port(state);
    return jbi_run(port, image, size, action, init_list, error_address, exit_code, export_user);
}
