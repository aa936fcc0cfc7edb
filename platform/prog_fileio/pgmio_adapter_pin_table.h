#pragma once
// In-socket programming: the pin table an element carries for one programming adapter
// (the values of its set-up steps) and the run-time record that holds them.
#include "base_types/base_types.h"

#include <vector>

class PGMIO_ADAPTER_PIN_TABLE {
public:
    PGMIO_ADAPTER_PIN_TABLE() = default;
    PGMIO_ADAPTER_PIN_TABLE(std::vector<u16> pins, u32 id_value, u32 id_mask)
        : m_pins(std::move(pins)), m_id_value(id_value), m_id_mask(id_mask)
    {
    }

    // The pin table of the adapter (word k is the adapter's k-th pin entry).
    const std::vector<u16>& pins() const { return m_pins; }
    // Word k of the pin table; 0 past the end.
    u16 pin(u32 k) const { return k < m_pins.size() ? m_pins[k] : 0; }
    // The ID code a device answers with through this adapter, under its mask.
    u32 id_value() const { return m_id_value; }
    u32 id_mask() const { return m_id_mask; }
    bool id_matches(u32 id) const { return (id & m_id_mask) == (m_id_value & m_id_mask); }

private:
    std::vector<u16> m_pins;
    u32 m_id_value = 0;
    u32 m_id_mask = 0xFFFFFFFFu;
};

// State of an element that lives only while it is being programmed.
struct PGM_ELEMENT_RUNTIME_INFO {
    std::vector<PGMIO_ADAPTER_PIN_TABLE> adapter_mappings;
    u32 adapter_mapping_index = 0;  // the mapping in use

    const PGMIO_ADAPTER_PIN_TABLE* current_mapping() const
    {
        return adapter_mapping_index < adapter_mappings.size() ? &adapter_mappings[adapter_mapping_index] : nullptr;
    }
};
