#pragma once
// The interface one kind of logic behind a debug hub implements (a loader, a PR
// controller, a test register). A node has its identity (maker, node id, version,
// instance), an instruction of `instruction_width()` bits written through the hub's
// node-instruction register, a status word the hub captures into that register while
// the node is addressed, and data registers chosen by its current instruction.
//
// Data registers work like those of a device model (VB_DEVICE_MODEL):
//  - REGISTER: a shift register of fixed length held by the board; `capture_dr` fills
//    it at Capture-DR, `update_dr` receives it at Update-DR;
//  - STREAM: bits flow through the node (`stream_write` consumes TDI bits,
//    `stream_read` produces TDO bits); the output must not depend on TDI bits of the
//    same scan not consumed yet.
// The register id inside the returned VB_DR_SELECTION is the node's own tag (below
// 0x10000); the hooks receive it back together with the current node instruction.
#include "base_types/base_types.h"
#include "virtual_board/vb_device_model.h"

class VB_DEBUG_HUB;

class VB_HUB_NODE : public VB_REGISTER_HOLDER {
public:
    // Maker id of the loader nodes.
    static constexpr u32 LOADER_MAKER_ID = 110;
    // Node register ids must fit in 16 bits (the hub puts its own tag above them).
    static constexpr u32 MAX_REGISTER_ID = 0xFFFF;

    virtual ~VB_HUB_NODE() = default;

    // ---- identity (the node word the hub reports) ----
    virtual u32 maker_id() const { return LOADER_MAKER_ID; }   // 11 bits
    virtual u32 node_id() const = 0;                            // 8 bits
    virtual u32 version() const = 0;                            // 5 bits
    virtual u32 instance() const { return 0; }                  // 8 bits
    // Bits of the node instruction (the hub's instruction field is the widest node's),
    // fixed for the node's life: the hub reads it when the node is added.
    virtual u32 instruction_width() const = 0;

    // ---- node-instruction register ----
    // Update-DR of the hub's instruction register while this node is addressed.
    virtual void update_instruction(u32 instruction) { (void)instruction; }
    // Captured into the instruction field while this node is addressed (cut to the
    // hub's instruction width). `status_word()` applies the grant fault to it.
    virtual u32 status() { return 0; }
    // Status bits that mean "access granted" (for `set_never_grant`).
    virtual u32 grant_mask() const { return 0; }

    // ---- data registers ----
    // The register `instruction` selects; BYPASS (one bit) by default.
    virtual VB_DR_SELECTION data_register(u32 instruction) const
    {
        (void)instruction;
        return VB_DR_SELECTION::bypass();
    }
    void capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length) override { (void)instruction, (void)register_id, (void)bits, (void)length; }
    void update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length) override { (void)instruction, (void)register_id, (void)bits, (void)length; }
    virtual void stream_capture(u32 instruction, u32 register_id) { (void)instruction, (void)register_id; }
    virtual void stream_write(u32 instruction, u32 register_id, const u8* tdi, u64 offset, u64 n) { (void)instruction, (void)register_id, (void)tdi, (void)offset, (void)n; }
    // Default output: zeros.
    virtual void stream_read(u32 instruction, u32 register_id, u8* tdo, u64 offset, u64 n);
    virtual void stream_update(u32 instruction, u32 register_id) { (void)instruction, (void)register_id; }

    // ---- time ----
    // Run-Test/Idle clocks of the host TAP, batch by batch, for a node whose
    // `takes_idle()` is true.
    virtual void run_test_idle(u64 clocks) { (void)clocks; }
    // Whether the hub must hand the node every idle batch as it comes; fixed for the
    // node's life (the hub reads it when the node is added). A node that only measures
    // idle time says no and reads `idle_clocks()`, which spares the hub a call per batch;
    // its `run_test_idle` (for a caller without a hub) passes the clocks to `count_idle`.
    virtual bool takes_idle() const { return true; }
    // The host TAP entered Test-Logic-Reset.
    virtual void test_logic_reset() {}

    // ---- faults ----
    // The node never grants access: `grant_mask()` bits read 0 in the captured status,
    // and loader nodes that grant through a data register honour `never_grant()` too.
    void set_never_grant(bool on) { m_never_grant = on; }
    bool never_grant() const { return m_never_grant; }

    // ---- set by the hub ----
    u32 status_word() { return m_never_grant ? (status() & ~grant_mask()) : status(); }
    // The board's virtual time in nanoseconds (0 before the host is on a board).
    u64 now_ns() const { return m_host != nullptr ? m_host->now_ns() : 0; }
    // Run-Test/Idle clocks the node has seen: the hub's count since the node was added,
    // plus those handed to `count_idle`.
    u64 idle_clocks() const;
    const VB_DEBUG_HUB* hub() const { return m_hub; }

protected:
    void count_idle(u64 clocks) { m_counted_idle += clocks; }

private:
    friend class VB_DEBUG_HUB;
    const VB_DEBUG_HUB* m_hub = nullptr;
    // The hub's host, kept here by the hub: the clock is read on most bus cycles.
    const VB_DEVICE_MODEL* m_host = nullptr;
    u64 m_idle_base = 0;  // the hub's idle count when the node was added
    u64 m_counted_idle = 0;
    bool m_never_grant = false;
};
