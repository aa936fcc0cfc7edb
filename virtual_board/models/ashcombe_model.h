/*
 * Presents a flash configuration core as a device with its own TAP. The scan side comes in through
 * the VB_DEVICE_MODEL overrides: decode turns an instruction into a register selection, and IR
 * updates, DR captures, DR updates and idle clocks are passed on to m_core. The accessors and
 * fault setters reach that same core, so tests and the scan side work on one state.
 */
#pragma once
// A flash configuration device (ASHCOMBE) on its own TAP: the ISP interface of
// VB_ASHCOMBE_CORE (ashcombe_core.h says how it behaves) behind a 10-bit IR with the
// device's ID code.
#include "virtual_board/models/ashcombe_core.h"
#include "virtual_board/vb_device_model.h"

#include <optional>

class VB_ASHCOMBE_MODEL : public VB_DEVICE_MODEL {
public:
    static constexpr u32 CONFIGURATION_WORD = VB_ASHCOMBE_CORE::CONFIGURATION_WORD;
    static constexpr u32 CONFIGURATION_BIT = VB_ASHCOMBE_CORE::CONFIGURATION_BIT;
    static constexpr u64 START_CLOCKS = VB_ASHCOMBE_CORE::START_CLOCKS;

    explicit VB_ASHCOMBE_MODEL(VB_ASHCOMBE_PARAMS params);

    VB_ASHCOMBE_CORE& core() { return m_core; }
    const VB_ASHCOMBE_CORE& core() const { return m_core; }
    const VB_ASHCOMBE_PARAMS& params() const { return m_core.params(); }
    const std::vector<u16>& words() const { return m_core.words(); }
    void set_word(u32 w, u16 value) { m_core.set_word(w, value); }
    // The address the next read or write goes to.
    u32 address() const { return m_core.address(); }
    u32 mode() const { return m_core.mode(); }
    bool in_isp() const { return m_core.in_isp(); }
    u32 block_erases() const { return m_core.block_erases(); }
    u32 words_programmed() const { return m_core.words_programmed(); }
    u32 ignored_writes() const { return m_core.ignored_writes(); }
    u32 configurations_started() const { return m_core.configurations_started(); }
    const std::vector<u32>& erased_blocks() const { return m_core.erased_blocks(); }

    // ---- faults ----
    using STATUS_FAULT = VB_ASHCOMBE_CORE::STATUS_FAULT;
    void set_status_fault(STATUS_FAULT fault) { m_core.set_status_fault(fault); }
    void stick_bit_at_0(u32 word, u32 bit) { m_core.stick_bit_at_0(word, bit); }

    // ---- VB_DEVICE_MODEL ----
    u32 ir_length() const override { return 10; }
    std::optional<u32> idcode() const override { return params().idcode; }
    u64 idcode_instruction() const override { return params().ins_idcode; }
    // The pointer belongs to the string in the parameters, so a caller that needs the name for
    // longer than that string lives has to copy it.
    const char* part_name() const override { return params().part_name.c_str(); }
    VB_DR_SELECTION decode(u64 instruction) const override;
    void update_ir(u64 instruction) override { m_core.update_ir(instruction); }
    void capture_dr(u32 register_id, u8* bits, u32 length) override { m_core.capture_dr(register_id, bits, length); }
    void update_dr(u32 register_id, const u8* bits, u32 length) override { m_core.update_dr(register_id, bits, length); }
    void run_test_idle(u64 clocks) override { m_core.run_test_idle(clocks); }

private:
    // The constructor passes *this to this member, so the core's constructor runs when the base
    // class is complete but the model's own constructor has not finished.
    VB_ASHCOMBE_CORE m_core;
};
