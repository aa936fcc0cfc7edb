#include "engine/dorv_loader_node_session.h"

#include "debughub_api/sld_api.h"

i32 DORV_LOADER_NODE_SESSION::read_hardware_name(u32 hardware_id)
{
    m_hardware_name.clear();
    std::string name;
    const SLD_RESULT r = sld_get_hardware_name(hardware_id, &name);
    if (r != SLD_OK)
        return r;
    if (name.empty())
        return SLD_ERR_UNKNOWN_HARDWARE;
    m_hardware_name = std::move(name);
    return SLD_OK;
}

bool DORV_LOADER_NODE_SESSION::read_devices(u32 chain_length)
{
    m_device_ids.clear();
    m_devices_read = 0;
    m_devices_result = SLD_ERR_UNKNOWN_HARDWARE;
    if (m_hardware_name.empty())
        return false;
    u32 count = 0;
    m_devices_result = sld_refresh_device(m_hardware_name.c_str());
    if (m_devices_result == SLD_OK)
        m_devices_result = sld_get_device(m_hardware_name.c_str(), &count, &m_device_ids);
    if (m_devices_result != SLD_OK)
        return false;
    m_devices_read = count;
    return count == chain_length && m_device_ids.size() == count;
}

bool DORV_LOADER_NODE_SESSION::find_node(u32 position, u32 maker_id, u32 node_id, u32* version, u32* node_count)
{
    if (version != nullptr)
        *version = 0;
    if (node_count != nullptr)
        *node_count = 0;
    if (position >= m_device_ids.size())
        return false;
    u32 hub = 0;
    const auto open = m_hubs.find(position);
    if (open != m_hubs.end()) {
        hub = open->second;
    } else {
        if (sld_hub_open(m_hardware_name.c_str(), m_device_ids[position], &hub) != SLD_OK)
            return false;
        m_hubs[position] = hub;
    }
    u32 n = 0;
    if (sld_hub_get_number_of_nodes(hub, &n) != SLD_OK)
        return false;
    if (node_count != nullptr)
        *node_count = n;
    for (u32 i = 0; i < n; ++i) {
        SLD_NODE_INFO info;
        if (sld_hub_get_node_info(hub, i, &info) != SLD_OK)
            continue;
        if (info.maker_id == maker_id && info.node_id == node_id) {
            m_found = true;
            m_found_hub = hub;
            m_found_index = i;
            if (version != nullptr)
                *version = info.version;
            return true;
        }
    }
    return false;
}

i32 DORV_LOADER_NODE_SESSION::open_and_lock(u32 timeout_ms)
{
    if (!m_found)
        return SLD_ERR_NODE_NOT_FOUND;
    if (m_node == 0) {
        const SLD_RESULT opened = sld_node_open(m_found_hub, m_found_index, &m_node);
        if (opened != SLD_OK) {
            m_node = 0;
            return opened;
        }
    }
    if (m_locked)
        return SLD_OK;
    const SLD_RESULT locked = sld_node_lock_manual(m_node, timeout_ms);
    if (locked == SLD_OK || locked == SLD_ERR_ALREADY_LOCKED) {
        m_locked = true;
        return SLD_OK;
    }
    return locked;
}

i32 DORV_LOADER_NODE_SESSION::close()
{
    i32 result = SLD_OK;
    if (m_node != 0) {
        if (m_locked)
            result = sld_node_unlock(m_node);
        sld_node_close(m_node);
        m_node = 0;
    }
    m_locked = false;
    for (const auto& [position, hub] : m_hubs)
        sld_hub_close(hub);
    m_hubs.clear();
    m_found = false;
    return result;
}
