#pragma once
// A VANQE flash configuration device: GRENDAL silicon (10-bit IR, its own ID code
// through its IDCODE instruction) whose user design is a debug hub with one node, the
// configuration device's ISP interface (VB_ASHCOMBE_CORE in its VANQE variant).
//  - The hub's node-instruction instruction selects the hub's 11-bit instruction
//    register: bit 10 addresses the node, bits 0..9 are the node's instruction, which
//    the core takes as its instruction; an all-ones write enumerates (the hub's
//    information window: words 0x08086E0A, 0x03806E00 for this one node).
//  - The hub's node-data instruction selects the node's register of its instruction:
//    a 32-bit IDCODE register answering the configuration device's ID code, or the
//    core's registers.
//  - An IR scan of the silicon ends a programming word the core latched (the word's
//    Run-Test/Idle clocks never came).
#include "virtual_board/hub/vb_debug_hub.h"
#include "virtual_board/hub/vb_hub_node.h"
#include "virtual_board/models/ashcombe_core.h"
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_record.h"

#include <string>

struct VB_VANQE_PARAMS {
    std::string part_name = "ASH-E04";
    u32 silicon_idcode = 0x020A40DD;
    u64 ins_idcode = 0x059;
    u64 ins_hub_data = 0x00C;
    u64 ins_hub_select = 0x00E;
    // The node id the hub reports for the configuration device (another one is a
    // design whose hub holds something else).
    u32 node_id = 0x70;
    // The node: its instruction codes and the device's answers (idcode, silicon ID,
    // words, blocks, times); `vanqe` is set by the model.
    VB_ASHCOMBE_PARAMS core;
};

class VB_VANQE_NODE : public VB_HUB_NODE {
public:
    static constexpr u32 NODE_ID = 0x70;

    // `host`: the model whose hub holds the node (the core keeps its board time).
    VB_VANQE_NODE(VB_ASHCOMBE_PARAMS params, const VB_DEVICE_MODEL& host, u32 node_id = NODE_ID);

    VB_ASHCOMBE_CORE& core() { return m_core; }
    const VB_ASHCOMBE_CORE& core() const { return m_core; }

    u32 node_id() const override { return m_node_id; }
    u32 version() const override { return 0; }
    u32 instruction_width() const override { return 10; }
    void update_instruction(u32 instruction) override { m_core.update_ir(instruction); }
    VB_DR_SELECTION data_register(u32 instruction) const override;
    void capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length) override;
    void run_test_idle(u64 clocks) override { m_core.run_test_idle(clocks); }

private:
    static constexpr u32 IDCODE_REGISTER = 0x100;
    VB_ASHCOMBE_CORE m_core;
    u32 m_node_id;
};

class VB_VANQE_MODEL : public VB_DEVICE_MODEL {
public:
    explicit VB_VANQE_MODEL(VB_VANQE_PARAMS params);

    const VB_VANQE_PARAMS& params() const { return m_p; }
    VB_ASHCOMBE_CORE& core() { return m_node.core(); }
    const VB_ASHCOMBE_CORE& core() const { return m_node.core(); }
    VB_DEBUG_HUB& hub() { return m_hub; }
    const VB_DEBUG_HUB& hub() const { return m_hub; }
    // The instructions the silicon's IR received, in order (the first 16384).
    const std::vector<u64>& silicon_instructions() const { return m_history.events(); }

    // ---- VB_DEVICE_MODEL ----
    u32 ir_length() const override { return 10; }
    std::optional<u32> idcode() const override { return m_p.silicon_idcode; }
    u64 idcode_instruction() const override { return m_p.ins_idcode; }
    const char* part_name() const override { return m_p.part_name.c_str(); }
    VB_DR_SELECTION decode(u64 instruction) const override;
    void update_ir(u64 instruction) override;
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;
    void run_test_idle(u64 clocks) override { m_hub.run_test_idle(clocks); }
    void test_logic_reset() override { m_hub.test_logic_reset(); }

private:
    VB_VANQE_PARAMS m_p;
    VB_DEBUG_HUB m_hub;
    VB_VANQE_NODE m_node;
    VB_RECORD<u64> m_history;
};
