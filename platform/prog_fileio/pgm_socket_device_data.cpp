#include "prog_fileio/pgm_socket_device_data.h"

#include "prog_fileio/pgm_device_table.h"

#include <map>

namespace {

// A pin table: word 2 is the socket supply ("z"), words 5..68 the four supply values
// (mV) of each pin step; unlisted words are 0.
using WORDS = std::vector<std::pair<u32, u16>>;

PGMIO_ADAPTER_PIN_TABLE pins_with_id(u16 supply, const WORDS& words, u32 id_value, u32 id_mask);

PGMIO_ADAPTER_PIN_TABLE pins(u16 supply, const WORDS& words, u32 part)
{
    return pins_with_id(supply, words, part != 0 ? pgm_table_idcode(0, part) : 0, part != 0 ? 0x0FFFFFFFu : 0);
}

PGMIO_ADAPTER_PIN_TABLE pins_with_id(u16 supply, const WORDS& words, u32 id_value, u32 id_mask)
{
    std::vector<u16> table(69, 0);
    table[2] = supply;
    for (const auto& [k, v] : words)
        table[k] = v;
    return PGMIO_ADAPTER_PIN_TABLE(std::move(table), id_value, id_mask);
}

// Step values shared by the 5-volt EPROMs and CPLDs: step 1 reads (5.0 V), step 2
// programs (Vpp 12.5 V), steps 3..15 margin at 4.75 V.
const WORDS& five_volt_steps()
{
    static const WORDS steps = {
        {5, 5000}, {6, 5000}, {7, 5000}, {8, 5000},      {9, 5000},   {10, 12500}, {11, 5000},
        {12, 5000}, {13, 4750}, {14, 4750}, {16, 4750},  {17, 4750},  {18, 5250},  {19, 5250},
        {21, 5250}, {22, 5250}, {23, 4750}, {24, 12500}, {26, 4750},  {27, 4750},  {28, 5000},
        {29, 12500}, {30, 5000}, {31, 5000},
    };
    return steps;
}

const std::map<std::string, PGM_SOCKET_DEVICE_DATA>& table()
{
    // The ID codes match the device table's rows, version ignored.
    static const std::map<std::string, PGM_SOCKET_DEVICE_DATA> data = {
        {"VQ1-C16", {322, 0, {pins(5000, five_volt_steps(), 0xC116)}}},
        // Mapping 1: the device alone in its socket, reached only through the adapter.
        {"VQ2-C64", {323, 0, {pins(5000, five_volt_steps(), 0xC264), pins(5000, five_volt_steps(), 0xC264)}}},
        {"VQ2-C64L", {324, 0, {pins(3300, five_volt_steps(), 0xC265)}}},
        {"ZLA-A32", {1160, 0, {pins(5000, five_volt_steps(), 0xB332)}}},
        {"ZLE-C28", {1152, 0, {pins(5000, five_volt_steps(), 0xB528)}}},
        {"ZLE-G32", {1153, 0, {pins(5000, five_volt_steps(), 0xB532)}}},
        {"ZLB-D56", {1154, 0, {pins(3300, five_volt_steps(), 0xB656)}}},
        {"ZLB-G16", {1161, 0, {pins(3300, five_volt_steps(), 0xB616)}}},
        {"ZLA-B64", {1162, 0, {pins(5000, five_volt_steps(), 0), pins(5000, five_volt_steps(), 0)}}},
        {"ZLS-S32", {2111, 0, {pins(5000, five_volt_steps(), 0)}}},
        // ZELMS CPLDs: the adapter knows them by their device numbers; family 45 sits
        // in the second mapping.
        {"ZLS-T14", {714, 0, {pins(5000, {}, 0)}}},
        {"ZLS-T25", {725, 0, {pins(5000, {}, 0)}}},
        {"ZLS-T26", {726, 0, {pins(5000, {}, 0), pins(5000, {}, 0)}}},
        {"ZLS-T27", {727, 0, {pins(5000, {}, 0)}}},
        {"ZLS-T29", {729, 0, {pins(5000, {}, 0)}}},
        {"ZLS-T30", {730, 0, {pins(5000, {}, 0)}}},
        {"ASH-F04", {1172, 0, {pins(3300, {}, 0xD104)}}},
        {"ASC-S16", {1180, 0, {pins(3300, {}, 0)}}},
    };
    return data;
}

}  // namespace

const PGM_SOCKET_DEVICE_DATA* pgm_socket_device_data(const std::string& device_name)
{
    auto it = table().find(device_name);
    return it == table().end() ? nullptr : &it->second;
}
