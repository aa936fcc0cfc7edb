/*
 * Builds each chain element on the heap and keeps two lists in step: one owns the elements, the
 * other holds bare pointers for the engine. Both constructors and the by-name add go through the
 * by-record add, so index and chain position agree while the exposed pointer list is left
 * unedited.
 */
#include "prog_fileio/pgm_chain_builder.h"

#include "prog_fileio/pgm_device_index.h"

#include <algorithm>

PGM_CHAIN::PGM_CHAIN(std::initializer_list<std::string> device_names)
{
    for (const auto& name : device_names)
        add(name);
}

PGM_CHAIN::PGM_CHAIN(const std::vector<std::string>& device_names)
{
    for (const auto& name : device_names)
        add(name);
}

PGM_CHAIN_ELEMENT* PGM_CHAIN::add(const PGM_DEVICE* device)
{
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(device);
    // The size before the push is the new index: 0 for the first element, 1 for the second.
    element->m_chain_position = static_cast<u32>(m_elements.size());
    // The bare pointer is taken first, because the move below leaves element null.
    m_view.push_back(element.get());
    m_elements.push_back(std::move(element));
    return m_view.back();
}

PGM_CHAIN_ELEMENT* PGM_CHAIN::add(const std::string& device_name)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(device_name);
    PGM_CHAIN_ELEMENT* element = add(device);
    // An unknown device keeps the name it was asked by, so the engine can say which.
    if (device == nullptr)
        element->set_user_display_name(device_name);
    return element;
}

bool PGM_CHAIN::all_known() const
{
    return std::all_of(m_elements.begin(), m_elements.end(), [](const auto& e) { return e->get_device() != nullptr; });
}
