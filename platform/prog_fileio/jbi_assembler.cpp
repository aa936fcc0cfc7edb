/*
 * Translates assembly text into a binary image and reads the section offsets of such an image
 * back. Each line is split into words; declarations fill the symbol, procedure and string tables,
 * while instructions append to the code. A name that may be defined further down leaves a fixup,
 * which resolve() patches after the last line. image() then packs the compressed arrays, works out
 * the offsets and joins the sections. One bit, m_format_bit, selects between the two formats.
 * Errors travel as exceptions, which jbc_try_assemble() turns into a message.
 */
#include "prog_fileio/jbi_assembler.h"

#include "prog_fileio/jbi_header.h"
#include "prog_fileio/jbi_jtag.h"
#include "prog_fileio/jbi_opcodes.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace {

// For an array, size is the declared element count and value the offset of its bytes within the
// data section, not within the image.
struct SYMBOL {
    std::string name;
    u8 attributes = 0;
    u32 value = 0;  // scalar value or data offset
    u32 size = 0;
};

struct PROCEDURE {
    std::string name;
    u8 attributes = 0;
    u32 code_offset = 0;
    u32 next = JBI_NO_PROCEDURE;
    // Needed beside next, because JBI_NO_PROCEDURE in next may mean "not linked yet" or "last in
    // its action", and link() has to tell these apart.
    bool has_next = false;
};

struct ACTION {
    std::string name;
    u32 first = JBI_NO_PROCEDURE;
};

// An argument whose value is known only once every line has been read.
struct FIXUP {
    // Points at four zero bytes already placed in the code; resolve() writes the value over them,
    // so code offsets noted in the meantime stay right.
    u32 code_offset;
    std::string name;
    // The argument kind: 'L' for a code offset, 'C' for a call target, whose meaning depends on
    // the format.
    char kind;
    int line;
};

const std::map<std::string, u32> STATES = {
    {"RESET", JBI_RESET},         {"IDLE", JBI_IDLE},         {"DRSELECT", JBI_DRSELECT}, {"DRCAPTURE", JBI_DRCAPTURE},
    {"DRSHIFT", JBI_DRSHIFT},     {"DREXIT1", JBI_DREXIT1},   {"DRPAUSE", JBI_DRPAUSE},   {"DREXIT2", JBI_DREXIT2},
    {"DRUPDATE", JBI_DRUPDATE},   {"IRSELECT", JBI_IRSELECT}, {"IRCAPTURE", JBI_IRCAPTURE}, {"IRSHIFT", JBI_IRSHIFT},
    {"IREXIT1", JBI_IREXIT1},     {"IRPAUSE", JBI_IRPAUSE},   {"IREXIT2", JBI_IREXIT2},   {"IRUPDATE", JBI_IRUPDATE},
};

void put_be32(std::vector<u8>& out, u32 v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<u8>(v >> shift));
}

// Good for one source text: image() moves the data section out at the end, and the tables are not
// reset. The blobs are held by reference and must outlive the object.
class ASSEMBLER {
public:
    explicit ASSEMBLER(const JBC_BLOBS& blobs) : m_blobs(blobs) {}

    std::vector<u8> assemble(std::string_view source)
    {
        // The data section becomes the image (see image()): room for the blocks and,
        // as a bound for the tables and the code, the text that names them.
        size_t blob_bytes = 0;
        for (const auto& [name, bytes] : m_blobs)
            blob_bytes += bytes.size();
        m_data.reserve(blob_bytes + source.size());
        // Lines are read in place: the text holds whole data blocks.
        std::string line;
        size_t at = 0;
        while (at < source.size()) {
            // The last line may lack a newline: find() then returns npos and the minimum makes it
            // the end of the text.
            const size_t end = std::min(source.find('\n', at), source.size());
            line.assign(source.data() + at, end - at);
            at = end + 1;
            ++m_line;
            const auto semicolon = line.find(';');
            // Quoted text may contain a semicolon, so on a line with a quote nothing is cut off as
            // a comment.
            if (semicolon != std::string::npos && line.find('"') == std::string::npos)
                line.resize(semicolon);
            split(line);
            if (!m_words.empty())
                statement(m_words);
        }
        // Has to wait for the last line, when all labels and procedures are known and m_format_bit
        // has its final value.
        resolve();
        return image();
    }

private:
    [[noreturn]] void fail(const std::string& what) const
    {
        throw JBC_ERROR("line " + std::to_string(m_line) + ": " + what);
    }

