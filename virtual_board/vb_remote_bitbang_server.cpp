#include "virtual_board/vb_remote_bitbang_server.h"

#include "virtual_board/vb_board.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

VB_REMOTE_BITBANG_SERVER::VB_REMOTE_BITBANG_SERVER(VB_BOARD& board) : m_board(board) {}

VB_REMOTE_BITBANG_SERVER::~VB_REMOTE_BITBANG_SERVER() { stop(); }

bool VB_REMOTE_BITBANG_SERVER::start()
{
    if (m_thread.joinable()) return true;
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listen_fd < 0) return false;
    const int yes = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // ephemeral
    socklen_t len = sizeof addr;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen_fd, 1) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(m_wake_fds) != 0) {
        stop();
        return false;
    }
    m_port = ntohs(addr.sin_port);
    m_stop = false;
    m_thread = std::thread([this] { serve(); });
    return true;
}

void VB_REMOTE_BITBANG_SERVER::stop()
{
    m_stop = true;
    if (m_wake_fds[1] >= 0) {
        const char c = 'x';
        [[maybe_unused]] ssize_t n = ::write(m_wake_fds[1], &c, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (int* fd : {&m_listen_fd, &m_wake_fds[0], &m_wake_fds[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void VB_REMOTE_BITBANG_SERVER::serve()
{
    while (!m_stop) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0 || m_stop) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept(m_listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        handle_connection(fd);
        ::close(fd);
        ++m_sessions;
    }
}

void VB_REMOTE_BITBANG_SERVER::handle_connection(int fd)
{
    char in[4096];
    std::string out;
    while (!m_stop) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake_fds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(fd, in, sizeof in);
        if (n <= 0) return;
        out.clear();
        bool quit = false;
        {
            std::lock_guard<std::recursive_mutex> g(m_board.mutex());
            for (ssize_t i = 0; i < n && !quit; ++i) {
                const char c = in[i];
                if (c >= '0' && c <= '7') {
                    const int v = c - '0';
                    m_board.drive((v & 4) != 0, (v & 2) != 0, (v & 1) != 0);
                } else if (c == 'R') {
                    out.push_back(m_board.tdo() ? '1' : '0');
                } else if (c >= 'r' && c <= 'u') {
                    // 'r'..'u' encode (TRST, SRST) as two bits; TRST asserted resets the TAPs.
                    m_board.set_trst(((c - 'r') & 2) != 0);
                } else if (c == 'Q') {
                    quit = true;
                }
                // 'B'/'b' (blink) and anything else are ignored.
            }
        }
        m_bytes += static_cast<u64>(n);
        for (size_t done = 0; done < out.size();) {
            const ssize_t w = ::write(fd, out.data() + done, out.size() - done);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
        if (quit) return;
    }
}
