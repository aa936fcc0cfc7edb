#pragma once
// Mutex handles of the thread library. A mutex may be locked again by the thread
// that holds it (each lock needs its unlock).
struct THR_MUTEX;

// Never null; the mutex is released with thr_mutex_destroy.
THR_MUTEX* thr_mutex_create();
void thr_mutex_destroy(THR_MUTEX* mutex);  // null is ignored
void thr_mutex_lock(THR_MUTEX* mutex);
void thr_mutex_unlock(THR_MUTEX* mutex);

// Holds a mutex for one scope.
class THR_MUTEX_LOCK {
public:
    explicit THR_MUTEX_LOCK(THR_MUTEX* mutex) : m_mutex(mutex) { thr_mutex_lock(m_mutex); }
    ~THR_MUTEX_LOCK() { thr_mutex_unlock(m_mutex); }
    THR_MUTEX_LOCK(const THR_MUTEX_LOCK&) = delete;
    THR_MUTEX_LOCK& operator=(const THR_MUTEX_LOCK&) = delete;

private:
    THR_MUTEX* m_mutex;
};
