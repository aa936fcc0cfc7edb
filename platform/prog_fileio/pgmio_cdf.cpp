// Reading and writing chain-description files (pgmio_cdf_format.md).
#include "prog_fileio/pgmio_cdf.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_cdf_messages.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

namespace {

// First word of the first statement, followed by the format version; reader and writer share it.
constexpr const char* HEADER = "DORV-CHAIN";

struct MODE_NAME {
    PGM_PROGRAMMING_MODE mode;
    const char* name;
};
// Used in both directions: the reader looks up the mode by name, the writer the name by mode. A
// mode without a row here cannot be written.
constexpr MODE_NAME MODE_NAMES[] = {
    {PGM_PASSIVE_SERIAL, "PASSIVE_SERIAL"},
    {PGM_IN_SOCKET, "IN_SOCKET"},
    {PGM_JTAG, "JTAG"},
    {PGM_ACTIVE_SERIAL, "ACTIVE_SERIAL"},
};

// A failure of one line: the reason the message gives.
struct LINE_ERROR {
    std::string reason;
};

// Whole-text unsigned number, decimal or 0x hexadecimal, at most max.
std::optional<u64> parse_number(const std::string& text, u64 max)
{
    // strtoull would accept a sign or a leading space and wrap -1 to a huge value, so these are
    // refused beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return std::nullopt;
    int base = 10;
    std::string digits = text;
    // The base is chosen here and not by strtoull, so 010 means ten and not an octal number. A
    // bare 0x stays decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
        if (digits.empty() || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ')
            return std::nullopt;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure. The test on end refuses text after the digits, as in 12a.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(digits.c_str(), &end, base);
    if (errno != 0 || end == digits.c_str() || *end != '\0' || v > max)
        return std::nullopt;
    return static_cast<u64>(v);
}

// Splits one line into words; a quoted text is one word (its quotes removed,
// escapes resolved), and key="text" is one word too. Throws LINE_ERROR.
std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        std::string word;
        bool had_quote = false;
        // A quoted part may start in the middle of a word, where blanks no longer separate:
        // display="a b" gives the single word display=a b.
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            if (line[i] != '"') {
                word += line[i++];
                continue;
            }
            if (had_quote)
                throw LINE_ERROR{"a word holds two quoted texts"};
            had_quote = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c != '\\') {
                    word += c;
                    continue;
                }
                // A backslash as the last character leaves closed false, so the line is refused as
                // unterminated.
                if (i >= line.size())
                    break;
                const char e = line[i++];
                if (e == 'n')
                    word += '\n';
                else if (e == '"' || e == '\\')
                    word += e;
                else
                    throw LINE_ERROR{std::string("unknown escape \\") + e};
            }
            if (!closed)
                throw LINE_ERROR{"unterminated quoted text"};
        }
        // A bare "" is kept as an empty word, so a caller cannot assume that a word has
        // characters.
        words.push_back(std::move(word));
    }
    return words;
}

// The inverse of the quoting in split_words. A newline has to become \n because the reader works
// line by line and would otherwise see the text cut in two.
std::string quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string hex(u32 v)
{
    std::ostringstream s;
    // uppercase changes only the digits, since the prefix is plain text: 255 gives 0xFF.
    s << "0x" << std::hex << std::uppercase << v;
    return s.str();
}

// What one device line says, before the element is made.
struct DEVICE_LINE {
    // Kept because elements are made after the whole file is parsed, and a refusal then must still
    // name this line.
    u32 line = 0;
    std::string name;
    u32 ops = 0;
    std::string file;
    bool selected = false;
    std::string display;
    // Operation masks by child index; empty when the line has no children field.
    std::vector<u32> children;
};

