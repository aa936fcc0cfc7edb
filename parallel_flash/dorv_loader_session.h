#pragma once
// The loader-node session the flash-loader families share: the debug hub of a chain
// position opened through the hub library, the loader node found on it by maker and
// node id, opened and locked; closing it releases the node and every hub it opened.
#include "base_types/base_types.h"

#include <string>
#include <vector>

class DORV_LOADER_SESSION {
public:
    DORV_LOADER_SESSION() = default;
    ~DORV_LOADER_SESSION() { close(); }
    DORV_LOADER_SESSION(const DORV_LOADER_SESSION&) = delete;
    DORV_LOADER_SESSION& operator=(const DORV_LOADER_SESSION&) = delete;

    // Reads the hardware name of the client's hardware id and the hub devices; true
    // when the hardware has a device list of `chain_length` devices.
    bool attach(u32 scx_pid, u32 chain_length);
    const std::string& hardware_name() const { return m_hardware_name; }
    bool hardware_known() const { return !m_hardware_name.empty(); }

    // Opens the hub of the device at `position` and looks for the node; the node's
    // version (0 when it is not there). Node count in `node_count`.
    u32 find_node(u32 position, u32 maker_id, u32 node_id, u32* node_count);
    // Opens the node found last; then locks it (without waiting). The hub result of
    // the lock (0 or 60 on success).
    i32 open_and_lock();
    i32 lock();
    u32 node() const { return m_node; }
    bool node_open() const { return m_node != 0; }
    // The node's hub address (its index + 1) and the hub's address bits.
    u32 node_address() const { return m_node_index + 1; }
    u32 hub_address_bits() const;

    // Unlocks and closes the node (the unlock result, 0 without a node), closes every
    // hub the session opened.
    i32 close();

private:
    std::string m_hardware_name;
    std::vector<u32> m_device_ids;
    std::vector<u32> m_hubs;
    u32 m_hub = 0;
    u32 m_node = 0;
    u32 m_node_index = 0;
    u32 m_node_count = 0;
};
