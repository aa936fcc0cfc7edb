/*
 * Formats printf-style debug lines and hands them to one process-wide sink. An atomic flag mirrors
 * whether a sink is set, so calls made while output is off return before any formatting or
 * locking. msg_local_debug only packs its arguments for msg_local_vdebug.
 */
#include "base_messages/msg_debug.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

std::mutex& debug_mutex()
{
    static std::mutex m;
    return m;
}

MSG_DEBUG_SINK& debug_sink()
{
    static MSG_DEBUG_SINK sink;
    return sink;
}

std::atomic<bool> g_debug_on{false};

}  // namespace

MSG_DEBUG_SINK msg_set_debug_sink(MSG_DEBUG_SINK sink)
{
    std::lock_guard lock(debug_mutex());
    MSG_DEBUG_SINK previous = std::move(debug_sink());
    g_debug_on = static_cast<bool>(sink);
    debug_sink() = std::move(sink);
    return previous;
}

void msg_local_vdebug(const char* tag, int level, const char* fmt, va_list args)
{
    if (!g_debug_on.load(std::memory_order_relaxed) || fmt == nullptr)
        return;
    va_list copy;
    // Measuring uses up a va_list, so the first pass runs on a copy and args stays usable for the
    // second.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string line;
    if (n > 0) {
        std::vector<char> buf(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), fmt, args);
        line.assign(buf.data(), static_cast<std::size_t>(n));
    }
    // The sink is copied under the lock and called outside it, so it may install another sink
    // without deadlock. The check below covers a sink removed since the flag was read.
    MSG_DEBUG_SINK sink;
    {
        std::lock_guard lock(debug_mutex());
        sink = debug_sink();
    }
    if (sink)
        sink(tag ? tag : "", level, line);
}

void msg_local_debug(const char* tag, int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    msg_local_vdebug(tag, level, fmt, args);
    va_end(args);
}
