/*
 * Turns a chain's operations into a JAM program, as source text or byte code, and writes it to
 * disk. create_output_file chooses between two routes: a ZELMS chain goes through its own chain
 * reader, writer and the assembler, any other chain is first flattened into JTAG steps that
 * to_source or to_assembly renders. Both renderers walk the steps once and fill a data and a code
 * buffer side by side, since the arrays must be declared ahead of the procedure that scans them. A
 * failure on either route ends in one posted message and false.
 */
#include "prog_fileio/pgmio_jam.h"

#include "prog_fileio/jbi_assembler.h"
#include "prog_fileio/pgmio_jam_zelms_chain.h"
#include "prog_fileio/pgmio_jam_zelms_writer.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* PROCEDURE = "DO_CONFIGURE";
// Array that receives the bits shifted out by the checked scans of the byte code; one array serves
// them all, so it has the length of the longest.
constexpr const char* CAPTURE = "CAPTURED";


bool is_scan(const PGMIO_JTAG_STEP& s) { return s.kind == PGMIO_JTAG_STEP::IR || s.kind == PGMIO_JTAG_STEP::DR; }

// Bit count of the longest scan with expected data, 0 when no scan is checked. Checked scans of 10
// and 32 bits beside an unchecked one of 5000 give 32.
u64 longest_checked_scan(const std::vector<PGMIO_JTAG_STEP>& steps)
{
    u64 n = 0;
    for (const PGMIO_JTAG_STEP& s : steps)
        if (is_scan(s) && !s.expected.empty())
            n = std::max(n, s.n_bits);
    return n;
}

// Exit code of a failed check: a wrong ID code names an unrecognized device, a low
// CONF_DONE a programming failure.
i32 failure_code(const PGMIO_JTAG_STEP& s)
{
    return s.text == PGMIO_JTAG_STEP::CHECK_IDCODE ? PGMIO_JAM::EXIT_UNRECOGNIZED_DEVICE
                                                   : PGMIO_JAM::EXIT_PROGRAMMING_FAILURE;
}

// Empty when the file was written, else why not. The file is not truncated on open but
// cut to its new length after the write: a file emptied by the open and written again
// has its blocks forced to disk when it is closed (the file system's guard for files
// replaced in place), a wait no caller of a temporary file wants.
std::string write_file(const FIO_PATH& path, std::string_view bytes)
{
    if (path.empty())
        return "the file can't be created";
    const int fd = ::open(path.text().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return "the file can't be created";
    bool written = true;
    // One write may take only part of the bytes, so the loop goes on from where it stopped. An
    // interrupted call is repeated; a result of 0 counts as a failure, which keeps the loop from
    // spinning.
    for (size_t at = 0; written && at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n > 0)
            at += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            written = false;
    }
    // Only a regular file has a length to cut (a device or pipe is written through).
    struct stat st {};
    // Without the cut, 600 bytes written over a file of 900 would leave the last 300 old bytes
    // behind them.
    if (written && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        written = ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    // Closing can still report a write error, so its result counts as well.
    if (::close(fd) != 0)
        written = false;
    return written ? std::string() : "the file can't be written";
}

}  // namespace

