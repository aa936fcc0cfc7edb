/*
 * Carries traffic between the host and a soft processor's debug node. `open` turns a cable text
 * into hardware, device, hub and a locked node; the other calls then queue instruction and data
 * scans, which run at `flush`. The first error is kept and turns later queueing calls into no-ops,
 * so a caller can queue a whole sequence and test once at the flush. Address and data words wait
 * in m_words and reads are covered by m_reads until then.
 */
#include "prog_softcpu/lumo2_debug_link.h"

#include "scan_client/scan_client.h"

namespace {

// The hardware names a cable text may stand for: the text itself, then without a
// trailing " [<port>]", then without " on <server>".
std::vector<std::string> hardware_candidates(const std::string& cable)
{
    // For "Cable on host [1]" the list is that text, "Cable on host" and "Cable". The full text
    // stays first, so an exact name wins over a shortened one.
    std::vector<std::string> names{cable};
    std::string text = cable;
    if (!text.empty() && text.back() == ']') {
        const auto open = text.rfind(" [");
        if (open != std::string::npos) {
            text.erase(open);
            names.push_back(text);
        }
    }
    const auto on = text.rfind(" on ");
    if (on != std::string::npos)
        names.push_back(text.substr(0, on));
    return names;
}

}  // namespace

// The order is fixed by the handles: the reset needs the open node, the unlock comes before the
// node is closed, and the hub goes last. The reset calls the library directly because
// `instruction` queues nothing once an error is kept.
LUMO2_DEBUG_LINK::~LUMO2_DEBUG_LINK()
{
    // The callers' buffers may be gone: the reset's flush must not write into them.
    m_reads.reset();
    if (m_node != 0) {
        if (m_stopped) {
            // The processor runs its own program again, even after an error.
            sld_node_access_ir(m_node, INS_RESET, nullptr, 0);
            sld_node_flush(m_node);
        }
        if (m_locked)
            sld_node_unlock(m_node);
        sld_node_close(m_node);
    }
    if (m_hub != 0)
        sld_hub_close(m_hub);
}

bool LUMO2_DEBUG_LINK::check(SLD_RESULT r, const char* where)
{
    // A later failure still returns false but does not replace the kept error, which is the one
    // that explains the rest.
    if (r == SLD_OK || m_error != SLD_OK)
        return r == SLD_OK;
    m_error = r;
    m_where = where;
    m_error_text = sld_get_error_info();
    return false;
}

LUMO2_DEBUG_LINK::OPEN_RESULT LUMO2_DEBUG_LINK::open(const std::string& cable, u32 device, u32 processor)
{
    u32 count = 0;
    std::vector<u32> ids;
    // Stays at this value when no candidate is found, which gives NO_HARDWARE below.
    SLD_RESULT r = SLD_ERR_UNKNOWN_HARDWARE;
    for (const std::string& name : hardware_candidates(cable)) {
        // The hub library knows hardware by the names it has handed out.
        SCX_HARDWARE record{};
        if (scx_find_hardware_by_name(name.c_str(), &record) != SCX_OK)
            continue;
        std::string known;
        r = sld_get_hardware_name(record.persistent_id, &known);
        if (r == SLD_OK)
            r = sld_get_device(known.c_str(), &count, &ids);
        // Just an unknown name moves on to the next candidate; another error ends the search and
        // is reported by `check`.
        if (r != SLD_ERR_UNKNOWN_HARDWARE) {
            m_hardware = known;
            break;
        }
    }
    if (r == SLD_ERR_UNKNOWN_HARDWARE)
        return OPEN_RESULT::NO_HARDWARE;
    if (!check(r, "sld_get_device"))
        return OPEN_RESULT::ERROR;
    // Devices count from 1, so 0 must be refused before `device - 1` is used as an index.
    if (device == 0 || device > ids.size())
        return OPEN_RESULT::NO_DEVICE;
    r = sld_hub_open(m_hardware.c_str(), ids[device - 1], &m_hub);
    // A device without a hub is an answer, not an error: it bypasses `check`, and failed() stays
    // false.
    if (r == SLD_ERR_NO_HUB) {
        m_hub = 0;
        return OPEN_RESULT::NO_PROCESSOR;
    }
    if (!check(r, "sld_hub_open")) {
        // A handle of 0 tells the destructor that there is nothing to close.
        m_hub = 0;
        return OPEN_RESULT::ERROR;
    }
    u32 nodes = 0;
    if (!check(sld_hub_get_number_of_nodes(m_hub, &nodes), "sld_hub_get_number_of_nodes"))
        return OPEN_RESULT::ERROR;
    for (u32 i = 0; i < nodes; ++i) {
        SLD_NODE_INFO info;
        if (!check(sld_hub_get_node_info(m_hub, i, &info), "sld_hub_get_node_info"))
            return OPEN_RESULT::ERROR;
        if (info.maker_id != SLD_LOADER_MAKER_ID || info.node_id != NODE_ID || info.instance != processor)
            continue;
        if (!check(sld_node_open(m_hub, i, &m_node), "sld_node_open")) {
            m_node = 0;
            return OPEN_RESULT::ERROR;
        }
        // When the lock fails, m_node stays set and m_locked false, so the destructor closes the
        // node without unlocking it.
        if (!check(sld_node_lock_manual(m_node, 10000), "sld_node_lock_manual"))
            return OPEN_RESULT::ERROR;
        m_locked = true;
        return OPEN_RESULT::OK;
    }
    return OPEN_RESULT::NO_PROCESSOR;
}