    // The words of a line into m_words, whose strings are written over from line to
    // line rather than made anew.
    void split(const std::string& line)
    {
        size_t n = 0;
        const auto word = [&](size_t at, size_t length) {
            // Grows the vector only when a line has more words than it has room for; the final
            // resize drops what is left of a longer line before it.
            if (n == m_words.size())
                m_words.emplace_back();
            m_words[n++].assign(line, at, length);
        };
        size_t i = 0;
        while (i < line.size()) {
            if (std::isspace(static_cast<unsigned char>(line[i])) || line[i] == ',') {
                ++i;
                continue;
            }
            // The quotes stay on the word, so that "12" in quotes is later taken as text and not
            // as a number. The line .note KEY "a, b" gives three words, as commas and blanks
            // inside the quotes do not separate.
            if (line[i] == '"') {
                const size_t end = line.find('"', i + 1);
                if (end == std::string::npos)
                    fail("unterminated text");
                word(i, end - i + 1);
                i = end + 1;
                continue;
            }
            size_t end = i;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != ',')
                ++end;
            word(i, end - i);
            i = end;
        }
        m_words.resize(n);
    }

    static std::optional<i64> number(const std::string& word)
    {
        // Most words are names: they are told apart without an exception.
        if (word.empty())
            return std::nullopt;
        // strtoll sets errno on overflow but does not clear it, so an old ERANGE would reject a
        // good number. Base 0 accepts 0x10 as 16 and reads 010 as octal 8.
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(word.c_str(), &end, 0);
        // The whole word must be consumed: 12ab is a name, not the number 12.
        if (end != word.c_str() + word.size() || errno == ERANGE)
            return std::nullopt;
        return static_cast<i64>(v);
    }

    u32 need_number(const std::string& word) const
    {
        const auto v = number(word);
        if (!v)
            fail("number expected: " + word);
        // Keeps the low 32 bits, so -1 becomes 0xFFFFFFFF.
        return static_cast<u32>(*v);
    }

    // Stores each distinct text once, with a terminating zero, and returns its offset. If RUN is
    // the first text it gets offset 0 and the next new text gets 4; asking for RUN again returns
    // 0.
    u32 string_offset(const std::string& text)
    {
        const auto found = m_string_offsets.find(text);
        if (found != m_string_offsets.end())
            return found->second;
        const u32 offset = static_cast<u32>(m_strings.size());
        m_strings.insert(m_strings.end(), text.begin(), text.end());
        m_strings.push_back(0);
        m_string_offsets[text] = offset;
        return offset;
    }

    static std::string unquote(const std::string& word)
    {
        if (word.size() >= 2 && word.front() == '"' && word.back() == '"')
            return word.substr(1, word.size() - 2);
        return word;
    }

    // Searches the symbols declared so far and leaves no fixup, so a variable must be declared
    // above the first instruction that names it.
    u32 symbol_index(const std::string& name) const
    {
        for (u32 i = 0; i < m_symbols.size(); ++i)
            if (m_symbols[i].name == name)
                return i;
        fail("unknown symbol " + name);
    }

    // A procedure gets its index at its first mention, which may be in an .action line above its
    // .procedure line. With create false an unknown name is an error, as for a call target.
    u32 procedure_index(const std::string& name, bool create)
    {
        for (u32 i = 0; i < m_procedures.size(); ++i)
            if (m_procedures[i].name == name)
                return i;
        if (!create)
            fail("unknown procedure " + name);
        string_offset(name);
        m_procedures.push_back(PROCEDURE{name});
        return static_cast<u32>(m_procedures.size() - 1);
    }

    void add_symbol(const std::vector<std::string>& w)
    {
        if (w.size() < 2)
            fail("symbol name expected");
        SYMBOL s;
        s.name = w[1];
        string_offset(s.name);
        const std::string& kind = w[0];
        if (kind == ".integer" || kind == ".boolean") {
            // A scalar counts as initialised even without "= value"; it then starts at 0.
            s.attributes = JBI_SYMBOL_INITIALISED | (kind == ".integer" ? JBI_SYMBOL_INTEGER : 0);
            if (w.size() >= 4 && w[2] == "=")
                s.value = need_number(w[3]);
            m_symbols.push_back(s);
            return;
        }
        if (w.size() < 3)
            fail("array size expected");
        s.size = need_number(w[2]);
        s.attributes = JBI_SYMBOL_ARRAY | (kind == ".boolean_array" ? 0 : JBI_SYMBOL_INTEGER);
        bool compressed = false;
        std::vector<u8> data;
        bool initialised = false;
        // A plain array of one data block goes straight into the data section.
        if (kind == ".boolean_array" && w.size() == 5 && w[3] == "=" && !w[4].empty() && w[4][0] == '@') {
            const auto blob = m_blobs.find(w[4].substr(1));
            if (blob == m_blobs.end())
                fail("unknown blob " + w[4]);
            s.attributes |= JBI_SYMBOL_INITIALISED;
            s.value = static_cast<u32>(m_data.size());
            m_data.insert(m_data.end(), blob->second.begin(), blob->second.end());
            // The size is in bits, rounded up to bytes and filled with zeros: 10 bits need 2
            // bytes, so a one-byte block gets one more. A block longer than the size is kept
            // whole.
            m_data.resize(std::max<size_t>(m_data.size(), s.value + (u64{s.size} + 7) / 8), 0);
            m_symbols.push_back(s);
            return;
        }
        for (size_t i = 3; i < w.size(); ++i) {
            if (w[i] == "=") {
                initialised = true;
            } else if (w[i] == "compressed") {
                compressed = true;
            } else if (!w[i].empty() && w[i][0] == '@') {
                const auto blob = m_blobs.find(w[i].substr(1));
                if (blob == m_blobs.end())
                    fail("unknown blob " + w[i]);
                data.insert(data.end(), blob->second.begin(), blob->second.end());
            } else if (kind == ".integer_array") {
                // Integer elements take four bytes, highest first; in a boolean array each number
                // stands for one byte of packed bits.
                put_be32(data, need_number(w[i]));
            } else {
                data.push_back(static_cast<u8>(need_number(w[i])));
            }
        }
        if (initialised) {
            s.attributes |= JBI_SYMBOL_INITIALISED;
            if (kind == ".boolean_array")
                data.resize(std::max<size_t>(data.size(), (s.size + 7) / 8), 0);
            s.value = static_cast<u32>(m_data.size());
            if (compressed) {
                s.attributes |= JBI_SYMBOL_COMPRESSED;
                // Packed once the format is known (see image()).
                m_pending_compression.push_back({m_symbols.size(), std::move(data)});
            } else {
                m_data.insert(m_data.end(), data.begin(), data.end());
            }
        }
        m_symbols.push_back(s);
    }

    void statement(const std::vector<std::string>& w)
    {
        const std::string& head = w[0];
        if (head == ".format") {
            // Only the number 2 selects format 2. Nothing reads the bit until all lines are done,
            // so the directive may stand anywhere in the text.
            m_format_bit = need_number(w.at(1)) == 2 ? 1 : 0;
        } else if (head == ".note") {
            if (w.size() < 3)
                fail(".note KEY \"value\"");
            m_notes.emplace_back(string_offset(w[1]), string_offset(unquote(w[2])));
        } else if (head == ".integer" || head == ".boolean" || head == ".integer_array" || head == ".boolean_array") {
            add_symbol(w);
        } else if (head == ".action") {
            // Chains the named procedures in the order given and remembers the first. The chain
            // lives in the procedures themselves, so two actions can share a procedure only if the
            // same one follows it in both.
            ACTION a{w.at(1)};
            string_offset(a.name);
            u32 previous = JBI_NO_PROCEDURE;
            for (size_t i = 2; i < w.size(); ++i) {
                const u32 p = procedure_index(w[i], true);
                if (previous == JBI_NO_PROCEDURE)
                    a.first = p;
                else
                    link(previous, p);
                previous = p;
            }
            if (previous != JBI_NO_PROCEDURE)
                link(previous, JBI_NO_PROCEDURE);
            m_actions.push_back(a);
        } else if (head == ".procedure") {
            const u32 p = procedure_index(w.at(1), true);
            string_offset(w[1]);
            m_procedures[p].code_offset = static_cast<u32>(m_code.size());
            for (size_t i = 2; i < w.size(); ++i) {
                if (w[i] == "optional")
                    m_procedures[p].attributes |= JBI_PROCEDURE_OPTIONAL;
                else if (w[i] == "recommended")
                    m_procedures[p].attributes |= JBI_PROCEDURE_RECOMMENDED;
                else
                    m_procedures[p].attributes = static_cast<u8>(need_number(w[i]));
            }
        } else if (head.back() == ':') {
            // A label takes the current code size, the offset of the next instruction. The rest of
            // the line is handled as a statement of its own, so a label and an instruction can
            // share a line.
            m_labels[head.substr(0, head.size() - 1)] = static_cast<u32>(m_code.size());
            if (w.size() > 1)
                statement(std::vector<std::string>(w.begin() + 1, w.end()));
        } else {
            instruction(w);
        }
    }

    // Linking the same pair twice is fine. With p followed by q in one action, another that has r
    // after p, or ends at p, is refused.
    void link(u32 from, u32 to)
    {
        PROCEDURE& p = m_procedures[from];
        if (p.has_next && p.next != to)
            fail("procedure " + p.name + " already has another successor");
        p.has_next = true;
        p.next = to;
    }

    void instruction(const std::vector<std::string>& w)
    {
        const JBI_OPCODE_INFO* info = jbi_opcode_by_mnemonic(w[0].c_str());
        if (info == nullptr) {
            // A raw byte: "BYTE 0xC2".
            if (w[0] == "BYTE") {
                for (size_t i = 1; i < w.size(); ++i)
                    m_code.push_back(static_cast<u8>(need_number(w[i])));
                return;
            }
            fail("unknown mnemonic " + w[0]);
        }
        // One letter per argument, so the length of this string is the argument count and its
        // letters decide how each word is read.
        const std::string kinds = info->arguments;
        if (w.size() - 1 != kinds.size())
            fail(w[0] + " takes " + std::to_string(kinds.size()) + " arguments");
        m_code.push_back(info->code);
        for (size_t i = 0; i < kinds.size(); ++i) {
            const std::string& a = w[i + 1];
            const char kind = kinds[i];
            u32 value = 0;
            // Tried first for each kind, so a plain number can stand in for a name, such as a
            // ready string offset or symbol index.
            if (const auto n = number(a)) {
                value = static_cast<u32>(*n);
            } else if (kind == 'S') {
                value = string_offset(unquote(a));
            } else if (kind == 'T') {
                const auto s = STATES.find(a);
                if (s == STATES.end())
                    fail("unknown state " + a);
                value = s->second;
            } else if (kind == 'V') {
                value = symbol_index(a);
            } else if (kind == 'L' || kind == 'C' || kind == 'N') {
                // A number may be a code offset given by its label (loop bodies).
                m_fixups.push_back(FIXUP{static_cast<u32>(m_code.size()), a, kind == 'N' ? 'L' : kind, m_line});
            } else {
                fail("bad argument " + a);
            }
            // Each argument takes four bytes, highest first. For a fixup this writes the zero
            // placeholder, and it must follow the push_back above, which records where those bytes
            // begin.
            put_be32(m_code, value);
        }
    }

    void resolve()
    {
        for (const FIXUP& f : m_fixups) {
            // Puts the line of the argument back, so that an error found here names that line and
            // not the last one of the text.
            m_line = f.line;
            u32 value = 0;
            // In format 2 a call names a procedure by its index in the procedure table; in format
            // 1 it holds the code offset of a label.
            if (f.kind == 'C' && m_format_bit != 0) {
                value = procedure_index(f.name, false);
            } else {
                const auto label = m_labels.find(f.name);
                if (label == m_labels.end())
                    fail("unknown label " + f.name);
                value = label->second;
            }
            for (int i = 0; i < 4; ++i)
                m_code[f.code_offset + i] = static_cast<u8>(value >> (24 - 8 * i));
        }
    }

    // Appends the packed arrays behind the plain ones and gives each symbol its real offset.
    // Delayed until now because the packing depends on the format.
    void compress_pending()
    {
        for (auto& [symbol, data] : m_pending_compression) {
            m_symbols[symbol].value = static_cast<u32>(m_data.size());
            const std::vector<u8> packed = jbc_compress(data, m_format_bit);
            m_data.insert(m_data.end(), packed.begin(), packed.end());
        }
        m_pending_compression.clear();
    }

    std::vector<u8> image()
    {
        // Comes first because it lengthens the data section, whose size goes into the offsets
        // below.
        compress_pending();
        const u32 v = m_format_bit;
        // Format 2 puts two fields in front and two more before the last counts, which moves the
        // fields after them. The string table offset is at 4 in format 1 and at 12 in format 2;
        // the headers are 52 and 68 bytes long.
        const u32 d = 8 * v;
        const u32 header_size = 52 + 2 * d;
        // Attributes, value and size take 9 bytes; the name offset takes 2 in format 1 and 4 in
        // format 2, giving 11 or 13.
        const u32 symbol_record = 11 + 2 * v;
        // Adds up the sections in file order. The code below must append them in the same order
        // and with the same record sizes, as nothing compares the two.
        u32 at = header_size;
        const u32 action_table = at;
        at += v ? static_cast<u32>(m_actions.size()) * JBI_ACTION_RECORD_SIZE : 0;
        const u32 procedure_table = at;
        at += v ? static_cast<u32>(m_procedures.size()) * JBI_PROCEDURE_RECORD_SIZE : 0;
        const u32 string_table = at;
        at += static_cast<u32>(m_strings.size());
        // Notes share the string table.
        const u32 note_table = at;
        at += static_cast<u32>(m_notes.size()) * JBI_NOTE_RECORD_SIZE;
        const u32 symbol_table = at;
        at += static_cast<u32>(m_symbols.size()) * symbol_record;
        const u32 data_section = at;
        at += static_cast<u32>(m_data.size());
        const u32 code_section = at;
        at += static_cast<u32>(m_code.size());
        const u32 code_end = at;

        // Everything before the data section; the data section's buffer then takes it
        // in front, so the blocks are neither copied nor held twice.
        std::vector<u8> out(header_size, 0);
        out.reserve(data_section);
        auto put = [&](u32 offset, u32 value) { jbc_put_be32(out, offset, value); };
        put(0, v ? JBI_MAGIC_FORMAT_2 : JBI_MAGIC_FORMAT_1);
        if (v) {
            put(4, action_table);
            put(8, procedure_table);
            put(40 + d, static_cast<u32>(m_actions.size()));
            put(44 + d, static_cast<u32>(m_procedures.size()));
        }
        put(4 + d, string_table);
        put(8 + d, string_table);
        put(12 + d, note_table);
        put(16 + d, symbol_table);
        put(20 + d, data_section);
        put(24 + d, code_section);
        put(28 + d, code_end);
        put(44 + 2 * d, static_cast<u32>(m_notes.size()));
        put(48 + 2 * d, static_cast<u32>(m_symbols.size()));
        if (v) {
            for (const ACTION& a : m_actions) {
                put_be32(out, string_offset_of(a.name));
                put_be32(out, 0);
                put_be32(out, a.first);
            }
            for (const PROCEDURE& p : m_procedures) {
                put_be32(out, string_offset_of(p.name));
                put_be32(out, p.next);
                out.push_back(p.attributes);
                put_be32(out, p.code_offset);
            }
        }
        out.insert(out.end(), m_strings.begin(), m_strings.end());
        for (const auto& [key, value] : m_notes) {
            put_be32(out, key);
            put_be32(out, value);
        }
        for (const SYMBOL& s : m_symbols) {
            out.push_back(s.attributes);
            const u32 name = string_offset_of(s.name);
            if (v) {
                put_be32(out, name);
            } else {
                out.push_back(static_cast<u8>(name >> 8));
                out.push_back(static_cast<u8>(name));
            }
            put_be32(out, s.value);
            put_be32(out, s.size);
        }
        std::vector<u8> image = std::move(m_data);
        image.reserve(code_end);
        // Symbol values count from the start of the data section and labels from the start of the
        // code, so putting the tables in front invalidates neither.
        image.insert(image.begin(), out.begin(), out.end());
        image.insert(image.end(), m_code.begin(), m_code.end());
        return image;
    }

    // Looks up without adding: the string table's size is already part of the offsets, so a new
    // text here would shift them. at() throws if a name was not entered earlier.
    u32 string_offset_of(const std::string& text) const { return m_string_offsets.at(text); }

    const JBC_BLOBS& m_blobs;
    std::vector<std::string> m_words;
    int m_line = 0;
    u32 m_format_bit = 0;
    std::vector<std::pair<size_t, std::vector<u8>>> m_pending_compression;
    std::vector<u8> m_strings;
    std::map<std::string, u32> m_string_offsets;
    std::vector<std::pair<u32, u32>> m_notes;
    std::vector<SYMBOL> m_symbols;
    std::vector<u8> m_data;
    std::vector<u8> m_code;
    std::vector<PROCEDURE> m_procedures;
    std::vector<ACTION> m_actions;
    std::map<std::string, u32> m_labels;
    std::vector<FIXUP> m_fixups;
};

