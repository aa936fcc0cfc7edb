#pragma once
// A small SVF player of the tests' own, written from the SVF format: it replays a file
// through a remote_bitbang server on 127.0.0.1, so a generated file is checked by a
// reader that shares no code with its writer or with the engine's JTAG client.
//
// It knows the statements a JTAG vector file uses: SIR, SDR (TDI, TDO, MASK, SMASK),
// HIR, TIR, HDR, TDR, ENDIR, ENDDR, STATE, RUNTEST (TCK counts, or seconds at the
// FREQUENCY given, 1 MHz when none), FREQUENCY and TRST (the line is not driven).
// Comments start with "//" or "!". Header-only; POSIX.
#include "base_types/base_types.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <vector>

struct SVF_PLAY_RESULT {
    bool ok = false;           // every statement ran and every TDO check held
    std::string error;         // the first reason it did not
    u64 statements = 0;        // statements run
    u64 check_failures = 0;    // scans whose captured bits missed their TDO
    u64 tck = 0;               // TCK cycles sent
    u64 bytes_sent = 0;        // protocol bytes written
    u64 round_trips = 0;       // times the player waited for the server's answers
};

namespace svf_player_detail {

// IEEE 1149.1 TAP states and their TMS successors.
enum TAP : int {
    RESET, IDLE, DRSELECT, DRCAPTURE, DRSHIFT, DREXIT1, DRPAUSE, DREXIT2, DRUPDATE,
    IRSELECT, IRCAPTURE, IRSHIFT, IREXIT1, IRPAUSE, IREXIT2, IRUPDATE, TAP_COUNT
};
constexpr std::array<std::array<int, 2>, TAP_COUNT> NEXT = {{
    {IDLE, RESET},          {IDLE, DRSELECT},      {DRCAPTURE, IRSELECT}, {DRSHIFT, DREXIT1},
    {DRSHIFT, DREXIT1},     {DRPAUSE, DRUPDATE},   {DRPAUSE, DREXIT2},    {DRSHIFT, DRUPDATE},
    {IDLE, DRSELECT},       {IRCAPTURE, RESET},    {IRSHIFT, IREXIT1},    {IRSHIFT, IREXIT1},
    {IRPAUSE, IRUPDATE},    {IRPAUSE, IREXIT2},    {IRSHIFT, IRUPDATE},   {IDLE, DRSELECT},
}};

inline std::optional<int> state_of(const std::string& name)
{
    static const char* const NAMES[TAP_COUNT] = {"RESET",  "IDLE",    "DRSELECT", "DRCAPTURE", "DRSHIFT", "DREXIT1",
                                                 "DRPAUSE", "DREXIT2", "DRUPDATE", "IRSELECT",  "IRCAPTURE",
                                                 "IRSHIFT", "IREXIT1", "IRPAUSE",  "IREXIT2",   "IRUPDATE"};
    for (int s = 0; s < TAP_COUNT; ++s)
        if (name == NAMES[s])
            return s;
    return std::nullopt;
}

inline bool is_stable(int s) { return s == RESET || s == IDLE || s == DRPAUSE || s == IRPAUSE; }

// The shortest TMS sequence from one state to another (breadth first over the graph).
inline std::vector<bool> path(int from, int to)
{
    std::array<int, TAP_COUNT> came_from;
    std::array<bool, TAP_COUNT> by_tms{};
    came_from.fill(-1);
    std::vector<int> queue = {from};
    came_from[from] = from;
    for (std::size_t i = 0; i < queue.size() && came_from[to] < 0; ++i)
        for (int tms = 0; tms < 2; ++tms) {
            const int n = NEXT[queue[i]][tms];
            if (came_from[n] < 0) {
                came_from[n] = queue[i];
                by_tms[n] = tms != 0;
                queue.push_back(n);
            }
        }
    std::vector<bool> tms;
    for (int s = to; s != from; s = came_from[s])
        tms.insert(tms.begin(), by_tms[s]);
    return tms;
}

// A hex vector in parentheses, bit 0 = the last digit's low bit; too few digits are
// zeros, digits beyond the length must be zero.
inline bool parse_vector(const std::string& text, u64 n_bits, std::vector<u8>& bits)
{
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        return false;
    bits.assign((n_bits + 7) / 8, 0);
    u64 bit = 0;
    for (std::size_t i = text.size() - 1; i-- > 1;) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        for (int k = 0; k < 4; ++k, ++bit) {
            const bool one = (v >> k) & 1;
            if (bit < n_bits)
                bits[bit / 8] |= static_cast<u8>(one << (bit % 8));
            else if (one)
                return false;
        }
    }
    return true;
}

