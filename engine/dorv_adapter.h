#pragma once
// The programming adapter of a socket programmer: identification, the socket check,
// the pin-voltage writes and the adapter's own set-ups, all through one-letter
// parameters of the JTAG client on the chain handle.
#include "base_types/base_types.h"
#include "scan_client/scan_client.h"

#include <initializer_list>

class PGM_CHAIN_ELEMENT;
class PGM_DEVICE;
class PGMIO_ADAPTER_MAPPING;
class PGMIO_ADAPTER_PIN_TABLE;

class DORV_ADAPTER {
public:
    static constexpr u32 KIND = 9;

    // A pin step: the step (0..15), the bus width (16 writes word a in place of b) and
    // the value the caller wrote with it.
    struct PIN_STEP {
        u32 step = 0;
        u32 bus_width = 0;
        u32 value = 0;
    };

    DORV_ADAPTER(SCX_CHAIN* chain, PGM_CHAIN_ELEMENT* element, const PGMIO_ADAPTER_PIN_TABLE* pins);
    virtual ~DORV_ADAPTER() = default;
    DORV_ADAPTER(const DORV_ADAPTER&) = delete;
    DORV_ADAPTER& operator=(const DORV_ADAPTER&) = delete;

    // Reads the adapter id ("b"), finds its mapping, checks it takes the device and
    // sets the JTAG channels ("C"). Messages for an unknown adapter or device.
    bool identify_adapter();
    bool check_adapter_device() const;
    // Measures the socket's pins: a device present, one only, every expected pin.
    bool check_socket();

    // Pin voltages: first client error, 0 when all went through.
    SCX_ERROR write_pins(u32 a, u32 b, u32 c, u32 d);
    bool apply_pin_step(const PIN_STEP& state);
    // Only on an adapter that powers its socket itself (kind byte 122).
    SCX_ERROR power_up();

    SCX_ERROR set_pin_level(const char* letter, const char* pin, u32 level);
    SCX_ERROR set_t(u32 value) { return set("t", value); }
    SCX_ERROR set_x(u32 value) { return set("x", value); }
    SCX_ERROR set_y(u32 value) { return set("y", value); }
    SCX_ERROR set_a255() { return set("A", 255); }
    SCX_ERROR set_d255() { return set("D", 255); }
    SCX_ERROR set(const char* letter, u32 value);

    // The adapter's set-ups, each from the socket check on.
    bool pin_continuity_setup();
    bool orientation_setup();
    bool byte_bus_setup();

    // Word k of the element's pin table (0 past its end or without one).
    u32 pin_word(u32 k) const;
    const PGMIO_ADAPTER_MAPPING* mapping() const { return m_mapping; }
    const PGM_DEVICE* device() const;
    PGM_CHAIN_ELEMENT* element() const { return m_element; }
    SCX_CHAIN* chain() const { return m_chain; }

protected:
    bool identify(bool reset_first);
    // A sequence of {letter, value} settings; stops at the first client error.
    struct SETTING {
        const char* letter;
        u32 value;
    };
    bool run(std::initializer_list<SETTING> settings);
    // "j" and "i" of a named pin; a pin the adapter does not have is skipped.
    bool drive_pin(const char* pin, bool with_j, u32 j_level, bool with_i, u32 i_level);

    SCX_CHAIN* m_chain = nullptr;
    const PGMIO_ADAPTER_MAPPING* m_mapping = nullptr;
    PGM_CHAIN_ELEMENT* m_element = nullptr;
    const PGMIO_ADAPTER_PIN_TABLE* m_pins = nullptr;
    u32 m_kind = KIND;
};
