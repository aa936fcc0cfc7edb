/*
 * Carries one client call from binding to its result. A bind function attaches the server, and the
 * handle if there is one, under the cable's mutex; the checks may then end the call early, and
 * errors pass through finish_written, which settles the error text and the log entry. Binding must
 * come first, since the checks dereference the bound server and handle.
 */
#include "scan_client/scx_call.h"
#include "scan_client/scx_chain_scan.h"

void SCX_CALL::bind_server(SCX_SERVER* server)
{
    m_server = server;
    // A lock adopted earlier is kept. The mutex is held before refresh_chain, so the chain is not
    // refreshed while another thread drives the cable.
    if (!m_lock.owns_lock())
        m_lock = std::unique_lock<std::recursive_mutex>(server->cable->mutex());
    server->cable->count_client_call();
    server->refresh_chain();
}

void SCX_CALL::bind_step(SCX_OPEN* open)
{
    m_server = open->server;
    m_open = open;
    m_server->refresh_chain();
    add_handle(open->id, open->position);
}

SCX_ERROR SCX_CALL::scan_allowed(i32 position)
{
    // Noted ahead of the checks, so the ledger hears of a scan that is then refused.
    cable().sessions().note_scan(handle_ids());
    if (SCX_ERROR e = injected(position)) return finish(e);
    if (m_open->chain_type != 0 && m_open->chain_type != SCX_CHAIN_JTAG)
        return fail(SCX_ERR_INVALID_ARGUMENT, "not a JTAG handle");
    std::string why;
    if (SCX_ERROR e = scx_check_scan_access(*m_server, m_client, why)) return fail(e, std::move(why));
    return SCX_OK;
}

SCX_ERROR SCX_CALL::bind_chain(SCX_CHAIN* chain)
{
    m_finished = true;  // nothing to log until bound
    if (!chain || !chain->server) {
        scx_set_error_text("invalid chain handle");
        return SCX_ERR_INVALID_ARGUMENT;
    }
    if (!chain->server->cable) {
        scx_set_error_text("hardware is no longer registered");
        return SCX_ERR_HARDWARE_UNAVAILABLE;
    }
    m_finished = false;
    bind_server(chain->server);
    return SCX_OK;
}

SCX_ERROR SCX_CALL::bind_open(SCX_OPEN* open)
{
    m_finished = true;
    if (SCX_ERROR e = scx_open_usable(open)) return e;
    m_finished = false;
    m_open = open;
    bind_server(open->server);
    add_handle(open->id, open->position);
    return SCX_OK;
}

SCX_ERROR SCX_CALL::ask_injector(i32 position, const char* parameter)
{
    auto e = m_server->cable->injected_error(m_function, position, parameter);
    if (!e) return SCX_OK;
    scx_set_error_text(e->text);
    // Keeps finish_written from blanking the injected text.
    m_text_set = true;
    return e->code;
}

SCX_ERROR SCX_CALL::finish_written(SCX_ERROR code)
{
    m_finished = true;
    // An error that brought no text clears the one an earlier call may have left.
    if (code != SCX_OK && !m_text_set) scx_set_error_text("");
    // A failed call on a handle drops its client's captures not yet delivered: the caller
    // may let their buffers go once it has seen the error.
    if (code != SCX_OK && m_open && m_server) scx_drop_deferred_reads(*m_server);
    if (m_server && m_server->cable && m_server->cable->log().enabled()) {
        // Arguments stored earlier in the call stay in this entry; only the frame's own fields are
        // filled in here.
        SCX_LOG_ENTRY& e = entry();
        e.function = m_function;
        e.client = m_client;
        const auto ids = m_handles.ids();
        const auto positions = m_handles.positions();
        e.handles.assign(ids.begin(), ids.end());
        e.positions.assign(positions.begin(), positions.end());
        e.result = code;
        m_server->cable->log().append(std::move(e));
    }
    return code;
}

SCX_ERROR SCX_CALL::fail(SCX_ERROR code, std::string text)
{
    scx_set_error_text(std::move(text));
    m_text_set = true;
    return finish(code);
}
