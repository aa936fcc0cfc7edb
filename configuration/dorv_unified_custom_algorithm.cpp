/*
 * Runs one custom library engine for a chosen device of a chain. unified_custom_engine_init() lets
 * create_elements() describe the chain's devices as library elements, makes an engine from that
 * list and starts it; unified_custom_engine_terminate() stops it and deletes both objects. The
 * engine is built on elements the helper object owns, so the helper has to outlive it. The
 * programmer holds at most one such pair, and both pointers are set only after a successful start.
 */
#include "configuration/dorv_unified_custom_algorithm.h"

#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_algolib/pgmalgo.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_jtag_info.h"

#include <new>
#include <string>

DORV_UNIFIED_CUSTOM_ALGORITHM::DORV_UNIFIED_CUSTOM_ALGORITHM(SCX_CHAIN* chain,
                                                             std::vector<PGM_CHAIN_ELEMENT*>* device_chain)
    : m_chain(chain), m_device_chain(device_chain)
{
    DORV_ASSERT(device_chain != nullptr);
}

DORV_UNIFIED_CUSTOM_ALGORITHM::~DORV_UNIFIED_CUSTOM_ALGORITHM() { remove_elements(); }

// Builds the list completely or leaves it empty, as both failure paths clear it before returning.
// No chain entry is skipped, so an element's list index equals its chain position.
bool DORV_UNIFIED_CUSTOM_ALGORITHM::create_elements()
{
    remove_elements();
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain) {
        const PGM_JTAG_INFO* jtag = element != nullptr ? element->get_jtag_info() : nullptr;
        if (jtag == nullptr) {
            // A host chain may hold a device the table does not describe: a message,
            // not a broken invariant.
            const std::string name = element != nullptr ? element->get_name() : std::string("(none)");
            dorv_post(EDORV_PROCESSING_ERROR(("no JTAG information for " + name).c_str()));
            remove_elements();
            return false;
        }
        PGMALGO_JTAG_INFO info(jtag->ir_length());
        for (u32 k = 0; k < jtag->n_idcodes(); ++k)
            info.add_idcode(jtag->idcode(k).value, jtag->idcode(k).mask, false);
        const PGM_DEVICE* device = element->get_device();
        auto* algo = new (std::nothrow)
            PGMALGO_ELEMENT(element->get_family(), device != nullptr ? device->device_number() : 0, info,
                            static_cast<u32>(m_elements.size()), 0, nullptr);
        if (algo == nullptr) {
            dorv_post(EDORV_PROCESSING_ERROR("Out of memory when generating new device element"));
            remove_elements();
            return false;
        }
        m_elements.push_back(algo);
    }
    return true;
}

void DORV_UNIFIED_CUSTOM_ALGORITHM::remove_elements()
{
    for (PGMALGO_ELEMENT* element : m_elements)
        delete element;
    m_elements.clear();
}

bool DORV_PROGRAMMER::unified_custom_engine_init(std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned device_index,
                                                 PGMALGO_ENGINE_TYPE type)
{
    // A second engine is refused until unified_custom_engine_terminate() has cleared both
    // pointers; overwriting them would leak a running engine.
    if (m_unified_custom_programmer != nullptr || m_unified_custom_engine != nullptr)
        return false;
    if (get_chain_id() == nullptr) {
        dorv_post(EDORV_HARDWARE_UNAVAILABLE("Unknown"));
        return false;
    }
    auto* custom = new (std::nothrow) DORV_UNIFIED_CUSTOM_ALGORITHM(get_chain_id(), &chain);
    if (custom == nullptr) {
        dorv_post(EDORV_PROCESSING_ERROR("Out of memory when making the custom engine"));
        return false;
    }
    if (!custom->create_elements()) {
        delete custom;
        return false;
    }
    PGMALGO* engine = PGMALGO::create_custom_pgmalgo_object(type, custom->elements(), device_index, get_chain_id());
    if (engine == nullptr) {
        dorv_post(EDORV_PROCESSING_ERROR(
            dorv_format_to_string("the algorithm library has no custom engine of type %u for device index %u",
                                  static_cast<unsigned>(type), device_index)
                .c_str()));
        delete custom;
        return false;
    }
    if (!engine->start()) {
        dorv_debug(2, "custom engine of type %u did not start on device index %u", static_cast<unsigned>(type),
                   device_index);
        delete engine;  // without its stop: it never started
        delete custom;
        return false;
    }
    // Ownership passes to the programmer only here; the earlier exits delete what they had made.
    m_unified_custom_programmer = custom;
    m_unified_custom_engine = engine;
    return true;
}

void DORV_PROGRAMMER::unified_custom_engine_terminate()
{
    if (m_unified_custom_engine != nullptr) {
        // A stored engine has started, since unified_custom_engine_init() keeps no other, so it is
        // stopped before its deletion.
        m_unified_custom_engine->stop(0);
        delete m_unified_custom_engine;
        m_unified_custom_engine = nullptr;
    }
    // The helper goes last because it owns the elements the engine was given. Deleting a null
    // pointer does nothing, so a call without an engine has no effect.
    delete m_unified_custom_programmer;
    m_unified_custom_programmer = nullptr;
}