DEVICE_LINE parse_device(const std::vector<std::string>& words, u32 line_number)
{
    DEVICE_LINE d;
    d.line = line_number;
    // The test for an equals sign catches a line whose name was left out, such as device ops=0x1,
    // which would otherwise take the field as the name.
    if (words.size() < 2 || words[1].empty() || words[1].find('=') != std::string::npos)
        throw LINE_ERROR{"a device line begins with the device name"};
    d.name = words[1];
    std::set<std::string> seen;
    for (size_t k = 2; k < words.size(); ++k) {
        const size_t eq = words[k].find('=');
        if (eq == std::string::npos || eq == 0)
            throw LINE_ERROR{"\"" + words[k] + "\" is not a key=value field"};
        // The split is at the first equals sign, so a value may contain more of them, as file
        // names can.
        const std::string key = words[k].substr(0, eq);
        const std::string value = words[k].substr(eq + 1);
        // A repeated field is refused even when both values agree.
        if (!seen.insert(key).second)
            throw LINE_ERROR{"field " + key + " given twice"};
        if (key == "ops") {
            const auto n = parse_number(value, 0xFFFFFFFFu);
            if (!n)
                throw LINE_ERROR{"operation mask \"" + value + "\" is not a 32-bit number"};
            d.ops = static_cast<u32>(*n);
        } else if (key == "file") {
            if (value.empty())
                throw LINE_ERROR{"empty file name"};
            d.file = value;
        } else if (key == "selected") {
            if (value != "0" && value != "1")
                throw LINE_ERROR{"selected must be 0 or 1"};
            d.selected = value == "1";
        } else if (key == "display") {
            d.display = value;
        } else if (key == "children") {
            std::stringstream list(value);
            // The list 0x1,0x3 gives the masks 1 and 3 in child order. An empty item between
            // commas is refused by parse_number, and an empty value yields no items and is caught
            // after the loop.
            for (std::string item; std::getline(list, item, ',');) {
                const auto n = parse_number(item, 0xFFFFFFFFu);
                if (!n)
                    throw LINE_ERROR{"child operation mask \"" + item + "\" is not a 32-bit number"};
                d.children.push_back(static_cast<u32>(*n));
            }
            if (d.children.empty())
                throw LINE_ERROR{"empty children list"};
        } else {
            throw LINE_ERROR{"unknown field " + key};
        }
    }
    return d;
}

// A relative name is taken from the directory of the chain-description file, not the working
// directory: img/a.bin named in /jobs/c.cdf becomes /jobs/img/a.bin.
std::string resolve(const FIO_PATH& cdf, const std::string& file)
{
    const std::filesystem::path p(file);
    if (p.is_absolute())
        return file;
    return (std::filesystem::path(cdf.text()).parent_path() / p).string();
}

}  // namespace

