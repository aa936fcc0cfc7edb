/*
 * Passes a device model's register and stream calls on to the debug hub inside it. An instruction
 * the hub does not know is decoded by the base model, and the register hooks then check that the
 * hub owns the id before calling it.
 */
#include "virtual_board/hub/vb_hub_host_device.h"

// The hub reads its instruction codes from m_p, since params has been moved from by then; m_p must
// stay declared before m_hub.
VB_HUB_HOST_DEVICE::VB_HUB_HOST_DEVICE(VB_HUB_HOST_PARAMS params)
    : m_p(std::move(params)), m_hub(m_p.ins_hub_data, m_p.ins_hub_instruction, m_p.hub_version)
{
    m_hub.attach_host(this);
}

VB_DR_SELECTION VB_HUB_HOST_DEVICE::decode(u64 instruction) const
{
    if (auto s = m_hub.decode(instruction)) return *s;
    return VB_DEVICE_MODEL::decode(instruction);
}

void VB_HUB_HOST_DEVICE::capture_dr(u32 register_id, u8* bits, u32 length)
{
    if (m_hub.owns(register_id)) m_hub.capture_dr(register_id, bits, length);
}

void VB_HUB_HOST_DEVICE::update_dr(u32 register_id, const u8* bits, u32 length)
{
    if (m_hub.owns(register_id)) m_hub.update_dr(register_id, bits, length);
}

void VB_HUB_HOST_DEVICE::stream_capture(u32 register_id)
{
    if (m_hub.owns(register_id)) m_hub.stream_capture(register_id);
}

void VB_HUB_HOST_DEVICE::stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n)
{
    if (m_hub.owns(register_id)) m_hub.stream_write(register_id, tdi, offset, n);
}

void VB_HUB_HOST_DEVICE::stream_read(u32 register_id, u8* tdo, u64 offset, u64 n)
{
    // Unlike in the other hooks, a foreign id goes on to the base here.
    if (m_hub.owns(register_id))
        m_hub.stream_read(register_id, tdo, offset, n);
    else
        VB_DEVICE_MODEL::stream_read(register_id, tdo, offset, n);
}

void VB_HUB_HOST_DEVICE::stream_update(u32 register_id)
{
    if (m_hub.owns(register_id)) m_hub.stream_update(register_id);
}
