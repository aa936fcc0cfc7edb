/*
 * Holds a set of suppressed ids behind a mutex that the query and both changes take.
 */
#include "base_messages/msg_index.h"

MSG_INDEX& MSG_INDEX::get_default_index()
{
    static MSG_INDEX index;
    return index;
}

bool MSG_INDEX::is_suppressed(u32 id) const
{
    std::lock_guard lock(m_mutex);
    return m_suppressed.count(id) != 0;
}

void MSG_INDEX::set_suppressed(u32 id, bool suppressed)
{
    std::lock_guard lock(m_mutex);
    // Suppression isn't counted: one call with false undoes repeated suppressions, and erasing an
    // absent id does nothing.
    if (suppressed)
        m_suppressed.insert(id);
    else
        m_suppressed.erase(id);
}

void MSG_INDEX::clear_suppressed()
{
    std::lock_guard lock(m_mutex);
    m_suppressed.clear();
}