// Works in two passes: all lines are first parsed into local values, then an element is made for
// each device line. The caller's mode, chain and value are set only after both succeed, so a
// refusal leaves them as they were. New elements are appended to what chain already holds, and the
// caller takes ownership of them. Nearly all refusals are thrown as LINE_ERROR and posted in one
// place at the end.
bool PGMIO_CDF::read(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                     unsigned long& value, UPDATE_CALLBACK update, bool read_files)
{
    std::ifstream in(path.text(), std::ios::binary);
    if (path.empty() || !in) {
        pgmio_post_cdf_open_failed(path.text());
        return false;
    }

    // Declared outside the try block because the handler reports it.
    u32 line_number = 0;
    try {
        bool header_seen = false;
        std::optional<PGM_PROGRAMMING_MODE> file_mode;
        std::optional<unsigned long> file_value;
        std::vector<DEVICE_LINE> devices;
        std::string line;
        while (std::getline(in, line)) {
            ++line_number;
            if (line.size() > MAX_LINE)
                throw LINE_ERROR{"line longer than " + std::to_string(MAX_LINE) + " characters"};
            // A zero byte would end the text early wherever it is handled as a C string, for
            // instance in strtoull.
            if (line.find('\0') != std::string::npos)
                throw LINE_ERROR{"line holds a zero byte"};
            const std::vector<std::string> words = split_words(line);
            // A # starts a comment only at the first word of a line. These lines are skipped
            // before the header test, so comments and blank lines may precede the header.
            if (words.empty() || words[0][0] == '#')
                continue;
            const std::string& keyword = words[0];
            if (!header_seen) {
                if (keyword != HEADER || words.size() != 2)
                    throw LINE_ERROR{std::string("the file does not begin with \"") + HEADER + " " +
                                     std::to_string(FORMAT_VERSION) + "\""};
                // Compared as text, so a version written with a leading zero is refused.
                if (words[1] != std::to_string(FORMAT_VERSION))
                    throw LINE_ERROR{"format version " + words[1] + " is not supported"};
                header_seen = true;
            } else if (keyword == "mode") {
                if (file_mode)
                    throw LINE_ERROR{"mode given twice"};
                if (words.size() != 2)
                    throw LINE_ERROR{"mode takes one word"};
                for (const MODE_NAME& m : MODE_NAMES)
                    if (words[1] == m.name)
                        file_mode = m.mode;
                // A word that is not a known name may still be the mode's number, up to
                // PGM_ACTIVE_SERIAL.
                if (!file_mode) {
                    const auto n = parse_number(words[1], PGM_ACTIVE_SERIAL);
                    if (!n)
                        throw LINE_ERROR{"unknown mode " + words[1]};
                    file_mode = static_cast<PGM_PROGRAMMING_MODE>(*n);
                }
            } else if (keyword == "value") {
                if (file_value)
                    throw LINE_ERROR{"value given twice"};
                // The limit is 32 bits even where unsigned long is wider, so a file reads the same
                // on every platform.
                const auto n = words.size() == 2 ? parse_number(words[1], 0xFFFFFFFFu) : std::nullopt;
                if (!n)
                    throw LINE_ERROR{"value takes one unsigned 32-bit number"};
                file_value = static_cast<unsigned long>(*n);
            } else if (keyword == "device") {
                // Tested before the line is added, so exactly MAX_DEVICES devices are still
                // accepted.
                if (devices.size() >= MAX_DEVICES)
                    throw LINE_ERROR{"more than " + std::to_string(MAX_DEVICES) + " devices"};
                devices.push_back(parse_device(words, line_number));
            } else {
                throw LINE_ERROR{"unknown statement " + keyword};
            }
        }
        // The loop ends in the same way at the end of the file and on a failed read; without this
        // test a file cut short by an error could pass as complete.
        if (in.bad())
            throw LINE_ERROR{"read error"};
        // Comments and blank lines do not count, so a file holding nothing else is reported as
        // empty too.
        if (!header_seen)
            throw LINE_ERROR{"the file is empty"};
        if (!file_mode)
            throw LINE_ERROR{"no mode line"};
        if (devices.empty())
            throw LINE_ERROR{"no device line"};

        // The elements; on any refusal every one made so far is deleted.
        std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> made;
        for (DEVICE_LINE& d : devices) {
            // Set back to the device's own line, so that a refusal below does not name the last
            // line of the file.
            line_number = d.line;
            const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(d.name);
            // The callback may replace an unknown device. It gets a copy of the name, which is
            // taken over only on PGM_UPDATE_DEVICE_KEEP, so otherwise the message still names the
            // device from the file. The file and display texts are passed directly and can be
            // changed in place.
            if (device == nullptr && update != nullptr) {
                std::string name = d.name;
                if (update(&name, &d.file, &d.display) == PGM_UPDATE_DEVICE_KEEP) {
                    d.name = name;
                    device = PGM_DEVICE_INDEX::lookup_device(d.name);
                }
            }
            if (device == nullptr)
                throw LINE_ERROR{"device " + d.name + " is not in the device database"};
            auto element = std::make_unique<PGM_CHAIN_ELEMENT>(device);
            // Positions continue after the elements already in the chain: with two there, the
            // first new one gets 2 and the next 3.
            element->m_chain_position = static_cast<u32>(chain.size() + made.size());
            element->m_selected = d.selected ? 1 : 0;
            element->set_operation_mask(d.ops);
            if (!d.display.empty())
                element->set_user_display_name(d.display);
            if (!d.file.empty())
                element->m_file_path = FIO_PATH(resolve(path, d.file));
            // Without read_files the path is only stored, and the children masks are neither
            // compared nor applied.
            if (read_files && !d.file.empty()) {
                // The programming-file library posts its own message.
                if (!PGM_CHAIN_ELEMENT::create_chain_element(element.get(), false, nullptr, false,
                                                             PGMIO_CONFIG_SCHEME_DEFAULT, 0, false, 0))
                    return false;
                if (!d.children.empty()) {
                    // Masks belong to children by position, so a count that differs, for instance
                    // after the programming file was changed, would put masks on the wrong
                    // children.
                    if (d.children.size() != element->get_n_children())
                        throw LINE_ERROR{"the children list has " + std::to_string(d.children.size()) +
                                         " masks, the programming file " + std::to_string(element->get_n_children()) +
                                         " children"};
                    for (u32 c = 0; c < d.children.size(); ++c)
                        element->set_child_operation_mask(d.children[c], c);
                }
            }
            made.push_back(std::move(element));
        }
        // Ownership passes to the chain only now that every device has succeeded; until here an
        // early return deletes the elements through their unique_ptr.
        for (auto& element : made)
            chain.push_back(element.release());
        mode = *file_mode;
        // A file without a value line gives 0.
        value = file_value.value_or(0);
        return true;
    } catch (const LINE_ERROR& e) {
        // For a statement that is missing altogether, such as the mode line, the number is that of
        // the last line read.
        pgmio_post_cdf_invalid(path.text(), line_number, e.reason);
        return false;
    }
}

