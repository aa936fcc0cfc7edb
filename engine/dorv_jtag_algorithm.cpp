#include "engine/dorv_jtag_algorithm.h"

#include "engine/dorv_debug.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"

namespace {

// Run-test-idle clocks after an instruction loaded in mode 1.
constexpr u32 MODE_1_IDLE_CLOCKS = 16;
constexpr u32 IDCODE_BITS = 32;

std::vector<PGM_CHAIN_ELEMENT*>* chain_of(DORV_JTAG_CHAIN* jtag_chain)
{
    // The base keeps a chain it may not change; the scans read it only.
    return jtag_chain ? const_cast<std::vector<PGM_CHAIN_ELEMENT*>*>(&jtag_chain->device_chain()) : nullptr;
}

std::string hex8(u32 value)
{
    return dorv_format_to_string("%08X", value);
}

}  // namespace

DORV_JTAG_ALGORITHM::DORV_JTAG_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain,
                                         SCX_CHAIN* chain_handle, const char* name, const char* description,
                                         const char* version, u8 quiet)
    : DORV_ALGORITHM(owner, chain_of(jtag_chain), chain_handle, name, description, version, quiet),
      m_jtag_chain(jtag_chain)
{
}

DORV_JTAG_ALGORITHM::~DORV_JTAG_ALGORITHM() = default;

bool DORV_JTAG_ALGORITHM::set_active_device(u32, u32)
{
    dorv_internal_error("virtual function not defined", "dorv_jtag_algorithm", __LINE__);
}

bool DORV_JTAG_ALGORITHM::load_ir(u32 symbol, u32 mode, u32* captured)
{
    if (m_jtag_chain == nullptr)
        dorv_internal_error("m_jtag_chain != NULL", "dorv_jtag_algorithm", __LINE__);

    u32 devices_after = 0, ir_bits_after = 0, devices_before = 0, ir_bits_before = 0;
    m_jtag_chain->get_padding(devices_after, ir_bits_after, devices_before, ir_bits_before);
    m_jtag_chain->set_padding(0, 0, 0, 0);

    const auto& chain = device_chain();
    std::vector<const PGM_BIT_ARRAY*> irs(chain.size(), nullptr);
    std::vector<SCX_OPEN*> opens;
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        if (element == nullptr)
            continue;
        const u32 position = element->get_chain_position();
        if (position >= irs.size())
            continue;
        if (op_mask_at(position).active()) {
            irs[position] = &element->instr(symbol);
            opens.push_back(m_open_ids[get_index_of_tap_position(position)]);
        } else {
            irs[position] = &element->instr(0);
        }
    }

    // The scan tells active from bypassed elements by this algorithm's records.
    m_jtag_chain->set_mask(m_op_mask.data());
    const bool ok = m_jtag_chain->load_ir(irs, 0, opens.data(), mode == 1 ? MODE_1_IDLE_CLOCKS : 0, captured);

    m_jtag_chain->set_padding(devices_after, ir_bits_after, devices_before, ir_bits_before);
    return ok;
}

u32 DORV_JTAG_ALGORITHM::read_idcode(u32 device_index, bool display, bool report)
{
    if (m_jtag_chain == nullptr)
        dorv_internal_error("m_jtag_chain != NULL", "dorv_jtag_algorithm", __LINE__);
    set_active_device(device_index, ALL_OPERATIONS);

    const auto& chain = device_chain();
    std::vector<PGM_CHAIN_ELEMENT*> range;
    if (device_index == ALL_DEVICES)
        range.assign(chain.begin(), chain.end());
    else if (device_index < chain.size())
        range.push_back(chain[device_index]);

    for (PGM_CHAIN_ELEMENT* element : range)
        if (element != nullptr)
            element->idcode_ba().resize(op_mask_at(element->get_chain_position()).active() ? IDCODE_BITS : 1);

    if (!load_ir(PGM_INSTR_IDCODE, 1, nullptr))
        return 0;

    // The flush goes to the handle the read went through.
    SCX_OPEN* read_open = nullptr;
    bool ok = true;
    if (device_index != ALL_DEVICES) {
        PGM_CHAIN_ELEMENT* element = range.empty() ? nullptr : range.front();
        if (element != nullptr && op_mask_at(element->get_chain_position()).active()) {
            read_open = m_open_ids[get_index_of_tap_position(element->get_chain_position())];
            ok = m_jtag_chain->read_dr(IDCODE_BITS, element->idcode_ba().bits(), false, 0, read_open, 1);
        }
    } else {
        std::vector<PGM_BIT_ARRAY*> registers(chain.size(), nullptr);
        for (PGM_CHAIN_ELEMENT* element : chain)
            if (element != nullptr && element->get_chain_position() < registers.size())
                registers[element->get_chain_position()] = &element->idcode_ba();
        m_jtag_chain->set_mask(m_op_mask.data());
        read_open = first_open();
        ok = m_jtag_chain->read_dr(registers, false, 0, m_open_ids.data(), 1);
    }
    if (!ok)
        return 0;
    if (read_open != nullptr) {
        const SCX_ERROR error = scx_flush(read_open);
        if (error != SCX_OK) {
            report_jtag_error(error);
            return 0;
        }
    }

    u32 count = 0;
    for (PGM_CHAIN_ELEMENT* element : range) {
        if (element == nullptr)
            continue;
        const u32 position = element->get_chain_position();
        if (!op_mask_at(position).active())
            continue;
        const u32 id = element->idcode_ba().get_data_in_dword(0);
        const std::string found = hex8(id);
        const PGM_JTAG_INFO* jtag = element->get_jtag_info();
        if (jtag != nullptr && jtag->compare_idcode(id)) {
            if (display)
                dorv_post(IDORV_DISPLAY_IDCODE(position + 1, found.c_str()));
            ++count;
            continue;
        }
        if (report) {
            const u32 expected = jtag != nullptr ? jtag->first_idcode() : 0;
            dorv_post(EDORV_DEVICE_IDCODE_ERROR(position + 1, hex8(expected).c_str(), found.c_str()));
        }
        return 0;
    }
    return count;
}
