// Views of the device chain with and without the dummy JTAG positions, and the
// device lookups the host asks the programmer for.
#include "engine/dorv_debug.h"
#include "engine/dorv_programmer.h"

#include "base_files/fio_path.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_jtagapi/japi_manual.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

namespace {

// A dummy position made by a view. Deleting a view frees only these: an element the
// host put in its own chain is never the view's to free, whatever its name.
class DORV_VIEW_DUMMY_ELEMENT final : public PGM_CHAIN_ELEMENT {
public:
    using PGM_CHAIN_ELEMENT::PGM_CHAIN_ELEMENT;
};

// Matches by part name, so it also finds dummy elements the host put in its chain itself. A null
// element or one without a device counts as not dummy, and the callers treat it accordingly.
bool is_dummy_name(const PGM_CHAIN_ELEMENT* element)
{
    return element != nullptr && element->get_device() != nullptr && element->get_name() == PGM_DUMMY_PART_NAME;
}

// The elements are shared with the host's own chain, so numbering a view overwrites the positions
// the host sees until the view is deleted.
void renumber(std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (u32 i = 0; i < chain.size(); ++i)
        if (chain[i] != nullptr)
            chain[i]->m_chain_position = i;
}

// The scanned chain with a new dummy element at every dummy TAP, or null when the
// scan does not describe this chain or the client could not read it.
std::vector<PGM_CHAIN_ELEMENT*>* view_from_scan(JAPI_MANUAL& manual, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    u32 tap_count = 0;
    u32 real_count = 0;
    JAPI_INFO* info = manual.get_chain_info(&tap_count, &real_count);
    // A client error while reading the TAP table is the client's, not a broken invariant.
    if (info == nullptr)
        return nullptr;
    std::unique_ptr<JAPI_INFO, void (*)(JAPI_INFO*)> info_owner(info, &JAPI_MANUAL::free_chain_info);
    // Real TAPs are matched to elements purely by order, which works only when both counts agree.
    // On a mismatch the caller falls back to a plain copy.
    if (real_count != chain.size())
        return nullptr;
    if (tap_count < chain.size())
        dorv_internal_error("count >= DWORD(device_chain->size())", "dorv_engine", __LINE__);

    // The smart pointer owns only the vector, not the elements in it, so the dummies need the
    // explicit cleanup below.
    auto view = std::make_unique<std::vector<PGM_CHAIN_ELEMENT*>>();
    // The dummies made so far go with the view when the scan turns out inconsistent.
    auto fail = [&view](const char* expression, int line) {
        for (PGM_CHAIN_ELEMENT* made : *view)
            if (dynamic_cast<DORV_VIEW_DUMMY_ELEMENT*>(made) != nullptr)
                delete made;
        view->clear();
        // This call does not return, so the code after a failed test never runs with a null device
        // or an index past the chain.
        dorv_internal_error(expression, "dorv_engine", line);
    };
    u32 real_index = 0;
    // With chain {A, B} and TAPs real, dummy, real, the view becomes {A, dummy, B} and real_index
    // ends at 2.
    for (u32 tap = 0; tap < tap_count; ++tap) {
        if (info[tap].dummy != 0) {
            const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(PGM_DUMMY_PART_NAME);
            if (device == nullptr)
                fail("device != NULL", __LINE__);
            view->push_back(new DORV_VIEW_DUMMY_ELEMENT(device));
        } else {
            if (real_index >= chain.size())
                fail("real_index < DWORD(device_chain->size())", __LINE__);
            view->push_back(chain[real_index++]);
        }
    }
    // The test inside the loop catches too many real TAPs; this one catches too few, which would
    // drop elements from the view.
    if (real_index != chain.size())
        fail("real_index == DWORD(device_chain->size())", __LINE__);
    return view.release();
}

}  // namespace

// Appends to out without clearing it and shares the elements. The test is on the base family, not
// on the part name.
void DORV_PROGRAMMER::get_device_chain_without_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>* out)
{
    if (out == nullptr || m_device_chain == nullptr)
        return;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        if (element != nullptr && element->get_device() != nullptr && element->get_base_family() == PGM_DUMMY_FAMILY)
            continue;
        // The size before the push is the element's index in out: {A, dummy, B} into an empty list
        // gives A 0 and B 1. A null element keeps its slot, so check_chain can report it as
        // missing.
        if (element != nullptr)
            element->m_chain_position = static_cast<u32>(out->size());
        out->push_back(element);
    }
}

std::vector<PGM_CHAIN_ELEMENT*>* DORV_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(
    const char* client, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle)
{
    return get_device_chain_with_dummy_jtag_bit(client, chain, chain_handle, nullptr);
}