void LUMO2_DEBUG_LINK::instruction(u32 ins)
{
    if (!failed())
        check(sld_node_access_ir(m_node, ins, nullptr, 0), "sld_node_access_ir");
}

void LUMO2_DEBUG_LINK::cover_reads()
{
    // One scope covers all reads up to the next flush; it has to exist before the first of them is
    // queued.
    if (!m_reads)
        m_reads.emplace(m_node);
}

void LUMO2_DEBUG_LINK::read_status(u32* status)
{
    *status = 0;
    cover_reads();
    instruction(INS_STATUS);
    if (!failed())
        check(sld_node_access_dr(m_node, 32, nullptr, status, 0), "sld_node_access_dr");
}

void LUMO2_DEBUG_LINK::set_address(u32 address)
{
    // The word goes out low byte first. The queue points into the inner vector, whose bytes stay
    // in place when m_words grows, because growing moves the vectors without copying their
    // contents.
    m_words.push_back({static_cast<u8>(address), static_cast<u8>(address >> 8), static_cast<u8>(address >> 16),
                       static_cast<u8>(address >> 24)});
    instruction(INS_ADDRESS);
    if (!failed())
        check(sld_node_access_dr(m_node, 32, m_words.back().data(), nullptr, 0), "sld_node_access_dr");
}

void LUMO2_DEBUG_LINK::write_memory(u32 address, const u8* data, u32 n_bytes)
{
    set_address(address);
    instruction(INS_WRITE);
    // A start bit 1 ahead of the data: the node drops the bypass bits before it.
    std::vector<u8>& bits = m_words.emplace_back(n_bytes + 1, 0);
    // Shifts the data up by one bit, low bit first. The single byte 0x81 becomes 0x03, 0x01 and is
    // sent as 9 bits: the start bit, then the eight data bits. The result is a copy, so the scan
    // does not use the caller's buffer.
    u8 carry = 1;
    for (u32 i = 0; i < n_bytes; ++i) {
        bits[i] = static_cast<u8>(data[i] << 1 | carry);
        carry = data[i] >> 7;
    }
    bits[n_bytes] = carry;
    if (!failed())
        check(sld_node_access_dr(m_node, n_bytes * 8 + 1, bits.data(), nullptr, 0), "sld_node_access_dr");
}

void LUMO2_DEBUG_LINK::read_memory(u32 address, u8* data, u32 n_bytes)
{
    cover_reads();
    set_address(address);
    instruction(INS_READ);
    if (!failed())
        check(sld_node_access_dr(m_node, n_bytes * 8, nullptr, data, 0), "sld_node_access_dr");
}

void LUMO2_DEBUG_LINK::delay_us(u32 microseconds)
{
    if (!failed())
        check(sld_node_delay(m_node, microseconds), "sld_node_delay");
}

bool LUMO2_DEBUG_LINK::flush()
{
    // m_words is kept on this path, since writes already queued may still point into it when the
    // destructor flushes.
    if (failed()) {
        // An earlier call failed and the queue never ran: its reads are dropped here,
        // as the caller may leave once this returns.
        m_reads.reset();
        return false;
    }
    ++m_flushes;
    const bool ok = check(sld_node_flush(m_node), "sld_node_flush");
    // Both are released only after the queue has run, as its scans use them.
    m_reads.reset();
    m_words.clear();
    return ok;
}
