/*
 * Turns a JTAG client chain and a position into an open hub handle. Opening looks up the device's
 * two hub instructions by its id, reads the hub's words through a device handle held only for that
 * time, and registers the result together with the shared state of that chain position. The
 * position can come from sld_position_of_element, which translates an index counted with or
 * without dummy positions.
 */
#include "debughub_api/sld_chain_access.h"

#include "debughub_api/sld_hub_device.h"
#include "scan_client/scx_scoped_lock.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace {

constexpr u32 DEVICE_LOCK_MS = 10000;

}  // namespace

SLD_RESULT sld_read_devices(SCX_CHAIN* chain, std::vector<SCX_DEVICE>& devices)
{
    // The first call passes no array and only asks for the count, so a "buffer needed" answer is
    // expected here and not an error.
    u32 count = 0;
    SCX_ERROR e = scx_read_device_chain(chain, &count, nullptr, true);
    if (e != SCX_OK && e != SCX_ERR_BUFFER_NEEDED) return sld_from_scx(e, "scx_read_device_chain");
    devices.assign(count, SCX_DEVICE{});
    if (count > 0 && (e = scx_read_device_chain(chain, &count, devices.data(), true)) != SCX_OK)
        return sld_from_scx(e, "scx_read_device_chain");
    // The second call may change the count, so the list is cut to what that call reported.
    devices.resize(count);
    return SLD_OK;
}

SLD_RESULT sld_position_of_element(SCX_CHAIN* chain, u32 index, u32 chain_length, u32* position)
{
    u32 count = 0;
    SCX_ERROR e = scx_read_tap_table(chain, &count, nullptr);
    if (e != SCX_OK && e != SCX_ERR_BUFFER_NEEDED) return sld_from_scx(e, "scx_read_tap_table");
    std::vector<SCX_TAP_INFO> taps(count);
    if (count > 0 && (e = scx_read_tap_table(chain, &count, taps.data())) != SCX_OK) return sld_from_scx(e, "scx_read_tap_table");
    taps.resize(count);
    const u32 visible = static_cast<u32>(std::count_if(taps.begin(), taps.end(), [](const SCX_TAP_INFO& t) { return t.dummy == 0; }));

    // With three TAPs of which the middle one is a dummy, visible is 2 and count is 3. A chain of
    // length 2 then uses its index as the position directly, while in a chain of length 3 index 2
    // takes the position stored in its TAP entry and index 1 is refused. Without dummies both
    // lengths agree and this branch answers.
    if (chain_length == visible && index < visible) {
        *position = index;
        return SLD_OK;
    }
    if (chain_length == count && index < count && taps[index].dummy == 0) {
        *position = taps[index].position;
        return SLD_OK;
    }
    sld_set_error(fmt::format("element {} of a chain of {} is no device of the hardware's chain ({} devices, {} positions)",
                              index, chain_length, visible, count));
    return SLD_ERR_DEVICE_NOT_FOUND;
}

SLD_RESULT sld_hub_open_on_chain(SCX_CHAIN* chain, u32 position, u32* hub_out)
{
    if (!chain || !hub_out) return SLD_ERR_INVALID_ARGUMENT;
    SLD_REGISTRY& reg = sld_registry();
    std::lock_guard lock(reg.mutex());
    sld_clear_error();
    *hub_out = 0;

    std::vector<SCX_DEVICE> devices;
    SLD_RESULT r = sld_read_devices(chain, devices);
    if (r != SLD_OK) return r;
    const u32 count = static_cast<u32>(devices.size());
    if (position >= count) {
        sld_set_error(fmt::format("no device at position {} (the chain has {})", position + 1, count));
        return SLD_ERR_DEVICE_NOT_FOUND;
    }

    SLD_HUB hub;
    hub.chain = chain;
    hub.position = position;
    // An id of 0 is not looked up. A device without a table entry gets unused codes below and so
    // ends in the same "no hub" result as one that lacks the instructions.
    const PGM_DEVICE* device = devices[position].id != 0 ? PGM_DEVICE_INDEX::lookup_device(devices[position].id) : nullptr;
    const u16 data_code = device ? device->instr_code(SLD_SYMBOL_NODE_DATA) : PGM_INSTR_UNUSED;
    const u16 instruction_code = device ? device->instr_code(SLD_SYMBOL_NODE_INSTRUCTION) : PGM_INSTR_UNUSED;
    if (data_code == PGM_INSTR_UNUSED || instruction_code == PGM_INSTR_UNUSED) {
        sld_set_error(fmt::format("device {} ({}) has no debug-hub instructions", position + 1,
                                  devices[position].name ? devices[position].name : "unknown"));
        return SLD_ERR_NO_HUB;
    }
    hub.data_code = data_code;
    hub.instruction_code = instruction_code;

    if ((r = sld_hub_attach_device(hub)) != SLD_OK) return r;
    // The words are read in one locked sequence so that no other client moves the hub meanwhile.
    {
        SCX_SCOPED_LOCK lock;
        const SCX_ERROR e = lock.lock(hub.open, DEVICE_LOCK_MS, 0);
        r = e != SCX_OK ? sld_from_scx(e, "scx_lock") : sld_hub_read_words(hub);
    }
    // Runs on failure and success alike, after the block above has ended the lock's life. The
    // registered hub therefore starts without a device handle, and sld_hub_attach_device has to
    // open one before further scans.
    sld_hub_detach_device(hub);
    if (r != SLD_OK) return r;

    hub.handle = reg.next_handle();
    SLD_HUB_STATE& state = reg.state(chain, position);
    // Counted only after the last failure return, so a failed open leaves no user behind;
    // sld_hub_close_handle calls release_state for the same position.
    ++state.users;
    // The enumeration left address 0, instruction 0 in the hub.
    state.instruction_known = true;
    state.address = 0;
    state.instruction = 0;
    *hub_out = reg.add_hub(std::move(hub)).handle;
    return SLD_OK;
}
