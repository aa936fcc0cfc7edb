/*
 * Reports a broken invariant by calling the installed handler, if there is one, then printing to
 * stderr and aborting. Handlers are swapped atomically, and one can keep report from reaching the
 * abort only by not returning, for instance by throwing.
 */
#include "base_messages/msg_internal_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<MSG_INTERNAL_ERROR::HANDLER> g_handler{nullptr};
}

void MSG_INTERNAL_ERROR::report(const char* expr, const char* tag, const char* file, int line)
{
    if (HANDLER h = g_handler.load())
        h(expr, tag, file, line);
    // Flushed first because abort need not write out buffered output.
    std::fflush(stdout);
    std::fprintf(stderr, "Internal Error: %s (%s) in %s line %d\n", expr ? expr : "", tag ? tag : "",
                 file ? file : "", line);
    std::fflush(stderr);
    std::abort();
}

MSG_INTERNAL_ERROR::HANDLER MSG_INTERNAL_ERROR::set_handler(HANDLER handler)
{
    return g_handler.exchange(handler);
}

void msg_internal_error_throwing_handler(const char* expr, const char* tag, const char* file, int line)
{
    throw MSG_INTERNAL_ERROR_EXCEPTION(expr ? expr : "", tag ? tag : "", file ? file : "", line);
}
