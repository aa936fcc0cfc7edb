/*
 * Finds the loader node with a given ID on the hub of one device in an already opened chain and
 * hands back open hub and node handles, locked on request. The way goes from device index to chain
 * position to hub to node, and the first matching record wins. Past the argument check, a failure
 * leaves both handles 0 and the hub closed, so the caller has nothing to release.
 */
#include "prog_jtagapi/japi.h"

#include "debughub_api/sld_api.h"
#include "debughub_api/sld_chain_access.h"

namespace {

constexpr u32 NODE_LOCK_WAIT_MS = 10000;

}  // namespace

i32 JAPI::open_sld_node(SCX_CHAIN* chain, u32* hub, u32* node, u32 device_index, u32 chain_length, u8 node_id, bool lock,
                        bool wait, SLD_NODE_INFO* info, u32* node_index)
{
    if (!chain || !hub || !node) return SLD_ERR_INVALID_ARGUMENT;
    *hub = 0;
    *node = 0;

    u32 position = 0;
    SLD_RESULT r = sld_position_of_element(chain, device_index, chain_length, &position);
    if (r != SLD_OK) return r;
    u32 h = 0;
    if ((r = sld_hub_open_on_chain(chain, position, &h)) != SLD_OK) return r;

    u32 count = 0;
    if ((r = sld_hub_get_number_of_nodes(h, &count)) != SLD_OK) {
        sld_hub_close(h);
        return r;
    }
    for (u32 i = 0; i < count; ++i) {
        SLD_NODE_INFO record;
        // A node whose record can't be read is passed over, so such an error can end as
        // SLD_ERR_NODE_NOT_FOUND.
        if (sld_hub_get_node_info(h, i, &record) != SLD_OK) continue;
        if (record.maker_id != SLD_LOADER_MAKER_ID || record.node_id != node_id) continue;

        u32 n = 0;
        if ((r = sld_node_open(h, i, &n)) != SLD_OK) {
            sld_hub_close(h);
            return r;
        }
        if (lock) {
            // Without `wait` the lock gets a timeout of 0.
            r = sld_node_lock_manual(n, wait ? NODE_LOCK_WAIT_MS : 0);
            if (r != SLD_OK && r != SLD_ERR_ALREADY_LOCKED) {
                sld_hub_close(h);  // closes the node too
                return r;
            }
        }
        *hub = h;
        *node = n;
        if (info) *info = record;
        if (node_index) *node_index = i;
        return SLD_OK;
    }
    sld_hub_close(h);
    return SLD_ERR_NODE_NOT_FOUND;
}
