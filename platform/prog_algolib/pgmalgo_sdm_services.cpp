// The SDM's smaller services: partial reconfiguration, fuse rows written and read
// back, the service root key, and the operations of mask 0x800 and 0x1000.
#include "prog_algolib/pgmalgo_sdm_algorithm.h"

#include <cstdio>

bool PGMALGO_SDM_ALGORITHM::partial_reconfigure()
{
    if (!send_stream(PGMALGO_SDM_MAILBOX::PR_BEGIN, "partial reconfiguration"))
        return false;
    bool conf_done = false;
    if (!wait_configuration("partial reconfiguration", &conf_done))
        return false;
    // The base design keeps running around the region.
    if (!conf_done)
        return fail("the device left user mode during the partial reconfiguration");
    progress(100);
    return true;
}

bool PGMALGO_SDM_ALGORITHM::write_fuse_row(u32 row, u32 bits, u32 read_mask, bool volatile_shadow)
{
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    const u32 command = volatile_shadow ? PGMALGO_SDM_MAILBOX::FUSE_WRITE_VOLATILE : PGMALGO_SDM_MAILBOX::FUSE_WRITE;
    if (!m_mailbox->call(command, {row, bits}, response))
        return fail("fuse row " + std::to_string(row) + ": " + m_mailbox->error());
    // A row that reads back without the bits did not take them, whatever the SDM said.
    const u32 visible = bits & read_mask;
    if (visible == 0)
        return true;
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::FUSE_READ, {row}, response, 1) || response.words.empty())
        return fail("fuse row " + std::to_string(row) + ": " + m_mailbox->error());
    if ((response.words[0] & visible) != visible) {
        char text[160];
        std::snprintf(text, sizeof text, "fuse row %u reads back 0x%08X after 0x%08X was written", row,
                      response.words[0], bits);
        return fail(text);
    }
    return true;
}

bool PGMALGO_SDM_ALGORITHM::service_root_key()
{
    const PGMALGO_ELEMENT& e = *element();
    const std::string& entropy = e.get_user_entropy();
    const bool is_volatile = e.get_volatile();
    std::vector<u32> payload{is_volatile ? 1u : 0u, static_cast<u32>(entropy.size())};
    PGMALGO_SDM_MAILBOX::pack(reinterpret_cast<const u8*>(entropy.data()), entropy.size(), payload);
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::SRK_WRITE, payload, response))
        return fail(m_mailbox->error());
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::SRK_STATUS, {}, response, 1) || response.words.empty())
        return fail(m_mailbox->error());
    if ((response.words[0] & (is_volatile ? 1u : 2u)) == 0)
        return fail("the SDM does not hold the service root key after programming");
    progress(100);
    return true;
}

bool PGMALGO_SDM_ALGORITHM::clear_device()
{
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::DEVICE_CLEAR, {}, response))
        return fail(m_mailbox->error());
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::CONFIG_STATUS, {}, response, 3) || response.words.size() < 3)
        return fail(m_mailbox->error());
    if (response.words[2] != 0)
        return fail("the device is still configured after the clear");
    progress(100);
    return true;
}

bool PGMALGO_SDM_ALGORITHM::set_trace_level()
{
    const u32 level = element()->get_trace_level();
    PGMALGO_SDM_MAILBOX::RESPONSE response;
    if (!m_mailbox->call(PGMALGO_SDM_MAILBOX::TRACE_LEVEL, {level}, response, 1) || response.words.empty())
        return fail(m_mailbox->error());
    if (response.words[0] != level)
        return fail("the SDM keeps trace level " + std::to_string(response.words[0]) + ", not " +
                    std::to_string(level));
    progress(100);
    return true;
}

bool PGMALGO_SDM_ALGORITHM::device_left_chain() const
{
    const PGMALGO_ELEMENT* e = element();
    if (e == nullptr || e->get_idcode() == 0)
        return false;
    u32 count = 0;
    SCX_ERROR error = scx_read_device_chain(m_chain, &count, nullptr, true);
    if (error != 0 && error != 47)
        return false;
    std::vector<SCX_DEVICE> devices(count);
    if (count > 0 && scx_read_device_chain(m_chain, &count, devices.data(), true) != 0)
        return false;
    if (m_index >= count)
        return true;
    const u32 id = devices[m_index].id;
    for (const PGMALGO_IDCODE& code : e->get_jtag_info().idcodes())
        if (!code.subdevice && (id & code.mask) == (code.code & code.mask))
            return false;
    return true;
}