namespace {

// The file's text; with make_absolute, a relative file path of an element (which is
// relative to the working directory) is written absolute, since the reader takes a
// relative path relative to the chain-description file's directory.
bool chain_text(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long value,
                bool make_absolute, std::string& text, std::string& error)
{
    // Unlike the reader, the writer has no numeric form to fall back on.
    const char* mode_name = nullptr;
    for (const MODE_NAME& m : MODE_NAMES)
        if (m.mode == mode)
            mode_name = m.name;
    if (mode_name == nullptr) {
        error = "unknown programming mode " + std::to_string(static_cast<i32>(mode));
        return false;
    }
    // unsigned long has 64 bits on some platforms, and the reader refuses a larger number.
    if (value > 0xFFFFFFFFul) {
        error = "value " + std::to_string(value) + " does not fit 32 bits";
        return false;
    }
    // The same limits as in the reader, so that a chain it would refuse is not written.
    if (chain.empty() || chain.size() > PGMIO_CDF::MAX_DEVICES) {
        error = "a chain holds 1 to " + std::to_string(PGMIO_CDF::MAX_DEVICES) + " devices";
        return false;
    }
    std::ostringstream out;
    // The comment may stand before the header because the reader skips comment lines first.
    out << "# Chain description\n"
        << HEADER << ' ' << PGMIO_CDF::FORMAT_VERSION << "\nmode " << mode_name << "\nvalue " << value << '\n';
    for (size_t i = 0; i < chain.size(); ++i) {
        const PGM_CHAIN_ELEMENT* element = chain[i];
        if (element == nullptr || element->get_device() == nullptr) {
            error = "device " + std::to_string(i + 1) + " of the chain has no device";
            return false;
        }
        out << "device " << quote(element->get_device()->name()) << " ops=" << hex(element->get_operation_mask());
        if (!element->get_file_path().empty()) {
            std::string file = element->get_file_path().text();
            if (make_absolute) {
                // The error_code form reports a failure as a result instead of throwing, so it can
                // be returned as the reason.
                std::error_code ec;
                const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
                if (ec) {
                    error = "the path of device " + std::to_string(i + 1) + " can't be made absolute: " + ec.message();
                    return false;
                }
                file = absolute.string();
            }
            out << " file=" << quote(file);
        }
        // Fields at their default are left out; the reader starts with not selected and an empty
        // display name, so the result is the same.
        if (element->m_selected != 0)
            out << " selected=1";
        if (!element->get_user_display_name().empty())
            out << " display=" << quote(element->get_user_display_name());
        // The masks go out in child order, for example children=0x1,0x3, because the reader
        // assigns them by position. An empty list would be refused on reading, so the field is
        // left out without children.
        if (const u32 n = element->get_n_children(); n > 0) {
            out << " children=";
            for (u32 c = 0; c < n; ++c)
                out << (c ? "," : "") << hex(element->get_child_operation_mask(c));
        }
        out << '\n';
    }
    text = out.str();
    // The reader's line limit holds for what we write too.
    std::istringstream lines(text);
    // Checked on the finished text because quoting can lengthen names and paths. The text is
    // already set when this fails, so callers have to go by the result.
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > PGMIO_CDF::MAX_LINE) {
            error = "a device line would be longer than " + std::to_string(PGMIO_CDF::MAX_LINE) + " characters";
            return false;
        }
    }
    return true;
}

}  // namespace

bool PGMIO_CDF::to_text(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                        unsigned long value, std::string& text, std::string& error)
{
    // Paths stay as the elements hold them, so a relative one is still relative to the working
    // directory.
    return chain_text(mode, chain, value, false, text, error);
}

bool PGMIO_CDF::write(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                      unsigned long value)
{
    std::string text;
    std::string error;
    // The text is completed before the file is opened, since opening truncates it; a chain that is
    // refused leaves an existing file untouched.
    if (!chain_text(mode, chain, value, true, text, error)) {
        pgmio_post_cdf_write_failed(path.text(), error);
        return false;
    }
    // Binary mode keeps the line ends as single newline characters on every platform.
    std::ofstream out(path.text(), std::ios::binary | std::ios::trunc);
    if (path.empty() || !out) {
        pgmio_post_cdf_write_failed(path.text(), "the file can't be created");
        return false;
    }
    out << text;
    // Output is buffered, so a full disk may show only when it is flushed. Left to the destructor,
    // that failure would go unnoticed and the call would report success.
    out.flush();
    if (!out) {
        pgmio_post_cdf_write_failed(path.text(), "the file can't be written");
        return false;
    }
    return true;
}
