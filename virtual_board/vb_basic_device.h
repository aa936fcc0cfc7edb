#pragma once
// A plain device: an IR length, an optional ID code and optional loop-back data
// registers (what was shifted in at Update-DR is captured again at the next
// Capture-DR). Serves as BYPASS-only device, device without ID code, dummy position
// and as a simple scan target in tests.
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_record.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

class VB_BASIC_DEVICE : public VB_DEVICE_MODEL {
public:
    // `idcode_instruction` defaults to 0b...0110 cut to the IR length when not given.
    VB_BASIC_DEVICE(std::string name, u32 ir_length, std::optional<u32> idcode,
                    std::optional<u64> idcode_instruction = std::nullopt);

    // Instruction `instruction` selects a loop-back register of `length` bits.
    void add_register(u64 instruction, u32 length, std::vector<u8> initial = {});
    // Last bits received at Update-DR by that register (initial value before).
    // A copy: the registers move when one is added.
    std::vector<u8> register_bits(u64 instruction) const;
    // Number of Update-DR events of that register.
    u32 update_count(u64 instruction) const;
    // Instructions made current at Update-IR, in order (the first 16384).
    const std::vector<u64>& instruction_history() const { return m_history.events(); }
    // Run-Test/Idle clocks seen.
    u64 rti_clocks() const { return m_rti_clocks; }
    // Status bits reported above the fixed 01 of the IR capture.
    void set_ir_capture(u64 value) { m_ir_capture = value; }

    u32 ir_length() const override { return m_ir_length; }
    std::optional<u32> idcode() const override { return m_idcode; }
    u64 idcode_instruction() const override { return m_idcode_instruction; }
    const char* part_name() const override { return m_name.c_str(); }
    VB_DR_SELECTION decode(u64 instruction) const override;
    u64 capture_ir() override { return m_ir_capture; }
    void update_ir(u64 instruction) override;
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;
    void run_test_idle(u64 clocks) override { m_rti_clocks += clocks; }

private:
    struct REGISTER {
        u32 length = 0;
        std::vector<u8> bits;
        u32 updates = 0;
    };
    std::string m_name;
    u32 m_ir_length;
    std::optional<u32> m_idcode;
    u64 m_idcode_instruction;
    u64 m_ir_capture = 1;
    // By instruction, in ascending order; a register id is its place here, so the hooks
    // of every scan index it directly.
    std::vector<std::pair<u64, REGISTER>> m_registers;
    const REGISTER& at(u64 instruction) const;
    VB_RECORD<u64> m_history;
    u64 m_rti_clocks = 0;
};
