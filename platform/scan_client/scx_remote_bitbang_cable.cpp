/*
 * Turns TAP clocks into protocol bytes for a TCP server. Operations queue bytes in m_out and count
 * the expected answers in m_reads; exchange() then sends the queue, collects the TDO answers and
 * empties both. connect() has to succeed first, since m_fd stays negative until then and
 * exchange() refuses to run. A failure during an exchange goes through fail(), which closes the
 * socket for good and marks the cable lost.
 */
#include "scan_client/scx_remote_bitbang_cable.h"

#include "scan_client/scx_bits.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace {
// Idle clocks go out in writes of at most this many cycles.
constexpr u64 IDLE_CHUNK = u64{1} << 16;

// TCK high, TMS low and TDI high give 4 + 1, so the byte is '5'.
char cycle_byte(bool tck, bool tms, bool tdi)
{
    return static_cast<char>('0' + ((tck ? 4 : 0) | (tms ? 2 : 0) | (tdi ? 1 : 0)));
}
}  // namespace

SCX_REMOTE_BITBANG_CABLE::~SCX_REMOTE_BITBANG_CABLE()
{
    notify_destroyed();
    release();
}

// Returns false so that callers can return its result directly. With the socket open, the cable
// becomes lost; before a connection exists, only the text is set; once lost, the first reason is
// kept.
bool SCX_REMOTE_BITBANG_CABLE::fail(std::string why)
{
    // A connection that failed mid-exchange is out of step: later operations fail too.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        m_lost = true;
        set_error_text(NAME_PREFIX + m_address + ": connection lost (" + why + ")");
    } else if (!m_lost) {
        set_error_text("remote_bitbang: " + why);
    }
    m_out.clear();
    m_reads = 0;
    return false;
}

bool SCX_REMOTE_BITBANG_CABLE::connect(const std::string& host, u16 port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return fail("cannot resolve " + host);
    // Non-blocking, so that connect, send and recv return at once and the waiting is done in
    // poll(), which has a time limit.
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ::freeaddrinfo(found);
        return fail(std::string("socket: ") + std::strerror(errno));
    }
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, RBB_TIMEOUT_MS) == 1 ? 0 : -1;
        // A writable socket only says that the connection attempt has ended; SO_ERROR tells
        // whether it succeeded. The result is put in errno for the message below.
        int error = 0;
        socklen_t len = sizeof error;
        if (rc == 0 && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)) {
            errno = error;
            rc = -1;
        } else if (rc != 0) {
            errno = ETIMEDOUT;
        }
    }
    if (rc != 0) {
        // Taken before close(), which may change errno.
        const std::string reason = std::strerror(errno);
        ::close(fd);
        return fail("cannot connect to " + host + ":" + service + ": " + reason);
    }
    // Without this, TCP may hold back a small write until earlier data is acknowledged, which
    // would slow down short scans.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_fd = fd;
    m_address = host + ":" + service;
    // Only queued here: it leaves with the first exchange.
    m_out.push_back(cycle_byte(false, true, false));  // TCK low to start from
    return true;
}

void SCX_REMOTE_BITBANG_CABLE::release()
{
    // After fail() the descriptor is already negative, so the "connection lost" text survives, and
    // a second release does nothing.
    if (m_fd < 0) return;
    const char quit = 'Q';
    (void)::send(m_fd, &quit, 1, MSG_NOSIGNAL);
    ::close(m_fd);
    m_fd = -1;
    set_error_text("remote_bitbang: the connection was closed");
}

// A cycle with TMS low, TDI high and a read queues "1R5": the data with TCK low, the TDO request,
// then the rising edge.
void SCX_REMOTE_BITBANG_CABLE::add_cycle(bool tms, bool tdi, bool read)
{
    m_out.push_back(cycle_byte(false, tms, tdi));
    if (read) {
        m_out.push_back('R');
        ++m_reads;
    }
    m_out.push_back(cycle_byte(true, tms, tdi));
}

