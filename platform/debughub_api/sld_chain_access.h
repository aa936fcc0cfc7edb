#pragma once
// Hub access by JTAG client chain handle, for libraries that hold a chain rather than
// a hardware name (prog_jtagapi's JAPI::open_sld_node).
#include "debughub_api/sld_api.h"
#include "scan_client/scan_client.h"

#include <vector>

// The client's device list (dummy positions are not in it), by the count-then-array
// protocol of scx_read_device_chain.
SLD_RESULT sld_read_devices(SCX_CHAIN* chain, std::vector<SCX_DEVICE>& devices);

// Opens the hub of the device at `position` (the client's numbering, dummy positions
// left out). As sld_hub_open.
SLD_RESULT sld_hub_open_on_chain(SCX_CHAIN* chain, u32 position, u32* hub);

// The client position of element `index` of a chain of `chain_length` elements: the
// chain either leaves the dummy positions out (its length is the client's device
// count) or holds them (its length is the count of every TAP). 4 when the element
// is a dummy position, out of range, or the length fits neither.
SLD_RESULT sld_position_of_element(SCX_CHAIN* chain, u32 index, u32 chain_length, u32* position);
