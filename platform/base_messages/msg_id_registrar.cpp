/*
 * Maps message ids to kinds in one process-wide table while registrar objects live. The
 * constructor adds an entry per id and remembers it in m_ids; the destructor takes out one entry
 * for each remembered id, and the static queries read under the same mutex.
 */
#include "base_messages/msg_id_registrar.h"

#include <map>
#include <mutex>

namespace {

struct REGISTRY {
    std::mutex mutex;
    // A multimap keeps one entry per registration, so an id held by two registrars stays
    // registered until both are gone.
    std::multimap<u32, MSG_POST_TYPE> kinds;
};

REGISTRY& registry()
{
    static REGISTRY r;
    return r;
}

}  // namespace

MSG_ID_REGISTRAR::MSG_ID_REGISTRAR(const u32* ids, const MSG_POST_TYPE* kinds, u32 count)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (u32 i = 0; i < count; ++i) {
        r.kinds.emplace(ids[i], kinds[i]);
        m_ids.push_back(ids[i]);
    }
}

MSG_ID_REGISTRAR::~MSG_ID_REGISTRAR()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (u32 id : m_ids)
        if (auto it = r.kinds.find(id); it != r.kinds.end())
            r.kinds.erase(it);
}

std::optional<MSG_POST_TYPE> MSG_ID_REGISTRAR::registered_kind(u32 id)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.kinds.find(id);
    if (it == r.kinds.end())
        return std::nullopt;
    return it->second;
}

std::vector<u32> MSG_ID_REGISTRAR::registered_ids()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<u32> ids;
    // Equal keys are neighbours in the multimap, so comparing with the last id drops duplicates:
    // 5, 5, 7 gives 5, 7.
    for (const auto& [id, kind] : r.kinds)
        if (ids.empty() || ids.back() != id)
            ids.push_back(id);
    return ids;
}