bool SCX_REMOTE_BITBANG_CABLE::exchange(u8* tdo, u64 tdo_offset)
{
    if (m_fd < 0) {
        m_out.clear();
        m_reads = 0;
        return false;  // the reason of the failure that closed it stays
    }
    const u64 wanted = m_reads;
    const bool waits = wanted != 0;
    size_t sent = 0;
    u64 answered = 0;
    char buffer[64 * 1024];
    // Sending and receiving share one loop. If all bytes were written first, the server could
    // block on its unread answers, stop reading, and leave both sides stuck.
    while (sent < m_out.size() || answered < wanted) {
        // POLLOUT is asked for only while bytes remain; an idle socket is nearly always writable
        // and would make poll() return at once while answers are awaited.
        pollfd p{m_fd, static_cast<short>((sent < m_out.size() ? POLLOUT : 0) | (answered < wanted ? POLLIN : 0)), 0};
        const int ready = ::poll(&p, 1, RBB_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return fail(answered < wanted ? "the server did not answer in time" : "the server takes no data");
        // Answers that arrived before a hang-up are still read; recv() returns 0 once they are
        // used up.
        if ((p.revents & POLLIN) || ((p.revents & (POLLHUP | POLLERR)) && answered < wanted)) {
            const ssize_t got = ::recv(m_fd, buffer, std::min<u64>(sizeof buffer, wanted - answered), 0);
            if (got == 0) return fail("the server closed the connection after " + std::to_string(answered) + " of " +
                                      std::to_string(wanted) + " answers");
            if (got < 0 && errno != EAGAIN && errno != EINTR) return fail(std::string("read: ") + std::strerror(errno));
            for (ssize_t i = 0; i < got; ++i, ++answered) {
                if (buffer[i] != '0' && buffer[i] != '1')
                    return fail(std::string("the server answered '") + buffer[i] + "' to a TDO read");
                // flush() passes no buffer: its answer is checked and counted but not stored.
                if (tdo) scx_set_bit(tdo, tdo_offset + answered, buffer[i] == '1');
            }
        } else if (p.revents & (POLLHUP | POLLERR)) {
            return fail("the server closed the connection");
        }
        // The socket may take part of the queue, so `sent` marks where the next write starts.
        if ((p.revents & POLLOUT) && sent < m_out.size()) {
            const ssize_t put = ::send(m_fd, m_out.data() + sent, m_out.size() - sent, MSG_NOSIGNAL);
            if (put < 0 && errno != EAGAIN && errno != EINTR) return fail(std::string("write: ") + std::strerror(errno));
            if (put > 0) sent += static_cast<size_t>(put), m_bytes_sent += static_cast<u64>(put);
        }
    }
    m_out.clear();
    m_reads = 0;
    // An exchange without an 'R' waits for no answer and is not a round trip.
    if (waits) ++m_round_trips;
    return true;
}

bool SCX_REMOTE_BITBANG_CABLE::clock_tms(const u8* tms, u64 n)
{
    for (u64 i = 0; i < n; ++i) add_cycle(scx_get_bit(tms, i), false, false);
    return exchange(nullptr, 0);
}

bool SCX_REMOTE_BITBANG_CABLE::shift(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit)
{
    m_out.reserve(m_out.size() + n * (tdo ? 3 : 2));
    // With `exit`, TMS goes high on the last bit only, so the TAP leaves the shift state on the
    // same clock that shifts that bit.
    for (u64 i = 0; i < n; ++i)
        add_cycle(exit && i + 1 == n, tdi ? scx_get_bit(tdi, tdi_offset + i) : false, tdo != nullptr);
    return exchange(tdo, tdo_offset);
}

bool SCX_REMOTE_BITBANG_CABLE::idle(u64 clocks)
{
    while (clocks != 0) {
        // 150000 clocks go out as 65536, 65536 and 18928 cycles, which bounds the queue at two
        // bytes for each cycle of a chunk.
        const u64 step = std::min(clocks, IDLE_CHUNK);
        m_out.reserve(m_out.size() + 2 * step);
        for (u64 i = 0; i < step; ++i) add_cycle(false, false, false);
        if (!exchange(nullptr, 0)) return false;
        clocks -= step;
    }
    return true;
}

bool SCX_REMOTE_BITBANG_CABLE::sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n)
{
    m_out.reserve(m_out.size() + n * (tdo ? 3 : 2));
    for (u64 i = 0; i < n; ++i) add_cycle(scx_get_bit(tms, i), tdi ? scx_get_bit(tdi, i) : false, tdo != nullptr);
    return exchange(tdo, 0);
}

bool SCX_REMOTE_BITBANG_CABLE::flush()
{
    // One TDO read: the answer comes after everything sent before it was carried out.
    m_out.push_back('R');
    ++m_reads;
    return exchange(nullptr, 0);
}

bool SCX_REMOTE_BITBANG_CABLE::set_trst(bool asserted)
{
    m_trst = asserted;
    // 't' is 2 above 'r', which sets TRST and leaves SRST clear; 'r' clears both.
    m_out.push_back(asserted ? 't' : 'r');
    return exchange(nullptr, 0);
}

void SCX_REMOTE_BITBANG_CABLE::wait_ns(u64 ns)
{
    // The wait starts once everything sent before it has been carried out, as a delay
    // between two scans means on the hardware; a failed flush is seen by the next call.
    flush();
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

SCX_CABLE_COUNTERS SCX_REMOTE_BITBANG_CABLE::client_counters() const
{
    SCX_CABLE_COUNTERS c = SCX_CABLE::client_counters();
    // count_round_trip() does nothing in this class, so the number comes from exchange().
    c.round_trips = m_round_trips;
    return c;
}

std::unique_ptr<SCX_CABLE> scx_make_remote_bitbang_cable(const std::string& name, std::string& why, SCX_ERROR& code)
{
    const std::string prefix = SCX_REMOTE_BITBANG_CABLE::NAME_PREFIX;
    const size_t colon = name.rfind(':');
    u32 port = 0;
    const char* port_end = name.data() + name.size();
    // "remote_bitbang localhost:5555" gives host "localhost" and port 5555. The number must run to
    // the end of the name, so "5555x" is refused. It is parsed as u32 so that 65536 is seen as out
    // of range and not cut to 16 bits.
    if (name.compare(0, prefix.size(), prefix) != 0 || colon == std::string::npos || colon <= prefix.size() ||
        std::from_chars(name.data() + colon + 1, port_end, port).ptr != port_end || colon + 1 == name.size() ||
        port == 0 || port > 65535) {
        why = "no cable by the name \"" + name + "\" (expected \"remote_bitbang HOST:PORT\")";
        code = SCX_ERR_INVALID_ARGUMENT;
        return nullptr;
    }
    auto cable = std::make_unique<SCX_REMOTE_BITBANG_CABLE>();
    if (!cable->connect(name.substr(prefix.size(), colon - prefix.size()), static_cast<u16>(port))) {
        why = cable->error_text();
        code = SCX_ERR_SERVER_NOT_RUNNING;
        return nullptr;
    }
    return cable;
}
