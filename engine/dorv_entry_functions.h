#pragma once
// Plain exported functions that let a host use the engine without building a
// programmer object and a chain description itself.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <vector>

struct SCX_CHAIN;
class PGM_CHAIN_ELEMENT;

// Programs the device at device_index (0-based position in the JTAG chain of the
// hardware with persistent id hardware_id) with the programming file: reads the
// chain from the JTAG client, builds one element per device and runs the operation
// driver in JTAG mode. operation_mask: the mask for the target's flash children, or
// -1 to keep what the file sets; bit 31 leaves the target itself unselected.
// progress_meter (may be null) receives the percentages; status is handed to the
// driver. The driver's result, or false when the call fails before it.
DORV_API bool dorv_program_device_in_chain(unsigned int hardware_id, unsigned int device_index, const char* file,
                                  unsigned int* progress_meter, int operation_mask, unsigned int* status);

// The same without an operation mask and a status word; the result also goes to *result.
DORV_API bool dorv_export_program_device_in_chain(unsigned int hardware_id, unsigned int device_index, const char* file,
                                         unsigned int* progress_meter, bool* result);

// Probes the described chain for early silicon of the device type whose devices
// answer a long data-register pattern in a particular way, and gives each match the
// early device's record and display name. True when every client call succeeded.
DORV_API bool dorv_check_for_p1_device(SCX_CHAIN* chain, std::vector<PGM_CHAIN_ELEMENT*>* device_chain);

// The device-type code the probe looks for, and the early device a match becomes.
inline constexpr u32 DORV_P1_DEVICE_TYPE_CODE = 1159;
inline constexpr const char* DORV_P1_EARLY_PART_NAME = "zlv-v40e";