// The result is a new vector in every case, even when the scan fails, and the caller must hand it
// to delete_device_chain_with_dummy_jtag_bit.
std::vector<PGM_CHAIN_ELEMENT*>* DORV_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(
    const char* client, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle, i32* client_error)
{
    if (chain == nullptr)
        dorv_internal_error("device_chain != NULL", "dorv_engine", __LINE__);
    if (client_error != nullptr)
        *client_error = SCX_OK;
    std::vector<PGM_CHAIN_ELEMENT*>* view = nullptr;
    {
        JAPI_MANUAL manual(client != nullptr ? client : "", chain_handle);
        if (manual.open_chain())
            view = view_from_scan(manual, *chain);
        // Read before close_chain, so the code tells how the open and the scan went, not the
        // close.
        if (client_error != nullptr)
            *client_error = manual.last_error();
        manual.close_chain();
    }
    // Reached when the open failed, the TAP table could not be read or the counts differ. The copy
    // holds the host's own pointers and no new dummies.
    if (view == nullptr)
        view = new std::vector<PGM_CHAIN_ELEMENT*>(*chain);
    renumber(*view);
    return view;
}

// Undoes the numbering of the view: for {A, dummy, B}, B goes from 2 back to 1. A dummy the host
// made is neither freed nor renumbered, and a null element uses up no number.
void DORV_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>*& chain)
{
    if (chain == nullptr)
        return;
    u32 position = 0;
    for (PGM_CHAIN_ELEMENT* element : *chain) {
        if (dynamic_cast<DORV_VIEW_DUMMY_ELEMENT*>(element) != nullptr)
            delete element;
        else if (element != nullptr && !is_dummy_name(element))
            element->m_chain_position = position++;
    }
    delete chain;
    // The pointer is taken by reference and cleared, so a second call with the same variable does
    // nothing.
    chain = nullptr;
}

unsigned long DORV_PROGRAMMER::get_device_chain_dummy_bits(const std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    if (chain == nullptr)
        return 0;
    return static_cast<unsigned long>(std::count_if(chain->begin(), chain->end(), is_dummy_name));
}

// Turns an index among the real devices into an index among all TAPs. For {dummy, A, dummy, B} and
// position 1, two dummies are passed before B, giving 1 + 2 = 3. A null chain or a position past
// the last real device is an internal error.
unsigned long DORV_PROGRAMMER::get_tap_position_in_chain_with_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                                                           unsigned long position)
{
    unsigned long dummies = 0;
    unsigned long real = 0;
    if (chain != nullptr) {
        for (const PGM_CHAIN_ELEMENT* element : *chain) {
            if (is_dummy_name(element)) {
                ++dummies;
                continue;
            }
            if (real == position)
                return position + dummies;
            ++real;
        }
    }
    dorv_internal_error("found", "dorv_engine", __LINE__);
}

// Compares pointers, removes the first match and does not free the element. The elements behind it
// keep their old m_chain_position.
void DORV_PROGRAMMER::remove_device_chain_element(PGM_CHAIN_ELEMENT* element)
{
    if (m_device_chain == nullptr)
        return;
    const auto it = std::find(m_device_chain->begin(), m_device_chain->end(), element);
    if (it != m_device_chain->end())
        m_device_chain->erase(it);
}

bool DORV_PROGRAMMER::lookup_device(PGM_CHAIN_ELEMENT* element, PGMIO_CONFIG_SCHEME scheme, bool use_file_operations,
                                    bool use_file_device, bool quiet)
{
    // The factory takes the two file flags in the opposite order to this method, so they must not
    // be passed straight through.
    return PGM_CHAIN_ELEMENT::create_chain_element(element, use_file_device, nullptr, use_file_operations, scheme, 0,
                                                   quiet, 0);
}

bool DORV_PROGRAMMER::old_lookup_device(PGM_CHAIN_ELEMENT* element)
{
    if (element == nullptr)
        dorv_internal_error("element != NULL", "dorv_engine", __LINE__);
    PGMIO_PROGRAMMING_FILE file;
    std::string error;
    // The error text is dropped: the caller learns only that the lookup failed.
    if (!PGMIO_PROGRAMMING_FILE::read(element->get_file_path(), file, error))
        return false;
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(file.device_name);
    if (device == nullptr)
        return false;
    // Built aside and attached only after the file and the device have both been found, so a
    // failed lookup leaves the element's bitfield and device as they were.
    auto bitfield = std::make_unique<PGMIO_BITFIELD>(element->get_file_path().text());
    bitfield->set_device_name(device->name());
    for (const PGMIO_PROGRAMMING_FILE::SECTION& section : file.sections)
        if (section.kind == PGMIO_PROGRAMMING_FILE::SECTION_DEVICE)
            bitfield->set_data(section.bytes, section.n_bits);
    element->set_bitfield(std::move(bitfield));
    element->set_device(device);
    return true;
}

bool DORV_PROGRAMMER::old_read_cdf(const FIO_PATH&, PGM_PROGRAMMING_MODE&, std::vector<PGM_CHAIN_ELEMENT*>&)
{
    dorv_internal_error("obsolete function", "dorv_engine", __LINE__);
}
