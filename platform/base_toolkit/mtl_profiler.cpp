/*
 * Measures how long a scope lasts and adds it to per-tag totals shared by the process. The
 * constructor stores the start time, the destructor adds one call and the elapsed microseconds,
 * and totals returns a copy.
 */
#include "base_toolkit/mtl_profiler.h"

#include "base_general/gen_clock.h"

#include <map>
#include <mutex>

namespace {

struct TABLE {
    std::mutex mutex;
    std::map<std::string, MTL_PROFILER::TOTALS> totals;
};

TABLE& table()
{
    static TABLE t;
    return t;
}

}  // namespace

MTL_PROFILER::MTL_PROFILER(const char* tag) : m_tag(tag ? tag : ""), m_start(gen_clock().steady_now()) {}

MTL_PROFILER::~MTL_PROFILER()
{
    // Taken before the lock, so waiting for the table isn't measured.
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(gen_clock().steady_now() - m_start);
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto& entry = t.totals[m_tag];
    ++entry.calls;
    entry.time += elapsed;
}

MTL_PROFILER::TOTALS MTL_PROFILER::totals(const std::string& tag)
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.totals.find(tag);
    return it == t.totals.end() ? TOTALS{} : it->second;
}

void MTL_PROFILER::reset()
{
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // A profiler still running adds its whole time to the emptied table when it ends.
    t.totals.clear();
}
