#pragma once
// The library element list a long-lived custom engine of our algorithm library works
// on: one element per chain device, built from its JTAG description only.
#include "base_types/base_types.h"

#include <vector>

struct SCX_CHAIN;
class PGM_CHAIN_ELEMENT;
class PGMALGO_ELEMENT;

class DORV_UNIFIED_CUSTOM_ALGORITHM {
public:
    DORV_UNIFIED_CUSTOM_ALGORITHM(SCX_CHAIN* chain, std::vector<PGM_CHAIN_ELEMENT*>* device_chain);
    ~DORV_UNIFIED_CUSTOM_ALGORITHM();
    DORV_UNIFIED_CUSTOM_ALGORITHM(const DORV_UNIFIED_CUSTOM_ALGORITHM&) = delete;
    DORV_UNIFIED_CUSTOM_ALGORITHM& operator=(const DORV_UNIFIED_CUSTOM_ALGORITHM&) = delete;

    // Rebuilds the elements; false with a message when a device has no JTAG
    // description or an element cannot be made (the list is then empty).
    bool create_elements();
    void remove_elements();

    std::vector<PGMALGO_ELEMENT*>* elements() { return &m_elements; }
    SCX_CHAIN* chain() const { return m_chain; }

private:
    SCX_CHAIN* m_chain;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain;
    std::vector<PGMALGO_ELEMENT*> m_elements;
};
