#pragma once
// The command queue of a ZELMS device in a programming adapter: pin commands (a letter
// and a small payload) are queued and sent in batches through the JTAG client's
// parameter interface, the batch's letters naming the parameter ("<letters>M") and the
// payloads forming its data; read commands ("a") bring back the levels of the device's
// serial outputs in the same exchange. The pin sequences of the device (power-up,
// voltages and timing, row selection, serial write and read of a row, the programming
// pulse, the bulk erase) are built on it.
#include "base_types/base_types.h"
#include "prog_fileio/pgmio_adapter_mapping.h"
#include "scan_client/scan_client.h"

#include <string>
#include <vector>

class DORV_ADAPTER;

struct DORV_ZELMS_COMMAND {
    std::vector<u8> payload;
    char letter = 0;
};

class DORV_ZELMS_COMMANDS {
public:
    static constexpr u32 MAX_BATCH_COMMANDS = 120;
    static constexpr u32 MAX_BATCH_BYTES = 3000;
    // The device whose pins need their own stepping pattern for the output shift.
    static constexpr u32 DEVICE_725 = 725;

    // adapter: writes the socket voltages (may be null when no voltages are written).
    DORV_ZELMS_COMMANDS(SCX_CHAIN* hardware_chain, const PGMIO_ADAPTER_MAPPING& mapping, u32 device_number,
                        DORV_ADAPTER* adapter);

    // The named pins of the adapter and of the device in its socket.
    void set_pins(std::vector<PGMIO_CHANNEL_PIN_PAIR> pins) { m_pins = std::move(pins); }
    const std::vector<PGMIO_CHANNEL_PIN_PAIR>& pins() const { return m_pins; }
    // Case-insensitive; the last matching pair wins; -1 when none matches.
    i32 pin_by_name(const char* name) const;

    // Queueing: one command each.
    bool set_pin(i32 pin, u32 level) { return queue_word('j', pin_word(pin, level)); }
    bool set_pin_mode(i32 pin, u32 value) { return queue_word('i', pin_word(pin, value)); }
    bool pulse_pin(i32 pin, u32 count) { return queue_word('L', pin_word(pin, count)); }
    bool set_port(u32 a, u32 b, u32 c) { return queue_word('N', a << 16 | b << 8 | c); }
    bool wait_us(u32 microseconds) { return queue_word('y', microseconds); }
    bool write_group(u32 group, u32 bits);
    bool write_group_enable(u32 group, u32 bits);
    bool queue_read();
    size_t pending() const { return m_pending.size(); }

    // Sends every pending command; the "a" answers go to results (count slots, 16 or
    // 80). A client error is posted and ends the flush with false.
    bool flush(u32* results = nullptr, u32 count = 0);

    bool write_rdin(u32 value);
    bool write_sdin(u32 value);
    bool set_sk(u32 level);
    bool set_lpt(u32 level);
    bool set_bem(u32 level);
    bool select_row(u32 row);
    // One row's serial readout of n words (16 or 80).
    bool read_words(u32* out, u32 n);
    // Shifts the row's words in (16 are spread over 80 positions) and pulses them.
    bool program_row(const u32* words, u32 n);
    bool power_up(u32 vcc);
    bool set_timing(u32 mode, u32 pulse_ms, u32 vcc, u32 a, u32 b, u32 c);
    bool setup_channel_groups();
    bool bulk_erase(u32 terase_ms, u32 options);
    bool set_t(u32 low, u32 high);

    u32 current_row() const { return m_current_row; }
    void set_current_row(u32 row) { m_current_row = row; }
    u32 pulse_ms() const { return m_pulse_ms; }
    void set_pulse_ms(u32 ms) { m_pulse_ms = ms; }

    // Channel group of pin p and its bit; the groups visited for a count, in order.
    static u32 group_of(i32 pin) { return (pin < 40 ? 3u : 6u) + u32(pin) / 8; }
    static u32 bit_of(i32 pin) { return 1u << (u32(pin) % 8); }
    static std::vector<u32> groups(u32 count);
    // A voltage above 5,000 mV stretched by 1/divisor of the excess.
    static u32 stretch(u32 millivolts, u32 divisor)
    {
        return millivolts > 5000 ? millivolts + (millivolts - 5000) / divisor : millivolts;
    }

private:
    static u32 pin_word(i32 pin, u32 value) { return u32(pin) << 8 | (value & 0xFF); }
    bool queue_word(char letter, u32 word);
    bool queue_words(char letter, u32 first, u32 second);
    // A named pin; a missing one posts a message and gives -1.
    i32 need_pin(const char* name) const;
    bool write_bus(const std::vector<PGMIO_PIN_MASK>* list, const char* what, u32 value);
    bool shift_output();
    bool send_batch(size_t first, size_t end, u32* results, u32 count, u32& data_index);

    SCX_CHAIN* m_chain;
    const PGMIO_ADAPTER_MAPPING& m_mapping;
    u32 m_device;
    DORV_ADAPTER* m_adapter;
    std::vector<PGMIO_CHANNEL_PIN_PAIR> m_pins;
    std::vector<DORV_ZELMS_COMMAND> m_pending;
    u32 m_current_row = 0;
    u32 m_pulse_ms = 0;
};
