/*
 * Turns each call made on the port into one line of text in a shared event list, so a test can
 * compare the whole run with expected strings. Scans drive no hardware: they log their bits, and a
 * capture gives back the bits sent or what the test's function writes. The tap state is kept as a
 * plain variable that resets and state moves overwrite and scans leave alone. Failure statuses and
 * the stop flag are set by the test before the run, and percentages and stop checks are recorded
 * apart from the events.
 */
#pragma once
// A stand-in for the scan engine that records what the interpreter asks of it, as
// readable lines, and captures by loopback (or through a test's own function).
#include "jam_player/dorv_jbi_bits.h"
#include "jam_player/dorv_jbi_port.h"

#include <functional>
#include <string>
#include <vector>

class RECORDING_PORT : public JBI_PORT {
public:
    // What a capture scan reads: by default the bits it sent.
    using CAPTURE = std::function<void(JBI_REGISTER, u32 count, const u8* sent, u8* captured)>;

    std::vector<std::string> events;
    std::vector<i32> percents;
    CAPTURE capture;
    bool stop = false;
    u32 stop_checks = 0;
    i32 fail_scans_with = 0;      // a status every scan returns
    i32 fail_flush_with = 0;
    i32 fail_frequency_with = 0;
    i32 fail_restore_with = 0;
    u32 tap_state = JBI_RESET;

    // The table is indexed by the state's number, so its order must match the state constants;
    // numbers from 16 up give a question mark.
    static std::string state_name(u32 s)
    {
        static const char* const names[] = {"RESET",   "IDLE",     "DRSELECT", "DRCAPTURE", "DRSHIFT", "DREXIT1",
                                            "DRPAUSE", "DREXIT2",  "DRUPDATE", "IRSELECT",  "IRCAPTURE", "IRSHIFT",
                                            "IREXIT1", "IRPAUSE",  "IREXIT2",  "IRUPDATE"};
        return s < 16 ? names[s] : "?";
    }
    // Bits as a hex number, bit 0 lowest: "0xa5"; empty for no bits.
    static std::string bits_text(u32 count, const u8* data, u32 first)
    {
        // No bits give a dash, so the log line keeps its last word.
        if (count == 0)
            return "-";
        std::string hex;
        // Rounds up to whole hex digits: 5 bits give (5 + 3) / 4 = 2 digits, written from the
        // highest down.
        const u32 digits = (count + 3) / 4;
        for (u32 d = digits; d-- > 0;) {
            u32 nibble = 0;
            for (u32 b = 0; b < 4; ++b) {
                const u32 bit = d * 4 + b;
                // Positions past count stay 0 in the top digit. A null data pointer reads as all
                // ones, so 5 bits without data print as "0x1f".
                if (bit < count && (data == nullptr || jbi_get_bit(data, first + bit)))
                    nibble |= 1u << b;
            }
            hex += "0123456789abcdef"[nibble];
        }
        return "0x" + hex;
    }

