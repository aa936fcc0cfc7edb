/*
 * Answers lookups on the tables of one adapter without changing them. A miss is an ordinary
 * result: a negative channel, false, or a null list pointer. A returned list belongs to the
 * mapping, so it must not outlive it.
 */
#include "prog_fileio/pgmio_adapter_mapping.h"

namespace {

template <typename LIST>
const LIST* find_list(const std::map<u32, LIST>& lists, u32 code)
{
    auto it = lists.find(code);
    return it == lists.end() ? nullptr : &it->second;
}

}  // namespace

i32 PGMIO_ADAPTER_MAPPING::get_pin_to_channel(const char* name) const
{
    // Tested first because the lookup builds a std::string from name, which is undefined for a
    // null pointer.
    if (name == nullptr)
        return -1;
    auto it = m_channels.find(name);
    return it == m_channels.end() ? -1 : it->second;
}

bool PGMIO_ADAPTER_MAPPING::is_device_supported(u32 code, u32 code2) const
{
    // A code listed for every second code is enough; otherwise the exact pair must be present, so
    // {5, 1} alone does not admit {5, 2}.
    return m_any_second_code.count(code) != 0 || m_devices.count({code, code2}) != 0;
}

bool PGMIO_ADAPTER_MAPPING::is_die_type_supported(u32 code) const
{
    return m_die_types.count(code) != 0;
}

const std::vector<PGMIO_CHANNEL_PIN_PAIR>* PGMIO_ADAPTER_MAPPING::get_p2c_list(u32 code) const
{
    return find_list(m_p2c, code);
}

const std::vector<PGMIO_PIN_MASK>* PGMIO_ADAPTER_MAPPING::get_sdin_list(u32 code) const
{
    return find_list(m_sdin, code);
}

const std::vector<PGMIO_PIN_MASK>* PGMIO_ADAPTER_MAPPING::get_rdin_list(u32 code) const
{
    return find_list(m_rdin, code);
}

const std::vector<PGMIO_PIN_MASK>* PGMIO_ADAPTER_MAPPING::get_sco_list(u32 code) const
{
    return find_list(m_sco, code);
}

const std::vector<PGMIO_PIN_MASK>* PGMIO_ADAPTER_MAPPING::get_rdo_sdo_list(u32 code) const
{
    return find_list(m_rdo_sdo, code);
}
