#pragma once
// What each element of an operation asked for and what the steps did on it: an
// element that asked for an operation no step performed makes the operation fail,
// whichever family passed it over.
#include "base_types/base_types.h"

#include <map>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

class DORV_PERFORMED_WORK {
public:
    // The operations the record follows: program, verify, blank-check, examine, the
    // security step and erase.
    static constexpr u32 OPERATIONS = 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x80;

    // Records what every element of the chain asks for (itself and its children).
    explicit DORV_PERFORMED_WORK(const std::vector<PGM_CHAIN_ELEMENT*>& chain);

    // The operations of `operations` are done on the element.
    void performed(const PGM_CHAIN_ELEMENT* element, u32 operations);
    // Every operation the element asked for is done on it.
    void performed_all(const PGM_CHAIN_ELEMENT* element);

    // The asked operations of an element in chain still not done (0 for one that asked
    // nothing or that the unified engine took).
    u32 missing(const PGM_CHAIN_ELEMENT* element) const;
    // Posts one error per element of chain with asked operations not done, naming the
    // element, its position and the operations; true when there is none.
    bool check(const std::vector<PGM_CHAIN_ELEMENT*>& chain) const;

    // The operations an element asks for, of OPERATIONS.
    static u32 asked(const PGM_CHAIN_ELEMENT& element);
    // The operations the element's flash sections ask for while its file names no
    // loader to reach the flash (such as the option sfl): no family can do them. 0 for
    // an element that names a loader or that the unified engine takes.
    static u32 flash_without_loader(const PGM_CHAIN_ELEMENT& element);
    // Posts that the element at position (0-based) was passed over for the operations,
    // and, when they are its flash sections' and it names no loader, why.
    static void post_not_performed(const PGM_CHAIN_ELEMENT& element, u32 position, u32 operations);
    // "program, verify" and so on, in the order of the steps.
    static std::string operation_names(u32 operations);

private:
    struct RECORD {
        u32 asked = 0;
        u32 performed = 0;
    };
    std::map<const PGM_CHAIN_ELEMENT*, RECORD> m_records;
};
