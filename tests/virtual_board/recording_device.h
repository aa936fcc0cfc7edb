#pragma once
// A plain device for the board's twin tests: it notes each hook with the board time it
// ran at, and can join another device to the chain or let it go from its own update.
#include "virtual_board/vb_basic_device.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <algorithm>
#include <vector>

// Idle clocks are noted as runs (the edge-by-edge board gives them one at a time, the
// fast paths in batches).
class RECORDING_DEVICE : public VB_BASIC_DEVICE {
public:
    using VB_BASIC_DEVICE::VB_BASIC_DEVICE;
    struct EVENT {
        char kind;  // 'c' capture, 'u' update, 'q' IR capture, 'i' instruction, 'r' reset, 'w' idle
        u64 ns;
        u64 value;
        bool operator==(const EVENT&) const = default;
    };
    std::vector<EVENT> events;
    // When set, the device joins `joiner` in front of itself at its `join_at`-th DR update
    // and lets it go at the `leave_at`-th.
    VB_BOARD* board_to_switch = nullptr;
    VB_DEVICE_MODEL* joiner = nullptr;
    u32 join_at = 0, leave_at = 0;

    void capture_dr(u32 register_id, u8* bits, u32 length) override
    {
        events.push_back({'c', now_ns(), register_id});
        VB_BASIC_DEVICE::capture_dr(register_id, bits, length);
    }
    void update_dr(u32 register_id, const u8* bits, u32 length) override
    {
        events.push_back({'u', now_ns(), vb_get_bits(bits, 0, std::min<u32>(length, 64))});
        VB_BASIC_DEVICE::update_dr(register_id, bits, length);
        ++m_updates;
        if (!board_to_switch) return;
        if (m_updates == join_at) board_to_switch->connect_device(*joiner, this);
        if (m_updates == leave_at) board_to_switch->disconnect_device(*joiner);
    }
    u64 capture_ir() override
    {
        events.push_back({'q', now_ns(), 0});
        return VB_BASIC_DEVICE::capture_ir();
    }
    void update_ir(u64 instruction) override
    {
        events.push_back({'i', now_ns(), instruction});
        VB_BASIC_DEVICE::update_ir(instruction);
    }
    void test_logic_reset() override { events.push_back({'r', now_ns(), 0}); }
    void run_test_idle(u64 clocks) override
    {
        if (!events.empty() && events.back().kind == 'w')
            events.back().value += clocks;
        else
            events.push_back({'w', now_ns(), clocks});
        VB_BASIC_DEVICE::run_test_idle(clocks);
    }

private:
    u32 m_updates = 0;
};
