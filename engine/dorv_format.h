#pragma once
// Safe printf-style formatting on {fmt}: a format whose arguments do not match never
// throws; the result then reads "(unprintable)" followed by a dump of the format and
// of each argument.
#include "base_types/base_types.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <string>

// Appends the formatted line to out; on any failure appends "(unprintable)" instead
// and returns false.
template <typename... ARGS>
bool format_arg_guarded(std::string& out, const char* format, const ARGS&... args) noexcept
{
    try {
        if (format == nullptr)
            throw fmt::format_error("null format");
        out += fmt::vsprintf(fmt::string_view(format), fmt::make_printf_args(args...));
        return true;
    } catch (...) {
        try {
            out += "(unprintable)";
        } catch (...) {
        }
        return false;
    }
}

// Appends the error line, the format and one "arg[i]: " line per argument, each
// argument in {fmt}'s default presentation ("(unprintable)" for one that fails).
template <typename... ARGS>
void format_error_dump(std::string& out, const char* format, u64 count, const ARGS&... args) noexcept
{
    try {
        out += fmt::format("ERROR: args not compatible with format string\nformat: {}\n",
                           format ? format : "(null)");
        for (u64 i = 0; i < count; ++i) {
            out += fmt::format("arg[{}]: ", i);
            try {
                // "{i}\n" selects argument i.
                const std::string selector = fmt::sprintf("{%d}\n", i);
                out += fmt::format(fmt::runtime(selector), args...);
            } catch (...) {
                out += "(unprintable)\n";
            }
        }
    } catch (...) {
    }
}

template <typename... ARGS>
std::string dorv_format_to_string(const char* format, const ARGS&... args) noexcept
{
    std::string out;
    if (!format_arg_guarded(out, format, args...))
        format_error_dump(out, format, sizeof...(args), args...);
    return out;
}
