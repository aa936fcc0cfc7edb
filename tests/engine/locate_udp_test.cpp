// The locate exchange against peers the test runs itself on 127.0.0.1.
#include "engine/dorv_evx_locate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Guards every wait of the peer, so a broken locate can't hang the test.
constexpr int PEER_GUARD_MS = 10000;

// Seconds a locate waits for answers. Its last empty poll comes a second before
// the end, so a starved machine still has seconds to answer.
constexpr int ANSWER_WAIT = 5;

struct SERVER {
    std::string product, host_name, ip_address;
    u32 port = 0;
    bool operator==(const SERVER&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SERVER& s)
{
    return os << "{" << s.product << "|" << s.host_name << "|" << s.ip_address << "|" << s.port << "}";
}

// A scripted server: waits for the two requests, then answers each reply datagram
// to the port the request names.
class PEER {
public:
    PEER()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t size = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &size);
        m_port = ntohs(addr.sin_port);
    }
    ~PEER() { ::close(m_fd); }
    u16 port() const { return m_port; }

    // Runs on a thread of its own; returns the requests it received (and their source ports).
    std::vector<std::pair<std::string, u16>> serve(const std::vector<std::string>& replies)
    {
        std::vector<std::pair<std::string, u16>> requests;
        while (requests.size() < 2) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, PEER_GUARD_MS) <= 0)
                return requests;
            char buf[256];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n < 0)
                return requests;
            requests.emplace_back(std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port));
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(requests[1].second);
        for (const std::string& r : replies)
            ::sendto(m_fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return requests;
    }

private:
    int m_fd = -1;
    u16 m_port = 0;
};

struct OUTCOME {
    int count = -1;
    std::vector<SERVER> servers;  // list order (newest first)
    std::vector<std::pair<std::string, u16>> requests;
};

OUTCOME run_locate(const std::vector<std::string>& replies, int wait_seconds, const char* address = "127.0.0.1")
{
    PEER peer;
    auto served = std::async(std::launch::async, [&] { return peer.serve(replies); });
    DORV_EVX_SERVER_RECORD* head = reinterpret_cast<DORV_EVX_SERVER_RECORD*>(0x1);  // must be reset
    OUTCOME out;
    out.count = dorv_evx_locate(&head, address, peer.port(), wait_seconds);
    for (const DORV_EVX_SERVER_RECORD* r = head; r != nullptr; r = r->next)
        out.servers.push_back({r->product, r->host_name, r->ip_address, r->port});
    dorv_evx_free_list(head);
    out.requests = served.get();
    return out;
}

// The locate draws its reply port with rand(); unseeded, every test process would draw
// the same ports, and a late answer meant for one process's closed socket could reach
// another's. Seeding per process keeps the tests that run side by side apart.
void seed_ports_per_process()
{
    std::srand(static_cast<unsigned>(::getpid()) * 2654435761u);
}

std::string reply_of(std::string text, size_t size)
{
    text.resize(size, 'z');
    return text;
}

}  // namespace