// Packs values into bytes from the lowest bit up. After put(1, 1) and put(5, 3) the first byte is
// 0x0B; bits of the last byte that are never written stay 0.
class BIT_WRITER {
public:
    void put(u32 value, u32 width)
    {
        for (u32 i = 0; i < width; ++i, ++m_bits) {
            if (m_bits % 8 == 0)
                m_out.push_back(0);
            if ((value >> i) & 1u)
                m_out.back() |= static_cast<u8>(1u << (m_bits % 8));
        }
    }
    std::vector<u8> take() { return std::move(m_out); }

private:
    std::vector<u8> m_out;
    u64 m_bits = 0;
};

}  // namespace

std::vector<u8> jbc_assemble(std::string_view source, const JBC_BLOBS& blobs)
{
    ASSEMBLER assembler(blobs);
    return assembler.assemble(source);
}

bool jbc_try_assemble(std::string_view source, const JBC_BLOBS& blobs, std::vector<u8>* image, std::string* error)
{
    try {
        *image = jbc_assemble(source, blobs);
        return true;
    } catch (const std::exception& e) {
        if (error != nullptr)
            *error = e.what();
        return false;
    }
}

// Packs bytes as a stream of two items: three literal bytes, or a copy of earlier output given by
// distance and length. Eight equal bytes become a literal of three and a copy of five at distance
// 1. With a window of at least 3 that takes 25 + 11 bits, so 5 bytes after the 4-byte length.
std::vector<u8> jbc_compress(const std::vector<u8>& data, u32 format_bit)
{
    constexpr u32 literal_bytes = 3;
    constexpr u32 max_copy = 255;
    constexpr u32 max_candidates = 64;
    constexpr u32 hash_size = 1u << 15;
    constexpr u32 none = 0xFFFFFFFF;
    const u32 window = PGMIO_JBI_JTAG::window(format_bit);
    const u32 n = static_cast<u32>(data.size());
    // Positions with the same three leading bytes, newest first.
    std::vector<u32> head(hash_size, none);
    std::vector<u32> previous(n, none);
    // Different triples can share a hash value, so a candidate is only a hint and its bytes are
    // compared below.
    auto hash = [&](u32 i) { return ((data[i] << 10) ^ (data[i + 1] << 5) ^ data[i + 2]) & (hash_size - 1); };
    auto insert = [&](u32 i) {
        // The last two positions have no full triple to hash and are left out of the chains.
        if (i + 3 <= n) {
            const u32 h = hash(i);
            previous[i] = head[h];
            head[h] = i;
        }
    };
    BIT_WRITER out;
    u32 i = 0;
    while (i < n) {
        u32 best_length = 0;
        u32 best_distance = 0;
        if (i + 3 <= n) {
            u32 candidate = head[hash(i)];
            // Chains run from new to old, so the first candidate beyond the window ends the
            // search. The limit of 64 tries bounds the time on repetitive data, at the price of a
            // longer match now and then.
            for (u32 tries = 0; candidate != none && i - candidate <= window && tries < max_candidates;
                 ++tries, candidate = previous[candidate]) {
                u32 length = 0;
                // The source may run past i into the bytes being produced; that is how a distance
                // of 1 repeats a single byte.
                while (length < max_copy && i + length < n && data[candidate + length] == data[i + length])
                    ++length;
                // Strictly greater, so among equal lengths the nearest candidate stays.
                if (length > best_length) {
                    best_length = length;
                    best_distance = i - candidate;
                }
            }
        }
        // A copy item costs 9 + w bits, a literal item 25 bits for three bytes.
        if (best_length >= literal_bytes) {
            out.put(1, 1);
            // The distance cannot exceed the bytes produced so far or the window, and its field is
            // just wide enough for that limit: at i = 100, within the window, 7 bits. A reader has
            // to derive the same width from its own position.
            out.put(best_distance, std::max<u32>(1, static_cast<u32>(std::bit_width(std::min(i, window)))));
            out.put(best_length, 8);
            // Positions inside the copy are entered as well, so that later matches can start
            // there.
            for (u32 k = 0; k < best_length; ++k)
                insert(i + k);
            i += best_length;
        } else {
            out.put(0, 1);
            for (u32 k = 0; k < literal_bytes; ++k) {
                // The last literal is filled up with zeros; the length in front of the stream
                // tells how many bytes are real.
                out.put(i + k < n ? data[i + k] : 0, 8);
                if (i + k < n)
                    insert(i + k);
            }
            i += literal_bytes;
        }
    }
    // The unpacked length, lowest byte first: 300 gives 2C 01 00 00.
    std::vector<u8> packed(4);
    for (u32 k = 0; k < 4; ++k)
        packed[k] = static_cast<u8>(n >> (8 * k));
    const std::vector<u8> stream = out.take();
    packed.insert(packed.end(), stream.begin(), stream.end());
    return packed;
}

