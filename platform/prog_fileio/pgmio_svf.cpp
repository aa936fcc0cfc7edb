/*
 * Turns a chain's operations into the text of an SVF file. create_output_file() gets the steps
 * from create_vectors(), which relies on PGMIO_JTAG_VECTORS::build(), and renders them with
 * to_text(). The output is opened after the steps exist, so a chain that is refused does not
 * truncate a file already at that path. Failures in create_output_file() go through one lambda
 * that posts the message and returns false.
 */
#include "prog_fileio/pgmio_svf.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr u64 MICROSECONDS_PER_SECOND = 1000000;

// SVF writes a vector in parentheses.
std::string hex_of(const std::vector<u8>& bits, u64 n_bits)
{
    return "(" + pgmio_hex_of(bits, n_bits) + ")";
}

}  // namespace

// An operations value of -1 becomes a mask with all 32 bits set, so each element's own mask
// decides. The unnamed last argument is ignored.
PGMIO_SVF::PGMIO_SVF(int operations, bool check, u32 tck_hz, int end_in_reset, int)
    : m_operations(static_cast<u32>(operations)), m_check(check), m_tck_hz(tck_hz), m_end_in_reset(end_in_reset != 0)
{
}

bool PGMIO_SVF::create_vectors(const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::vector<PGMIO_JTAG_STEP>& steps,
                               std::string& error)
{
    // build() succeeds with no steps when no element has a requested operation, which is why the
    // scan test below is needed.
    if (!PGMIO_JTAG_VECTORS::build(chain, m_operations, m_check, steps, error))
        return false;
    // A file of the preamble alone would do nothing: a host that passed no operation
    // (or a chain that asks for none) is told so instead of getting it.
    const bool scans = std::any_of(steps.begin(), steps.end(), [](const PGMIO_JTAG_STEP& s) {
        return s.kind == PGMIO_JTAG_STEP::IR || s.kind == PGMIO_JTAG_STEP::DR;
    });
    if (!scans) {
        char text[16];
        std::snprintf(text, sizeof(text), "%X", static_cast<unsigned>(m_operations));
        error = std::string("no device has an operation to write (operations asked: 0x") + text +
                "; an SRAM device's element needs the program operation in its mask)";
        return false;
    }
    return true;
}

std::string PGMIO_SVF::to_text(const std::vector<PGMIO_JTAG_STEP>& steps, const std::string& text) const
{
    std::ostringstream out;
    std::istringstream lines(text);
    // The text is split so that each line gets its own comment mark; otherwise its second line
    // would be read as an SVF statement.
    for (std::string line; std::getline(lines, line);)
        out << "// " << line << '\n';
    out << "// Waits are given as TCK counts for a clock of at most " << m_tck_hz << " Hz.\n";
    // The header and trailer lengths are 0 because the scans already carry the bits of the whole
    // chain; a player must add none.
    out << "TRST OFF;\nENDIR IDLE;\nENDDR IDLE;\nHIR 0;\nTIR 0;\nHDR 0;\nTDR 0;\nSTATE RESET;\nSTATE IDLE;\n";
    for (const PGMIO_JTAG_STEP& s : steps) {
        switch (s.kind) {
        case PGMIO_JTAG_STEP::COMMENT:
            out << "// " << s.text << '\n';
            break;
        case PGMIO_JTAG_STEP::IR:
        case PGMIO_JTAG_STEP::DR:
            out << (s.kind == PGMIO_JTAG_STEP::IR ? "SIR " : "SDR ") << s.n_bits << " TDI " << hex_of(s.tdi, s.n_bits);
            // TDO and MASK go out only for a scan that has something to check; without TDO the
            // player compares nothing.
            if (!s.expected.empty())
                out << " TDO " << hex_of(s.expected, s.n_bits) << " MASK " << hex_of(s.mask, s.n_bits);
            out << ";\n";
            break;
        // A wait becomes clocks at m_tck_hz: 1 us at 1500000 Hz is 1.5 clocks and gives (1500000 +
        // 999999) / 1000000 = 2.
        case PGMIO_JTAG_STEP::IDLE: {
            // Rounded up, so the wait is never shorter at the stated clock.
            const u64 wait_clocks = (s.wait_us * m_tck_hz + MICROSECONDS_PER_SECOND - 1) / MICROSECONDS_PER_SECOND;
            // Fixed clocks and the wait add up in one RUNTEST, and a step with neither writes no
            // statement.
            const u64 clocks = s.clocks + wait_clocks;
            if (clocks > 0)
                out << "RUNTEST IDLE " << clocks << " TCK ENDSTATE IDLE;\n";
            break;
        }
        }
    }
    if (m_end_in_reset)
        out << "STATE RESET;\n";
    return out.str();
}

bool PGMIO_SVF::create_output_file(std::vector<PGM_CHAIN_ELEMENT*>* chain, std::string text, const FIO_PATH& path)
{
    const auto fail = [&](const std::string& why) {
        pgmio_post_output_file_failed("SVF", path.text(), why);
        return false;
    };
    if (chain == nullptr)
        return fail("no chain");
    // With 0 Hz, waits would turn into 0 clocks and silently vanish from the file.
    if (m_tck_hz == 0)
        return fail("no TCK frequency");
    std::vector<PGMIO_JTAG_STEP> steps;
    std::string error;
    if (!create_vectors(*chain, steps, error))
        return fail(error);
    std::ofstream out(path.text(), std::ios::binary | std::ios::trunc);
    if (path.empty() || !out)
        return fail("the file can't be created");
    out << to_text(steps, text);
    // Flushing pushes buffered text out now, so that a write error shows in the stream state
    // tested next.
    out.flush();
    if (!out)
        return fail("the file can't be written");
    return true;
}
