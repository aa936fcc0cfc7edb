#pragma once
// Local debug output: off unless the host or a test installs a debug sink.
#include <cstdarg>
#include <functional>
#include <string>

using MSG_DEBUG_SINK = std::function<void(const char* tag, int level, const std::string& line)>;

// Installs the debug sink and returns the previous one; an empty function turns output off.
MSG_DEBUG_SINK msg_set_debug_sink(MSG_DEBUG_SINK sink);

// printf-style debug line under a tag.
void msg_local_vdebug(const char* tag, int level, const char* fmt, va_list args);
void msg_local_debug(const char* tag, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
