#pragma once
// The message index decides which information and warning ids are suppressed.
// The default index serves the whole process; its calls are thread-safe.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <mutex>
#include <set>

class DORV_API MSG_INDEX {
public:
    static MSG_INDEX& get_default_index();

    bool is_suppressed(u32 id) const;
    void set_suppressed(u32 id, bool suppressed = true);
    void clear_suppressed();

private:
    mutable std::mutex m_mutex;
    std::set<u32> m_suppressed;
};
