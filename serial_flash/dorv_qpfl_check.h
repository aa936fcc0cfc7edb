#pragma once
// Broken invariants of the quad-SPI loader: internal errors with the source
// dorv_qpfl_algorithm.
#include "engine/dorv_debug.h"

#define QPFL_FAIL(expression_text) dorv_internal_error(expression_text, "dorv_qpfl_algorithm", __LINE__)
#define QPFL_CHECK(condition)          \
    do {                               \
        if (!(condition))              \
            QPFL_FAIL(#condition);     \
    } while (false)
