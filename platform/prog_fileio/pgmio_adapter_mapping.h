#pragma once
// What a programming adapter is: its id, the channels its pins are wired to, the
// devices it takes and, per device code, the socket pins each device role uses. Read
// from the adapter-data file (pgmio_adapter_data_format.md) by the adapter manager.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A named pin and its number (a socket pin).
struct PGMIO_CHANNEL_PIN_PAIR {
    std::string name;
    i32 number = 0;
};

// A pin of a bus list with the data bits it carries.
struct PGMIO_PIN_MASK {
    i32 pin = 0;
    u32 mask = 0;
};

class PGMIO_ADAPTER_MAPPING {
public:
    // Socket pins a bit table can hold (128 words of 16 bits).
    static constexpr i32 MAX_PINS = 2048;

    u32 id() const { return m_id; }
    const std::string& name() const { return m_name; }
    // The adapter's kind byte (122: the adapter powers the socket itself).
    u8 kind_byte() const { return m_kind; }
    // Channel groups of the adapter's pin driver.
    u8 channel_group_count() const { return m_groups; }

    // Channel of a named adapter pin; negative when the adapter has no such pin.
    i32 get_pin_to_channel(const char* name) const;
    bool is_device_supported(u32 code, u32 code2) const;
    bool is_die_type_supported(u32 code) const;

    // {pin name, socket pin} of every pin wired to a channel.
    const std::vector<PGMIO_CHANNEL_PIN_PAIR>& get_channel_pin_list() const { return m_channel_pins; }
    // Per device code; null when the adapter has no such list for the code.
    const std::vector<PGMIO_CHANNEL_PIN_PAIR>* get_p2c_list(u32 code) const;
    const std::vector<PGMIO_PIN_MASK>* get_sdin_list(u32 code) const;
    const std::vector<PGMIO_PIN_MASK>* get_rdin_list(u32 code) const;
    const std::vector<PGMIO_PIN_MASK>* get_sco_list(u32 code) const;
    const std::vector<PGMIO_PIN_MASK>* get_rdo_sdo_list(u32 code) const;

private:
    friend class PGMIO_ADAPTER_DATA_READER;

    u32 m_id = 0;
    std::string m_name;
    u8 m_kind = 0;
    u8 m_groups = 0;
    std::vector<PGMIO_CHANNEL_PIN_PAIR> m_channel_pins;
    std::map<std::string, i32> m_channels;    // pin name -> channel
    std::set<std::pair<u32, u32>> m_devices;  // {code, second code}
    std::set<u32> m_any_second_code;          // codes taken whatever the second code
    std::set<u32> m_die_types;
    std::map<u32, std::vector<PGMIO_CHANNEL_PIN_PAIR>> m_p2c;
    std::map<u32, std::vector<PGMIO_PIN_MASK>> m_sdin, m_rdin, m_sco, m_rdo_sdo;
};
