// The UDP locate exchange of network-attached programming hardware.
#include "engine/dorv_evx_locate.h"

#include "base_threads/thr_sleep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr const char* LEADING_WORD = "SORVIK";
constexpr const char* REQUEST_FORMAT = "SORVIK\nREPLYPORT=%d\n";
constexpr int UDP_PROTOCOL = 17;
constexpr u32 FIRST_PORT = 4000;
constexpr u32 PORT_SPAN = 60000;
constexpr u32 DRAW_RANGE = 32768;  // a 15-bit draw, whatever the C library's RAND_MAX
constexpr int BIND_ATTEMPTS = 20;
constexpr std::size_t RECEIVE_BUFFER = 1040;
constexpr u32 EMPTY_POLL_MS = 1000;
constexpr unsigned long MAX_PORT = 65535;

// Closes the socket on every road out.
class UDP_SOCKET {
public:
    UDP_SOCKET() : m_fd(::socket(AF_INET, SOCK_DGRAM, UDP_PROTOCOL)) {}
    ~UDP_SOCKET()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UDP_SOCKET(const UDP_SOCKET&) = delete;
    UDP_SOCKET& operator=(const UDP_SOCKET&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// 4000 to 63998, computed wide so that no C library's rand range can overflow it.
u16 draw_port()
{
    const u64 draw = static_cast<u64>(std::rand()) % DRAW_RANGE;
    return static_cast<u16>(FIRST_PORT + draw * PORT_SPAN / DRAW_RANGE);
}

// The characters after the key up to the end of the line, cut to size - 1.
void copy_field(char* field, std::size_t size, std::string_view value)
{
    const std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

// The port as atoi reads it (leading blanks, an optional sign, then the leading
// digits; "1309\r" from a CR LF server is 1309), kept only within 0..65535.
u32 parse_port(std::string_view value)
{
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        negative = value[i++] == '-';
    unsigned long port = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        port = port * 10 + static_cast<unsigned long>(value[i] - '0');
        if (port > MAX_PORT)
            return 0;  // stops before any overflow; no port is that long
    }
    return negative && port != 0 ? 0 : static_cast<u32>(port);
}

bool starts_with(std::string_view text, std::string_view key)
{
    return text.substr(0, key.size()) == key;
}

void parse_reply(std::string_view text, DORV_EVX_SERVER_RECORD& record)
{
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (starts_with(line, "PRODUCT="))
            copy_field(record.product, sizeof(record.product), line.substr(8));
        else if (starts_with(line, "HOSTNAME="))
            copy_field(record.host_name, sizeof(record.host_name), line.substr(9));
        else if (starts_with(line, "IPADDRESS="))
            copy_field(record.ip_address, sizeof(record.ip_address), line.substr(10));
        else if (starts_with(line, "PORT="))
            record.port = parse_port(line.substr(5));
    }
}

bool same_server(const DORV_EVX_SERVER_RECORD& a, const DORV_EVX_SERVER_RECORD& b)
{
    return std::strcmp(a.product, b.product) == 0 && std::strcmp(a.host_name, b.host_name) == 0 &&
           std::strcmp(a.ip_address, b.ip_address) == 0 && a.port == b.port;
}

}  // namespace

int dorv_evx_locate(DORV_EVX_SERVER_RECORD** head, const char* address, u16 port, int wait_seconds)
{
    if (head == nullptr)
        return 0;
    *head = nullptr;
    int count = 0;

    // Read as inet_aton does (short and hex/octal forms too); unlike inet_addr it
    // tells invalid text apart from the all-ones address, a broadcast.
    in_addr destination_address{};
    if (address == nullptr || ::inet_aton(address, &destination_address) == 0)
        return 0;

    UDP_SOCKET socket;
    if (socket.fd() < 0)
        return 0;

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    u16 local_port = 0;
    bool bound = false;
    for (int attempt = 0; attempt < BIND_ATTEMPTS && !bound; ++attempt) {
        local_port = draw_port();
        local.sin_port = htons(local_port);
        bound = ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
    }
    if (!bound)
        return 0;

    const int on = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));

    char request[64];
    const int length = std::snprintf(request, sizeof(request), REQUEST_FORMAT, static_cast<int>(local_port));
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr = destination_address;
    destination.sin_port = htons(port);
    ::sendto(socket.fd(), request, static_cast<std::size_t>(length), 0,
             reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
    const ssize_t sent = ::sendto(socket.fd(), request, static_cast<std::size_t>(length), 0,
                                  reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
    if (sent != length)
        return 0;

    int remaining = wait_seconds;
    while (remaining > 0) {
        // poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
        pollfd readable{socket.fd(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, 0);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return count;
        }
        if (ready == 0) {
            thr_sleep(EMPTY_POLL_MS);
            --remaining;
            continue;
        }
        // One byte is kept for the terminating zero; a datagram that does not fit
        // (MSG_TRUNC reports its real size) is dropped rather than parsed cut.
        char buffer[RECEIVE_BUFFER];
        sockaddr_in from{};
        socklen_t from_size = sizeof(from);
        const ssize_t received = ::recvfrom(socket.fd(), buffer, sizeof(buffer) - 1, MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&from), &from_size);
        if (received <= 0 || static_cast<std::size_t>(received) > sizeof(buffer) - 1)
            continue;
        buffer[received] = '\0';
        const std::string_view text(buffer, std::strlen(buffer));
        if (!starts_with(text, LEADING_WORD))
            continue;

        auto* record = new (std::nothrow) DORV_EVX_SERVER_RECORD{};
        if (record == nullptr)
            continue;
        parse_reply(text, *record);
        bool duplicate = false;
        for (const DORV_EVX_SERVER_RECORD* r = *head; r != nullptr && !duplicate; r = r->next)
            duplicate = same_server(*r, *record);
        if (duplicate) {
            delete record;
            continue;
        }
        record->next = *head;
        *head = record;
        ++count;
    }
    return count;
}

void dorv_evx_free_list(DORV_EVX_SERVER_RECORD* head)
{
    while (head != nullptr) {
        DORV_EVX_SERVER_RECORD* next = head->next;
        delete head;
        head = next;
    }
}
