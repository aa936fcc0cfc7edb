#include "virtual_board/vb_remote_bitbang_server.h"

#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One read takes whatever the socket holds up to this much.
constexpr size_t READ_BLOCK_BYTES = 1u << 20;
// Input read ahead of the board; beyond this the reader waits (memory stays bounded).
constexpr size_t READ_AHEAD_LIMIT_BYTES = 64u << 20;
// The reader's scheduling priority (a nice value), granted only to a privileged process.
constexpr int READER_NICE = -10;
// Answers of a client that keeps writing go out at least this often.
constexpr size_t ANSWER_BATCH_BYTES = 64u << 10;

bool is_shift(VB_TAP_STATE s) { return s == VB_TAP_STATE::SHIFT_DR || s == VB_TAP_STATE::SHIFT_IR; }

// Blocks read from the socket, handed from the reading thread to the board's.
class INPUT_QUEUE {
public:
    // False once the queue was closed (the consumer has gone).
    bool push(std::vector<char> block)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_room.wait(g, [&] { return m_closed || m_queued_bytes < READ_AHEAD_LIMIT_BYTES; });
        if (m_closed) return false;
        m_queued_bytes += block.size();
        m_blocks.push_back(std::move(block));
        m_ready.notify_one();
        return true;
    }
    // The reader has no more input.
    void finish()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_finished = true;
        m_ready.notify_one();
    }
    // The consumer stops taking input.
    void close()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_closed = true;
        m_room.notify_one();
    }
    // Waits for a block; false when the input has ended and everything was taken.
    bool pop(std::vector<char>& block)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_ready.wait(g, [&] { return m_finished || !m_blocks.empty(); });
        if (m_blocks.empty()) return false;
        block = std::move(m_blocks.front());
        m_blocks.pop_front();
        m_queued_bytes -= block.size();
        m_room.notify_one();
        return true;
    }
    bool empty()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_blocks.empty();
    }
    // A block the consumer is done with, kept for the reader (no fresh pages to fault in).
    void recycle(std::vector<char> block)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (m_spares.size() < MAX_SPARES) m_spares.push_back(std::move(block));
    }
    // A block of `size` bytes for the reader, a recycled one when there is one.
    std::vector<char> spare(size_t size)
    {
        std::vector<char> block;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (!m_spares.empty()) {
                block = std::move(m_spares.back());
                m_spares.pop_back();
            }
        }
        block.resize(size);
        return block;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_room;
    static constexpr size_t MAX_SPARES = 8;
    std::deque<std::vector<char>> m_blocks;
    std::vector<std::vector<char>> m_spares;
    size_t m_queued_bytes = 0;
    bool m_finished = false;
    bool m_closed = false;
};

// Applies protocol bytes to the board. Clock cycles (rising then falling edge) with TMS 0
// in a shift state or in Run-Test/Idle collect into a run that the board clocks in bulk;
// anything else is driven edge by edge. TDO changes only on falling edges, so an 'R'
// inside a run answers the TDO presented before the run's cycle that the next rising
// edge would clock: bit c of the bulk output, or the board's TDO once c is past the run.
class STREAM_APPLIER {
public:
    explicit STREAM_APPLIER(VB_BOARD& board) : m_board(board), m_tck(board.tck()) {}

    // Applies `n` bytes and appends the answers; `quit` is set at 'Q' (the rest is left).
    // The board is up to date on return.
    void feed(const char* bytes, size_t n, std::string& answers, u64& reads, bool& quit)
    {
        m_answers = &answers;
        for (size_t i = 0; i < n; ++i) {
            const char c = bytes[i];
            if (c >= '0' && c <= '7') {
                const int v = c - '0';
                pins((v & 4) != 0, (v & 2) != 0, (v & 1) != 0);
            } else if (c == 'R') {
                ++reads;
                if (m_run == RUN::NONE) {
                    answers.push_back(m_board.tdo() ? '1' : '0');
                } else {
                    m_reads.push_back({answers.size(), m_falls});
                    answers.push_back('0');
                }
            } else if (c >= 'r' && c <= 'u') {
                // 'r'..'u' encode (TRST, SRST) as two bits; TRST asserted resets the TAPs.
                flush_run();
                m_board.set_trst(((c - 'r') & 2) != 0);
            } else if (c == 'Q') {
                quit = true;
                break;
            }
            // 'B'/'b' (blink) and anything else are ignored.
        }
        flush_run();
        m_answers = nullptr;
    }

private:
    enum class RUN { NONE, SHIFT, IDLE };
    struct PENDING_READ {
        size_t answer_index;
        u64 cycle;  // falling edges of the run before the request
    };

    void pins(bool tck, bool tms, bool tdi)
    {
        const bool rising = tck && !m_tck;
        const bool falling = !tck && m_tck;
        m_tck = tck;
        if (rising) {
            if (m_run != RUN::NONE && !tms) {
                append(tdi);
                return;
            }
            flush_run();
            if (!tms && is_shift(m_board.state())) {
                m_run = RUN::SHIFT;
                append(tdi);
            } else if (!tms && m_board.state() == VB_TAP_STATE::RUN_TEST_IDLE) {
                m_run = RUN::IDLE;
                append(tdi);
            } else {
                m_board.drive(true, tms, tdi);
            }
        } else if (falling) {
            if (m_run != RUN::NONE)
                ++m_falls;
            else
                m_board.drive(false, tms, tdi);
        }
    }

    void append(bool tdi)
    {
        if (m_rises / 8 >= m_tdi.size()) m_tdi.push_back(0);
        vb_set_bit(m_tdi.data(), m_rises, tdi);
        ++m_rises;
    }