    void reset_scan_engine() override { events.push_back("RESET_ENGINE"); }
    void reset_tap() override
    {
        events.push_back("RESET_TAP");
        // The state after a reset is idle, not reset, and current_state reports it at once.
        tap_state = JBI_IDLE;
    }
    i32 scan(JBI_REGISTER reg, u32 count, const u8* data, u32 first_bit) override
    {
        events.push_back(std::string(reg == JBI_REGISTER::DR ? "DR " : "IR ") + std::to_string(count) + " " +
                         bits_text(count, data, first_bit));
        return fail_scans_with;
    }
    i32 scan_capture(JBI_REGISTER reg, u32 count, const u8* data, u32 first_bit, u8* out, u32 first_out) override
    {
        events.push_back(std::string(reg == JBI_REGISTER::DR ? "DRC " : "IRC ") + std::to_string(count) + " " +
                         bits_text(count, data, first_bit));
        // One byte more than needed keeps both buffers non-empty when count is 0. The received
        // bits start at zero, so a capture function has to write only the ones.
        std::vector<u8> sent((count + 7) / 8 + 1, 0), got((count + 7) / 8 + 1, 0);
        // Moves the bits down to position 0, so a capture function need not know first_bit.
        jbi_copy_bits(sent.data(), 0, data, first_bit, count);
        if (capture)
            capture(reg, count, sent.data(), got.data());
        else
            got = sent;
        // The captured bits are written even when a failing status is returned.
        jbi_copy_bits(out, first_out, got.data(), 0, count);
        return fail_scans_with;
    }
    i32 set_padding(JBI_PADDING which, i32 count, u32 first_bit, const u8* data) override
    {
        static const char* const names[] = {"DRPRE", "DRPOST", "IRPRE", "IRPOST"};
        // A count of zero or less prints a dash and is not converted to unsigned, where -1 would
        // become a huge length.
        events.push_back(std::string(names[static_cast<int>(which)]) + " " + std::to_string(count) + " " +
                         (count > 0 ? bits_text(static_cast<u32>(count), data, first_bit) : "-"));
        return 0;
    }
    i32 goto_state(u32 state, u32 idle_clocks) override
    {
        // The clock count is left out when it is zero, so a plain move reads "STATE IDLE".
        events.push_back("STATE " + state_name(state) + (idle_clocks ? " " + std::to_string(idle_clocks) : ""));
        tap_state = state;
        return 0;
    }
    u32 current_state() const override { return tap_state; }
    void set_end_state(JBI_REGISTER reg, u32 state) override
    {
        events.push_back(std::string(reg == JBI_REGISTER::DR ? "DRSTOP " : "IRSTOP ") + state_name(state));
    }
    i32 flush() override
    {
        events.push_back("FLUSH");
        return fail_flush_with;
    }
    i32 delay(u32 microseconds) override
    {
        events.push_back("DELAY " + std::to_string(microseconds));
        return JBI_SUCCESS;
    }
    i32 export_value(const char* key, i32 value) override
    {
        events.push_back(std::string("EXPORT ") + key + " " + std::to_string(value));
        return 0;
    }
    void export_array(const char* name, const u8* data, i32 right, i32 left, void* user) override
    {
        // The bounds may come in either order. Right 7 and left 0 give lo 0 and hi 7, so 8 bits
        // are read from bit 0, while the line shows the bounds as they were passed.
        const i32 lo = right < left ? right : left;
        const i32 hi = right < left ? left : right;
        events.push_back(std::string("EXPORTA ") + name + " " + std::to_string(right) + " " + std::to_string(left) + " " +
                         bits_text(static_cast<u32>(hi - lo + 1), data, static_cast<u32>(lo)) +
                         (user != nullptr ? " user" : ""));
    }
    void post_message(const char* text) override { events.push_back(std::string("PRINT ") + text); }
    i32 set_key_program_frequency(u32 hz) override
    {
        events.push_back("FREQUENCY " + std::to_string(hz));
        return fail_frequency_with;
    }
    i32 restore_frequency() override
    {
        events.push_back("RESTORE");
        return fail_restore_with;
    }
    JBI_PROGRESS& progress() override { return m_progress; }
    void report_percent(i32 percent) override { percents.push_back(percent); }
    bool stop_requested() override
    {
        ++stop_checks;
        return stop;
    }
    void release_buffers() override { events.push_back("RELEASE"); }

    // The events without the fixed opening and closing ones.
    std::vector<std::string> body() const
    {
        // Drops the fixed events wherever they stand, then a single FLUSH if it is last.
        // RESET_TAP, "DR 8 0xa5", FLUSH, RELEASE leaves just the scan; an earlier FLUSH stays.
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e != "RESET_ENGINE" && e != "RESET_TAP" && e != "RELEASE")
                out.push_back(e);
        if (!out.empty() && out.back() == "FLUSH")
            out.pop_back();
        return out;
    }

private:
    JBI_PROGRESS m_progress;
};
