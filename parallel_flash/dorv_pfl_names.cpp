// CFI flash names and the flash count, and the host's entry points for them.
#include "parallel_flash/dorv_pfl_algorithm.h"

#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_element.h"

namespace {

// Works out flash names from measured sizes and counts the flashes behind a loader. A name query
// hangs placeholder children on the chain element, runs init to fill m_flash_size_bits, turns the
// sizes into names, then ends the session and clears the children's operations. The host entry
// points build a fresh chain and algorithm for each call, so no algorithm state carries over
// between queries.
constexpr const char* PLACEHOLDER_NAME = "CFI_1Gb";
constexpr const char* PLACEHOLDER_LIST_NAME = "CFI_1GB";

// Whole gigabits only: 512 gives "512Mb", 1024 gives "1Gb", and 1536 also gives "1Gb" because the
// shift drops the remainder.
std::string size_name(u32 mbit)
{
    if (mbit < 1024)
        return dorv_format_to_string("%dMb", mbit);
    return dorv_format_to_string("%dGb", mbit >> 10);
}

}  // namespace

std::string DORV_PFL_ALGORITHM::get_cfi_name_of_device(u32 position)
{
    PGM_CHAIN_ELEMENT* element = element_at(position);
    if (element == nullptr)
        return {};
    element->setup_cfi_child_device(PLACEHOLDER_NAME, true, 0);
    // While set, wait_flash_access_granted neither posts its waiting message nor reports a
    // timeout, so a failed query stays quiet there.
    m_cfi_name_query = true;
    const bool ok = init(position) != 0;
    m_cfi_name_query = false;
    // Bits to megabits; 0 stands for a failed init, no sizes or less than 1 Mbit, and leaves the
    // name empty.
    u32 mbit = ok && !m_flash_size_bits.empty() ? static_cast<u32>(m_flash_size_bits[0] >> 20) : 0;
    std::string name;
    if (mbit == 0) {
        element->set_flag(PGM_FLAG_CFI_NAMED, false);
    } else if (m_virtual_32bit) {
        // The size covers a pair, so each half is named: 2048 becomes "2*CFI_1Gb". Halves above 2
        // Gb are capped, so 8192 gives "2*CFI_2Gb".
        mbit /= 2;
        name = "2*CFI_" + (mbit < 1024 ? size_name(mbit) : dorv_format_to_string("%dGb", std::min<u32>(mbit >> 10, 2)));
    } else {
        name = "CFI_" + size_name(mbit);
    }
    end(position);
    element->set_bitfield(nullptr);
    element->set_child_operation_mask(0, position);
    // The placeholder children ask for nothing once the name is known.
    for (u32 i = 0; i < element->get_n_children(); ++i)
        element->set_child_operation_mask(0, i);
    return name;
}

void DORV_PFL_ALGORITHM::get_cfi_names(std::vector<std::string>* names, u32 position, u32 n)
{
    if (names == nullptr)
        return;
    names->assign(n, std::string());
    PGM_CHAIN_ELEMENT* element = element_at(position);
    if (element == nullptr) {
        names->clear();
        return;
    }
    element->setup_cfi_child_devices(PLACEHOLDER_LIST_NAME, true, n);
    m_cfi_name_query = true;
    const bool ok = init(position) != 0;
    m_cfi_name_query = false;
    // All or nothing: one missing or zero size empties the whole list, so callers get n names or
    // none.
    bool all = ok && m_flash_size_bits.size() >= n;
    for (u32 i = 0; all && i < n; ++i) {
        const u32 mbit = static_cast<u32>(m_flash_size_bits[i] >> 20);
        if (mbit == 0)
            all = false;
        else
            (*names)[i] = "CFI_" + size_name(mbit);
    }
    if (!all) {
        element->set_flag(PGM_FLAG_CFI_NAMED, false);
        names->clear();
    }
    end(position);
    element->set_bitfield(nullptr);
    element->set_child_operation_mask(0, position);
    for (u32 i = 0; i < element->get_n_children(); ++i)
        element->set_child_operation_mask(0, i);
}

u32 DORV_PFL_ALGORITHM::get_n_cfi_flash(u32 position)
{
    m_pfl_found = false;
    m_n_flash = 0;
    set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, false, false);
    if (discover(position, false))
        m_n_flash = read_n_flash();
    // Runs even when discovery failed; close_session first sends the idle clocks still pending.
    report_jtag_error(close_session());
    // Forgets the cached instruction, so node_ir loads a code such as 49 in the next session
    // instead of skipping it as a repeat.
    m_current_ir = 255;
    return m_pfl_found ? m_n_flash : 0;
}

// ---- host entry points --------------------------------------------------------------

std::string DORV_PROGRAMMER::get_cfi_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index)
{
    // Declared before the algorithm, which holds its address, so it is destroyed after it.
    DORV_JTAG_CHAIN jtag_chain(chain);
    DORV_PFL_ALGORITHM algorithm(this, &jtag_chain, get_chain_id(), static_cast<u32>(get_scx_pid()), 1);
    return algorithm.get_cfi_name_of_device(index);
}

void DORV_PROGRAMMER::get_cfi_name_list(std::vector<std::string>* names, std::vector<PGM_CHAIN_ELEMENT*> chain,
                                        unsigned int index, unsigned int count)
{
    DORV_JTAG_CHAIN jtag_chain(chain);
    DORV_PFL_ALGORITHM algorithm(this, &jtag_chain, get_chain_id(), static_cast<u32>(get_scx_pid()), 1);
    algorithm.get_cfi_names(names, index, count);
}

unsigned int DORV_PROGRAMMER::get_n_cfi_flash(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index)
{
    DORV_JTAG_CHAIN jtag_chain(chain);
    DORV_PFL_ALGORITHM algorithm(this, &jtag_chain, get_chain_id(), static_cast<u32>(get_scx_pid()), 1);
    return algorithm.get_n_cfi_flash(index);
}