inline bool bit_of(const std::vector<u8>& bits, u64 i) { return (bits[i / 8] >> (i % 8)) & 1; }

// The remote_bitbang wire: '0'..'7' set TCK, TMS and TDI (4, 2, 1); 'R' asks for TDO
// and is answered '0' or '1'. Writes and answers flow together so that neither side
// waits on a full socket.
class LINK {
public:
    explicit LINK(u16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_fd >= 0) {
            const int one = 1;
            ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    ~LINK()
    {
        if (m_fd >= 0) {
            const char quit = 'Q';
            (void)!::send(m_fd, &quit, 1, MSG_NOSIGNAL);
            ::close(m_fd);
        }
    }
    bool connected() const { return m_fd >= 0; }

    // One TCK cycle: TMS and TDI set with the clock low (TDO is valid then, and read
    // when asked), then the rising edge.
    bool clock(bool tms, bool tdi, bool read)
    {
        const char low = static_cast<char>('0' + (tms ? 2 : 0) + (tdi ? 1 : 0));
        m_out.push_back(low);
        if (read) {
            m_out.push_back('R');
            ++m_expected;
        }
        m_out.push_back(static_cast<char>(low + 4));
        ++m_tck;
        return m_out.size() < CHUNK || pump(false);
    }

    // Sends everything written and waits for every answer.
    bool drain()
    {
        if (m_expected > m_taken + m_answers.size())
            ++m_round_trips;
        return pump(true);
    }
    // Returns once the server has applied everything written: its answer to a last
    // TDO read comes after all of it.
    bool sync()
    {
        m_out.push_back('R');
        ++m_expected;
        const bool ok = drain();
        take();
        return ok;
    }
    // The answers received since the last call.
    std::string take()
    {
        m_taken += m_answers.size();
        return std::exchange(m_answers, {});
    }
    const std::string& error() const { return m_error; }
    u64 tck() const { return m_tck; }
    u64 bytes_sent() const { return m_sent; }
    u64 round_trips() const { return m_round_trips; }

private:
    static constexpr std::size_t CHUNK = 1u << 16;
    static constexpr int GUARD_MS = 20000;  // a server that stops answering is an error, not a hang

    bool pump(bool until_answered)
    {
        std::size_t offset = 0;
        while (offset < m_out.size() || (until_answered && m_taken + m_answers.size() < m_expected)) {
            pollfd p{m_fd, static_cast<short>(POLLIN | (offset < m_out.size() ? POLLOUT : 0)), 0};
            const int ready = ::poll(&p, 1, GUARD_MS);
            if (ready <= 0)
                return fail(ready == 0 ? "the server stopped answering" : std::strerror(errno));
            if (p.revents & POLLIN) {
                char buf[1 << 14];
                const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0)
                    return fail("the server closed the connection");
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return fail(std::strerror(errno));
                if (n > 0)
                    m_answers.append(buf, static_cast<std::size_t>(n));
            } else if (p.revents & (POLLERR | POLLHUP)) {
                return fail("the connection failed");
            }
            if ((p.revents & POLLOUT) && offset < m_out.size()) {
                const ssize_t n = ::send(m_fd, m_out.data() + offset, m_out.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return fail(std::strerror(errno));
                if (n > 0) {
                    offset += static_cast<std::size_t>(n);
                    m_sent += static_cast<u64>(n);
                }
            }
        }
        m_out.clear();
        return true;
    }
    bool fail(const std::string& why)
    {
        m_error = why;
        return false;
    }

    int m_fd = -1;
    std::string m_out, m_answers, m_error;
    u64 m_expected = 0, m_taken = 0, m_tck = 0, m_sent = 0, m_round_trips = 0;
};

// Splits the file into statements (up to ';'), comments dropped, words upper-cased
// except inside parentheses.
inline std::vector<std::vector<std::string>> statements_of(std::istream& in)
{
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> words;
    std::string word;
    int depth = 0;
    const auto end_word = [&] {
        if (!word.empty())
            words.push_back(std::exchange(word, {}));
    };
    for (std::string line; std::getline(in, line);) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (depth == 0 && (c == '!' || (c == '/' && i + 1 < line.size() && line[i + 1] == '/')))
                break;
            if (c == '(') {
                end_word();
                ++depth;
                word.push_back(c);
            } else if (c == ')') {
                word.push_back(c);
                if (--depth == 0)
                    end_word();
            } else if (depth > 0) {
                word.push_back(c);
            } else if (c == ';') {
                end_word();
                out.push_back(std::exchange(words, {}));
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                end_word();
            } else {
                word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            }
        }
        if (depth == 0)
            end_word();
    }
    return out;
}

