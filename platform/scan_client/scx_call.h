#pragma once
// The frame of one client call: resolves the chain or handle, holds the cable's
// mutex, applies injected errors, and writes the log entry with the result.
#include "scan_client/scx_server.h"

#include <mutex>
#include <string>

class SCX_CALL {
public:
    explicit SCX_CALL(const char* function);
    ~SCX_CALL();
    SCX_CALL(const SCX_CALL&) = delete;
    SCX_CALL& operator=(const SCX_CALL&) = delete;

    // 89 for a null or unknown handle, 86 when the hardware is gone. Not logged.
    SCX_ERROR bind_chain(SCX_CHAIN* chain);
    SCX_ERROR bind_open(SCX_OPEN* open);
    void bind_server(SCX_SERVER* server);
    // An injected error due for this call, else 0.
    SCX_ERROR injected(i32 position = -1, const char* parameter = nullptr);
    // Logs the call with `code`; sets the error text for a nonzero code.
    SCX_ERROR finish(SCX_ERROR code);
    SCX_ERROR fail(SCX_ERROR code, std::string text);

    SCX_LOG_ENTRY& entry() { return m_entry; }
    SCX_CABLE& cable() { return *m_server->cable; }
    SCX_SERVER& server() { return *m_server; }
    SCX_OPEN* open() { return m_open; }

private:
    const char* m_function;
    SCX_SERVER* m_server = nullptr;
    SCX_OPEN* m_open = nullptr;
    std::unique_lock<std::recursive_mutex> m_lock;
    SCX_LOG_ENTRY m_entry;
    bool m_text_set = false;
    bool m_finished = false;
};
