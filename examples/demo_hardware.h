#pragma once
// The hardware a scenario's engine runs on: the scenario's board in process (the
// default), the same board behind its own remote_bitbang server on 127.0.0.1 reached
// through the client's remote_bitbang cable ("local"), or an external remote_bitbang
// server (HOST:PORT), whose board the demo cannot look into.
#include "base_types/base_types.h"

#include <memory>
#include <string>

class VB_BOARD;
class VB_REMOTE_BITBANG_SERVER;

// "" for the board in process, "local", or HOST:PORT; set once from the options.
void demo_set_remote_bitbang(std::string address);
// True for a value --remote-bitbang takes.
bool demo_remote_bitbang_address_valid(const std::string& address);

class DEMO_HARDWARE {
public:
    // Registers hardware `id` for `board` as the options chose. A socket programmer
    // (features with SCX_FEATURE_SOCKET_PROGRAMMER) is in process only: its adapter
    // answers through the board's parameters, which a remote_bitbang cable does not carry.
    DEMO_HARDWARE(u32 id, VB_BOARD& board, u32 features = 0);
    ~DEMO_HARDWARE();
    DEMO_HARDWARE(const DEMO_HARDWARE&) = delete;
    DEMO_HARDWARE& operator=(const DEMO_HARDWARE&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // False on an external server: the scenario's board is not the one programmed.
    bool board_is_programmed() const { return m_server != nullptr || m_name.rfind("remote_bitbang ", 0) != 0; }
    // The hardware name the engine was given.
    const std::string& name() const { return m_name; }
    // Ends the registration (a remote_bitbang connection quits, a local server stops), so
    // that the board can be read: everything sent has been carried out.
    void finish();
    // "N bits shifted, N TCK cycles, N client round trips" of the run.
    std::string summary() const;

private:
    u32 m_id;
    VB_BOARD& m_board;
    std::string m_name;
    std::string m_error;
    std::unique_ptr<VB_REMOTE_BITBANG_SERVER> m_server;
    bool m_registered = false;
    u64 m_bits_shifted = 0;
    u64 m_round_trips = 0;
};
