// The chain element's preparation for in-socket programming.
#include "prog_fileio/pgm_chain_element.h"

#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_socket_device_data.h"

// Outside a socket only a device is required; in one, the element must also end up with at least
// one pin table.
bool PGM_CHAIN_ELEMENT::create_pcf_tree(bool in_socket)
{
    const PGM_DEVICE* device = get_device();
    if (device == nullptr)
        return false;
    if (!in_socket)
        return true;
    // Tables already held are kept with their index, so a repeated call does not reset it to 0.
    if (m_runtime.adapter_mappings.empty()) {
        const PGM_SOCKET_DEVICE_DATA* data = pgm_socket_device_data(device->name());
        if (data == nullptr)
            return false;
        m_runtime.adapter_mappings = data->pin_tables;
        m_runtime.adapter_mapping_index = 0;
    }
    return !m_runtime.adapter_mappings.empty();
}
