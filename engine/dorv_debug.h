#pragma once
// The engine's debug print and its report of broken invariants.
#include "engine/dorv_format.h"

// One printf-style debug line under the tag "DORV"; every caller passes level 2.
// Lines with std::string values or mixed types are built first with
// dorv_format_to_string and printed with the format "%s".
void dorv_debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reports a broken invariant with the tag "DORV" and does not return. The file is
// reported by its name without directory and extension ("dorv_algorithm").
[[noreturn]] void dorv_internal_error(const char* expression, const char* file, int line);

// DORV_INTERNAL_ERROR("Unsupported mode") reports the text as the expression;
// DORV_ASSERT(device != NULL) reports "device != NULL" when the condition fails.
#define DORV_INTERNAL_ERROR(expression_text) dorv_internal_error(expression_text, __FILE__, __LINE__)
#define DORV_ASSERT(condition)                                    \
    do {                                                          \
        if (!(condition))                                         \
            dorv_internal_error(#condition, __FILE__, __LINE__); \
    } while (false)
