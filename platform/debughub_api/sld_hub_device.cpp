/*
 * Reads a hub's description over JTAG and manages the device handle and the closing of hub and
 * node handles. Reading first clears the node-instruction register, then switches to the data
 * instruction and collects words in 4-bit scans, the information word before the node words
 * because it holds their count. The hub record caches the last loaded IR code, which every attach
 * and detach resets. Closing a hub closes its nodes first, and the last node to go also gives up
 * the device handle.
 */
#include "debughub_api/sld_hub_device.h"

#include <fmt/format.h>

#include <vector>

namespace {

// Long enough to clear the node-instruction register of any hub (8 address bits and
// a 255-bit instruction field) before its width is known.
constexpr u32 CLEARING_BITS = 8 + 255;

// Queues the reads of one 32-bit word of the information window: eight 4-bit
// captures, valid after the next flush.
SLD_RESULT read_window_word(SLD_HUB& hub, std::vector<u8>& storage, u32 index)
{
    // The client writes each nibble at the flush, so `storage` must not be resized or freed
    // between these scans and that flush.
    for (u32 k = 0; k < SLD_NIBBLES_PER_WORD; ++k) {
        u8* nibble = &storage[index * SLD_NIBBLES_PER_WORD + k];
        const u8 zeros = 0;
        const SCX_ERROR e = scx_access_dr(hub.open, 4, SCX_DR_DEFERRED_READ, 0, 4, &zeros, 0, 4, nibble);
        if (e != SCX_OK) return sld_from_scx(e, "scx_access_dr");
    }
    return SLD_OK;
}

u32 assemble_word(const std::vector<u8>& storage, u32 index)
{
    u32 w = 0;
    // The first nibble scanned is the lowest: nibbles 5, 0, 1 followed by zeros give 0x105.
    for (u32 k = 0; k < SLD_NIBBLES_PER_WORD; ++k) w |= static_cast<u32>(storage[index * SLD_NIBBLES_PER_WORD + k] & 0xF) << (4 * k);
    return w;
}

}  // namespace

SLD_RESULT sld_hub_read_words(SLD_HUB& hub)
{
    SLD_RESULT r = sld_hub_load_ir(hub, hub.instruction_code);
    if (r != SLD_OK) return r;
    // Zeros leave address 0 and instruction 0 in the register whatever its real width, which is
    // what selects the hub's own information window. The 263 bits need 33 bytes.
    const std::vector<u8> zeros((CLEARING_BITS + 7) / 8, 0);
    SCX_ERROR e = scx_access_dr(hub.open, CLEARING_BITS, 0, 0, CLEARING_BITS, zeros.data(), 0, 0, nullptr);
    if (e != SCX_OK) return sld_from_scx(e, "scx_access_dr");
    if ((r = sld_hub_load_ir(hub, hub.data_code)) != SLD_OK) return r;

    std::vector<u8> storage(SLD_NIBBLES_PER_WORD, 0);
    if ((r = read_window_word(hub, storage, 0)) != SLD_OK) return r;
    // The node count decides how many words follow, so H must be valid before reading on.
    if ((e = scx_flush(hub.open)) != SCX_OK) return sld_from_scx(e, "scx_flush");
    hub.hub_word = assemble_word(storage, 0);
    if (!sld_is_hub_word(hub.hub_word)) {
        sld_set_error(fmt::format("no debug hub on device {} (information word 0x{:08X})", hub.position + 1, hub.hub_word));
        return SLD_ERR_NO_HUB;
    }
    hub.info = sld_decode_hub_word(hub.hub_word);
    if (hub.info.instruction_width == 0) {
        sld_set_error(fmt::format("debug hub on device {} reports an instruction width of 0", hub.position + 1));
        return SLD_ERR_HUB_PROTOCOL;
    }
    hub.address_bits = sld_address_bits(hub.info.node_count);

    // Reassigning is possible because the flush above has delivered the first word. Slot 0 stays
    // unused so that node j, counted from 1 like its hub address, lies at j times the nibbles per
    // word.
    storage.assign(SLD_NIBBLES_PER_WORD * (hub.info.node_count + 1), 0);
    for (u32 j = 1; j <= hub.info.node_count; ++j)
        if ((r = read_window_word(hub, storage, j)) != SLD_OK) return r;
    if (hub.info.node_count > 0 && (e = scx_flush(hub.open)) != SCX_OK) return sld_from_scx(e, "scx_flush");
    hub.nodes.clear();
    for (u32 j = 1; j <= hub.info.node_count; ++j) hub.nodes.push_back(sld_decode_node_word(assemble_word(storage, j)));
    return SLD_OK;
}

SLD_RESULT sld_hub_attach_device(SLD_HUB& hub)
{
    if (hub.open) return SLD_OK;
    const SCX_ERROR e = scx_open_device(hub.chain, hub.position, &hub.open, nullptr, 0, SLD_CLIENT_NAME);
    if (e != SCX_OK) {
        hub.open = nullptr;
        return sld_from_scx(e, "scx_open_device");
    }
    // No u16 code equals ~0u, so the next sld_hub_load_ir is certain to scan.
    hub.current_ir = ~0u;
    return SLD_OK;
}

void sld_hub_detach_device(SLD_HUB& hub)
{
    if (!hub.open) return;
    scx_close_device(hub.open);
    hub.open = nullptr;
    hub.current_ir = ~0u;
}

SLD_RESULT sld_hub_load_ir(SLD_HUB& hub, u16 code)
{
    if (hub.current_ir == code) return SLD_OK;
    const SCX_ERROR e = scx_access_ir(hub.open, static_cast<u32>(code), nullptr, 0);
    if (e != SCX_OK) {
        // After a failed scan the IR content is uncertain; forgetting the code forces a reload
        // instead of skipping it on the next call.
        hub.current_ir = ~0u;
        return sld_from_scx(e, "scx_access_ir");
    }
    hub.current_ir = code;
    return SLD_OK;
}

void sld_node_close_handle(SLD_REGISTRY& registry, u32 node_handle)
{
    SLD_NODE* node = registry.node(node_handle);
    if (!node) return;
    SLD_HUB* hub = registry.hub(node->hub);
    if (hub) {
        SLD_HUB_STATE& state = registry.state(hub->chain, hub->position);
        if (node->locked) {
            auto it = state.node_locks.find(node->index);
            // The lock entry goes only if it names this handle, so a lock recorded for another
            // handle on the same node index survives.
            if (it != state.node_locks.end() && it->second == node_handle) state.node_locks.erase(it);
        }
        std::erase(hub->node_handles, node_handle);
        if (hub->node_handles.empty()) sld_hub_detach_device(*hub);
    }
    registry.remove_node(node_handle);
}

void sld_hub_close_handle(SLD_REGISTRY& registry, u32 hub_handle)
{
    SLD_HUB* hub = registry.hub(hub_handle);
    if (!hub) return;
    // Copied because sld_node_close_handle erases each handle from the hub's own list, which would
    // invalidate the iteration.
    const std::vector<u32> nodes = hub->node_handles;
    for (u32 n : nodes) sld_node_close_handle(registry, n);
    // Needed for a hub whose device was attached without any node; otherwise the last node has
    // already closed it and this does nothing.
    sld_hub_detach_device(*hub);
    registry.release_state(hub->chain, hub->position);
    registry.remove_hub(hub_handle);
}
