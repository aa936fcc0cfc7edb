/*
 * Forwards debug lines and broken-invariant reports to the message library under one tag, keeping
 * no state.
 */
#include "engine/dorv_debug.h"

#include "base_messages/msg_debug.h"
#include "base_messages/msg_internal_error.h"

#include <cstdarg>
#include <string>

void dorv_debug(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    msg_local_vdebug("DORV", level, format, args);
    va_end(args);
}

void dorv_internal_error(const char* expression, const char* file, int line)
{
    std::string name = file ? file : "";
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos)
        name.erase(0, slash + 1);
    // Cuts at the first dot: "a.b.cpp" becomes "a". A name starting with a dot stays whole.
    if (auto dot = name.find('.'); dot != std::string::npos && dot > 0)
        name.erase(dot);
    MSG_INTERNAL_ERROR::report(expression, "DORV", name.c_str(), line);
}
