#pragma once
// Builds a chain of elements from device names, for hosts and tests that describe
// a chain in code. The chain owns its elements.
#include "dorv/dorv_export.h"
#include "prog_fileio/pgm_chain_element.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class DORV_API PGM_CHAIN {
public:
    PGM_CHAIN() = default;
    // One element per name, in order, chain positions 0..n-1, operation mask 0.
    // A name the device index does not know gives an element without a device
    // (check with all_known()).
    explicit PGM_CHAIN(std::initializer_list<std::string> device_names);
    explicit PGM_CHAIN(const std::vector<std::string>& device_names);

    // Appends an element for a device record (which may be null) and returns it.
    PGM_CHAIN_ELEMENT* add(const PGM_DEVICE* device);
    // Appends an element for a device name; null device when the name is unknown.
    PGM_CHAIN_ELEMENT* add(const std::string& device_name);

    bool all_known() const;
    u32 size() const { return static_cast<u32>(m_elements.size()); }
    PGM_CHAIN_ELEMENT* operator[](u32 index) const { return m_view[index]; }

    // The chain as the engine takes it; positions follow the order.
    std::vector<PGM_CHAIN_ELEMENT*>& elements() { return m_view; }
    std::vector<PGM_CHAIN_ELEMENT*>* get() { return &m_view; }

private:
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> m_elements;
    std::vector<PGM_CHAIN_ELEMENT*> m_view;
};
