/*
 * Queues scans for several chain elements and sends them together. Setters only record state per
 * element; send_instruction and send_dr collect it into parallel arrays, one entry per taking-part
 * element, and pass these to the client in one call. Elements must be set up and opened before a
 * send. A send does not clear the recorded state, so it can be repeated until reset or a setter
 * changes it. Errors of queueing calls collect in m_pending, which flush returns and clears.
 */
#include "prog_jtagapi/japi_engine.h"

#include "prog_jtagapi/japi.h"

#include <algorithm>

namespace {

// Rounds up to whole bytes: 9 bits need 2, 0 bits need none.
u32 bytes_for(u32 bits) { return (bits + 7) / 8; }
}  // namespace

JAPI_ENGINE::JAPI_ENGINE(const char* description, SCX_CHAIN* chain, u32 n_elements, u32 pack_style)
    : m_description(description != nullptr ? description : ""), m_chain(chain), m_pack_style(pack_style),
      m_elements(n_elements)
{
}

JAPI_ENGINE::~JAPI_ENGINE() { close_scx_devices(ALL); }

// The element stays set up, open and locked, and its own buffers keep their size; with all lengths
// at 0, the next send_dr leaves it out.
void JAPI_ENGINE::reset(u32 position)
{
    for (u32 p = 0; p < m_elements.size(); ++p) {
        if (position != ALL && p != position)
            continue;
        ELEMENT& e = m_elements[p];
        e.has_instruction = false;
        e.dr_bits = 0;
        e.read_bits = 0;
        e.write_ptr = nullptr;
        e.write_ptr_bits = 0;
        e.read_ptr = nullptr;
        e.read_ptr_bits = 0;
    }
}

void JAPI_ENGINE::setup_element(u32 position, u32 family, u32 claim_type)
{
    (void)claim_type;
    if (position >= m_elements.size())
        return;
    m_elements[position].set_up = true;
    m_elements[position].family = family;
}

// Stops at the first failure and leaves the elements opened so far open; a repeated call skips
// those and tries the rest. The error is returned directly, not kept for flush.
SCX_ERROR JAPI_ENGINE::open_scx_devices(u32 position)
{
    for (u32 p = 0; p < m_elements.size(); ++p) {
        ELEMENT& e = m_elements[p];
        if ((position != ALL && p != position) || !e.set_up || e.open != nullptr)
            continue;
        SCX_ERROR error = SCX_OK;
        ++m_client_calls;
        e.open = JAPI::open_scx_device(m_chain, p, nullptr, 0, m_description.c_str(), e.lock, m_pack_style,
                                       &error);
        // A null handle must not pass as success, so a missing error code is replaced by one.
        if (e.open == nullptr)
            return error != SCX_OK ? error : SCX_ERR_INVALID_ARGUMENT;
    }
    return SCX_OK;
}

void JAPI_ENGINE::close_scx_devices(u32 position)
{
    for (u32 p = 0; p < m_elements.size(); ++p) {
        ELEMENT& e = m_elements[p];
        if ((position != ALL && p != position) || e.open == nullptr)
            continue;
        // The lock belongs to the handle, so it is given back while the handle is still open.
        e.lock.release();
        scx_close_device(e.open);
        e.open = nullptr;
    }
}

bool JAPI_ENGINE::is_possibly_active(u32 position) const
{
    return position < m_elements.size() && m_elements[position].set_up;
}

bool JAPI_ENGINE::is_open(u32 position) const
{
    return position < m_elements.size() && m_elements[position].open != nullptr;
}

void JAPI_ENGINE::set_instruction(u32 position, u32 ir_bits, u32 code)
{
    if (position >= m_elements.size())
        return;
    ELEMENT& e = m_elements[position];
    e.has_instruction = true;
    e.ir_bits = ir_bits;
    e.code = code;
}

