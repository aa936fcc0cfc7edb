/*
 * Sends one request line over a new TCP connection and returns the first line that comes back. One
 * deadline covers the whole wait for the answer. On failure the answer stays empty and the reason
 * is left in m_error.
 */
#include "bkp_service_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
constexpr std::size_t MAX_LINE = 4096;

// Closes the socket on every way out of exchange.
struct SOCKET_HANDLE {
    int fd = -1;
    ~SOCKET_HANDLE()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Five characters at most keep the sum below 100000, so it cannot overflow. "0", "70000" and "+80"
// are refused, and port is written only on success.
bool parse_port(const std::string& text, unsigned short& port)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}
}  // namespace

bool BKP_SERVICE_CLIENT::exchange(const std::string& request, std::string& answer)
{
    answer.clear();
    const std::string where = m_ip + ":" + m_port;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    unsigned short port = 0;
    // inet_pton takes a numeric IPv4 address only; a host name is refused here and not looked up.
    if (!parse_port(m_port, port) || ::inet_pton(AF_INET, m_ip.c_str(), &address.sin_addr) != 1) {
        m_error = "invalid provisioning service address " + where;
        return false;
    }
    address.sin_port = htons(port);
    SOCKET_HANDLE s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        m_error = std::string("cannot open a socket: ") + std::strerror(errno);
        return false;
    }
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        m_error = "cannot connect to the provisioning service at " + where + ": " + std::strerror(errno);
        return false;
    }
    const std::string line = request + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(s.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            m_error = "the provisioning service at " + where + " closed the connection before the request was sent";
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Set once, so an answer that trickles in cannot extend the wait. The steady clock ignores
    // changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_TIMEOUT_MS);
    std::string received;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{s.fd, POLLIN, 0};
        // Poll is skipped once the time is used up, because a negative timeout would make it wait
        // without limit.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        // A signal is not a failure: the loop goes round and works out the remaining time again.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            m_error = "no answer from the provisioning service at " + where;
            return false;
        }
        char buffer[1024];
        const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the service closed the connection before sending a newline.
        if (n <= 0) {
            m_error = "the provisioning service's answer was cut short";
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = received.find('\n');
        if (end != std::string::npos) {
            // The newline and anything received after it are dropped.
            answer = received.substr(0, end);
            return true;
        }
        if (received.size() > MAX_LINE) {
            m_error = "the provisioning service's answer is too long";
            return false;
        }
    }
}
