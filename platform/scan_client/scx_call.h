#pragma once
// The frame of one client call: resolves the chain or handle, holds the cable's
// mutex, applies injected errors, and writes the log entry with the result.
//
// The log entry is built only while the cable's log is on: a call made with the log off
// (a long job) touches no entry and allocates nothing for it. The handles of the call
// are the frame's own, so the session ledger sees them either way.
#include "scan_client/scx_call_handles.h"
#include "scan_client/scx_server.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

// A function name fixed at compile time, made into a string once: the cable's hooks
// take the name as a string, and a call then builds none.
template <size_t N>
struct SCX_FUNCTION_LITERAL {
    char text[N];
    constexpr SCX_FUNCTION_LITERAL(const char (&s)[N]) { std::copy_n(s, N, text); }
};
template <SCX_FUNCTION_LITERAL NAME>
const std::string& scx_function()
{
    static const std::string name(NAME.text);
    return name;
}

class SCX_CALL {
public:
    // `function` must outlive the call (scx_function<"...">() gives such a name).
    explicit SCX_CALL(const std::string& function) : m_function(function), m_client(scx_current_client()) {}
    ~SCX_CALL()
    {
        if (!m_finished && m_server && m_server->cable) finish(SCX_OK);
    }
    SCX_CALL(const SCX_CALL&) = delete;
    SCX_CALL& operator=(const SCX_CALL&) = delete;

    // The mutex of the cable the call is then bound to, taken by the caller before (a lock
    // that waited for another thread ends holding it): binding keeps it, and takes it no
    // second time.
    void adopt_lock(std::unique_lock<std::recursive_mutex>&& lock) { m_lock = std::move(lock); }
    // 89 for a null or unknown handle, 86 when the hardware is gone. Not logged.
    SCX_ERROR bind_chain(SCX_CHAIN* chain);
    SCX_ERROR bind_open(SCX_OPEN* open);
    void bind_server(SCX_SERVER* server);
    // A step of a scan list on a live handle: the list holds the cable's mutex and counted
    // the client call; the step answers to the injector and the log as its own call.
    void bind_step(SCX_OPEN* open);
    // The access checks of every scan (ledger, injector, JTAG handle, chain access); 0
    // when the scan may run, else the call is finished with the error.
    SCX_ERROR scan_allowed(i32 position);
    // An injected error due for this call, else 0. A cable whose calls nobody watches (no
    // listener, no armed error) has nothing to answer: the hook is asked only while someone does.
    SCX_ERROR injected(i32 position = -1, const char* parameter = nullptr)
    {
        if (!m_server->cable->calls_observed()) return SCX_OK;
        return ask_injector(position, parameter);
    }
    // Logs the call with `code`; sets the error text for a nonzero code. A call that went
    // well with the log off has nothing to write.
    SCX_ERROR finish(SCX_ERROR code)
    {
        if (code == SCX_OK && !logging()) {
            m_finished = true;
            return SCX_OK;
        }
        return finish_written(code);
    }
    SCX_ERROR fail(SCX_ERROR code, std::string text);

    // True while the cable's log keeps entries: only then is it worth filling one.
    bool logging() const { return m_server && m_server->cable && m_server->cable->log().enabled(); }
    // The call's log entry, made on first use. Whatever is written here is dropped when
    // the log is off at the end of the call; hot paths ask `logging()` first.
    SCX_LOG_ENTRY& entry()
    {
        if (!m_entry) m_entry.emplace();
        return *m_entry;
    }
    // The call's numbers in argument order, for the log (nothing when the log is off).
    void set_args(std::initializer_list<u64> args)
    {
        if (logging()) entry().args.assign(args);
    }
    void add_arg(u64 value)
    {
        if (logging()) entry().args.push_back(value);
    }
    // A handle the call works on (id 0 = none, position -1 = whole chain): the ledger's
    // scan rule and the log entry name the call's handles in this order.
    void add_handle(u32 id, i32 position) { m_handles.add(id, position); }
    std::span<const u32> handle_ids() const { return m_handles.ids(); }
    // The calling thread's client, read once per call.
    u32 client() const { return m_client; }

    SCX_CABLE& cable() { return *m_server->cable; }
    SCX_SERVER& server() { return *m_server; }
    SCX_OPEN* open() { return m_open; }

private:
    SCX_ERROR ask_injector(i32 position, const char* parameter);
    SCX_ERROR finish_written(SCX_ERROR code);

    const std::string& m_function;
    u32 m_client;
    SCX_SERVER* m_server = nullptr;
    SCX_OPEN* m_open = nullptr;
    std::unique_lock<std::recursive_mutex> m_lock;
    SCX_CALL_HANDLES m_handles;
    std::optional<SCX_LOG_ENTRY> m_entry;
    bool m_text_set = false;
    bool m_finished = false;
};
