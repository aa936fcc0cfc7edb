/*
 * Keeps named integer and byte values, offering a name to an attached handler before the maps are
 * used. Storing or erasing an integer ends in note_clock, which derives the TCK frequency again
 * from what is stored. A set that the handler takes returns before that and leaves the frequency
 * as it was.
 */
#include "scan_client/scx_parameters.h"

namespace {
const std::string JTAG_CLOCK = "JtagClock";
const std::string AUTO_ADJUST = "JtagClockAutoAdjust";
const std::string TCK_KHZ = "Set_TCK_Frequency_KHz";
const std::string TCK_CONTROL = "Set_TCK_Frequency_Control";
}  // namespace

SCX_PARAMETERS::SCX_PARAMETERS()
{
    m_values[JTAG_CLOCK] = DEFAULT_JTAG_CLOCK_HZ;
    m_values[AUTO_ADJUST] = 0;
}

std::optional<u32> SCX_PARAMETERS::get(const std::string& name)
{
    u32 v = 0;
    if (m_handler && m_handler->get_value(name, v)) return v;
    auto it = m_values.find(name);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

void SCX_PARAMETERS::set(const std::string& name, u32 value)
{
    // Recorded before the handler is asked, so the history also holds the sets that never reach
    // m_values.
    m_history.emplace_back(name, value);
    if (m_handler && m_handler->set_value(name, value)) return;
    m_values[name] = value;
    note_clock();
}

void SCX_PARAMETERS::erase(const std::string& name)
{
    m_values.erase(name);
    m_bytes.erase(name);
    note_clock();
}

std::optional<std::vector<u8>> SCX_PARAMETERS::get_bytes(const std::string& name, const std::vector<u8>& request)
{
    std::vector<u8> buffer = request;
    if (m_handler && m_handler->get_bytes(name, buffer)) return buffer;
    auto it = m_bytes.find(name);
    if (it == m_bytes.end()) return std::nullopt;
    return it->second;
}

void SCX_PARAMETERS::set_bytes(const std::string& name, std::vector<u8> bytes)
{
    if (m_handler && m_handler->set_bytes(name, bytes)) return;
    m_bytes[name] = std::move(bytes);
}

void SCX_PARAMETERS::note_clock()
{
    // An explicit TCK frequency under control overrides the nominal clock.
    auto control = m_values.find(TCK_CONTROL);
    auto khz = m_values.find(TCK_KHZ);
    if (control != m_values.end() && control->second != 0 && khz != m_values.end() && khz->second != 0) {
        // The stored value is in kHz: 2000 becomes 2000000 Hz, whatever "JtagClock" holds.
        m_clock_hz = khz->second * 1000u;
        return;
    }
    auto clock = m_values.find(JTAG_CLOCK);
    m_clock_hz = (clock != m_values.end() && clock->second != 0) ? clock->second : DEFAULT_JTAG_CLOCK_HZ;
}

void SCX_PARAMETERS::apply_auto_adjust()
{
    auto on = m_values.find(AUTO_ADJUST);
    if (!m_auto_adjust_target || on == m_values.end() || on->second == 0) return;
    // Written straight to the map, past the handler and the history. The target is then cleared,
    // so one target changes the clock once.
    m_values[JTAG_CLOCK] = *m_auto_adjust_target;
    m_auto_adjust_target.reset();
    note_clock();
}
