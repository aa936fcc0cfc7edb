#pragma once
// The debug hub inside an FPGA: a virtual JTAG hub that puts several nodes of logic
// (loaders, test registers) behind two instructions of the host device.
//
// Protocol, as the host answers it:
//  - The node-instruction instruction selects the hub's instruction register of
//    A + W bits: {node address (high A bits), node instruction (low W bits)}. W is the
//    widest node's instruction width, A the number of significant bits of the node
//    count N. Address 0 is the hub itself; node j (0-based) is address j + 1.
//    Update-DR addresses the node and hands it the instruction; Capture-DR reads the
//    current address and, while a node is addressed, that node's status word in the
//    instruction field (0 for the hub itself).
//  - The node-data instruction selects the addressed node's data register for its
//    current instruction. With address 0 and instruction 0 it selects the hub's 4-bit
//    information window: every Capture-DR reads the next nibble, low nibble first, of
//    the words H, W1 .. WN (then it starts over); writing the instruction register
//    restarts it. H = W | 0x6E << 8 | N << 19 | version << 27;
//    Wj = instance | maker << 8 | node id << 19 | node version << 27.
//
// A host model embeds one hub and delegates: `decode` first asks `hub.decode`, and
// every register hook passes register ids the hub `owns` to the hub.
#include "base_types/base_types.h"
#include "virtual_board/hub/vb_hub_node.h"
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_record.h"

#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <vector>

struct VB_HUB_INSTRUCTION_UPDATE {
    u32 address = 0;
    u32 instruction = 0;
    bool operator==(const VB_HUB_INSTRUCTION_UPDATE&) const = default;
};

class VB_DEBUG_HUB {
public:
    static constexpr u32 HUB_MAKER_ID = 0x6E;
    static constexpr u32 MAX_NODES = 255;           // the node count field has 8 bits
    static constexpr u32 INFO_WINDOW_BITS = 4;
    // Register ids of the hub carry this tag in the top byte.
    static constexpr u32 REGISTER_TAG = 0xB5000000;

    // `data_instruction` and `node_instruction_instruction` are the host's IR codes
    // of the node data register and of the hub's node-instruction register.
    VB_DEBUG_HUB(u64 data_instruction, u64 node_instruction_instruction, u32 version = 1);
    VB_DEBUG_HUB(const VB_DEBUG_HUB&) = delete;
    VB_DEBUG_HUB& operator=(const VB_DEBUG_HUB&) = delete;

    // The host model (for the board's virtual time of the nodes).
    void attach_host(const VB_DEVICE_MODEL* host);
    const VB_DEVICE_MODEL* host() const { return m_host; }

    // ---- topology ----
    // Appends a node the caller keeps alive; returns its node index (address - 1).
    u32 add_node(VB_HUB_NODE& node);
    template <class NODE, class... ARGS>
    NODE& emplace_node(ARGS&&... args)
    {
        auto owned = std::make_unique<NODE>(std::forward<ARGS>(args)...);
        NODE& ref = *owned;
        add_node(ref);
        m_owned.push_back(std::move(owned));
        return ref;
    }
    u32 node_count() const { return static_cast<u32>(m_nodes.size()); }
    VB_HUB_NODE& node(u32 index) { return *m_nodes.at(index); }

    u64 data_instruction() const { return m_data_instruction; }
    u64 node_instruction_instruction() const { return m_node_instruction_instruction; }
    u32 version() const { return m_version; }
    u32 instruction_width() const;
    u32 address_bits() const { return static_cast<u32>(std::bit_width(node_count())); }
    u32 instruction_register_length() const { return address_bits() + instruction_width(); }
    // The hub information word H and the node words Wj (j = 0-based node index).
    u32 info_word() const;
    u32 node_word(u32 index) const;

    // ---- what tests read back ----
    u32 current_address() const { return m_address; }
    u32 current_instruction() const { return m_instruction; }
    // Every Update-DR of the instruction register, in order (the first 16384).
    const std::vector<VB_HUB_INSTRUCTION_UPDATE>& instruction_updates() const { return m_updates.events(); }
    // Nibbles read from the information window.
    u64 info_reads() const { return m_info_reads; }
    // Run-Test/Idle clocks the host TAP has reported.
    u64 idle_clocks() const { return m_idle_clocks; }

    // ---- faults ----
    // An absent hub (a design without one): both instructions select BYPASS.
    void set_present(bool present) { m_present = present; }
    bool present() const { return m_present; }

    // ---- options ----
    // An all-ones write of the instruction register enumerates: it selects the hub
    // itself and its information window, as address 0 / instruction 0 does (a design
    // whose host software writes ones, whatever the register's length, to enumerate).
    void set_enumerate_on_ones(bool on) { m_enumerate_on_ones = on; }

