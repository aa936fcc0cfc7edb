#pragma once
// What each element of an operation asked for and what the steps did on it: an
// element that asked for an operation no step performed makes the operation fail,
// whichever family passed it over. The work of the flash behind an element is kept
// apart from the element's own: configuring the device does not do its flash's.
#include "base_types/base_types.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

class PGM_CHAIN_ELEMENT;

class DORV_PERFORMED_WORK {
public:
    // The operations the record follows: program, verify, blank-check, examine, the
    // security step and erase.
    static constexpr u32 OPERATIONS = 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x80;

    // Records what every element of the chain asks for (itself and its children).
    explicit DORV_PERFORMED_WORK(const std::vector<PGM_CHAIN_ELEMENT*>& chain);

    // The operations of `operations` are done on the element and on its flash.
    void performed(const PGM_CHAIN_ELEMENT* element, u32 operations);
    // The operations of `operations` are done on the element itself, not on its flash.
    void performed_own(const PGM_CHAIN_ELEMENT* element, u32 operations);
    // Every operation the element asked for is done on it.
    void performed_all(const PGM_CHAIN_ELEMENT* element);

    // Posts one error per element of chain with asked operations not done, naming the
    // element, its position and the operations; true when there is none.
    bool check(const std::vector<PGM_CHAIN_ELEMENT*>& chain) const;

    // The operations an element asks for, of OPERATIONS, its own and its flash's.
    static u32 asked(const PGM_CHAIN_ELEMENT& element);
    // The operations the element's flash sections (its children) ask for.
    static u32 flash_asked(const PGM_CHAIN_ELEMENT& element);
    // The operations the element's flash sections ask for while its file names no
    // loader to reach the flash (such as the option sfl): no family can do them. 0 for
    // an element that names a loader or that the unified engine takes.
    static u32 flash_without_loader(const PGM_CHAIN_ELEMENT& element);
    // Posts that the element at position (0-based) was passed over for its own
    // operations and its flash's, and, when its flash's need a loader it does not
    // name, why.
    static void post_not_performed(const PGM_CHAIN_ELEMENT& element, u32 position, u32 own, u32 flash);
    // "program, verify" and so on, in the order of the steps.
    static std::string operation_names(u32 operations);

private:
    struct RECORD {
        u32 asked = 0;  // the element's own
        u32 performed = 0;
        u32 flash_asked = 0;
        u32 flash_performed = 0;
    };
    // The element's own and its flash's asked operations still not done (both 0 for one
    // that asked nothing or that the unified engine took).
    std::pair<u32, u32> left(const PGM_CHAIN_ELEMENT* element) const;
    std::map<const PGM_CHAIN_ELEMENT*, RECORD> m_records;
};
