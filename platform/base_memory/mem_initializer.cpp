/*
 * Keeps a process-wide count of live MEM_INITIALIZER objects per group name: the constructor adds
 * one, the destructor takes one off, and group_count reads the tally, each under the table's
 * mutex.
 */
#include "base_memory/mem_initializer.h"

#include <map>
#include <mutex>

namespace {

struct GROUPS {
    std::mutex mutex;
    std::map<std::string, u32> counts;
};

// Leaked on purpose: initializers of other modules may be destroyed after this
// translation unit's statics.
GROUPS& groups()
{
    static GROUPS* g = new GROUPS;
    return *g;
}

}  // namespace

MEM_INITIALIZER::MEM_INITIALIZER(const char* group) : m_group(group ? group : "")
{
    auto& g = groups();
    std::lock_guard lock(g.mutex);
    ++g.counts[m_group];
}

MEM_INITIALIZER::~MEM_INITIALIZER()
{
    auto& g = groups();
    std::lock_guard lock(g.mutex);
    // The last object of a group takes the entry with it: two objects leave a count of 2, then 1,
    // then no entry.
    if (auto it = g.counts.find(m_group); it != g.counts.end() && --it->second == 0)
        g.counts.erase(it);
}

u32 MEM_INITIALIZER::group_count(const std::string& group)
{
    auto& g = groups();
    std::lock_guard lock(g.mutex);
    auto it = g.counts.find(group);
    return it == g.counts.end() ? 0 : it->second;
}