// Example: write 8, read 0 and capture 12 give a 12-bit scan, 12 captured bits and two bytes in
// each buffer. The buffers grow but do not shrink, and growing may move them, so fetch the data
// pointers after this call.
void JAPI_ENGINE::set_dr_access(u32 write_bits, u32 read_bits, u32 capture_bits, u32 position, u32 reserved)
{
    (void)reserved;
    if (position >= m_elements.size())
        return;
    ELEMENT& e = m_elements[position];
    e.dr_bits = std::max({write_bits, read_bits, capture_bits});
    e.read_bits = std::max(read_bits, capture_bits);
    if (e.write_own.size() < bytes_for(e.dr_bits))
        e.write_own.resize(bytes_for(e.dr_bits));
    // Clears what an earlier access left, so write bits the caller does not set go out as 0.
    std::fill(e.write_own.begin(), e.write_own.end(), u8{0});
    // send_dr hands this buffer to the client for deferred reads, so flush those before asking for
    // a larger one: the resize may move it.
    if (e.read_own.size() < bytes_for(e.read_bits))
        e.read_own.resize(bytes_for(e.read_bits));
}

u8* JAPI_ENGINE::get_element_write_dr_data(u32 position)
{
    if (position >= m_elements.size() || m_elements[position].write_own.empty())
        return nullptr;
    return m_elements[position].write_own.data();
}

const u8* JAPI_ENGINE::get_element_read_dr_data(u32 position) const
{
    if (position >= m_elements.size() || m_elements[position].read_own.empty())
        return nullptr;
    return m_elements[position].read_own.data();
}

void JAPI_ENGINE::set_dr_write_access_ptr(u32 position, u32 bits, const u8* data)
{
    if (position >= m_elements.size())
        return;
    ELEMENT& e = m_elements[position];
    // Zero bits or a null pointer both unbind, and send_dr then falls back to the engine's own
    // buffer.
    e.write_ptr = bits != 0 ? data : nullptr;
    e.write_ptr_bits = e.write_ptr != nullptr ? bits : 0;
}

void JAPI_ENGINE::set_dr_read_access_ptr(u32 position, u32 bits, u8* data)
{
    if (position >= m_elements.size())
        return;
    ELEMENT& e = m_elements[position];
    e.read_ptr = bits != 0 ? data : nullptr;
    e.read_ptr_bits = e.read_ptr != nullptr ? bits : 0;
}

// Takes the lowest open position; delay and flush, which concern no particular element, go out on
// it.
SCX_OPEN* JAPI_ENGINE::any_open() const
{
    for (const ELEMENT& e : m_elements)
        if (e.open != nullptr)
            return e.open;
    return nullptr;
}

SCX_OPEN* JAPI_ENGINE::open_of(u32 position) const
{
    return position < m_elements.size() ? m_elements[position].open : nullptr;
}

// Sends the whole run in one client call and, after a failure, resumes behind the failed step. The
// first error is returned, and each one also goes through keep.
SCX_ERROR JAPI_ENGINE::send_steps(u32 position, const std::vector<SCX_SCAN_STEP>& steps)
{
    SCX_OPEN* open = open_of(position);
    if (open == nullptr)
        return keep(SCX_ERR_INVALID_ARGUMENT);
    const u32 n = static_cast<u32>(steps.size());
    SCX_ERROR first = SCX_OK;
    for (u32 from = 0; from < n;) {
        u32 done = 0;
        ++m_client_calls;
        const SCX_ERROR error = scx_access_scans(open, steps.data() + from, n - from, &done);
        if (error == SCX_OK)
            break;
        if (first == SCX_OK)
            first = error;
        keep(error);
        // done is relative to from and must index the failing step. If step 2 of a run is a DR
        // scan that fails, done is 2; an IDLE at step 3 is skipped and the run resumes at step 4.
        const u32 failed = from + done;
        from = failed + 1;
        if (steps[failed].kind == SCX_SCAN_STEP::DR && from < n && steps[from].kind == SCX_SCAN_STEP::IDLE)
            ++from;
    }
    return first;
}

// Stores just the first error since the last flush, but returns the one it was given, so a caller
// sees its own failure.
SCX_ERROR JAPI_ENGINE::keep(SCX_ERROR error)
{
    if (m_pending == SCX_OK)
        m_pending = error;
    return error;
}

