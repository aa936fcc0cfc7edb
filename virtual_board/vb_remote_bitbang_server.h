#pragma once
// Exposes a board to independent JTAG tools over the remote_bitbang protocol on
// 127.0.0.1: one ASCII byte per action ('0'-'7' write TCK/TMS/TDI as
// (TCK<<2)|(TMS<<1)|TDI, 'R' read TDO -> '0'/'1', 'r'-'u' reset lines (TRST
// asserted resets the TAPs), 'B'/'b' blink ignored, 'Q' quit). Serves one
// connection at a time on a thread of its own.
//
// A fast client writes to a non-blocking socket and fails when it fills, so a second
// thread reads the socket in large blocks as soon as bytes arrive, ahead of the board.
// Runs of clock cycles that stay in a shift state or in Run-Test/Idle are applied to the
// board in bulk; every 'R' still answers the TDO that clocking each edge would give.
#include "base_types/base_types.h"

#include <atomic>
#include <thread>

class VB_BOARD;

class VB_REMOTE_BITBANG_SERVER {
public:
    explicit VB_REMOTE_BITBANG_SERVER(VB_BOARD& board);
    ~VB_REMOTE_BITBANG_SERVER();
    VB_REMOTE_BITBANG_SERVER(const VB_REMOTE_BITBANG_SERVER&) = delete;
    VB_REMOTE_BITBANG_SERVER& operator=(const VB_REMOTE_BITBANG_SERVER&) = delete;

    // Listens on an ephemeral port of 127.0.0.1 and starts serving; false on failure.
    bool start();
    // Stops serving and closes the sockets (also done by the destructor).
    void stop();
    u16 port() const { return m_port; }
    // The real time between the end of one block the server applied and the arrival of
    // the next passes on the board too: a client that waits for an answer and then
    // waits in real time (a delay between two scans) finds that much time passed on the
    // board, as on the hardware the server stands for, whose time passes whether or not
    // TCK runs. On by default; off, the board's time follows TCK alone (a test that
    // compares board time with a run in process asks for that).
    void set_real_time_waits(bool on) { m_real_time_waits = on; }
    // The server stops of its own once it has applied at least `bytes` protocol bytes,
    // closing the connection without answering what is pending: a server that goes away
    // at a known point of a run, whatever the threads' timing.
    void stop_after_bytes(u64 bytes) { m_stop_after = bytes; }
    // Protocol bytes handled so far.
    u64 bytes_handled() const { return m_bytes.load(); }
    // 'R' requests answered so far.
    u64 reads_answered() const { return m_reads.load(); }
    // Batches of 'R' answers sent. A batch goes out when the client's input has run dry
    // (the client waits for it), so each is one round trip of the client.
    u64 round_trips() const { return m_round_trips.load(); }
    // Connections that ended with 'Q' or by the peer closing.
    u32 sessions_ended() const { return m_sessions.load(); }

private:
    void serve();
    void handle_connection(int fd);
    bool send_answers(int fd, const char* data, size_t size);

    VB_BOARD& m_board;
    int m_listen_fd = -1;
    int m_wake_fds[2] = {-1, -1};
    u16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_real_time_waits{true};
    std::atomic<u64> m_bytes{0};
    std::atomic<u64> m_stop_after{~u64{0}};
    std::atomic<u64> m_reads{0};
    std::atomic<u64> m_round_trips{0};
    std::atomic<u32> m_sessions{0};
};
