#pragma once
// DORV_UNIFIED_ALGORITHM: the devices our algorithm library (prog_algolib) programs,
// chiefly devices with a secure device manager. It drives no JTAG itself: it mirrors
// the working chain as a list of library elements (index i = chain position i), fills
// each with the device's identity, file, operation map and fuse banks, and runs one
// library object per operation key, stage by stage (one engine type at a time). When
// a configuration switches a TAP in or out just before the configured device, the
// chain and the host's chain follow.
#include "engine/dorv_algorithm.h"
#include "engine/dorv_unified_port.h"
#include "prog_algolib/pgmalgo_element.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PGMIO_BIT_VECTOR;

class DORV_UNIFIED_ALGORITHM : public DORV_ALGORITHM, public DORV_UNIFIED_PORT {
public:
    DORV_UNIFIED_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle);
    ~DORV_UNIFIED_ALGORITHM() override;

    // --- the drive's port ---
    // Elements of the working chain (or dev) with operations for the library.
    u32 work(u32 op_mask, u32 dev) override;
    u32 init(u32 device_index = ALL_DEVICES) override;
    // Removes the elements; the argument is not used.
    bool end(u32 device_index = ALL_DEVICES) override;
    void clear_element_lists() override;
    bool create_elements() override;
    bool program(u32 engine_type, bool* chain_changed) override;
    void remove_elements() override;
    using DORV_ALGORITHM::program;

    // One stage: every element's operations of engine_type (only device_index's when
    // given); 1 on success, 0 on failure.
    int program_stage(u32 engine_type, bool* chain_changed = nullptr, u32 device_index = ~0u);
    // Inserts an element for the TAP the library found at chain position i (its
    // element is partial); the host's chain gets it at the matching position and owns it.
    bool create_unknown_element(u32 i);
    // The operations of an element: key -> engine type. False when the element asks
    // for something the library has no type for (posted).
    bool get_operation_options(PGM_CHAIN_ELEMENT* element, std::map<std::string, PGMALGO_ENGINE_TYPE>& map);
    bool do_operation(const std::string& key, u32 type, u32 flags, PGM_CHAIN_ELEMENT* element,
                      PGMALGO_ELEMENT* algo_element, u32 index);
    static u32 map_puf_type(u32 puf_type) { return puf_type >= 1 && puf_type <= 4 ? puf_type : 0; }

    const std::vector<PGMALGO_ELEMENT*>& algo_elements() const { return m_algo_elements; }

private:
    // Flags word of an element for one stage.
    u32 stage_flags(const PGM_CHAIN_ELEMENT& element, u32 engine_type) const;
    bool gather_inputs(u32 type, u32 flags, const std::string& key, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo);
    // Types 2 and 8: the flash behind the element, with the file's sections that ask
    // for the key's operation.
    bool flash_inputs(u32 type, u32 flags, const std::string& key, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo);
    // Every flash section of the element lies within a flash of flash_bytes; false
    // (posted) for one that runs past its end.
    bool flash_sections_fit(PGM_CHAIN_ELEMENT& element, u64 flash_bytes);
    // The same for an element whose operations reach its flash; true for the others.
    bool flash_fits(PGM_CHAIN_ELEMENT& element, const std::map<std::string, PGMALGO_ENGINE_TYPE>& operations);
    // Type 1: the partial-reconfiguration file's stream; false (posted) for a file
    // that is missing or unusable.
    bool pr_inputs(PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo);
    // The flash or card behind the element: its name and size in bytes; false (posted) when unknown.
    bool secondary_name_and_size(PGM_CHAIN_ELEMENT& element, std::string& name, u64& size);
    // Type 10: the card image, one partition per flash section.
    bool card_inputs(u32 flags, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo);
    bool give_outputs(u32 type, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo);
    // Types 9, 11, 14, 15, 16: certificate and device-information files in and out.
    bool cert_inputs(u32 type, u32 flags, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo);
    bool cert_outputs(u32 type, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo);
    // Types 12 and 13 (dorv_unified_puf.cpp): the `.puf` or `.wkey` file in, the data read back out.
    bool puf_inputs(u32 type, u32 flags, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo);
    bool puf_outputs(u32 type, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo);
    PGMALGO_JTAG_INFO jtag_info_of(const PGM_CHAIN_ELEMENT& element) const;
    void free_operation_buffers();

    std::vector<PGMALGO_ELEMENT*> m_algo_elements;      // owned
    std::deque<PGMIO_BIT_VECTOR*> m_bit_vectors;         // owned
    std::vector<void*> m_buffers;                        // owned (malloc'd)
    void* m_user_pointer = nullptr;                      // handed to every library object
    bool m_counting = false;                             // work() asks; nothing is posted
};