// A scan's vectors; TDI, MASK and SMASK are kept while the length stays the same.
struct SCAN {
    u64 n_bits = 0;
    std::vector<u8> tdi, tdo, mask, smask;
};

class PLAYER {
public:
    PLAYER(LINK& link, SVF_PLAY_RESULT& result) : m_link(link), m_result(result) {}

    bool run(const std::vector<std::string>& s)
    {
        const std::string& op = s[0];
        if (op == "SIR" || op == "SDR" || op == "HIR" || op == "TIR" || op == "HDR" || op == "TDR")
            return scan_statement(op, s);
        if (op == "ENDIR" || op == "ENDDR") {
            const auto st = s.size() == 2 ? state_of(s[1]) : std::nullopt;
            if (!st || !is_stable(*st))
                return fail("a stable state must follow " + op);
            (op == "ENDIR" ? m_end_ir : m_end_dr) = *st;
            return true;
        }
        if (op == "STATE") {
            for (std::size_t i = 1; i < s.size(); ++i) {
                const auto st = state_of(s[i]);
                if (!st)
                    return fail("unknown state " + s[i]);
                if (!go(*st))
                    return false;
            }
            return s.size() > 1 || fail("STATE names no state");
        }
        if (op == "RUNTEST")
            return runtest(s);
        if (op == "FREQUENCY") {
            if (s.size() >= 2)
                m_hz = std::stod(s[1]);
            return true;
        }
        if (op == "TRST")
            return true;
        return fail("statement " + op + " is not known");
    }

private:
    bool fail(const std::string& why)
    {
        if (m_result.error.empty())
            m_result.error = why;
        return false;
    }
    bool clock(bool tms, bool tdi = false, bool read = false)
    {
        if (!m_link.clock(tms, tdi, read))
            return fail(m_link.error());
        return true;
    }
    bool go(int to)
    {
        if (m_state < 0 || to == RESET) {
            // From an unknown state only five TMS ones are sure to reach reset.
            if (m_state != RESET || to != RESET)
                for (int i = 0; i < 5; ++i)
                    if (!clock(true))
                        return false;
            m_state = RESET;
        }
        for (bool tms : path(m_state, to))
            if (!clock(tms))
                return false;
        m_state = to;
        return true;
    }

    bool parse_scan(const std::vector<std::string>& s, SCAN& scan)
    {
        if (s.size() < 2)
            return fail(s[0] + " has no length");
        char* end = nullptr;
        const unsigned long long n = std::strtoull(s[1].c_str(), &end, 10);
        if (*end != '\0')
            return fail(s[0] + " length " + s[1]);
        if (n != scan.n_bits) {
            scan = SCAN{};
            scan.n_bits = n;
            scan.tdi.assign((n + 7) / 8, 0);
        }
        scan.tdo.clear();
        for (std::size_t i = 2; i < s.size(); i += 2) {
            if (i + 1 >= s.size())
                return fail(s[0] + " field " + s[i] + " has no value");
            std::vector<u8> v;
            if (!parse_vector(s[i + 1], n, v))
                return fail(s[0] + " field " + s[i] + " is not a vector of " + s[1] + " bits");
            if (s[i] == "TDI")
                scan.tdi = v;
            else if (s[i] == "TDO")
                scan.tdo = v;
            else if (s[i] == "MASK")
                scan.mask = v;
            else if (s[i] == "SMASK")
                scan.smask = v;
            else
                return fail(s[0] + " field " + s[i] + " is not known");
        }
        return true;
    }

