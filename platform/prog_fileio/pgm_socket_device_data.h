#pragma once
// Device data of in-socket programming: the codes an adapter mapping knows a device
// by and the pin tables of the adapters it can sit in (tried from the last).
#include "dorv/dorv_export.h"
#include "prog_fileio/pgmio_adapter_pin_table.h"

#include <string>
#include <vector>

struct PGM_SOCKET_DEVICE_DATA {
    u32 code = 0;         // the device code of the adapter data
    u32 second_code = 0;  // told apart by some adapters
    std::vector<PGMIO_ADAPTER_PIN_TABLE> pin_tables;
};

// Null for a device that never sits in a socket.
const PGM_SOCKET_DEVICE_DATA* pgm_socket_device_data(const std::string& device_name);
