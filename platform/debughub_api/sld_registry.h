#pragma once
// The library's open hubs and nodes. Handles are plain numbers handed to callers, so
// the table is process-wide (like the JTAG client's own); one mutex guards it and is
// held for the whole of every sld_ call.
#include "base_types/base_types.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_error.h"
#include "debughub_api/sld_hub_words.h"
#include "debughub_api/sld_room.h"
#include "debughub_api/sld_traffic_queue.h"
#include "scan_client/scan_client.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// What a scan of a run changes in the library's record of the hub. Only the scans that
// change it have one; data scans, idle clocks and waits have none.
struct SLD_STEP_EFFECT {
    enum KIND : u8 {
        LOAD_IR,           // the device IR gets `value`
        NODE_INSTRUCTION,  // the hub's node-instruction register gets {address, value}
    };
    KIND kind = LOAD_IR;
    bool node_instruction = false;  // NODE_INSTRUCTION of an instruction load: the node's own
    u32 step = 0;                   // the scan, as its index in the plan's steps
    u32 address = 0;
    u32 value = 0;
    u64 bits_at = 0;                // NODE_INSTRUCTION: where its bits lie in the plan's `bits`
};

// A node's queue as one list of client scans, with what they change.
struct SLD_SCAN_PLAN {
    // The plan's scans are the first step_count; the rest is room kept from run to run,
    // so that a scan is written whole into it (a queue of words is a scan per operation).
    SLD_ROOM<SCX_SCAN_STEP> steps;
    u32 step_count = 0;
    std::vector<SLD_STEP_EFFECT> effects;  // in the order of their steps
    std::vector<u8> bits;                  // node-instruction register values, back to back
    std::vector<const SLD_TRAFFIC_OP*> captured;  // the operations whose captures go to callers
    void clear()
    {
        clear_scans();
        captured.clear();
    }
    // The scans of a slice that ran, with what they carry: the captures stay listed.
    void clear_scans()
    {
        step_count = 0;
        effects.clear();
        bits.clear();
    }
};

// What this process knows of one physical hub (shared by all handles on the device).
struct SLD_HUB_STATE {
    bool instruction_known = false;  // the hub's node-instruction register content
    u32 address = 0;
    u32 instruction = 0;
    std::map<u32, u32> node_locks;   // node index -> node handle holding it
    u32 users = 0;                   // hub handles on the device
};

struct SLD_HUB {
    u32 handle = 0;
    SCX_CHAIN* chain = nullptr;
    u32 position = 0;
    u16 data_code = 0;          // IR code of the node data register
    u16 instruction_code = 0;   // IR code of the node-instruction register
    u32 hub_word = 0;
    SLD_HUB_INFO info;
    u32 address_bits = 0;
    std::vector<SLD_NODE_INFO> nodes;
    SCX_OPEN* open = nullptr;   // device handle, held while nodes are open
    u32 current_ir = ~0u;       // IR code last loaded through `open`
    std::vector<u32> node_handles;
};

struct SLD_NODE {
    u32 handle = 0;
    u32 hub = 0;
    u32 index = 0;
    bool locked = false;
    bool has_instruction = false;
    u32 instruction = 0;
    SLD_TRAFFIC_QUEUE queue;
    // The queued data bits of every DATA operation, back to back: one buffer, reused.
    // Its first queued_bytes bytes are in use; the rest is room kept for the next ones.
    std::vector<u8> queue_data;
    std::vector<u8> capture_pool;  // kept between runs for its memory only
    SLD_SCAN_PLAN plan;            // likewise
    u64 queued_bytes = 0;
    u64 capture_bound = 0;  // bytes of capture pool the queued captures need at most
    u64 next_sequence = 0;  // sequence number of the next queued operation
};

class SLD_REGISTRY {
public:
    std::recursive_mutex& mutex() { return m_mutex; }

    // Hardware names learnt by sld_get_hardware_name, with their persistent ids.
    void remember_hardware(const std::string& name, u32 id) { m_hardware[name] = id; }
    const u32* hardware_id(const std::string& name) const;

    SLD_HUB* hub(u32 handle);
    // Callers touch one node many times in a row: the last one found is kept at hand.
    SLD_NODE* node(u32 handle)
    {
        if (m_last_node && handle == m_last_node_handle) return m_last_node;
        return find_node(handle);
    }
    SLD_HUB& add_hub(SLD_HUB hub);
    SLD_NODE& add_node(SLD_NODE node);
    void remove_hub(u32 handle);
    void remove_node(u32 handle);
    u32 next_handle() { return m_next_handle++; }

    // The shared state of the hub at (chain, position); counted per hub handle.
    SLD_HUB_STATE& state(SCX_CHAIN* chain, u32 position) { return m_states[{chain, position}]; }
    // After a reset of the chain's TAPs nothing is known of its hubs' registers.
    void forget_instructions(SCX_CHAIN* chain);
    void release_state(SCX_CHAIN* chain, u32 position);

    SLD_HANDLE_COUNTS counts() const;

private:
    SLD_NODE* find_node(u32 handle);

    std::recursive_mutex m_mutex;
    std::map<std::string, u32> m_hardware;
    std::map<u32, SLD_HUB> m_hubs;
    std::map<u32, SLD_NODE> m_nodes;
    std::map<std::pair<SCX_CHAIN*, u32>, SLD_HUB_STATE> m_states;
    // The buffers of the node closed last, for the next one opened: loaders open a node
    // per run, and a queue of page words takes megabytes, which the allocator may give
    // back to the system and fault in again on every run.
    struct SPARE_BUFFERS {
        SLD_TRAFFIC_QUEUE queue;
        std::vector<u8> queue_data;
        std::vector<u8> capture_pool;
        SLD_SCAN_PLAN plan;
        void swap(SLD_NODE& node);
    };
    SPARE_BUFFERS m_spare;
    u32 m_next_handle = 0x5D01;
    u32 m_last_node_handle = 0;
    SLD_NODE* m_last_node = nullptr;  // map nodes stay put until they are erased
};

// The process's one registry (inline: every node access asks for it).
inline SLD_REGISTRY& sld_registry()
{
    static SLD_REGISTRY registry;
    return registry;
}
