/*
 * Looks up, adds and erases open hubs and nodes by handle, and hub states by chain and position.
 * Pointers handed out lead into the maps and hold until that entry is erased. The buffers of a
 * removed node wait in m_spare for the next node added. None of these methods takes the mutex
 * itself.
 */
#include "debughub_api/sld_registry.h"

const u32* SLD_REGISTRY::hardware_id(const std::string& name) const
{
    auto it = m_hardware.find(name);
    return it == m_hardware.end() ? nullptr : &it->second;
}

// Clearing the flag is enough: the next run's planner then reloads the node instruction before its
// first data scan.
void SLD_REGISTRY::forget_instructions(SCX_CHAIN* chain)
{
    for (auto& [key, state] : m_states)
        if (key.first == chain) state.instruction_known = false;
}

SLD_HUB* SLD_REGISTRY::hub(u32 handle)
{
    auto it = m_hubs.find(handle);
    return it == m_hubs.end() ? nullptr : &it->second;
}

SLD_NODE* SLD_REGISTRY::find_node(u32 handle)
{
    auto it = m_nodes.find(handle);
    if (it == m_nodes.end()) return nullptr;
    // A miss returns before this, so the last node found stays cached.
    m_last_node_handle = handle;
    m_last_node = &it->second;
    return m_last_node;
}

SLD_HUB& SLD_REGISTRY::add_hub(SLD_HUB hub)
{
    const u32 h = hub.handle;
    // For a handle already present, emplace keeps the old entry and returns that one.
    return m_hubs.emplace(h, std::move(hub)).first->second;
}

void SLD_REGISTRY::SPARE_BUFFERS::swap(SLD_NODE& node)
{
    // Only room moves: the queue and plan are empty, the data and pool hold nothing in use.
    queue.clear();
    node.queue.clear();
    queue.swap(node.queue);
    queue_data.swap(node.queue_data);
    capture_pool.swap(node.capture_pool);
    plan.clear();
    node.plan.clear();
    std::swap(plan, node.plan);
}

SLD_NODE& SLD_REGISTRY::add_node(SLD_NODE node)
{
    const u32 h = node.handle;
    SLD_NODE& added = m_nodes.emplace(h, std::move(node)).first->second;
    if (added.queue.empty() && added.queued_bytes == 0) m_spare.swap(added);
    return added;
}

void SLD_REGISTRY::remove_hub(u32 handle) { m_hubs.erase(handle); }
void SLD_REGISTRY::remove_node(u32 handle)
{
    // Without this, node() would hand out a pointer to the erased entry.
    if (handle == m_last_node_handle) m_last_node = nullptr;
    auto it = m_nodes.find(handle);
    if (it == m_nodes.end()) return;
    // What is left in the queue is dropped with the node.
    it->second.queued_bytes = 0;
    m_spare.swap(it->second);
    m_nodes.erase(it);
}

void SLD_REGISTRY::release_state(SCX_CHAIN* chain, u32 position)
{
    auto it = m_states.find({chain, position});
    if (it == m_states.end()) return;
    // A count of 0 stays 0 instead of wrapping. A state with locks left outlives its last user.
    if (it->second.users > 0) --it->second.users;
    if (it->second.users == 0 && it->second.node_locks.empty()) m_states.erase(it);
}

SLD_HANDLE_COUNTS SLD_REGISTRY::counts() const
{
    SLD_HANDLE_COUNTS c;
    c.hubs = static_cast<u32>(m_hubs.size());
    c.nodes = static_cast<u32>(m_nodes.size());
    for (const auto& [h, n] : m_nodes)
        if (n.locked) ++c.locked_nodes;
    return c;
}

