// The record of asked and performed operations per element, and the check that
// ends an operation.
#include "engine/dorv_performed_work.h"

#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"

namespace {

struct OPERATION_NAME {
    u32 operation;
    const char* name;
};
// In the order the steps run them.
constexpr OPERATION_NAME OPERATION_NAMES[] = {
    {PGM_OP_ERASE, "erase"},   {PGM_OP_EXAMINE, "examine"}, {PGM_OP_BLANK_CHECK, "blank-check"},
    {PGM_OP_PROGRAM, "program"}, {PGM_OP_VERIFY, "verify"},  {PGM_OP_SECURE, "secure"},
};

}  // namespace

DORV_PERFORMED_WORK::DORV_PERFORMED_WORK(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (element != nullptr && !element->is_skipped())
            m_records[element].asked = asked(*element);
}

u32 DORV_PERFORMED_WORK::asked(const PGM_CHAIN_ELEMENT& element)
{
    u32 operations = element.get_operation_mask();
    for (const PGM_CHILD_ELEMENT& child : element.children())
        operations |= child.operation_mask;
    return operations & OPERATIONS;
}

void DORV_PERFORMED_WORK::performed(const PGM_CHAIN_ELEMENT* element, u32 operations)
{
    const auto it = m_records.find(element);
    if (it == m_records.end())
        return;
    // Programming erases first: a family without an erase step of its own erases there.
    if ((operations & PGM_OP_PROGRAM) != 0)
        operations |= PGM_OP_ERASE;
    it->second.performed |= operations & OPERATIONS;
}

void DORV_PERFORMED_WORK::performed_all(const PGM_CHAIN_ELEMENT* element)
{
    performed(element, OPERATIONS);
}

u32 DORV_PERFORMED_WORK::missing(const PGM_CHAIN_ELEMENT* element) const
{
    const auto it = m_records.find(element);
    // The unified engine takes its elements whole and answers for them itself.
    if (it == m_records.end() || element->get_use_unified_engine())
        return 0;
    return it->second.asked & ~it->second.performed;
}

bool DORV_PERFORMED_WORK::check(const std::vector<PGM_CHAIN_ELEMENT*>& chain) const
{
    bool all_done = true;
    for (u32 position = 0; position < chain.size(); ++position) {
        const PGM_CHAIN_ELEMENT* element = chain[position];
        if (element == nullptr)
            continue;
        const u32 left = missing(element);
        if (left == 0)
            continue;
        post_not_performed(*element, position, left);
        all_done = false;
    }
    return all_done;
}

u32 DORV_PERFORMED_WORK::flash_without_loader(const PGM_CHAIN_ELEMENT& element)
{
    const bool loader = element.is_sfl() || element.has_loader_flag() || element.has_sfl_loader_flag() ||
                        element.has_second_sfl_loader_flag() || element.is_pfl() || element.is_qpfl() ||
                        element.is_npfl() || element.has_ufp_child();
    if (loader || element.get_use_unified_engine())
        return 0;
    u32 operations = 0;
    for (const PGM_CHILD_ELEMENT& child : element.children())
        if (child.block_kind == PGM_CHILD_BLOCK_FLASH)
            operations |= child.operation_mask;
    return operations & OPERATIONS;
}

void DORV_PERFORMED_WORK::post_not_performed(const PGM_CHAIN_ELEMENT& element, u32 position, u32 operations)
{
    dorv_post(EDORV_OPERATION_NOT_PERFORMED(element.get_name().c_str(), position + 1,
                                            operation_names(operations).c_str()));
    // Flash images the file asks for with no loader to take them: the file lacks its
    // loader option.
    const u32 own = element.get_operation_mask() & OPERATIONS;
    if ((own & operations) == 0 && (flash_without_loader(element) & operations) != 0) {
        const std::string why = "the flash section of device " + element.get_name() + " at position " +
                                std::to_string(position + 1) + " needs the serial flash loader (the option sfl)";
        dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
    }
}

std::string DORV_PERFORMED_WORK::operation_names(u32 operations)
{
    std::string names;
    for (const OPERATION_NAME& row : OPERATION_NAMES) {
        if ((operations & row.operation) == 0)
            continue;
        if (!names.empty())
            names += ", ";
        names += row.name;
    }
    return names;
}
