/*
 * Registers the scenario's board with the scan client under a hardware id and removes it again.
 * The constructor turns the process-wide address into one of two registrations: the board handed
 * over directly, or a remote_bitbang cable, for which "local" first starts a server. finish()
 * saves the cable's counters before unregistering, and summary() prints those saved figures, so
 * they read zero until finish() has run.
 */
#include "examples/demo_hardware.h"

#include "scan_client/scan_client.h"
#include "scan_client/scx_cable.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_remote_bitbang_server.h"

#include <fmt/format.h>

namespace {
std::string g_remote_bitbang;
constexpr const char* LOCAL = "local";
}  // namespace

void demo_set_remote_bitbang(std::string address) { g_remote_bitbang = std::move(address); }

bool demo_remote_bitbang_address_valid(const std::string& address)
{
    // The last colon splits host from port, so "::1:5000" passes with port 5000, while ":80" and
    // "host:" fail for an empty side.
    const size_t colon = address.rfind(':');
    return address == LOCAL ||
           (colon != std::string::npos && colon > 0 && colon + 1 < address.size() &&
            address.find_first_not_of("0123456789", colon + 1) == std::string::npos);
}

DEMO_HARDWARE::DEMO_HARDWARE(u32 id, VB_BOARD& board, u32 features) : m_id(id), m_board(board)
{
    // A copy, since "local" is replaced below by this server's own port and the next scenario must
    // find the setting unchanged.
    std::string address = g_remote_bitbang;
    if (features != 0 && !address.empty()) {
        m_error = "a socket programmer runs in process only (no --remote-bitbang)";
        return;
    }
    if (address == LOCAL) {
        m_server = std::make_unique<VB_REMOTE_BITBANG_SERVER>(board);
        if (!m_server->start()) {
            m_error = "cannot start the board's remote_bitbang server";
            return;
        }
        address = "127.0.0.1:" + std::to_string(m_server->port());
    }
    if (address.empty()) {
        m_name = "USB-Vextor [USB-0]";
        m_registered = scx_register_hardware(id, m_name.c_str(), &board, features) == SCX_OK;
    } else {
        m_name = "remote_bitbang " + address;
        m_registered = scx_register_hardware(id, m_name.c_str(), nullptr) == SCX_OK;
    }
    if (!m_registered) m_error = fmt::format("cannot use hardware \"{}\": {}", m_name, scx_get_error_info());
}

DEMO_HARDWARE::~DEMO_HARDWARE() { finish(); }

void DEMO_HARDWARE::finish()
{
    if (m_registered) {
        if (const SCX_CABLE* cable = scx_cable_of(m_id)) {
            const SCX_CABLE_COUNTERS c = cable->client_counters();
            m_bits_shifted = c.bits_shifted;
            m_round_trips = c.round_trips;
        }
        // Unregistered while the local server still runs, so the cable can close its connection
        // first.
        scx_unregister_hardware(m_id);
        m_registered = false;
    }
    if (m_server) m_server->stop();
}

std::string DEMO_HARDWARE::summary() const
{
    if (!board_is_programmed())
        return fmt::format("{} bits shifted, {} client round trips", m_bits_shifted, m_round_trips);
    return fmt::format("{} bits shifted, {} TCK cycles, {} client round trips", m_bits_shifted,
                       m_board.counters().tck_cycles, m_round_trips);
}
