#pragma once
// engage as the demo runs it: stoppable by the signal that ends the demo. The signal
// thread stops a running engage through the programmer's stop flag and waits for it to
// return before the temporary folder goes, so the engine never finds its files gone and
// reports a false file error.
#include "engine/dorv_programmer.h"

#include <chrono>
#include <vector>

bool demo_engage(DORV_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain);

// Called once, by the thread that ends the process on a signal: from now on no engage
// starts and none returns to its scenario; a running one is asked to stop and awaited
// for at most `bound` (its thread may be held, e.g. by a stopped terminal).
void demo_stop_engage(std::chrono::milliseconds bound);