    // ---- delegation from the host model ----
    // The selection for the hub's two instructions; nullopt for any other (or absent hub).
    std::optional<VB_DR_SELECTION> decode(u64 instruction) const;
    static bool owns(u32 register_id) { return (register_id & 0xFF000000u) == REGISTER_TAG; }
    // The hooks of a node register, straight to its node; false (nothing done) for any other
    // register id. The host asks these first: the tag and the slot are one subtraction and
    // one compare, and nearly every scan of a design with loaders in it ends here.
    [[gnu::always_inline]] bool capture_node(u32 register_id, u8* bits, u32 length)
    {
        VB_HUB_NODE* const n = node_for(register_id);
        if (n == nullptr) return false;
        n->capture_dr(m_instruction, register_id & 0xFFFF, bits, length);
        return true;
    }
    [[gnu::always_inline]] bool update_node(u32 register_id, const u8* bits, u32 length)
    {
        VB_HUB_NODE* const n = node_for(register_id);
        if (n == nullptr) return false;
        n->update_dr(m_instruction, register_id & 0xFFFF, bits, length);
        return true;
    }
    // A node's register goes straight to the node: it is the hook of nearly every scan.
    void capture_dr(u32 register_id, u8* bits, u32 length)
    {
        if (VB_HUB_NODE* n = node_of(register_id))
            n->capture_dr(m_instruction, register_id & 0xFFFF, bits, length);
        else
            capture_own(register_id, bits, length);
    }
    void update_dr(u32 register_id, const u8* bits, u32 length)
    {
        if (VB_HUB_NODE* n = node_of(register_id))
            n->update_dr(m_instruction, register_id & 0xFFFF, bits, length);
        else
            update_own(register_id, bits, length);
    }
    void stream_capture(u32 register_id)
    {
        if (VB_HUB_NODE* n = node_of(register_id))
            n->stream_capture(m_instruction, register_id & 0xFFFF);
    }
    void stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n)
    {
        if (VB_HUB_NODE* node = node_of(register_id))
            node->stream_write(m_instruction, register_id & 0xFFFF, tdi, offset, n);
    }
    // Zeros for a register no node holds.
    void stream_read(u32 register_id, u8* tdo, u64 offset, u64 n);
    void stream_update(u32 register_id)
    {
        if (VB_HUB_NODE* n = node_of(register_id))
            n->stream_update(m_instruction, register_id & 0xFFFF);
    }
    // Counts the clocks and hands the batch to the nodes that take idle batches.
    void run_test_idle(u64 clocks)
    {
        m_idle_clocks += clocks;
        if (feeds_idle())
            feed_idle(clocks);
    }
    // Whether any node takes idle batches (else an idle batch is only counted).
    bool feeds_idle() const { return !m_idle_nodes.empty(); }
    // The host's own hooks hear idle batches too (the host says so as its state changes).
    void set_host_hears_idle(bool on)
    {
        m_host_hears_idle = on;
        m_idle_quiet = !on && !feeds_idle();
        keep_tally();
    }
    // A host whose idle hook, while the hub is quiet, only counts the batch here: the TAP
    // then adds it to the count itself (see VB_DEVICE_MODEL::count_idle_at).
    void tally_idle_for(VB_DEVICE_MODEL* host)
    {
        m_tallying_host = host;
        keep_tally();
    }
    // Neither the host nor a node hears an idle batch: the host's test of every batch
    // (two come with each scan) is this one flag, and the batch is only counted.
    bool idle_quiet() const { return m_idle_quiet; }
    void count_idle(u64 clocks) { m_idle_clocks += clocks; }
    void test_logic_reset();

private:
    static constexpr u32 INSTRUCTION_REGISTER_ID = REGISTER_TAG | 0;
    static constexpr u32 INFO_REGISTER_ID = REGISTER_TAG | 1;

    static constexpr u32 NODE_SLOT_SHIFT = 16;

    static u32 node_register_id(u32 slot, u32 node_register);

    // The node a node register id belongs to, or null (the hub's own registers are slot 0).
    VB_HUB_NODE* node_of(u32 register_id) const { return m_slots[(register_id >> NODE_SLOT_SHIFT) & 0xFF]; }
    // The same for any register id: null for one without the hub's tag.
    VB_HUB_NODE* node_for(u32 register_id) const
    {
        const u32 slot = (register_id - REGISTER_TAG) >> NODE_SLOT_SHIFT;
        // Below the tag the difference wraps far past the slots; above its byte it is past them too.
        static_assert(MAX_NODES + 1 == 1u << (24 - NODE_SLOT_SHIFT) && (REGISTER_TAG & 0xFFFFFF) == 0);
        return slot < m_slots.size() ? m_slots[slot] : nullptr;
    }
    // Every batch to the nodes that take them.
    void feed_idle(u64 clocks);
    // Points the tallying host's count at the hub's while the hub is quiet.
    void keep_tally()
    {
        if (m_tallying_host != nullptr) m_tallying_host->count_idle_at(m_idle_quiet ? &m_idle_clocks : nullptr);
    }
    // The instruction register and the information window.
    void capture_own(u32 register_id, u8* bits, u32 length);
    void update_own(u32 register_id, const u8* bits, u32 length);
    u32 word(u32 index) const;  // 0 = H, j = W(j-1)

    u64 m_data_instruction;
    u64 m_node_instruction_instruction;
    u32 m_version;
    const VB_DEVICE_MODEL* m_host = nullptr;
    std::vector<VB_HUB_NODE*> m_nodes;
    // By slot (address): null at 0 and past the last node, so a register id finds its
    // node with one load.
    std::array<VB_HUB_NODE*, MAX_NODES + 1> m_slots{};
    std::vector<VB_HUB_NODE*> m_idle_nodes;  // those that take every idle batch, in node order
    u64 m_idle_clocks = 0;
    // The widest node's instruction; the hub's own instruction 0 needs one bit even
    // without nodes.
    u32 m_instruction_width = 1;
    std::vector<std::unique_ptr<VB_HUB_NODE>> m_owned;
    bool m_host_hears_idle = false;
    bool m_idle_quiet = true;  // !m_host_hears_idle and no node in m_idle_nodes
    VB_DEVICE_MODEL* m_tallying_host = nullptr;
    bool m_present = true;
    bool m_enumerate_on_ones = false;
    u32 m_address = 0;
    u32 m_instruction = 0;
    u32 m_info_index = 0;
    u64 m_info_reads = 0;
    VB_RECORD<VB_HUB_INSTRUCTION_UPDATE> m_updates;
};