    // Clocks the run's complete cycles, answers its reads, then drives a rising edge
    // still waiting for its falling one.
    void flush_run()
    {
        if (m_run == RUN::NONE) return;
        const u64 n = m_falls;
        if (m_run == RUN::SHIFT) {
            m_tdo.assign(vb_bytes_for_bits(n) + 1, 0);
            if (n != 0) m_board.shift(m_tdi.data(), 0, m_tdo.data(), 0, n, false);
        } else if (n != 0) {
            m_board.idle(n);
        }
        // Past the run's last falling edge, and all through Run-Test/Idle (where no TAP
        // drives TDO), the board's present TDO is the answer.
        const bool after = m_board.tdo();
        for (const PENDING_READ& r : m_reads) {
            const bool level = m_run == RUN::SHIFT && r.cycle < n ? vb_get_bit(m_tdo.data(), r.cycle) : after;
            (*m_answers)[r.answer_index] = level ? '1' : '0';
        }
        if (m_rises > m_falls) m_board.drive(true, false, vb_get_bit(m_tdi.data(), m_falls));
        m_reads.clear();
        std::fill(m_tdi.begin(), m_tdi.begin() + static_cast<std::ptrdiff_t>(vb_bytes_for_bits(m_rises)), u8{0});
        m_rises = m_falls = 0;
        m_run = RUN::NONE;
    }

    VB_BOARD& m_board;
    bool m_tck;
    RUN m_run = RUN::NONE;
    std::vector<u8> m_tdi;
    std::vector<u8> m_tdo;
    u64 m_rises = 0;
    u64 m_falls = 0;
    std::vector<PENDING_READ> m_reads;
    std::string* m_answers = nullptr;  // of the feed in progress
};

}  // namespace

VB_REMOTE_BITBANG_SERVER::VB_REMOTE_BITBANG_SERVER(VB_BOARD& board) : m_board(board) {}

VB_REMOTE_BITBANG_SERVER::~VB_REMOTE_BITBANG_SERVER() { stop(); }

bool VB_REMOTE_BITBANG_SERVER::start()
{
    if (m_thread.joinable()) return true;
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listen_fd < 0) return false;
    const int yes = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Some clients write on a non-blocking socket and give up on the first EAGAIN, so a
    // moment without the reader scheduled must not fill the socket: ask for a receive
    // buffer far beyond the default (above the system's cap only where we may).
    constexpr int RECEIVE_BUFFER = 64 << 20;
    if (::setsockopt(m_listen_fd, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER) != 0)
        ::setsockopt(m_listen_fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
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
    // A client connects and writes at once: the acceptor must be as prompt as the reader.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), READER_NICE);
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
    int done_fds[2] = {-1, -1};  // tells the reader that the board's side has finished
    if (::pipe(done_fds) != 0) return;
    INPUT_QUEUE input;
    std::thread reader([&] {
        // Ahead of the board's thread when the machine is busy, where the system lets us.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), READER_NICE);
        // Drains the socket without waiting while it holds bytes, and waits only once it is
        // empty: a client sending at full speed finds its data taken as it arrives.
        std::vector<char> block = input.spare(READ_BLOCK_BYTES);
        size_t filled = 0;
        bool more = true;
        while (more) {
            const ssize_t n = ::recv(fd, block.data() + filled, block.size() - filled, MSG_DONTWAIT);
            if (n > 0) {
                filled += static_cast<size_t>(n);
                if (filled < block.size()) continue;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                more = false;
            } else if (n < 0 && errno == EINTR) {
                continue;
            }
            if (filled != 0) {
                block.resize(filled);
                if (!input.push(std::move(block))) break;
                block = input.spare(READ_BLOCK_BYTES);
                filled = 0;
                continue;  // more may have arrived meanwhile
            }
            if (!more) break;
            pollfd fds[3] = {{fd, POLLIN, 0}, {m_wake_fds[0], POLLIN, 0}, {done_fds[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents != 0 || fds[2].revents != 0) break;
        }
        input.finish();
    });

    STREAM_APPLIER applier(m_board);
    std::string answers;
    std::vector<char> block;
    bool quit = false;
    // From the end of one block on the board: a client waiting on an answer cannot start
    // its own wait before this, so the next block's gap holds that wait whole.
    auto applied = std::chrono::steady_clock::now();
    for (;;) {
        if (quit || m_stop || !input.pop(block)) break;
        const auto waited = std::chrono::steady_clock::now() - applied;
        u64 reads = 0;
        {
            std::lock_guard<std::recursive_mutex> g(m_board.mutex());
            if (m_real_time_waits)
                m_board.wait_ns(static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()));
            applier.feed(block.data(), block.size(), answers, reads, quit);
        }
        applied = std::chrono::steady_clock::now();
        m_bytes += block.size();
        input.recycle(std::move(block));
        if (m_bytes >= m_stop_after) {
            m_stop = true;
            break;
        }
        m_reads += reads;
        if (answers.empty() || (!quit && answers.size() < ANSWER_BATCH_BYTES && !input.empty())) continue;
        if (!send_answers(fd, answers.data(), answers.size())) break;
        ++m_round_trips;
        answers.clear();
    }

    input.close();
    const char c = 'x';
    [[maybe_unused]] const ssize_t woken = ::write(done_fds[1], &c, 1);
    reader.join();
    ::close(done_fds[0]);
    ::close(done_fds[1]);
}

bool VB_REMOTE_BITBANG_SERVER::send_answers(int fd, const char* data, size_t size)
{
    // Never blocks past stop(), and a client gone mid-answer is an error, not SIGPIPE.
    for (size_t done = 0; done < size;) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {m_wake_fds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents != 0) return false;
        const ssize_t w = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}
