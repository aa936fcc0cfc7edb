#pragma once
// A minimal device that hosts a debug hub: an IR, an optional ID code, the hub's two
// instructions and nothing else (every other instruction selects BYPASS). Used to test
// the hub and node models on a board without a full FPGA model.
#include "virtual_board/hub/vb_debug_hub.h"
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_record.h"

#include <optional>
#include <string>
#include <vector>

struct VB_HUB_HOST_PARAMS {
    std::string part_name = "HUBHOST";
    u32 ir_length = 10;
    std::optional<u32> idcode;
    u64 ins_idcode = 0x059;
    u64 ins_hub_data = 0x0E8;         // node data register
    u64 ins_hub_instruction = 0x0E9;  // hub node-instruction register
    u32 hub_version = 1;
};

class VB_HUB_HOST_DEVICE : public VB_DEVICE_MODEL {
public:
    explicit VB_HUB_HOST_DEVICE(VB_HUB_HOST_PARAMS params);

    VB_DEBUG_HUB& hub() { return m_hub; }
    const VB_HUB_HOST_PARAMS& params() const { return m_p; }
    // Instructions made current at Update-IR, in order (the first 16384).
    const std::vector<u64>& instruction_history() const { return m_history.events(); }

    u32 ir_length() const override { return m_p.ir_length; }
    std::optional<u32> idcode() const override { return m_p.idcode; }
    u64 idcode_instruction() const override { return m_p.ins_idcode; }
    const char* part_name() const override { return m_p.part_name.c_str(); }
    VB_DR_SELECTION decode(u64 instruction) const override;
    void update_ir(u64 instruction) override { m_history.add(instruction); }
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;
    void stream_capture(u32 register_id) override;
    void stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n) override;
    void stream_read(u32 register_id, u8* tdo, u64 offset, u64 n) override;
    void stream_update(u32 register_id) override;
    void run_test_idle(u64 clocks) override { m_hub.run_test_idle(clocks); }
    void test_logic_reset() override { m_hub.test_logic_reset(); }

private:
    VB_HUB_HOST_PARAMS m_p;
    VB_DEBUG_HUB m_hub;
    VB_RECORD<u64> m_history;
};