// Renders the steps as source text. Each scan gets the next number, shared by IR and DR scans, and
// its arrays are named after it: the third scan uses V3_TDI and, if checked, V3_TDO and V3_MASK.
std::string PGMIO_JAM::to_source(const std::vector<PGMIO_JTAG_STEP>& steps)
{
    std::ostringstream data;
    std::ostringstream code;
    const u64 capture_bits = longest_checked_scan(steps);
    u32 index = 0;
    for (const PGMIO_JTAG_STEP& s : steps) {
        switch (s.kind) {
        case PGMIO_JTAG_STEP::COMMENT:
            code << "\t'' " << s.text << '\n';
            break;
        case PGMIO_JTAG_STEP::IDLE:
            // Cycles and time go into one WAIT when both are given. A step with neither writes
            // nothing.
            if (s.clocks > 0 && s.wait_us > 0)
                code << "\tWAIT IDLE, " << s.clocks << " CYCLES, " << s.wait_us << " USEC, IDLE;\n";
            else if (s.clocks > 0)
                code << "\tWAIT IDLE, " << s.clocks << " CYCLES, IDLE;\n";
            else if (s.wait_us > 0)
                code << "\tWAIT IDLE, " << s.wait_us << " USEC, IDLE;\n";
            break;
        case PGMIO_JTAG_STEP::IR:
        case PGMIO_JTAG_STEP::DR: {
            const std::string name = "V" + std::to_string(++index);
            data << "\tBOOLEAN " << name << "_TDI[" << s.n_bits << "] = HEX " << pgmio_hex_of(s.tdi, s.n_bits) << ";\n";
            const char* statement = s.kind == PGMIO_JTAG_STEP::IR ? "IRSCAN" : "DRSCAN";
            // No expected data means nothing to compare, so the scan needs neither a TDO nor a
            // mask array.
            if (s.expected.empty()) {
                code << '\t' << statement << ' ' << s.n_bits << ", " << name << "_TDI[" << s.n_bits - 1 << "..0];\n";
                break;
            }
            data << "\tBOOLEAN " << name << "_TDO[" << s.n_bits << "] = HEX " << pgmio_hex_of(s.expected, s.n_bits)
                 << ";\n";
            data << "\tBOOLEAN " << name << "_MASK[" << s.n_bits << "] = HEX " << pgmio_hex_of(s.mask, s.n_bits) << ";\n";
            code << '\t' << statement << ' ' << s.n_bits << ", " << name << "_TDI[" << s.n_bits - 1 << "..0], COMPARE "
                 << name << "_TDO[" << s.n_bits - 1 << "..0], " << name << "_MASK[" << s.n_bits - 1 << "..0], OK;\n";
            // The test follows its scan directly, so a mismatch ends the program before any later
            // vector is shifted.
            code << "\tIF (!OK) THEN EXIT " << failure_code(s) << ";\n";
            break;
        }
        }
    }
    std::ostringstream out;
    out << "'' Generated JTAG vectors: whole-chain scans, the device next to TDO first.\n"
        << "NOTE \"CREATOR\" \"dorv programming engine\";\n"
        << "ACTION " << ACTION << " = " << PROCEDURE << ";\n"
        << "DATA VECTORS;\n"
        << data.str() << "ENDDATA;\n"
        << "PROCEDURE " << PROCEDURE << " USES VECTORS;\n"
        << "\tBOOLEAN OK;\n";
    if (capture_bits > 0)
        out << "\tBOOLEAN " << CAPTURE << '[' << capture_bits << "];\n";
    // The paddings are zero because the vectors already cover every device of the chain. The reset
    // puts the TAP controllers in a known state before the first scan.
    out << "\tPREIR 0;\n\tPOSTIR 0;\n\tPREDR 0;\n\tPOSTDR 0;\n\tIRSTOP IDLE;\n\tDRSTOP IDLE;\n\tSTATE RESET;\n\tSTATE IDLE;\n"
        << code.str() << "\tEXIT 0;\nENDPROC;\n";
    return out.str();
}

// Renders the same steps for the assembler. The array contents don't appear in the text: it refers
// to them as @name, and blobs holds the bytes under that name, so the two results belong together.
std::string PGMIO_JAM::to_assembly(const std::vector<PGMIO_JTAG_STEP>& steps,
                                   std::map<std::string, std::vector<u8>>& blobs)
{
    blobs.clear();
    std::ostringstream data;
    std::ostringstream code;
    const u64 capture_bits = longest_checked_scan(steps);
    u32 index = 0;
    u32 label = 0;
    const auto blob = [&](const std::string& name, const std::vector<u8>& bits, u64 n_bits) {
        std::vector<u8> bytes = bits;
        // Brought to exactly the bytes the bit count needs: 10 bits take 2 bytes, and missing
        // bytes become 0.
        bytes.resize((n_bits + 7) / 8, 0);
        blobs[name] = std::move(bytes);
        data << ".boolean_array " << name << ' ' << n_bits << " = @" << name << '\n';
    };
    for (const PGMIO_JTAG_STEP& s : steps) {
        switch (s.kind) {
        case PGMIO_JTAG_STEP::COMMENT:
            code << "    ; " << s.text << '\n';
            break;
        case PGMIO_JTAG_STEP::IDLE:
            // The byte code's WAIT takes both the cycles and the microseconds from the stack, so
            // one form serves all cases and an absent value is pushed as 0.
            if (s.clocks > 0 || s.wait_us > 0)
                code << "    PSHL " << s.clocks << "\n    PSHL " << s.wait_us << "\n    WAIT IDLE IDLE\n";
            break;
        case PGMIO_JTAG_STEP::IR:
        case PGMIO_JTAG_STEP::DR: {
            const std::string name = "V" + std::to_string(++index);
            blob(name + "_TDI", s.tdi, s.n_bits);
            if (s.expected.empty()) {
                // Pushed first is the bit count, then the start index in the array.
                code << "    PSHL " << s.n_bits << "\n    PSHL 0\n    "
                     << (s.kind == PGMIO_JTAG_STEP::IR ? "IS " : "DS ") << name << "_TDI\n";
                break;
            }
            blob(name + "_TDO", s.expected, s.n_bits);
            blob(name + "_MASK", s.mask, s.n_bits);
            // Two start indexes here, one for the array shifted in and one for the array captured
            // into.
            code << "    PSHL " << s.n_bits << "\n    PSHL 0\n    PSHL 0\n    "
                 << (s.kind == PGMIO_JTAG_STEP::IR ? "ISC " : "DSC ") << name << "_TDI " << CAPTURE << '\n';
            // The comparison needs three start indexes: captured bits, expected bits and mask.
            code << "    PSHL " << s.n_bits << "\n    PSHL 0\n    PSHL 0\n    PSHL 0\n    CMPA " << CAPTURE << ' '
                 << name << "_TDO " << name << "_MASK\n";
            const std::string passed = "passed_" + std::to_string(++label);
            // The comparison leaves nonzero for a match; NOT makes that 0, so JMPZ jumps over the
            // exit. A mismatch falls through to the exit code.
            code << "    NOT\n    JMPZ " << passed << "\n    PSHL " << failure_code(s) << "\n    EXIT\n"
                 << passed << ":\n";
            break;
        }
        }
    }
    std::ostringstream out;
    out << ".format 2\n.note CREATOR \"dorv programming engine\"\n" << data.str();
    // Declared only when a checked scan refers to it.
    if (capture_bits > 0)
        out << ".boolean_array " << CAPTURE << ' ' << capture_bits << '\n';
    out << ".action " << ACTION << ' ' << PROCEDURE << '\n'
        << ".procedure " << PROCEDURE << '\n'
        << "    ST RESET\n    ST IDLE\n"
        << code.str() << "    PSHL 0\n    EXIT\n";
    return out.str();
}

