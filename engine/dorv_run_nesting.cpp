/*
 * Counts the guard objects alive on each thread; two or more mean nesting.
 */
#include "engine/dorv_run_nesting.h"

namespace {

thread_local unsigned t_depth = 0;

}  // namespace

DORV_RUN_NESTING::DORV_RUN_NESTING() { ++t_depth; }

DORV_RUN_NESTING::~DORV_RUN_NESTING() { --t_depth; }

bool DORV_RUN_NESTING::nested() { return t_depth > 1; }
