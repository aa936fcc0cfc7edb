#pragma once
// Sleeps through the clock of the general library, so a test clock makes the wait
// instant and moves its time on instead.
#include "base_types/base_types.h"

void thr_sleep(u32 milliseconds);