TEST(LocateUdp, RequestsRepliesAndTheirRules)
{
    seed_ports_per_process();
    struct CASE {
        const char* name;
        std::vector<std::string> replies;
        int wait;
        std::vector<SERVER> expected;  // newest first
    };
    const std::string long70(70, 'p');
    const std::string addr30 = "192.168.100.200.10.20.30.40.5";  // 30 characters
    const std::vector<CASE> cases = {
        {"product and port", {"SORVIK\nPRODUCT=X\nPORT=1309\n"}, ANSWER_WAIT, {{"X", "", "", 1309}}},
        {"duplicates and newest first",
         {"SORVIK\nPRODUCT=X\nHOSTNAME=h\nPORT=1309\n", "SORVIK\nPRODUCT=X\nHOSTNAME=h\nPORT=1309\n",
          "SORVIK\nPRODUCT=X\nHOSTNAME=h\nPORT=1310\n"},
         ANSWER_WAIT,
         {{"X", "h", "", 1310}, {"X", "h", "", 1309}}},
        {"leading word, cuts, later keys",
         {"sorvik\nPRODUCT=lower\n", "SORVIX\nPRODUCT=other\n",
          "SORVIKPORT=5\nPRODUCT=" + long70 + "\nHOSTNAME=" + std::string(70, 'h') + "\nIPADDRESS=" + addr30 +
              "\nCOLOUR=red\nproduct=y\nPORT=1\nPORT=2\n"},
         ANSWER_WAIT,
         {{std::string(63, 'p'), std::string(63, 'h'), addr30.substr(0, 23), 2}}},
        {"port numbers that are not ports",
         {"SORVIK\nHOSTNAME=a\nPORT=70000\n", "SORVIK\nHOSTNAME=b\nPORT=-1\n", "SORVIK\nHOSTNAME=c\nPORT=12ab\n",
          "SORVIK\nHOSTNAME=d\nPORT=99999999999999999999\n", "SORVIK\nHOSTNAME=e\nPORT=65535\n"},
         ANSWER_WAIT,
         {{"", "e", "", 65535}, {"", "d", "", 0}, {"", "c", "", 12}, {"", "b", "", 0}, {"", "a", "", 0}}},
        // Read as atoi reads them, then kept within 0..65535.
        {"port numbers as atoi reads them",
         {"SORVIK\r\nHOSTNAME=a\r\nPORT=1309\r\n", "SORVIK\nHOSTNAME=b\nPORT= \t+80\n",
          "SORVIK\nHOSTNAME=c\nPORT=-0\n", "SORVIK\nHOSTNAME=d\nPORT=65536\n", "SORVIK\nHOSTNAME=e\nPORT=x1\n",
          "SORVIK\nHOSTNAME=f\nPORT=+-5\n", "SORVIK\nHOSTNAME=g\nPORT=\n"},
         ANSWER_WAIT,
         {{"", "g", "", 0},
          {"", "f", "", 0},
          {"", "e", "", 0},
          {"", "d", "", 0},
          {"", "c", "", 0},
          {"", "b", "", 80},
          {"", "a\r", "", 1309}}},
        {"datagram sizes",
         {reply_of("SORVIK\nPRODUCT=full\nHOSTNAME=", 1040), reply_of("SORVIK\nPRODUCT=fits\nHOSTNAME=", 1039)},
         ANSWER_WAIT,
         {{"fits", std::string(63, 'z'), "", 0}}},
        {"wait 0", {"SORVIK\nPRODUCT=late\n"}, 0, {}},
    };
    // The cases run side by side: each waits on empty one-second polls of its own.
    std::vector<std::future<OUTCOME>> runs;
    for (const CASE& c : cases)
        runs.push_back(std::async(std::launch::async, [&c] { return run_locate(c.replies, c.wait); }));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const OUTCOME out = runs[i].get();
        EXPECT_EQ(out.servers, cases[i].expected);
        EXPECT_EQ(out.count, static_cast<int>(cases[i].expected.size()));
        ASSERT_EQ(out.requests.size(), 2u);
        for (const auto& [text, source_port] : out.requests) {
            EXPECT_EQ(text, "SORVIK\nREPLYPORT=" + std::to_string(source_port) + "\n");
            EXPECT_GE(source_port, 4000);
            EXPECT_LE(source_port, 63998);
        }
    }
}

TEST(LocateUdp, AddressIsReadAsInetAtonReadsIt)
{
    seed_ports_per_process();
    // Short and hexadecimal forms of 127.0.0.1 reach the peer on the loopback.
    const std::vector<const char*> addresses = {"127.1", "0x7f.0.0.1", "0x7f000001"};
    std::vector<std::future<OUTCOME>> runs;
    for (const char* address : addresses)
        runs.push_back(std::async(std::launch::async,
                                  [address] { return run_locate({"SORVIK\nPRODUCT=X\nPORT=1309\n"}, ANSWER_WAIT, address); }));
    for (size_t i = 0; i < addresses.size(); ++i) {
        SCOPED_TRACE(addresses[i]);
        const OUTCOME out = runs[i].get();
        EXPECT_EQ(out.count, 1);
        EXPECT_EQ(out.requests.size(), 2u);
    }
}

TEST(LocateUdp, AddressThatIsNotIpv4TextSendsNothing)
{
    for (const char* address : {"not-an-address", "256.1.1.1", ""}) {
        SCOPED_TRACE(address);
        DORV_EVX_SERVER_RECORD* head = reinterpret_cast<DORV_EVX_SERVER_RECORD*>(0x1);
        EXPECT_EQ(dorv_evx_locate(&head, address, 9, 1), 0);
        EXPECT_EQ(head, nullptr);
    }
    EXPECT_EQ(dorv_evx_locate(nullptr, "127.0.0.1", 9, 0), 0);
}
