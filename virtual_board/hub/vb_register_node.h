#pragma once
// A small node for tests of the hub itself: each configured instruction selects a
// loop-back register (what Update-DR received is what the next Capture-DR reads), and
// the status word is a settable value plus grant bits. It records what reached it, so
// a test can tell whether a scan addressed this node or another one.
#include "virtual_board/hub/vb_hub_node.h"
#include "virtual_board/vb_record.h"

#include <map>
#include <vector>

struct VB_REGISTER_NODE_PARAMS {
    u32 node_id = 0x51;
    u32 version = 1;
    u32 instance = 0;
    u32 maker_id = VB_HUB_NODE::LOADER_MAKER_ID;
    u32 instruction_width = 8;
    u32 status = 0;       // status word without the grant bits
    u32 grant_mask = 0;   // status bits set while access is granted
};

class VB_REGISTER_NODE : public VB_HUB_NODE {
public:
    explicit VB_REGISTER_NODE(VB_REGISTER_NODE_PARAMS params = {});

    // Instruction `instruction` selects a loop-back register of `length` bits.
    void add_register(u32 instruction, u32 length, std::vector<u8> initial = {});
    void set_status(u32 status) { m_p.status = status; }

    // ---- what tests read back ----
    const VB_REGISTER_NODE_PARAMS& params() const { return m_p; }
    // Bits of that register as of its last Update-DR (the initial value before).
    const std::vector<u8>& register_bits(u32 instruction) const;
    u32 update_count(u32 instruction) const;
    u32 capture_count(u32 instruction) const;
    // Instructions written to this node, in order (the first 16384).
    const std::vector<u32>& instruction_history() const { return m_history.events(); }
    u32 current_instruction() const { return m_current; }
    u64 rti_clocks() const { return idle_clocks(); }
    u32 resets() const { return m_resets; }

    // ---- VB_HUB_NODE ----
    u32 maker_id() const override { return m_p.maker_id; }
    u32 node_id() const override { return m_p.node_id; }
    u32 version() const override { return m_p.version; }
    u32 instance() const override { return m_p.instance; }
    u32 instruction_width() const override { return m_p.instruction_width; }
    void update_instruction(u32 instruction) override;
    u32 status() override { return m_p.status | m_p.grant_mask; }
    u32 grant_mask() const override { return m_p.grant_mask; }
    VB_DR_SELECTION data_register(u32 instruction) const override;
    void capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length) override;
    // Idle clocks are only counted: idle_clocks() serves.
    bool takes_idle() const override { return false; }
    void run_test_idle(u64 clocks) override { count_idle(clocks); }
    void test_logic_reset() override { ++m_resets; }

private:
    struct REGISTER {
        u32 length = 0;
        std::vector<u8> bits;
        u32 updates = 0;
        u32 captures = 0;
    };

    const REGISTER* find(u32 instruction) const;
    REGISTER* find(u32 instruction);

    VB_REGISTER_NODE_PARAMS m_p;
    std::map<u32, REGISTER> m_registers;  // by instruction
    // The last register found (map entries never move): a run of scans uses one.
    mutable u32 m_found_instruction = 0;
    mutable REGISTER* m_found = nullptr;
    VB_RECORD<u32> m_history;
    u32 m_current = 0;
    u32 m_resets = 0;
};
