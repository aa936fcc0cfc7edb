#pragma once
// The phase marks the VANQ2 and ZELMAE algorithms keep in an element's operation
// record when they make it active: which steps of the sequence it takes part in.
#include "engine/dorv_alg_op_mask.h"

// Sets (selected) or clears the marks of the steps that `operations` (the element's
// operations of those asked) call for.
void dorv_cpld_mark_phases(DORV_ALG_OP_MASK& record, u32 operations, bool selected);