// Reads back the offsets that ASSEMBLER::image() writes, with the same shift of 8 bytes for format
// 2, so the two must change together. The tables of format 1 keep their default values here. An
// image too short for its header makes at() throw.
JBC_LAYOUT jbc_layout(const std::vector<u8>& image)
{
    JBC_LAYOUT l;
    l.format_bit = image.at(3) & 1u;
    const u32 d = 8 * l.format_bit;
    if (l.format_bit) {
        l.action_table = jbc_get_be32(image, 4);
        l.procedure_table = jbc_get_be32(image, 8);
    }
    l.string_table = jbc_get_be32(image, 4 + d);
    l.note_table = jbc_get_be32(image, 12 + d);
    l.symbol_table = jbc_get_be32(image, 16 + d);
    l.data_section = jbc_get_be32(image, 20 + d);
    l.code_section = jbc_get_be32(image, 24 + d);
    l.code_end = jbc_get_be32(image, 28 + d);
    return l;
}

// Overwrites four bytes in place, highest first. It never lengthens the image: at() throws past
// the end, possibly after some of the bytes were written.
void jbc_put_be32(std::vector<u8>& image, u32 offset, u32 value)
{
    for (int i = 0; i < 4; ++i)
        image.at(offset + i) = static_cast<u8>(value >> (24 - 8 * i));
}

u32 jbc_get_be32(const std::vector<u8>& image, u32 offset)
{
    u32 v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | image.at(offset + i);
    return v;
}

// The same with the lowest byte first, the order of the length that starts a compressed block.
void jbc_put_le32(std::vector<u8>& image, u32 offset, u32 value)
{
    for (int i = 0; i < 4; ++i)
        image.at(offset + i) = static_cast<u8>(value >> (8 * i));
}
