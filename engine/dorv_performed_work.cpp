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
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        if (element == nullptr || element->is_skipped())
            continue;
        // An element with no operations still gets a record, with empty masks; a null or skipped
        // one gets none, and later calls for it find nothing to update.
        RECORD& record = m_records[element];
        record.asked = element->get_operation_mask() & OPERATIONS;
        record.flash_asked = flash_asked(*element);
    }
}

u32 DORV_PERFORMED_WORK::asked(const PGM_CHAIN_ELEMENT& element)
{
    return (element.get_operation_mask() & OPERATIONS) | flash_asked(element);
}

u32 DORV_PERFORMED_WORK::flash_asked(const PGM_CHAIN_ELEMENT& element)
{
    u32 operations = 0;
    // The children's masks are merged, so the result tells that some flash section asked for an
    // operation, not which one.
    for (const PGM_CHILD_ELEMENT& child : element.children())
        operations |= child.operation_mask;
    return operations & OPERATIONS;
}

namespace {

// Programming erases first: a family without an erase step of its own erases there.
u32 with_erase(u32 operations)
{
    // Example: a step that reports only program is booked as program and erase, so an element that
    // asked for both has nothing left. The final mask drops bits the record does not follow.
    if ((operations & PGM_OP_PROGRAM) != 0)
        operations |= PGM_OP_ERASE;
    return operations & DORV_PERFORMED_WORK::OPERATIONS;
}

}  // namespace

void DORV_PERFORMED_WORK::performed(const PGM_CHAIN_ELEMENT* element, u32 operations)
{
    const auto it = m_records.find(element);
    if (it == m_records.end())
        return;
    it->second.performed |= with_erase(operations);
    // Both halves are set even when the element has no flash sections. This does no harm, because
    // left() looks only at bits that were asked for.
    it->second.flash_performed |= with_erase(operations);
}

// Leaves flash_performed alone, so operations the flash asked for stay open until performed() or
// performed_all() reports them.
void DORV_PERFORMED_WORK::performed_own(const PGM_CHAIN_ELEMENT* element, u32 operations)
{
    const auto it = m_records.find(element);
    if (it != m_records.end())
        it->second.performed |= with_erase(operations);
}

void DORV_PERFORMED_WORK::performed_all(const PGM_CHAIN_ELEMENT* element)
{
    performed(element, OPERATIONS);
}

std::pair<u32, u32> DORV_PERFORMED_WORK::left(const PGM_CHAIN_ELEMENT* element) const
{
    const auto it = m_records.find(element);
    // The unified engine takes its elements whole and answers for them itself.
    if (it == m_records.end() || element->get_use_unified_engine())
        return {0, 0};
    const RECORD& record = it->second;
    // Example: asked program and verify, performed program and erase leaves verify. The erase that
    // nobody asked for drops out.
    return {record.asked & ~record.performed, record.flash_asked & ~record.flash_performed};
}

bool DORV_PERFORMED_WORK::check(const std::vector<PGM_CHAIN_ELEMENT*>& chain) const
{
    bool all_done = true;
    // Null entries are passed over but still counted, so a reported position matches the place in
    // the chain. The loop goes on after a failure, so one call reports every element with work
    // left.
    for (u32 position = 0; position < chain.size(); ++position) {
        const PGM_CHAIN_ELEMENT* element = chain[position];
        if (element == nullptr)
            continue;
        const auto [own, flash] = left(element);
        if ((own | flash) == 0)
            continue;
        post_not_performed(*element, position, own, flash);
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
    // Only children of the flash block kind count here, while flash_asked takes all children. The
    // result can therefore be smaller than the flash mask.
    for (const PGM_CHILD_ELEMENT& child : element.children())
        if (child.block_kind == PGM_CHILD_BLOCK_FLASH)
            operations |= child.operation_mask;
    return operations & OPERATIONS;
}

void DORV_PERFORMED_WORK::post_not_performed(const PGM_CHAIN_ELEMENT& element, u32 position, u32 own, u32 flash)
{
    // The two masks are joined, so an operation left on both the device and its flash is named
    // once. Position 0 is shown as 1.
    dorv_post(EDORV_OPERATION_NOT_PERFORMED(element.get_name().c_str(), position + 1,
                                            operation_names(own | flash).c_str()));
    // Flash images the file asks for with no loader to take them: the file lacks its
    // loader option.
    if ((flash_without_loader(element) & flash) != 0) {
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
        // The separator goes before every name but the first, so program and verify give "program,
        // verify" and an empty mask gives an empty string.
        if (!names.empty())
            names += ", ";
        names += row.name;
    }
    return names;
}
