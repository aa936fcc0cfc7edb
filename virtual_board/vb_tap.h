#pragma once
// One IEEE 1149.1 TAP controller over a device model: state machine, instruction
// register, BYPASS and IDCODE, and the model's data registers. Actions on the rising
// TCK edge (capture, shift, state change), Update and TDO on the falling edge.
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_tap_state.h"

#include <string>
#include <vector>

class VB_TAP {
public:
    VB_TAP(VB_DEVICE_MODEL& model, std::string name, bool hidden);

    VB_DEVICE_MODEL& model() { return *m_model; }
    const VB_DEVICE_MODEL& model() const { return *m_model; }
    const std::string& name() const { return m_name; }
    // A dummy position: on the board, but not in the JTAG server's chain.
    bool hidden() const { return m_hidden; }
    u32 ir_length() const { return m_ir_length; }

    VB_TAP_STATE state() const { return m_state; }
    u64 instruction() const { return m_instruction; }
    const VB_DR_SELECTION& selection() const { return m_selection; }
    // TDO as driven after the last falling edge (1 when not shifting).
    bool tdo() const { return m_tdo; }
    // Instructions made current at Update-IR, in order (capped at 4096 entries).
    const std::vector<u64>& instruction_history() const { return m_instruction_history; }
    // The data register as it was at the last Update-DR (REGISTER, IDCODE, BYPASS).
    const std::vector<u8>& last_update_bits() const { return m_last_update; }
    u32 last_update_length() const { return m_last_update_length; }

    // One TCK cycle, split in its two edges so that a chain can pass TDO on.
    void rising_edge(bool tms, bool tdi);
    void falling_edge();
    // Both edges of one cycle outside SHIFT-DR and SHIFT-IR (TDI is not taken there),
    // from `before` (the state this TAP is in, or would be in had it followed the chain's
    // quiet cycles) to `next`, the state TMS leads to.
    void cycle_outside_shift(VB_TAP_STATE before, VB_TAP_STATE next);
    // n rising+falling edges with TMS 0 in SHIFT-DR or SHIFT-IR: out[i] is the TDO
    // presented before edge i.
    void shift_bulk(const u8* in, u64 in_offset, u8* out, u64 n);
    // n clocks with TMS 0 in RUN-TEST/IDLE.
    void idle_bulk(u64 n)
    {
        if (n != 0) m_model->run_test_idle(n);
    }
    // The clocks of a scan that do work outside the shift states, each as
    // cycle_outside_shift does it: the idle clock to SELECT-DR, the capture state's clock
    // into the shift state, EXIT1's clock to the update state.
    void leave_idle()
    {
        m_model->run_test_idle(1);
        m_state = VB_TAP_STATE::SELECT_DR_SCAN;
        m_tdo = true;
    }
    void capture_into_shift(bool ir);
    void exit_into_update(bool ir);
    // A cycle in which this TAP only changes state: no capture, shift, idle clock,
    // update or reset, and no register drives TDO in the state it enters.
    void follow(VB_TAP_STATE next)
    {
        m_state = next;
        m_tdo = true;
    }
    // True when up to 64 bits can pass through this TAP as a word (shift_in_word): a
    // register of at most 64 bits held by the board.
    bool can_shift_word() const
    {
        if (m_state == VB_TAP_STATE::SHIFT_IR) return true;
        return m_state == VB_TAP_STATE::SHIFT_DR && m_selection.kind != VB_DR_SELECTION::STREAM &&
               m_dr_length <= 64;
    }
    // shift_bulk of n bits (1..64) given and returned as a number (bit i = edge i).
    u64 shift_in_word(u64 in, u32 n);
    // Asynchronous reset (TRST).
    void reset();

private:
    // The rising edge's work in a state that takes no TDI, and the step to the next state.
    void act_outside_shift();
    // What a cycle in `state` does outside the shift states (capture, an idle clock).
    void act_in(VB_TAP_STATE state);
    void advance(bool tms);
    void enter_reset();
    void capture_dr();
    void update_dr();
    void update_ir();
    void shift_register_bulk(std::vector<u8>& reg, u32 length, const u8* in, u64 in_offset, u8* out, u64 n);
    void present_tdo();

    VB_DEVICE_MODEL* m_model;
    std::string m_name;
    bool m_hidden;
    u32 m_ir_length;
    VB_TAP_STATE m_state = VB_TAP_STATE::TEST_LOGIC_RESET;
    u64 m_ir_shift = 0;
    u64 m_instruction = 0;
    VB_DR_SELECTION m_selection;
    std::vector<u8> m_dr;          // shift register of BYPASS/IDCODE/REGISTER
    std::vector<u8> m_shift_scratch;  // reused by partial shifts, so a scan allocates nothing
    std::vector<u8> m_ir_bits;        // the IR as bits for a bulk shift, reused likewise
    u32 m_dr_length = 1;
    bool m_stream_fetch = false;   // a STREAM register owes the next output bit
    bool m_stream_bit = false;
    bool m_tdo = true;
    std::vector<u64> m_instruction_history;
    std::vector<u8> m_last_update;
    u32 m_last_update_length = 0;
};
