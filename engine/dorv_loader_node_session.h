#pragma once
// The debug-hub node session of the families that reach logic inside an FPGA (the
// flash loaders, the PR controller): the hardware's hub device list, the hub of each
// chain position opened once, the node found on it by maker and node id, opened and
// locked; closing releases the node and every hub the session opened, whatever
// failed before. The session is also closed by its destructor.
#include "base_types/base_types.h"

#include <map>
#include <string>
#include <vector>

class DORV_LOADER_NODE_SESSION {
public:
    DORV_LOADER_NODE_SESSION() = default;
    ~DORV_LOADER_NODE_SESSION() { close(); }
    DORV_LOADER_NODE_SESSION(const DORV_LOADER_NODE_SESSION&) = delete;
    DORV_LOADER_NODE_SESSION& operator=(const DORV_LOADER_NODE_SESSION&) = delete;

    // The hub library's result of reading the hardware name of the client's hardware
    // id (0 on success).
    i32 read_hardware_name(u32 hardware_id);
    // Refreshes and reads the hub device list; true when it has `chain_length` devices.
    bool read_devices(u32 chain_length);
    // What the last read gave: the hub library's result (0 when read) and the number
    // of devices it listed.
    i32 devices_result() const { return m_devices_result; }
    u32 devices_read() const { return m_devices_read; }
    const std::string& hardware_name() const { return m_hardware_name; }

    // Opens the hub of the device at `position` (once) and looks for the node. True
    // when found; its version and the hub's node count are given back.
    bool find_node(u32 position, u32 maker_id, u32 node_id, u32* version, u32* node_count);
    // Opens the node found last and locks it; the hub library's result of the failing
    // call (0 on success).
    i32 open_and_lock(u32 timeout_ms);
    u32 node() const { return m_node; }
    bool node_open() const { return m_node != 0; }
    u32 hubs_open() const { return static_cast<u32>(m_hubs.size()); }

    // Unlocks and closes the node and closes every hub opened; the unlock result (0
    // without a node).
    i32 close();

private:
    std::string m_hardware_name;
    std::vector<u32> m_device_ids;
    i32 m_devices_result = 0;
    u32 m_devices_read = 0;
    std::map<u32, u32> m_hubs;  // position -> hub handle
    u32 m_found_hub = 0;
    u32 m_found_index = 0;
    bool m_found = false;
    u32 m_node = 0;
    bool m_locked = false;
};
