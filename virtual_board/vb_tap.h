#pragma once
// One IEEE 1149.1 TAP controller over a device model: state machine, instruction
// register, BYPASS and IDCODE, and the model's data registers. Actions on the rising
// TCK edge (capture, shift, state change), Update and TDO on the falling edge.
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_record.h"
#include "virtual_board/vb_tap_state.h"

#include <cstring>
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
    // Instructions made current at Update-IR, in order (the first 4096).
    const std::vector<u64>& instruction_history() const { return m_instruction_history.events(); }
    // The data register as it was at the last Update-DR (REGISTER, IDCODE, BYPASS).
    const std::vector<u8>& last_update_bits() const;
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
        if (n != 0) m_model->take_idle(n);
    }
    // The clocks of a scan that do work outside the shift states, each as
    // cycle_outside_shift does it: the idle clock to SELECT-DR, the capture state's clock
    // into the shift state, EXIT1's clock to the update state.
    void leave_idle()
    {
        m_model->take_idle(1);
        m_state = VB_TAP_STATE::SELECT_DR_SCAN;
        m_tdo = true;
    }
    // Returns can_shift_word() in the shift state entered. Inline for a register the board
    // holds, the capture and update of nearly every scan.
    [[gnu::always_inline]] bool capture_into_shift(bool ir)
    {
        if (ir || m_selection.kind != VB_DR_SELECTION::REGISTER) return capture_other_into_shift(ir);
        capture_register();
        m_state = VB_TAP_STATE::SHIFT_DR;
        m_tdo = m_dr[0] & 1;
        return m_dr_length <= 64;
    }
    [[gnu::always_inline]] void exit_into_update(bool ir)
    {
        if (ir || m_selection.kind != VB_DR_SELECTION::REGISTER) return exit_other_into_update(ir);
        // update_dr() of a register.
        m_state = VB_TAP_STATE::UPDATE_DR;
        update_register();
        keep_last_update();
        m_tdo = true;
    }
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
    // Inline: it is the shift of nearly every short scan.
    [[gnu::always_inline]] u64 shift_in_word(u64 in, u32 n)
    {
        if (m_state == VB_TAP_STATE::SHIFT_IR) {
            u64 reg = m_ir_shift & vb_ones_nonzero(m_ir_length);
            const u64 out = pass_through(reg, m_ir_length, in, n);
            m_ir_shift = reg;
            m_tdo = reg & 1;
            return out;
        }
        // The register's word, one load and one store (the buffer holds a word at least);
        // bits above the length are left as they were.
        const u64 mask = vb_ones_nonzero(m_dr_length);
        u64 raw;
        std::memcpy(&raw, m_dr.data(), sizeof raw);
        u64 reg = raw & mask;
        const u64 out = pass_through(reg, m_dr_length, in, n);
        raw = (raw & ~mask) | reg;
        std::memcpy(m_dr.data(), &raw, sizeof raw);
        m_tdo = reg & 1;
        return out;
    }
    // Asynchronous reset (TRST).
    void reset();

private:
    // n bits (1..64) through a register of `length` bits (1..64) held in `reg`: the
    // register's bits come out first, then the input's; the last `length` bits of that
    // stream stay. Returns what came out.
    static u64 pass_through(u64& reg, u32 length, u64 in, u32 n)
    {
        u64 out;
        if (n >= length) {
            out = length == 64 ? reg : (reg | (in << length)) & vb_ones_nonzero(n);
            reg = (in >> (n - length)) & vb_ones_nonzero(length);
        } else {
            out = reg & vb_ones_nonzero(n);
            reg = ((reg >> n) | (in << (length - n))) & vb_ones_nonzero(length);
        }
        return out;
    }
    // The rising edge's work in a state that takes no TDI, and the step to the next state.
    void act_outside_shift();
    // What a cycle in `state` does outside the shift states (capture, an idle clock).
    void act_in(VB_TAP_STATE state);
    void advance(bool tms);
    void enter_reset();
    void capture_dr();
    // capture_dr() of a REGISTER: zeroed, then filled by the model.
    void capture_register()
    {
        m_dr_length = m_selection.length == 0 ? 1 : m_selection.length;
        const size_t bytes = vb_bytes_for_bits(m_dr_length);
        // Zeroed in place: the buffer is one the last scans left, grown when too short.
        if (m_dr.size() < bytes) m_dr.resize(bytes);
        // A register of a word or less (most of them) is cleared with one store.
        if (bytes <= sizeof(u64)) {
            const u64 zero = 0;
            std::memcpy(m_dr.data(), &zero, sizeof zero);
        } else {
            std::memset(m_dr.data(), 0, bytes);
        }
        if (m_selection.captures_zeros) return;
        if (m_selection.holder != nullptr)
            m_selection.holder->capture_dr(*m_selection.holder_instruction, m_selection.holder_register, m_dr.data(),
                                           m_dr_length);
        else
            m_model->capture_dr(m_selection.register_id, m_dr.data(), m_dr_length);
    }
    void update_register()
    {
        if (m_selection.holder != nullptr)
            m_selection.holder->update_dr(*m_selection.holder_instruction, m_selection.holder_register, m_dr.data(),
                                          m_dr_length);
        else
            m_model->update_dr(m_selection.register_id, m_dr.data(), m_dr_length);
    }
    // The register as the last Update-DR left it: a word of up to 64 bits is copied, a
    // longer register moves (it is captured afresh before it shifts again).
    void keep_last_update()
    {
        m_last_update_length = m_dr_length;
        if (m_dr_length <= 64) {
            std::memcpy(&m_last_update_word, m_dr.data(), sizeof m_last_update_word);
            m_last_update_in_word = true;
        } else {
            m_last_update.swap(m_dr);
            if (m_dr.size() < sizeof(u64)) m_dr.resize(sizeof(u64));
            m_last_update_in_word = false;
        }
    }
    // capture_into_shift and exit_into_update of the IR and of the other registers.
    bool capture_other_into_shift(bool ir);
    void exit_other_into_update(bool ir);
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
    // Shift register of BYPASS/IDCODE/REGISTER: at least a word long, so that a register
    // of up to 64 bits is read and written as one; the bits past the length are not its.
    std::vector<u8> m_dr = std::vector<u8>(sizeof(u64), 0);
    std::vector<u8> m_shift_scratch;  // reused by partial shifts, so a scan allocates nothing
    std::vector<u8> m_ir_bits;        // the IR as bits for a bulk shift, reused likewise
    u32 m_dr_length = 1;
    bool m_stream_fetch = false;   // a STREAM register owes the next output bit
    bool m_stream_bit = false;
    bool m_tdo = true;
    VB_RECORD<u64, 4096> m_instruction_history;
    // The last Update-DR's register: in the word when it was of up to 64 bits, else in
    // the vector (past its length, its bytes are not the register's); the bytes
    // last_update_bits() hands out are made from them when asked.
    std::vector<u8> m_last_update;
    u64 m_last_update_word = 0;
    bool m_last_update_in_word = false;
    u32 m_last_update_length = 0;
    mutable std::vector<u8> m_last_update_bytes;
};
