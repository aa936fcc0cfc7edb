#pragma once
// Opening a device privately: chain lock, open with claims, chain unlock, and (in the
// locked form) the device lock with `pack_style`, held by the caller's scoped lock so
// that it is given back once. Null on failure with nothing left open or locked; the
// client error goes to *error (when given) and is not reported here.
#include "scan_client/scan_client.h"
#include "scan_client/scx_scoped_lock.h"

struct SLD_NODE_INFO;  // debughub_api/sld_api.h

class JAPI {
public:
    static SCX_OPEN* open_scx_device(SCX_CHAIN* chain, u32 tap_position, const SCX_CLAIM* claims, u32 claim_count,
                                     const char* client_name, SCX_ERROR* error = nullptr);
    // `lock` must hold nothing; on success it holds the device lock (release it before
    // closing the handle).
    static SCX_OPEN* open_scx_device(SCX_CHAIN* chain, u32 tap_position, const SCX_CLAIM* claims, u32 claim_count,
                                     const char* client_name, SCX_SCOPED_LOCK& lock, u32 pack_style,
                                     SCX_ERROR* error = nullptr);

    // Finds the debug hub of the device at `device_index` of a chain of `chain_length`
    // elements (with or without dummy positions), opens the first node with `node_id`
    // (maker 110) and, with `lock`, locks it (10,000 ms when `wait`, else 0). 0 on
    // success with *hub and *node set; 5 no such node, 8 no hub; nothing left open on
    // failure. Defined in japi_sld_node.cpp.
    static i32 open_sld_node(SCX_CHAIN* chain, u32* hub, u32* node, u32 device_index, u32 chain_length, u8 node_id,
                             bool lock, bool wait, SLD_NODE_INFO* info = nullptr, u32* node_index = nullptr);
};

inline SCX_OPEN* JAPI_open_scx_device(SCX_CHAIN* chain, u32 tap_position, const SCX_CLAIM* claims, u32 claim_count,
                                      const char* client_name, SCX_SCOPED_LOCK& lock, u32 pack_style,
                                      SCX_ERROR* error = nullptr)
{
    return JAPI::open_scx_device(chain, tap_position, claims, claim_count, client_name, lock, pack_style, error);
}
