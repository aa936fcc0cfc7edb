#pragma once
// JTAG-server and adapter parameters of one cable ("JtagClock", "MaxShiftLen", the
// one-letter adapter parameters, ...). A handler (an adapter model) may take some
// names over; the rest are stored. Every set is kept in a history.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DORV_API SCX_PARAMETER_HANDLER {
public:
    virtual ~SCX_PARAMETER_HANDLER() = default;
    // Each returns true when it handled the name.
    virtual bool get_value(const std::string& name, u32& value) { (void)name, (void)value; return false; }
    virtual bool set_value(const std::string& name, u32 value) { (void)name, (void)value; return false; }
    // `buffer` carries the request in and the answer out.
    virtual bool get_bytes(const std::string& name, std::vector<u8>& buffer) { (void)name, (void)buffer; return false; }
    virtual bool set_bytes(const std::string& name, const std::vector<u8>& bytes) { (void)name, (void)bytes; return false; }
};

class DORV_API SCX_PARAMETERS {
public:
    static constexpr u32 DEFAULT_JTAG_CLOCK_HZ = 6000000;

    SCX_PARAMETERS();

    std::optional<u32> get(const std::string& name);
    void set(const std::string& name, u32 value);
    void erase(const std::string& name);
    // Byte form: nullopt when the name was never set (and no handler took it).
    std::optional<std::vector<u8>> get_bytes(const std::string& name, const std::vector<u8>& request);
    void set_bytes(const std::string& name, std::vector<u8> bytes);

    // Every integer set, in order (name, value).
    const std::vector<std::pair<std::string, u32>>& history() const { return m_history; }
    void set_handler(SCX_PARAMETER_HANDLER* handler) { m_handler = handler; }

    // TCK frequency in Hz ("JtagClock", never 0).
    u32 jtag_clock_hz() const { return m_clock_hz; }
    // With "JtagClockAutoAdjust" on, the next chain read changes "JtagClock" to this.
    void set_auto_adjust_target(std::optional<u32> hz) { m_auto_adjust_target = hz; }
    // Applies the auto-adjust (called by the client at a chain read).
    void apply_auto_adjust();

private:
    void note_clock();

    std::map<std::string, u32> m_values;
    std::map<std::string, std::vector<u8>> m_bytes;
    std::vector<std::pair<std::string, u32>> m_history;
    SCX_PARAMETER_HANDLER* m_handler = nullptr;
    u32 m_clock_hz = DEFAULT_JTAG_CLOCK_HZ;
    std::optional<u32> m_auto_adjust_target;
};
