#pragma once
// The stop flag of an algorithm for a run of looks with nothing in between that moves
// the cable: the owner's mutex is taken once for the run, and each look is a load under
// it, where get_user_stop takes and gives back the mutex at every look. A host thread
// that asks for a stop meanwhile waits for the run's end, which it could have met anyway.
// Without an owner the looks read the external flag, as get_user_stop does.
#include <atomic>

class DORV_ALGORITHM;
struct THR_MUTEX;

class DORV_USER_STOP_SCOPE {
public:
    explicit DORV_USER_STOP_SCOPE(const DORV_ALGORITHM& algorithm);
    ~DORV_USER_STOP_SCOPE();
    DORV_USER_STOP_SCOPE(const DORV_USER_STOP_SCOPE&) = delete;
    DORV_USER_STOP_SCOPE& operator=(const DORV_USER_STOP_SCOPE&) = delete;

    bool stopped() const { return m_flag != nullptr && m_flag->load(); }

private:
    THR_MUTEX* m_mutex = nullptr;
    const std::atomic<bool>* m_flag = nullptr;
};
