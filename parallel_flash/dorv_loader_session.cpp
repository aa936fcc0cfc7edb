/*
 * Finds a loader node behind a debug hub and holds it until the session closes. attach() must come
 * first, since find_node() looks up devices in the list it reads; find_node() then records the hub
 * and node index that open_and_lock() uses. close() forgets the handles but keeps the hardware
 * name and device list.
 */
#include "parallel_flash/dorv_loader_session.h"

#include "debughub_api/sld_api.h"

#include <bit>

bool DORV_LOADER_SESSION::attach(u32 scx_pid, u32 chain_length)
{
    m_hardware_name.clear();
    m_device_ids.clear();
    std::string name;
    if (sld_get_hardware_name(scx_pid, &name) != SLD_OK || name.empty())
        return false;
    m_hardware_name = name;
    u32 count = 0;
    if (sld_refresh_device(name.c_str()) != SLD_OK || sld_get_device(name.c_str(), &count, &m_device_ids) != SLD_OK)
        return false;
    return count == chain_length && m_device_ids.size() == count;
}

u32 DORV_LOADER_SESSION::find_node(u32 position, u32 maker_id, u32 node_id, u32* node_count)
{
    if (node_count != nullptr)
        *node_count = 0;
    if (position >= m_device_ids.size())
        return 0;
    u32 hub = 0;
    if (sld_hub_open(m_hardware_name.c_str(), m_device_ids[position], &hub) != SLD_OK)
        return 0;
    // Recorded before the node count is asked for, so close() releases the hub even when that
    // query fails.
    m_hubs.push_back(hub);
    m_hub = hub;
    u32 n = 0;
    if (sld_hub_get_number_of_nodes(hub, &n) != SLD_OK)
        return 0;
    m_node_count = n;
    if (node_count != nullptr)
        *node_count = n;
    for (u32 i = 0; i < n; ++i) {
        SLD_NODE_INFO info;
        if (sld_hub_get_node_info(hub, i, &info) != SLD_OK)
            continue;
        if (info.maker_id == maker_id && info.node_id == node_id) {
            m_node_index = i;
            return info.version == 0 ? 0 : info.version;
        }
    }
    return 0;
}

i32 DORV_LOADER_SESSION::open_and_lock()
{
    // A node that is already open is just locked again.
    if (m_node == 0) {
        const i32 opened = sld_node_open(m_hub, m_node_index, &m_node);
        if (opened != SLD_OK) {
            m_node = 0;
            return opened;
        }
    }
    return lock();
}

i32 DORV_LOADER_SESSION::lock()
{
    return m_node == 0 ? SLD_ERR_INVALID_HANDLE : sld_node_lock_manual(m_node, 0);
}

u32 DORV_LOADER_SESSION::hub_address_bits() const
{
    // Node addresses start at 1, so the highest equals the node count: 3 nodes need 2 bits, 4
    // nodes need 3.
    return static_cast<u32>(std::bit_width(m_node_count));
}

i32 DORV_LOADER_SESSION::close()
{
    i32 result = SLD_OK;
    if (m_node != 0) {
        // The node is released before the hub it was opened on.
        result = sld_node_unlock(m_node);
        sld_node_close(m_node);
        m_node = 0;
    }
    for (u32 hub : m_hubs)
        sld_hub_close(hub);
    m_hubs.clear();
    m_hub = 0;
    return result;
}