    bool scan_statement(const std::string& op, const std::vector<std::string>& s)
    {
        SCAN& scan = op == "SIR" ? m_sir : op == "SDR" ? m_sdr : op == "HIR" ? m_hir : op == "TIR" ? m_tir
                   : op == "HDR"                                         ? m_hdr
                                                                          : m_tdr;
        if (!parse_scan(s, scan))
            return false;
        if (op != "SIR" && op != "SDR")
            return true;
        const bool ir = op == "SIR";
        const SCAN& header = ir ? m_hir : m_hdr;
        const SCAN& trailer = ir ? m_tir : m_tdr;
        if (!go(ir ? IRSHIFT : DRSHIFT))
            return false;
        // The header is the front of the scan (its bits are shifted first, into the
        // devices nearest TDO), the trailer its back.
        const u64 total = header.n_bits + scan.n_bits + trailer.n_bits;
        const bool check = !scan.tdo.empty();
        u64 k = 0;
        const auto shift = [&](const SCAN& part, bool read) {
            for (u64 i = 0; i < part.n_bits; ++i, ++k)
                if (!clock(k + 1 == total, bit_of(part.tdi, i), read))
                    return false;
            return true;
        };
        if (!shift(header, false) || !shift(scan, check) || !shift(trailer, false))
            return false;
        m_state = ir ? IREXIT1 : DREXIT1;
        if (total == 0)
            return fail(op + " of no bits");
        if (!go(ir ? m_end_ir : m_end_dr))
            return false;
        if (!check)
            return true;
        if (!m_link.drain())
            return fail(m_link.error());
        const std::string got = m_link.take();
        if (got.size() != scan.n_bits)
            return fail(op + ": the server answered " + std::to_string(got.size()) + " of " +
                        std::to_string(scan.n_bits) + " TDO bits");
        for (u64 i = 0; i < scan.n_bits; ++i) {
            const bool care = scan.mask.empty() || bit_of(scan.mask, i);
            if (care && (got[i] == '1') != bit_of(scan.tdo, i)) {
                ++m_result.check_failures;
                return fail(op + " " + std::to_string(scan.n_bits) + ": TDO bit " + std::to_string(i) +
                            " is not as expected (statement " + std::to_string(m_result.statements + 1) + ")");
            }
        }
        return true;
    }

    bool runtest(const std::vector<std::string>& s)
    {
        std::size_t i = 1;
        int run_state = m_run_state;
        if (i < s.size() && state_of(s[i])) {
            run_state = *state_of(s[i++]);
            if (!is_stable(run_state))
                return fail("RUNTEST in an unstable state");
        }
        u64 clocks = 0;
        bool counted = false;
        double min_seconds = 0;
        while (i < s.size() && s[i] != "ENDSTATE") {
            if (s[i] == "MAXIMUM") {
                i += 3;  // a bound the player need not keep
                continue;
            }
            if (i + 1 >= s.size())
                return fail("RUNTEST " + s[i] + " has no unit");
            const double value = std::stod(s[i]);
            const std::string& unit = s[i + 1];
            if (unit == "TCK" || unit == "SCK") {
                clocks = static_cast<u64>(value);
                counted = true;
            } else if (unit == "SEC") {
                min_seconds = value;
            } else {
                return fail("RUNTEST unit " + unit);
            }
            i += 2;
        }
        if (!counted && min_seconds == 0)
            return fail("RUNTEST without a count or a time");
        clocks = std::max<u64>(clocks, static_cast<u64>(std::ceil(min_seconds * (m_hz > 0 ? m_hz : 1e6))));
        int end_state = run_state;
        if (i < s.size()) {
            if (s[i] != "ENDSTATE" || i + 1 >= s.size() || !state_of(s[i + 1]) || !is_stable(*state_of(s[i + 1])))
                return fail("RUNTEST ENDSTATE");
            end_state = *state_of(s[i + 1]);
        }
        m_run_state = run_state;
        if (!go(run_state))
            return false;
        const bool tms = run_state == RESET;
        for (u64 c = 0; c < clocks; ++c)
            if (!clock(tms))
                return false;
        return go(end_state);
    }

    LINK& m_link;
    SVF_PLAY_RESULT& m_result;
    int m_state = -1;  // unknown until the first move
    int m_end_ir = IDLE, m_end_dr = IDLE, m_run_state = IDLE;
    double m_hz = 0;
    SCAN m_sir, m_sdr, m_hir, m_tir, m_hdr, m_tdr;
};

}  // namespace svf_player_detail

// Plays `svf_path` through the remote_bitbang server at 127.0.0.1:`port`. It stops at
// the first statement that fails (a TDO check included) and says why.
inline SVF_PLAY_RESULT svf_play(u16 port, const std::string& svf_path)
{
    using namespace svf_player_detail;
    SVF_PLAY_RESULT result;
    std::ifstream in(svf_path);
    if (!in) {
        result.error = "can't read " + svf_path;
        return result;
    }
    LINK link(port);
    if (!link.connected()) {
        result.error = "can't connect to the server";
        return result;
    }
    PLAYER player(link, result);
    bool ok = true;
    for (const std::vector<std::string>& s : statements_of(in)) {
        if (s.empty())
            continue;
        try {
            ok = player.run(s);
        } catch (const std::exception&) {
            ok = false;
            result.error = "a number in " + s[0] + " is not a number";
        }
        if (!ok)
            break;
        ++result.statements;
    }
    if (ok && !link.sync()) {
        ok = false;
        result.error = link.error();
    }
    result.ok = ok;
    result.tck = link.tck();
    result.bytes_sent = link.bytes_sent();
    result.round_trips = link.round_trips();
    return result;
}
