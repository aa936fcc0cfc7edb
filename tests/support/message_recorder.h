/*
 * Swaps its own sinks and an internal error handler in at construction, keeps what they replaced,
 * and puts it back at destruction. Posts append to vectors under a mutex, and the getters hand out
 * copies, so a caller can walk a result while posting goes on. Recorders that overlap must be
 * destroyed in reverse order of construction, or a sink pointing at a dead recorder is reinstated.
 */
#pragma once
// Records every posted message (and, when asked, debug lines) for the lifetime
// of the recorder, and turns internal errors into exceptions.
#include "base_messages/msg_debug.h"
#include "base_messages/msg_index.h"
#include "base_messages/msg_internal_error.h"
#include "base_messages/msg_sink.h"

#include <mutex>
#include <string>
#include <vector>

class MESSAGE_RECORDER {
public:
    explicit MESSAGE_RECORDER(bool record_debug = false)
    {
        m_previous_sink = msg_set_sink([this](const MSG_RECORD& r) {
            std::lock_guard lock(m_mutex);
            m_records.push_back(r);
        });
        if (record_debug)
            m_previous_debug = msg_set_debug_sink([this](const char*, int, const std::string& line) {
                std::lock_guard lock(m_mutex);
                m_debug.push_back(line);
            });
        m_previous_handler = MSG_INTERNAL_ERROR::set_handler(&msg_internal_error_throwing_handler);
    }
    ~MESSAGE_RECORDER()
    {
        msg_set_sink(std::move(m_previous_sink));
        msg_set_debug_sink(std::move(m_previous_debug));
        MSG_INTERNAL_ERROR::set_handler(m_previous_handler);
        MSG_INDEX::get_default_index().clear_suppressed();
    }
    // The installed lambdas hold this object's address, and a copy would restore the previous
    // sinks a second time.
    MESSAGE_RECORDER(const MESSAGE_RECORDER&) = delete;
    MESSAGE_RECORDER& operator=(const MESSAGE_RECORDER&) = delete;

    std::vector<MSG_RECORD> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> t;
        // records() takes the lock itself; holding m_mutex here as well would deadlock, since
        // std::mutex is not recursive.
        for (const auto& r : records())
            t.push_back(r.text);
        return t;
    }
    std::vector<u32> ids() const
    {
        std::vector<u32> t;
        for (const auto& r : records())
            t.push_back(r.id);
        return t;
    }
    std::vector<std::string> debug_lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_debug;
    }
    // Both lists empty under one lock; the sinks stay installed, so recording continues.
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_records.clear();
        m_debug.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<MSG_RECORD> m_records;
    std::vector<std::string> m_debug;
    MSG_SINK m_previous_sink;
    MSG_DEBUG_SINK m_previous_debug;
    MSG_INTERNAL_ERROR::HANDLER m_previous_handler = nullptr;
};