SCX_ERROR JAPI_ENGINE::send_instruction(u32 rti_clocks, bool keep_capture)
{
    (void)keep_capture;
    m_opens.clear();
    m_values.clear();
    for (const ELEMENT& e : m_elements) {
        if (!e.has_instruction)
            continue;
        // Nothing has been sent at this point, so one closed element with an instruction stops the
        // scan for all.
        if (e.open == nullptr)
            return keep(SCX_ERR_INVALID_ARGUMENT);
        m_opens.push_back(e.open);
        m_values.push_back(e.code);
    }
    // With no instruction queued there is no client call, and the idle clocks are not sent either.
    if (m_opens.empty())
        return SCX_OK;
    ++m_client_calls;
    SCX_ERROR error = scx_access_ir_multiple(static_cast<u32>(m_opens.size()), m_opens.data(), m_values.data(), nullptr);
    if (error == SCX_OK && rti_clocks > 0) {
        ++m_client_calls;
        // TAPs of a chain share TCK and TMS, so idle clocks sent through one handle reach them
        // all.
        error = scx_run_test_idle(m_opens.front(), rti_clocks);
    }
    return error != SCX_OK ? keep(error) : SCX_OK;
}

SCX_ERROR JAPI_ENGINE::send_dr(u32 rti_clocks)
{
    m_opens.clear();
    m_lengths.clear();
    m_write_lengths.clear();
    m_read_lengths.clear();
    m_write_data.clear();
    m_read_data.clear();
    bool reads = false;
    for (ELEMENT& e : m_elements) {
        // A bound buffer takes precedence over the engine's own, and the scan is as long as the
        // longest part. With dr_bits 8 and a bound read of 32 bits, 32 bits are shifted, of which
        // 8 come from the own write buffer.
        const u32 write_bits = e.write_ptr != nullptr ? e.write_ptr_bits : e.dr_bits;
        const u32 read_bits = e.read_ptr != nullptr ? e.read_ptr_bits : e.read_bits;
        const u32 length = std::max({e.dr_bits, write_bits, read_bits});
        if (length == 0)
            continue;
        if (e.open == nullptr)
            return keep(SCX_ERR_INVALID_ARGUMENT);
        m_opens.push_back(e.open);
        m_lengths.push_back(length);
        // An element with just a read bound may have no write buffer at all; it then passes length
        // 0 and null.
        m_write_lengths.push_back(e.write_ptr != nullptr || !e.write_own.empty() ? write_bits : 0);
        m_write_data.push_back(e.write_ptr != nullptr ? e.write_ptr : (e.write_own.empty() ? nullptr : e.write_own.data()));
        u8* read = e.read_ptr != nullptr ? e.read_ptr : (read_bits > 0 ? e.read_own.data() : nullptr);
        m_read_lengths.push_back(read != nullptr ? read_bits : 0);
        m_read_data.push_back(read);
        reads = reads || read != nullptr;
    }
    if (m_opens.empty())
        return SCX_OK;
    const u32 n = static_cast<u32>(m_opens.size());
    m_zero.assign(n, 0);
    ++m_client_calls;
    // The deferred flag and the read array are passed only if some element reads; a pure write
    // scan needs neither.
    SCX_ERROR error = scx_access_dr_multiple(n, reads ? u32{SCX_DR_DEFERRED_READ} : 0u, m_opens.data(),
                                             m_lengths.data(), m_zero.data(), m_write_lengths.data(),
                                             m_write_data.data(), m_zero.data(), m_read_lengths.data(),
                                             reads ? m_read_data.data() : nullptr);
    if (error == SCX_OK && rti_clocks > 0) {
        ++m_client_calls;
        error = scx_run_test_idle(m_opens.front(), rti_clocks);
    }
    return error != SCX_OK ? keep(error) : SCX_OK;
}

SCX_ERROR JAPI_ENGINE::delay(u32 microseconds)
{
    SCX_OPEN* open = any_open();
    if (open == nullptr)
        return keep(SCX_ERR_INVALID_ARGUMENT);
    ++m_client_calls;
    const SCX_ERROR error = scx_delay(open, microseconds);
    return error != SCX_OK ? keep(error) : SCX_OK;
}

// Pending errors are cleared even when no device is open, so each is returned once.
SCX_ERROR JAPI_ENGINE::flush()
{
    SCX_OPEN* open = any_open();
    SCX_ERROR error = m_pending;
    m_pending = SCX_OK;
    if (open == nullptr)
        return error != SCX_OK ? error : SCX_ERR_INVALID_ARGUMENT;
    ++m_client_calls;
    // Runs despite a pending error, so scans that were queued successfully still complete; the
    // older error is the one returned.
    const SCX_ERROR flushed = scx_flush(open);
    return error != SCX_OK ? error : flushed;
}
