/*
 * Sets and tests family bits in the mask's byte array; both directions use the same byte index and
 * shift, so they must change together.
 */
#include "name_tables/dev_family_mask.h"

#include "base_messages/msg_internal_error.h"

void DEV_FAMILY_MASK::set(u32 family)
{
    if (family == DEV_FAMILY_NONE)
        return;
    if (!(family < DEV_FAMILY_MAX))
        MSG_INTERNAL_ERROR::report("family < DEV_FAMILY_MAX", "DORV", __FILE__, __LINE__);
    // Family 57 gives byte 7 and shift 1, so 0x02 is merged in and other bits stay.
    m_bytes[family / 8] |= static_cast<u8>(1u << (family % 8));
}

void DEV_FAMILY_MASK::set(std::initializer_list<u32> families)
{
    for (u32 family : families)
        set(family);
}

bool DEV_FAMILY_MASK::test(u32 family) const
{
    if (family == DEV_FAMILY_NONE || family >= DEV_FAMILY_MAX)
        return false;
    return (m_bytes[family / 8] >> (family % 8)) & 1u;
}

bool DEV_FAMILY_MASK::empty() const
{
    for (u8 b : m_bytes)
        if (b != 0)
            return false;
    return true;
}
