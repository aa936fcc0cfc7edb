/*
 * Wraps std::recursive_mutex in an opaque heap handle; unlock must come from the thread that holds
 * it, and destroy only once no thread does.
 */
#include "base_threads/thr_mutex.h"

#include <mutex>

struct THR_MUTEX {
    std::recursive_mutex mutex;
};

THR_MUTEX* thr_mutex_create()
{
    return new THR_MUTEX;
}

void thr_mutex_destroy(THR_MUTEX* mutex)
{
    delete mutex;
}

void thr_mutex_lock(THR_MUTEX* mutex)
{
    mutex->mutex.lock();
}

void thr_mutex_unlock(THR_MUTEX* mutex)
{
    mutex->mutex.unlock();
}
