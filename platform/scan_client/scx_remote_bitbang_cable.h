#pragma once
// A cable to a remote_bitbang server over TCP. The protocol is one ASCII byte per
// action: '0'-'7' set TCK, TMS, TDI as bits 2, 1, 0; 'R' asks for TDO, answered '0' or
// '1'; 'r'-'u' set TRST and SRST (bits 1 and 0 of the letter's offset from 'r');
// 'B'/'b' blink; 'Q' quits. Each TCK cycle goes out as TCK low with TMS/TDI, an 'R'
// where TDO is wanted (sampled before the rising edge), then TCK high.
//
// Each scan goes out as one write; its TDO answers are read while it is written, so a
// scan with reads costs one round trip and one without costs none. Every wait is
// bounded (RBB_TIMEOUT_MS): a server that is gone, closes or answers short makes the
// operation fail, never hang. The cable is lost from then on: error_text() says
// "remote_bitbang HOST:PORT: connection lost (why)" and later operations fail too.
//
// Registered by name: scx_register_hardware(id, "remote_bitbang HOST:PORT", nullptr).
#include "scan_client/scan_client.h"
#include "scan_client/scx_cable.h"

#include <memory>
#include <string>
#include <vector>

class SCX_REMOTE_BITBANG_CABLE : public SCX_CABLE {
public:
    static constexpr int RBB_TIMEOUT_MS = 5000;
    static constexpr const char* NAME_PREFIX = "remote_bitbang ";

    SCX_REMOTE_BITBANG_CABLE() = default;
    ~SCX_REMOTE_BITBANG_CABLE() override;

    // Connects to HOST:PORT; false with the reason in error_text().
    bool connect(const std::string& host, u16 port);

    bool clock_tms(const u8* tms, u64 n) override;
    bool shift(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit) override;
    bool idle(u64 clocks) override;
    bool sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n) override;
    bool flush() override;
    bool set_trst(bool asserted) override;
    // Real time, after a flush.
    void wait_ns(u64 ns) override;
    // Round trips are the cable's own waits for answers.
    void count_round_trip() override {}
    SCX_CABLE_COUNTERS client_counters() const override;
    bool chain_scan_pending() const override { return !m_scanned; }
    void chain_scanned() override { m_scanned = true; }
    // Sends 'Q' and closes the connection.
    void release() override;
    bool lost() const override { return m_lost; }

    // Protocol bytes sent so far.
    u64 bytes_sent() const { return m_bytes_sent; }

private:
    // Appends one TCK cycle; `read` asks for the TDO before its rising edge.
    void add_cycle(bool tms, bool tdi, bool read);
    // Sends the queued bytes as one write while reading the answers the 'R's ask for
    // into `tdo` from bit `tdo_offset`; false when the server fails.
    bool exchange(u8* tdo, u64 tdo_offset);
    bool fail(std::string why);

    int m_fd = -1;
    std::string m_address;  // HOST:PORT
    bool m_lost = false;
    bool m_scanned = false;
    bool m_trst = false;
    std::vector<char> m_out;
    u64 m_reads = 0;           // 'R's queued in m_out
    u64 m_bytes_sent = 0;
    u64 m_round_trips = 0;
};

// The cable a hardware name asks for, connected; null with `why` and `code` (89 for a
// name of another form, 82 when no server answers) otherwise.
std::unique_ptr<SCX_CABLE> scx_make_remote_bitbang_cable(const std::string& name, std::string& why, SCX_ERROR& code);
