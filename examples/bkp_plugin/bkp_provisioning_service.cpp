/*
 * Answers key and configuration requests on one background thread, one connection at a time and
 * one request line per connection. start opens the socket and launches the thread; stop raises a
 * flag that the polling loops check, and waits for the thread. The mutex guards the configurations
 * and the request log, which the thread shares with callers. Keys are computed on demand and not
 * stored, so key_for gives a caller the same words that a client with that UID receives.
 */
#include "bkp_provisioning_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace {
constexpr int POLL_MS = 20;  // how often the threads look at the stop flag
constexpr std::size_t MAX_LINE = 4096;

// Scrambles 64 bits deterministically. Each step can be undone, so two different inputs never give
// the same result.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// One send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that has
// gone away into an error return instead of a SIGPIPE that would end the process; the rest of the
// text is then dropped.
void send_all(int fd, const std::string& text)
{
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}
}  // namespace

void BKP_PROVISIONING_SERVICE::add_configuration(const std::string& cfg_id, std::uint32_t key_words)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configurations.push_back({cfg_id, key_words});
}

bool BKP_PROVISIONING_SERVICE::start()
{
    // Starting a running service changes nothing and counts as success.
    if (m_thread.joinable())
        return true;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After a stop the service comes back on the same port.
    address.sin_port = htons(m_port);
    const int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = sizeof address;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 8) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listen);
        m_listen = -1;
        return false;
    }
    // On the first start the port is 0 and bind picks a free one; the number read back is kept for
    // port() and for the next start.
    m_port = ntohs(address.sin_port);
    // Must be cleared before the thread exists, or a start after a stop would end serve at once.
    m_stop = false;
    m_thread = std::thread([this] { serve(); });
    return true;
}

void BKP_PROVISIONING_SERVICE::stop()
{
    // The flag comes first so that the thread can finish, and the socket is closed only after the
    // join because the thread still polls it. A repeated call, such as the destructor's, finds
    // nothing left to do.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        ::close(m_listen);
    m_listen = -1;
}

void BKP_PROVISIONING_SERVICE::serve()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, POLL_MS) <= 0)
            continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        answer(fd);
        ::close(fd);
    }
}

void BKP_PROVISIONING_SERVICE::answer(int fd)
{
    std::string line;
    // A request may arrive in pieces. Once more than 4096 bytes have come without a newline, the
    // connection is closed without an answer.
    while (!m_stop && line.find('\n') == std::string::npos && line.size() <= MAX_LINE) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, POLL_MS) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = line.find('\n');
    if (end == std::string::npos)
        return;
    line.resize(end);
    {
        // Logged before the fault is applied, so requests that get no answer or half of one are
        // listed too.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(line);
    }
    switch (m_fault.load()) {
    case FAULT::NO_ANSWER:
        // Holds the connection until the client gives up or the service stops.
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            if (::poll(&p, 1, POLL_MS) > 0 && ::recv(fd, &byte, 1, 0) <= 0)
                return;
        }
        return;
    case FAULT::CUT_SHORT: {
        const std::string reply = reply_to(line);
        // Half a reply without its newline, so the client sees the connection close in the middle
        // of a line.
        send_all(fd, reply.substr(0, reply.size() / 2));
        return;
    }
    case FAULT::NONE:
        send_all(fd, reply_to(line) + "\n");
        return;
    }
}

std::string BKP_PROVISIONING_SERVICE::reply_to(const std::string& request)
{
    std::istringstream in(request);
    std::string verb, cfg_id;
    in >> verb >> cfg_id;
    std::uint32_t key_words = 0;
    {
        // The lock ends with this block because key_for, called further down, takes the same
        // non-recursive mutex. If a name was added twice the last entry wins, and 0 remains for an
        // unknown name.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const CONFIGURATION& c : m_configurations)
            if (c.id == cfg_id)
                key_words = c.key_words;
    }
    if (verb != "CONFIG" && verb != "KEY")
        return "ERR unknown request";
    if (key_words == 0)
        return "ERR unknown configuration " + cfg_id;
    if (verb == "CONFIG")
        return "OK CONFIG " + cfg_id + " " + std::to_string(key_words);
    std::string uid_text, check_text, extra;
    in >> uid_text >> check_text;
    // The check word is tested only for its length. A fifth field makes the request malformed.
    if (uid_text.size() != 16 || check_text.size() != 8 || (in >> extra))
        return "ERR malformed request";
    std::uint64_t uid = 0;
    try {
        std::size_t used = 0;
        uid = std::stoull(uid_text, &used, 16);
        // stoull stops quietly at the first character that is not a digit: "0123456789ABCDEG" uses
        // 15 characters and is refused. Text with no digits at all throws instead.
        if (used != 16)
            return "ERR malformed request";
    } catch (...) {
        return "ERR malformed request";
    }
    const std::vector<std::uint32_t> key = key_for(cfg_id, uid);
    std::string reply = "OK KEY " + std::to_string(key.size());
    char word[16];
    for (std::uint32_t w : key) {
        std::snprintf(word, sizeof word, " %08X", w);
        reply += word;
    }
    // Counts keys made up for a reply, so one that is then cut short counts as well.
    ++m_keys_served;
    return reply;
}

std::vector<std::uint32_t> BKP_PROVISIONING_SERVICE::key_for(const std::string& cfg_id, std::uint64_t uid) const
{
    std::uint32_t key_words = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const CONFIGURATION& c : m_configurations)
            if (c.id == cfg_id)
                key_words = c.key_words;
    }
    // The service's own derivation: a master value per configuration, mixed with the UID.
    std::uint64_t state = 0x6B65795F6D617374ull;
    // Each character is mixed into the result of those before it, so the order of the characters
    // matters.
    for (char c : cfg_id)
        state = mix(state ^ static_cast<unsigned char>(c));
    std::vector<std::uint32_t> key(key_words);
    // The index sits in the top byte, which gives each word of a key its own input to mix for up
    // to 256 words.
    for (std::uint32_t i = 0; i < key_words; ++i)
        key[i] = static_cast<std::uint32_t>(mix(state ^ uid ^ (std::uint64_t{i} << 56)));
    return key;
}

std::vector<std::string> BKP_PROVISIONING_SERVICE::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}
