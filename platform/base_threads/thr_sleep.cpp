/*
 * Hands the wait to gen_clock() as a chrono duration in milliseconds.
 */
#include "base_threads/thr_sleep.h"

#include "base_general/gen_clock.h"

void thr_sleep(u32 milliseconds)
{
    gen_clock().sleep_for(std::chrono::milliseconds(milliseconds));
}
