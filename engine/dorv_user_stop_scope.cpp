/*
 * Chooses where stop requests are read: with an owning programmer its mutex stays locked from
 * construction to destruction, otherwise the external flag is read without any lock.
 */
#include "engine/dorv_user_stop_scope.h"

#include "base_threads/thr_mutex.h"
#include "engine/dorv_algorithm.h"
#include "engine/dorv_programmer.h"

DORV_USER_STOP_SCOPE::DORV_USER_STOP_SCOPE(const DORV_ALGORITHM& algorithm)
{
    if (DORV_PROGRAMMER* owner = algorithm.owner()) {
        m_mutex = owner->get_mutex();
        m_flag = owner->get_user_stop_ptr();
        thr_mutex_lock(m_mutex);
    } else {
        m_flag = algorithm.external_stop();
    }
}

DORV_USER_STOP_SCOPE::~DORV_USER_STOP_SCOPE()
{
    if (m_mutex != nullptr)
        thr_mutex_unlock(m_mutex);
}