bool PGMIO_JAM::create_output_file(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, int kind)
{
    // Posts the message and returns false, so that each error path can be a single return.
    const auto fail = [&](const std::string& why) {
        pgmio_post_output_file_failed("JAM", path.text(), why);
        return false;
    };
    if (chain == nullptr)
        return fail("no chain");
    if (kind != KIND_SOURCE && kind != KIND_BYTE_CODE)
        return fail("unknown output kind " + std::to_string(kind));
    std::string bytes;
    // Either flag forces the ZELMS route even if no element is a ZELMS device with work; the chain
    // reader or the writer then gives the reason for refusing.
    if (m_examine || m_blank_check || pgmio_is_zelms_jam_chain(*chain)) {
        if (kind != KIND_BYTE_CODE)
            return fail("a ZELMS chain is written as byte code only");
        std::string why;
        std::string program;
        JBC_BLOBS blobs;
        {
            // The devices' rows are let go once their arrays are made: they are not
            // held while the byte code is assembled.
            PGMIO_ZELMS_JAM_CHAIN zelms;
            if (!pgmio_zelms_jam_chain(*chain, &zelms, &why))
                return fail(why);
            // The chain reader fills in the devices only, so the flags must be set between it and
            // the writer.
            zelms.examine = m_examine;
            zelms.examined_position = m_examined_position;
            zelms.blank_check = m_blank_check;
            if (!PGMIO_JAM_ZELMS_WRITER::to_assembly(zelms, &program, &blobs, &why))
                return fail(why);
        }
        std::vector<u8> image;
        if (!jbc_try_assemble(program, blobs, &image, &why))
            return fail(why);
        // The image is complete, so the arrays and the text are released before the write. clear
        // alone would keep the string's memory.
        blobs.clear();
        program.clear();
        program.shrink_to_fit();
        // A view of the image, not a copy: the image has to live until write_file returns.
        const std::string failed =
            write_file(path, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
        // True when nothing failed; otherwise fail posts the reason and supplies the false.
        return failed.empty() || fail(failed);
    }

    std::vector<PGMIO_JTAG_STEP> steps;
    std::string error;
    if (!PGMIO_JTAG_VECTORS::build(*chain, ~0u, true, steps, error))
        return fail(error);

    if (kind == KIND_SOURCE) {
        bytes = to_source(steps);
    } else {
        JBC_BLOBS blobs;
        const std::string program = to_assembly(steps, blobs);
        std::vector<u8> image;
        std::string why;
        if (!jbc_try_assemble(program, blobs, &image, &why))
            return fail("the byte code can't be assembled: " + why);
        // Copied into the string so that both output kinds share the write below.
        bytes.assign(image.begin(), image.end());
    }
    const std::string failed = write_file(path, bytes);
    return failed.empty() || fail(failed);
}
