/*
 * Reads and writes programming files: a magic, a header with options, a list of sections and a
 * closing CRC-32. Writing appends everything to one buffer, filling in size fields afterwards, and
 * adds the CRC last. Parsing checks the magic and CRC first, then hands each section body to the
 * code for its kind through a reader limited to that body. Flash data are either copied into the
 * section or, when the image comes from a file view, left in the view, which the section then
 * shares. The two directions must change together, since the parser refuses unknown kinds and
 * tags.
 */
#include "prog_fileio/pgmio_programming_file.h"

#include <boost/crc.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>

namespace {

// Eight characters without a terminating zero, so sizeof gives the length written and compared.
constexpr char MAGIC[8] = {'D', 'O', 'R', 'V', 'P', 'G', 'F', '1'};

u32 crc32_of(const u8* data, std::size_t size)
{
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    return crc.checksum();
}

// Append-only buffer for the image, integers least significant byte first. Sizes not yet known are
// reserved with begin_sized and patched by end_sized, which lets sections and their records nest
// without temporary buffers.
class WRITER {
public:
    void bytes(const void* p, std::size_t n)
    {
        // An empty range may come with a null pointer, as bits passes when there is no data;
        // nothing is computed from it.
        if (n == 0)
            return;
        const u8* b = static_cast<const u8*>(p);
        m_out.insert(m_out.end(), b, b + n);
    }
    void u32le(u32 v)
    {
        for (int k = 0; k < 4; ++k)
            m_out.push_back(static_cast<u8>(v >> (8 * k)));
    }
    void u64le(u64 v)
    {
        for (int k = 0; k < 8; ++k)
            m_out.push_back(static_cast<u8>(v >> (8 * k)));
    }
    void string(const std::string& s)
    {
        // The length goes ahead of the characters, as READER::string expects. Strings that fill a
        // whole record are written with bytes instead.
        u32le(static_cast<u32>(s.size()));
        bytes(s.data(), s.size());
    }
    // n bytes from p (fewer when p holds fewer: the rest 0), the last one cut to n_bits.
    void bits(const u8* p, std::size_t available, u64 n_bits)
    {
        // Rounds up to whole bytes: 13 bits take 2. With only 1 byte available, that one is copied
        // and a zero byte follows.
        const std::size_t n = static_cast<std::size_t>((n_bits + 7) / 8);
        const std::size_t taken = p != nullptr ? std::min(available, n) : 0;
        bytes(p, taken);
        m_out.resize(m_out.size() + (n - taken), 0);
        // Clears the bits past the count in the last byte. For 13 bits, 13 % 8 is 5 and the mask
        // is 0x1F. A remainder other than 0 means at least one byte was just added, so back() is
        // one of ours.
        if (n_bits % 8 != 0)
            m_out.back() &= static_cast<u8>((1u << (n_bits % 8)) - 1);
    }
    // A u64 size field to be filled by end_sized once what it counts is written.
    std::size_t begin_sized()
    {
        // An offset rather than a pointer, because later appends may move the buffer.
        const std::size_t at = m_out.size();
        u64le(0);
        return at;
    }
    void end_sized(std::size_t at)
    {
        // The 8 is the size field itself, which is not counted. With the field at offset 20 and
        // the buffer now 40 bytes long, 12 is stored.
        const u64 n = m_out.size() - at - 8;
        for (int k = 0; k < 8; ++k)
            m_out[at + static_cast<std::size_t>(k)] = static_cast<u8>(n >> (8 * k));
    }
    void reserve(std::size_t n) { m_out.reserve(n); }
    std::vector<u8>& out() { return m_out; }
    const u8* data() const { return m_out.data(); }
    u64 size() const { return m_out.size(); }

private:
    std::vector<u8> m_out;
};

// Reads from a bounded buffer; every read checks what is left, so a truncated or
// forged file can neither read past the end nor make a huge allocation.
class READER {
public:
    // Borrows the buffer without copying, so the buffer must outlive the reader and the readers
    // split off it by sub.
    READER(const u8* data, std::size_t size) : m_data(data), m_size(size) {}

    bool bytes(void* p, std::size_t n)
    {
        if (n > left())
            return false;
        // Returns before memcpy, which must not be given null pointers even for zero bytes.
        if (n == 0)
            return true;
        std::memcpy(p, m_data + m_pos, n);
        m_pos += n;
        return true;
    }
    bool u32le(u32& v)
    {
        u8 b[4];
        if (!bytes(b, 4))
            return false;
        // Each byte is widened to u32 before its shift; otherwise the top byte would be shifted as
        // a signed int.
        v = static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
            static_cast<u32>(b[3]) << 24;
        return true;
    }
    bool u64le(u64& v)
    {
        u32 lo = 0, hi = 0;
        if (!u32le(lo) || !u32le(hi))
            return false;
        v = static_cast<u64>(hi) << 32 | lo;
        return true;
    }
    bool string(std::string& s)
    {
        u32 n = 0;
        // Both limits are tested before the string is built, so a false length costs no
        // allocation.
        if (!u32le(n) || n > PGMIO_PROGRAMMING_FILE::MAX_STRING || n > left())
            return false;
        s.assign(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return true;
    }
    // Takes the next n bytes as a reader of their own.
    bool sub(std::size_t n, READER& out)
    {
        if (n > left())
            return false;
        // The outer reader steps over the n bytes at once, so it stands at the next item however
        // much of them the inner reader consumes.
        out = READER(m_data + m_pos, n);
        m_pos += n;
        return true;
    }
    // The rest as a string of at most MAX_STRING bytes.
    bool rest_string(std::string& s)
    {
        // For strings with no length of their own, where the end of the record ends the string.
        // They have to be the last field of a record.
        if (left() > PGMIO_PROGRAMMING_FILE::MAX_STRING)
            return false;
        s.assign(reinterpret_cast<const char*>(m_data + m_pos), left());
        m_pos = m_size;
        return true;
    }
    std::size_t left() const { return m_size - m_pos; }
    std::size_t position() const { return m_pos; }
    const u8* here() const { return m_data + m_pos; }

private:
    const u8* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Makes the vector match the bit count, padding with zeros or cutting, and clears unused bits in
// the last byte. For 12 bits that is 2 bytes, the second masked with 0x0F.
std::vector<u8> sized(std::vector<u8> bytes, u64 n_bits)
{
    bytes.resize(static_cast<std::size_t>((n_bits + 7) / 8), 0);
    if (n_bits % 8 != 0)
        bytes.back() &= static_cast<u8>((1u << (n_bits % 8)) - 1);
    return bytes;
}

// Divides before rounding up, since a bit count read from a file can be near the top of u64. There
// n_bits + 7 would wrap to a small number and give a byte count near 0.
u64 bytes_of(u64 n_bits) { return n_bits / 8 + (n_bits % 8 != 0 ? 1 : 0); }

// Parses the records of one flash section body. data_at is the offset of the body
// in the whole image, so that the data can be viewed where it lies.
class FLASH_SECTION_PARSER {
public:
    // Fills the caller's section in place, so after a failure it may hold some of the records
    // already read. The index serves the error messages.
    FLASH_SECTION_PARSER(u32 index, PGMIO_PROGRAMMING_FILE::SECTION& s) : m_index(index), m_s(s) {}

    bool parse(READER body, std::size_t body_at, std::string& error)
    {
        // Records may come in any order. An empty body goes straight to finish, which reports the
        // absent device record.
        while (body.left() != 0) {
            u32 tag = 0;
            u64 length = 0;
            // An empty placeholder that sub replaces with the record's own range.
            READER value(nullptr, 0);
            // Checking the length against what is left, still as u64, makes the narrowing cast
            // below lossless and means sub can't fail.
            if (!body.u32le(tag) || !body.u64le(length) || length > body.left()) {
                error = fmt::format("section {} has a truncated record", m_index);
                return false;
            }
            // Has to be taken before sub, which moves the position past the value.
            const std::size_t value_at = body_at + body.position();
            body.sub(static_cast<std::size_t>(length), value);
            if (!record(tag, value, value_at, error))
                return false;
        }
        return finish(error);
    }

private:
    bool once(u32 tag, std::string& error)
    {
        // Each tag below 32 has one bit in m_seen. Partition and option records don't come through
        // here, because they may repeat.
        if (tag < 32 && (m_seen & (1u << tag)) != 0) {
            error = fmt::format("section {} has more than one record of tag {}", m_index, tag);
            return false;
        }
        m_seen |= tag < 32 ? 1u << tag : 0;
        return true;
    }

    bool fail(const char* what, std::string& error)
    {
        error = fmt::format("section {} has a malformed {} record", m_index, what);
        return false;
    }

    bool record(u32 tag, READER& v, std::size_t value_at, std::string& error)
    {
        using PF = PGMIO_PROGRAMMING_FILE;
        switch (tag) {
        case PF::RECORD_DEVICE:
            if (!once(tag, error))
                return false;
            // The whole value is the name; an empty record is refused.
            if (!v.rest_string(m_s.device_name) || m_s.device_name.empty())
                return fail("device", error);
            return true;
        case PF::RECORD_START:
            if (!once(tag, error))
                return false;
            // Bytes left over after the number are an error, so the record must be exactly 8 bytes
            // long.
            if (!v.u64le(m_s.start_address) || v.left() != 0)
                return fail("start", error);
            return true;
        case PF::RECORD_OPERATIONS:
            if (!once(tag, error))
                return false;
            if (!v.u32le(m_s.operation_mask) || v.left() != 0)
                return fail("operations", error);
            return true;
        case PF::RECORD_FLASH_INDEX:
            if (!once(tag, error))
                return false;
            if (!v.u32le(m_s.flash_index) || v.left() != 0)
                return fail("flash index", error);
            return true;
        case PF::RECORD_PARTITION: {
            PF::PARTITION p;
            // The two numbers come first because the name takes up whatever remains of the record.
            if (!v.u64le(p.start_address) || !v.u64le(p.n_bytes) || !v.rest_string(p.name) || p.name.empty() ||
                p.n_bytes == 0)
                return fail("partition", error);
            if (m_s.partitions.size() >= PF::MAX_PARTITIONS) {
                error = fmt::format("section {} has more than {} partitions", m_index, PF::MAX_PARTITIONS);
                return false;
            }
            m_s.partitions.push_back(std::move(p));
            return true;
        }
        case PF::RECORD_OPTION: {
            u64 value = 0;
            std::string key;
            if (!v.u64le(value) || !v.rest_string(key) || key.empty())
                return fail("option", error);
            // emplace refuses a key that is already present, so a repeated option is an error
            // rather than an overwrite.
            if (m_s.options.size() >= PF::MAX_OPTIONS || !m_s.options.emplace(key, value).second) {
                error = fmt::format("section {} has option \"{}\" twice or too many options", m_index, key);
                return false;
            }
            return true;
        }
        case PF::RECORD_DATA: {
            if (!once(tag, error))
                return false;
            // After the 8-byte count the value must hold exactly the bytes it calls for: a count
            // of 12 needs 2 more, for a record of 10.
            if (!v.u64le(m_s.n_bits) || bytes_of(m_s.n_bits) != v.left())
                return fail("data", error);
            const u8* data = v.here();
            const std::size_t n = v.left();
            // Unused high bits must be 0, because data left in a view are used as they lie and
            // nothing can mask them. With 12 bits the last byte may be 0x0F but not 0x1F. A
            // remainder means n is at least 1, so n - 1 is a valid index.
            if (m_s.n_bits % 8 != 0 && (data[n - 1] >> (m_s.n_bits % 8)) != 0) {
                error = fmt::format("section {} has data bits past its bit count", m_index);
                return false;
            }
            // Skips the 8 bytes of the bit count, giving the offset of the data themselves in the
            // whole image.
            m_data_at = value_at + 8;
            m_data = data;
            return true;
        }
        default:
            error = fmt::format("section {} has a record of unknown tag {}", m_index, tag);
            return false;
        }
    }

    // Holds the checks that need the complete section, as partitions may come before the start
    // address or the data they are measured against.
    bool finish(std::string& error)
    {
        using PF = PGMIO_PROGRAMMING_FILE;
        if ((m_seen & (1u << PF::RECORD_DEVICE)) == 0) {
            error = fmt::format("section {} names no flash device", m_index);
            return false;
        }
        if ((m_seen & (1u << PF::RECORD_DATA)) == 0) {
            error = fmt::format("section {} has no data record", m_index);
            return false;
        }
        const u64 n_bytes = m_s.n_bytes();
        // Tested by subtraction, since the sum itself could wrap. It makes the end below valid, as
        // well as the sums that parse_image forms when comparing sections.
        if (m_s.start_address > std::numeric_limits<u64>::max() - n_bytes) {
            error = fmt::format("section {} ends past the last flash address", m_index);
            return false;
        }
        const u64 end = m_s.start_address + n_bytes;
        std::vector<const PF::PARTITION*> order;
        for (const auto& p : m_s.partitions) {
            // The first two tests keep end - p.start_address from wrapping in the third. In a
            // section 0x1000..0x3000, a partition at 0x2000 may have 0x1000 bytes but not 0x1001.
            if (p.start_address < m_s.start_address || p.start_address > end || p.n_bytes > end - p.start_address) {
                error = fmt::format("section {}: partition \"{}\" (0x{:X}, {} bytes) lies outside the section "
                                    "(0x{:X}..0x{:X})",
                                    m_index, p.name, p.start_address, p.n_bytes, m_s.start_address, end);
                return false;
            }
            // Sorting pointers leaves the partitions themselves in file order.
            order.push_back(&p);
        }
        std::sort(order.begin(), order.end(),
                  [](const PF::PARTITION* a, const PF::PARTITION* b) { return a->start_address < b->start_address; });
        for (std::size_t i = 1; i < order.size(); ++i) {
            // Once sorted by start, comparing neighbours is enough to find an overlap. Touching is
            // allowed: after 0x100 with 0x80 bytes the next may start at 0x180, not at 0x17F. The
            // sum can't wrap, as each partition was shown to end within the section.
            if (order[i]->start_address < order[i - 1]->start_address + order[i - 1]->n_bytes) {
                error = fmt::format("section {}: partitions \"{}\" and \"{}\" overlap", m_index, order[i - 1]->name,
                                    order[i]->name);
                return false;
            }
        }
        return true;
    }

public:
    // Where the data start, as an offset in the whole image and as a pointer into the input. Both
    // are meant for use after parse has succeeded; the pointer lasts only as long as the input
    // buffer.
    std::size_t m_data_at = 0;
    const u8* m_data = nullptr;

private:
    u32 m_index;
    PGMIO_PROGRAMMING_FILE::SECTION& m_s;
    // Bit t is set once a record of tag t has passed through once; finish reads it to see which
    // required records came.
    u32 m_seen = 0;
};

// A kind-10 section: one partition record and at most one operations record.
bool parse_partition_section(u32 index, READER& body, PGMIO_PROGRAMMING_FILE::SECTION& s, std::string& error)
{
    using PF = PGMIO_PROGRAMMING_FILE;
    // With the test for an empty partition list, these flags let each kind of record through once.
    // A second one matches no branch and ends in the refusal at the bottom.
    bool operations = false;
    bool map_type = false;
    while (body.left() != 0) {
        u32 tag = 0;
        u64 length = 0;
        READER v(nullptr, 0);
        if (!body.u32le(tag) || !body.u64le(length) || length > body.left()) {
            error = fmt::format("section {} has a truncated record", index);
            return false;
        }
        body.sub(static_cast<std::size_t>(length), v);
        if (tag == PF::RECORD_OPERATIONS && !operations) {
            operations = true;
            if (!v.u32le(s.operation_mask) || v.left() != 0) {
                error = fmt::format("section {} has a malformed operations record", index);
                return false;
            }
        } else if (tag == PF::RECORD_FLASH_MAP_TYPE && !map_type) {
            map_type = true;
            // The value is optional, but when present it must be 2, 4 or 8.
            if (!v.u32le(s.flash_map_type) || v.left() != 0 ||
                (s.flash_map_type != 2 && s.flash_map_type != 4 && s.flash_map_type != 8)) {
                error = fmt::format("section {} has a malformed flash-map type record", index);
                return false;
            }
        } else if (tag == PF::RECORD_PARTITION && s.partitions.empty()) {
            PF::PARTITION p;
            // The last test keeps start plus size within u64, so the partition's end can be formed
            // without wrapping.
            if (!v.u64le(p.start_address) || !v.u64le(p.n_bytes) || !v.rest_string(p.name) || p.name.empty() ||
                p.n_bytes == 0 || p.start_address > std::numeric_limits<u64>::max() - p.n_bytes) {
                error = fmt::format("section {} has a malformed partition record", index);
                return false;
            }
            // The section takes its start address from its single partition, just as
            // add_device_partition sets it.
            s.start_address = p.start_address;
            s.partitions.push_back(std::move(p));
        } else {
            error = fmt::format("section {} has a record of tag {} a device partition does not take here", index, tag);
            return false;
        }
    }
    if (s.partitions.empty()) {
        error = fmt::format("section {} is a device partition without its partition record", index);
        return false;
    }
    return true;
}

// A kind-13 section: the count, then exactly that many six-word records.
bool parse_icb_option_section(u32 index, READER& body, PGMIO_PROGRAMMING_FILE::SECTION& s, std::string& error)
{
    // Six u32 words of 4 bytes, 24 in all; must match the words that to_bytes writes per option.
    constexpr u64 RECORD_BYTES = 6 * 4;
    u32 count = 0;
    // Multiplied as u64, because in 32 bits a large count could wrap and seem to match a short
    // body.
    if (!body.u32le(count) || body.left() != u64{count} * RECORD_BYTES) {
        error = fmt::format("section {} (ICB option list) does not hold the records its count gives", index);
        return false;
    }
    // Comes before the resize, so the count can't ask for more than the permitted number of
    // entries.
    if (count > PGMIO_ICB_MAX_OPTIONS) {
        error = fmt::format("section {} (ICB option list) holds {} records, at most {} expected", index, count,
                            PGMIO_ICB_MAX_OPTIONS);
        return false;
    }
    s.icb_options.resize(count);
    for (PGMIO_ICB_OPTION& o : s.icb_options) {
        u32 keep = 0;
        // The results of these reads can be ignored: the size test above already showed that the
        // body holds six words for every record.
        body.u32le(o.type);
        body.u32le(o.icb_addr);
        body.u32le(o.icb_bits);
        body.u32le(o.backup_addr);
        body.u32le(o.backup_bits);
        body.u32le(keep);
        if (keep > 1) {
            error = fmt::format("section {} (ICB option list) has a keep flag of {}, 0 or 1 expected", index, keep);
            return false;
        }
        o.keep = keep != 0;
    }
    std::string reason;
    // Checks the list as a whole once all records are in; its reason is passed on with the
    // section's index.
    if (!pgmio_check_icb_option_list(s.icb_options, reason)) {
        error = fmt::format("section {}: {}", index, reason);
        return false;
    }
    return true;
}

bool parse_image(const u8* data, std::size_t size, const std::shared_ptr<PGMIO_FILE_VIEW>& view,
                 PGMIO_PROGRAMMING_FILE& out, std::string& error)
{
    using PF = PGMIO_PROGRAMMING_FILE;
    // Starts from a blank object, so nothing of an earlier file survives. After a later failure it
    // may still hold what was read up to then, so use it only when true is returned.
    out = PF();
    // At least 12 bytes, magic and CRC, are needed; this keeps the subtraction of 4 and the
    // comparison within the data.
    if (data == nullptr || size < sizeof MAGIC + 4 || std::memcmp(data, MAGIC, sizeof MAGIC) != 0) {
        error = "not a programming file";
        return false;
    }
    const std::size_t body = size - 4;
    READER crc_reader(data + body, 4);
    u32 stored_crc = 0;
    crc_reader.u32le(stored_crc);
    // Compared before any field is read, so a damaged file is reported as such and not as some odd
    // field value. The CRC covers the magic too.
    if (crc32_of(data, body) != stored_crc) {
        error = "checksum error";
        return false;
    }

    // Ends where the CRC begins, so no section length can reach into it.
    READER r(data + sizeof MAGIC, body - sizeof MAGIC);
    u32 version = 0;
    if (!r.u32le(version)) {
        error = "truncated header";
        return false;
    }
    if (version != PF::FORMAT_VERSION) {
        error = "unsupported format version " + std::to_string(version);
        return false;
    }
    u32 n_options = 0;
    if (!r.string(out.device_name) || !r.u32le(out.operation_mask) || !r.u32le(n_options)) {
        error = "truncated header";
        return false;
    }
    // Bounds the loop before it starts.
    if (n_options > PF::MAX_OPTIONS) {
        error = "too many options";
        return false;
    }
    for (u32 i = 0; i < n_options; ++i) {
        std::string key;
        u32 value = 0;
        if (!r.string(key) || !r.u32le(value)) {
            error = "truncated options";
            return false;
        }
        // A key that comes twice keeps its last value here, whereas a flash section refuses a
        // repeated option.
        out.options[key] = value;
    }
    u32 n_sections = 0;
    if (!r.u32le(n_sections)) {
        error = "truncated header";
        return false;
    }
    if (n_sections > PF::MAX_SECTIONS) {
        error = "too many sections";
        return false;
    }
    // Indexed by section kind, for those kinds that may appear once and hold just a bit count and
    // data.
    bool seen[PF::SECTION_UFM + 1] = {};
    for (u32 i = 0; i < n_sections; ++i) {
        PF::SECTION s;
        u64 length = 0;
        if (!r.u32le(s.kind) || !r.u64le(length) || length > r.left()) {
            error = "truncated section " + std::to_string(i);
            return false;
        }
        // r starts after the magic, so its length is added to get an offset in the whole image.
        // Must be read before sub moves r past the body.
        const std::size_t body_at = sizeof MAGIC + r.position();
        READER b(nullptr, 0);
        r.sub(static_cast<std::size_t>(length), b);
        if (s.kind <= PF::SECTION_FUSE || s.kind == PF::SECTION_UFM) {
            // Indexed by kind, so the order must follow the kind values. User flash is outside
            // this table and gets its own text.
            static constexpr const char* NAMES[] = {"device", "PR", "key", "fuse"};
            if (seen[s.kind]) {
                error = s.kind == PF::SECTION_UFM ? std::string("more than one user flash section")
                                                  : fmt::format("more than one {} section", NAMES[s.kind]);
                return false;
            }
            seen[s.kind] = true;
            // Tested both ways round because the two sections may come in either order.
            if ((s.kind == PF::SECTION_DEVICE && seen[PF::SECTION_PR]) ||
                (s.kind == PF::SECTION_PR && seen[PF::SECTION_DEVICE])) {
                error = "a PR file holds a PR bitstream, not the device's data";
                return false;
            }
            // bytes_of rather than a plain round-up, as the count comes straight from the file and
            // may be huge.
            if (!b.u64le(s.n_bits) || bytes_of(s.n_bits) != b.left()) {
                error = "section " + std::to_string(i) + " size does not match its bit count";
                return false;
            }
            if (s.kind == PF::SECTION_PR && s.n_bits == 0) {
                error = "the PR section holds no bitstream";
                return false;
            }
            if (s.kind == PF::SECTION_KEY && s.n_bits != PF::KEY_BITS) {
                error = fmt::format("the key has {} bits, {} expected", s.n_bits, PF::KEY_BITS);
                return false;
            }
            if (s.kind == PF::SECTION_FUSE && (s.n_bits == 0 || s.n_bits > PF::MAX_FUSE_BITS)) {
                error = fmt::format("the fuse section has {} bits, 1 to {} expected", s.n_bits, PF::MAX_FUSE_BITS);
                return false;
            }
            // Stray bits past the count are cleared in this copy, where a flash section with such
            // bits is refused.
            s.bytes = sized(std::vector<u8>(b.here(), b.here() + b.left()), s.n_bits);
        } else if (s.kind == PF::SECTION_FLASH) {
            FLASH_SECTION_PARSER parser(i, s);
            if (!parser.parse(b, body_at, error))
                return false;
            // With a view the section shares its ownership and notes an offset, so even a large
            // flash image is not copied and the view lives as long as a section uses it. Without
            // one the data are copied out of the caller's buffer.
            if (view != nullptr) {
                s.view = view;
                s.view_offset = parser.m_data_at;
            } else if (parser.m_data != nullptr) {
                s.bytes.assign(parser.m_data, parser.m_data + s.n_bytes());
            }
            // Sections come in flash order; two sections of one flash (device and
            // index) don't share an address.
            for (const auto& o : out.sections) {
                if (o.kind != PF::SECTION_FLASH)
                    continue;
                // As every earlier flash section is compared, flash indexes can stay equal or rise
                // but not fall.
                if (o.flash_index > s.flash_index) {
                    error = fmt::format("section {} is for flash {} but follows a section for flash {}", i,
                                        s.flash_index, o.flash_index);
                    return false;
                }
                // The ends are exclusive and can't wrap, since finish has checked both sections.
                const u64 o_end = o.start_address + o.n_bytes(), s_end = s.start_address + s.n_bytes();
                // Two ranges overlap when each starts before the other ends. 0x0..0x1000 and
                // 0x1000..0x2000 only touch and pass; sections without data overlap nothing.
                if (o.flash_index == s.flash_index && o.device_name == s.device_name && o.n_bits != 0 && s.n_bits != 0 &&
                    s.start_address < o_end && o.start_address < s_end) {
                    error = fmt::format("section {} (0x{:X}..0x{:X}) overlaps an earlier section (0x{:X}..0x{:X}) "
                                        "of flash {} ({})",
                                        i, s.start_address, s_end, o.start_address, o_end, s.flash_index,
                                        s.device_name);
                    return false;
                }
            }
        } else if (s.kind == PF::SECTION_PARTITION) {
            if (!parse_partition_section(i, b, s, error))
                return false;
        } else if (s.kind == PF::SECTION_SPEEDMODE) {
            // The current section is not in the list yet, so a hit here is an earlier one.
            if (out.find_section(PF::SECTION_SPEEDMODE) != nullptr) {
                error = "more than one speed-mode section";
                return false;
            }
            // This kind takes whole bytes and at least one: 16 bits pass, 12 don't. No masking is
            // needed after that.
            if (!b.u64le(s.n_bits) || bytes_of(s.n_bits) != b.left() || s.n_bits == 0 || s.n_bits % 8 != 0) {
                error = "section " + std::to_string(i) + " (speed-mode design) is not a whole number of bytes";
                return false;
            }
            s.bytes.assign(b.here(), b.here() + b.left());
        } else if (s.kind == PF::SECTION_ICB_OPTIONS) {
            if (!parse_icb_option_section(i, b, s, error))
                return false;
            if (out.find_section(PF::SECTION_ICB_OPTIONS) != nullptr) {
                error = "more than one ICB option list section";
                return false;
            }
        } else {
            error = "section " + std::to_string(i) + " has unknown kind " + std::to_string(s.kind);
            return false;
        }
        // Reached only when the section has passed its checks, so the list holds complete
        // sections.
        out.sections.push_back(std::move(s));
    }
    // The sections must run exactly up to the CRC.
    if (r.left() != 0) {
        error = "unexpected data after the last section";
        return false;
    }
    return true;
}

}  // namespace

// Gives the same answer for viewed and owned data, null when there are none. The pointer is good
// while the section, with its bytes or view, is kept unchanged.
const u8* PGMIO_PROGRAMMING_FILE::SECTION::data() const
{
    if (view != nullptr)
        return n_bits == 0 ? nullptr : view->data() + view_offset;
    return bytes.empty() ? nullptr : bytes.data();
}

// Appends rather than replaces, so call it once per file: the parser refuses a second device
// section. The bytes are fitted to n_bits first.
void PGMIO_PROGRAMMING_FILE::set_device_data(std::vector<u8> bytes, u64 n_bits)
{
    SECTION s;
    s.kind = SECTION_DEVICE;
    s.n_bits = n_bits;
    s.bytes = sized(std::move(bytes), n_bits);
    sections.push_back(std::move(s));
}

// For kinds whose body is just a bit count and data. The kind isn't checked here; a kind with
// records of its own would be written by a different branch of to_bytes.
void PGMIO_PROGRAMMING_FILE::add_bits_section(u32 kind, std::vector<u8> bytes, u64 n_bits)
{
    SECTION s;
    s.kind = kind;
    s.n_bits = n_bits;
    s.bytes = sized(std::move(bytes), n_bits);
    sections.push_back(std::move(s));
}

void PGMIO_PROGRAMMING_FILE::set_ufm_data(std::vector<u8> bytes, u64 n_bits)
{
    add_bits_section(SECTION_UFM, std::move(bytes), n_bits);
}

// Gives the first match in file order, or null. Use the pointer before sections are added or
// removed.
const PGMIO_PROGRAMMING_FILE::SECTION* PGMIO_PROGRAMMING_FILE::find_section(u32 kind) const
{
    for (const SECTION& s : sections)
        if (s.kind == kind)
            return &s;
    return nullptr;
}

// Takes the data as owned bytes fitted to n_bits. Nothing is checked for overlap or flash order
// here; the parser does that when the image is read. Use the returned reference before adding
// another section.
PGMIO_PROGRAMMING_FILE::SECTION& PGMIO_PROGRAMMING_FILE::add_flash_section(std::string flash_device, u32 mask,
                                                                           std::vector<u8> bytes, u64 n_bits,
                                                                           u64 start_address, u32 flash_index)
{
    SECTION s;
    s.kind = SECTION_FLASH;
    s.device_name = std::move(flash_device);
    s.operation_mask = mask;
    s.start_address = start_address;
    s.flash_index = flash_index;
    s.n_bits = n_bits;
    s.bytes = sized(std::move(bytes), n_bits);
    sections.push_back(std::move(s));
    return sections.back();
}

PGMIO_PROGRAMMING_FILE::SECTION& PGMIO_PROGRAMMING_FILE::add_device_partition(u64 start_address, u64 n_bytes,
                                                                              u32 operation_mask, std::string name,
                                                                              u32 flash_map_type)
{
    SECTION s;
    s.kind = SECTION_PARTITION;
    s.operation_mask = operation_mask;
    s.flash_map_type = flash_map_type;
    s.start_address = start_address;
    // The start address is kept in the section as well as in its partition, and the partition's
    // copy is the one written out.
    s.partitions.push_back(PARTITION{std::move(name), start_address, n_bytes});
    sections.push_back(std::move(s));
    return sections.back();
}

PGMIO_PROGRAMMING_FILE::SECTION& PGMIO_PROGRAMMING_FILE::add_icb_option_list(std::vector<PGMIO_ICB_OPTION> options)
{
    SECTION s;
    s.kind = SECTION_ICB_OPTIONS;
    s.icb_options = std::move(options);
    sections.push_back(std::move(s));
    return sections.back();
}

// Builds the image in the order parse_image reads it. Contents are not validated on the way, so
// sections that break the parser's rules are written all the same and refused on reading.
std::vector<u8> PGMIO_PROGRAMMING_FILE::to_bytes() const
{
    WRITER w;
    w.bytes(MAGIC, sizeof MAGIC);
    w.u32le(FORMAT_VERSION);
    w.string(device_name);
    w.u32le(operation_mask);
    w.u32le(static_cast<u32>(options.size()));
    for (const auto& [key, value] : options) {
        w.string(key);
        w.u32le(value);
    }
    w.u32le(static_cast<u32>(sections.size()));
    // The data go straight into the image (a flash image may be hundreds of MB); each
    // size field is filled in once what it counts is written.
    std::size_t data_bytes = 0;
    for (const auto& s : sections)
        data_bytes += static_cast<std::size_t>(s.n_bytes());
    // The extra 4096 bytes leave room for headers and records. It is only a starting capacity; a
    // larger image still grows the buffer.
    w.reserve(data_bytes + 4096);
    for (const auto& s : sections) {
        // A view holds the full data, while owned bytes may have been left shorter than the bit
        // count; bits then fills up with zeros.
        const std::size_t available = s.view != nullptr ? static_cast<std::size_t>(s.n_bytes()) : s.bytes.size();
        w.u32le(s.kind);
        const std::size_t body = w.begin_sized();
        // Writes a tag, the size of the value, then the value. An operations record takes 4 + 8 +
        // 4 = 16 bytes and its size field says 4.
        auto record = [&w](u32 tag, auto&& write_value) {
            w.u32le(tag);
            const std::size_t at = w.begin_sized();
            write_value();
            w.end_sized(at);
        };
        if (s.kind == SECTION_ICB_OPTIONS) {
            w.u32le(static_cast<u32>(s.icb_options.size()));
            // The word order must match the reads in parse_icb_option_section, with the flag as
            // exactly 0 or 1.
            for (const PGMIO_ICB_OPTION& o : s.icb_options)
                for (u32 word : {o.type, o.icb_addr, o.icb_bits, o.backup_addr, o.backup_bits, o.keep ? 1u : 0u})
                    w.u32le(word);
        } else if (s.kind == SECTION_PARTITION) {
            record(RECORD_OPERATIONS, [&] { w.u32le(s.operation_mask); });
            for (const auto& p : s.partitions)
                record(RECORD_PARTITION, [&] {
                    w.u64le(p.start_address);
                    w.u64le(p.n_bytes);
                    w.bytes(p.name.data(), p.name.size());
                });
            // 0 stands for no type and is left out, because the parser accepts only 2, 4 and 8 in
            // this record.
            if (s.flash_map_type != 0)
                record(RECORD_FLASH_MAP_TYPE, [&] { w.u32le(s.flash_map_type); });
        } else if (s.kind == SECTION_FLASH) {
            // The name has no length of its own; the record's size gives it.
            record(RECORD_DEVICE, [&] { w.bytes(s.device_name.data(), s.device_name.size()); });
            record(RECORD_START, [&] { w.u64le(s.start_address); });
            record(RECORD_OPERATIONS, [&] { w.u32le(s.operation_mask); });
            record(RECORD_FLASH_INDEX, [&] { w.u32le(s.flash_index); });
            for (const auto& p : s.partitions)
                record(RECORD_PARTITION, [&] {
                    w.u64le(p.start_address);
                    w.u64le(p.n_bytes);
                    w.bytes(p.name.data(), p.name.size());
                });
            for (const auto& [key, value] : s.options)
                record(RECORD_OPTION, [&] {
                    w.u64le(value);
                    w.bytes(key.data(), key.size());
                });
            record(RECORD_DATA, [&] {
                // The bit count goes first because the parser uses it to check how many bytes
                // follow.
                w.u64le(s.n_bits);
                w.bits(s.data(), available, s.n_bits);
            });
        } else {
            // The remaining kinds have no records: the bit count and data are the whole body.
            w.u64le(s.n_bits);
            w.bits(s.data(), available, s.n_bits);
        }
        // Closes the section's size after its records, so their tags and size fields are counted
        // in it.
        w.end_sized(body);
    }
    // Taken before the CRC is appended, so it covers everything from the magic to the last
    // section.
    const u32 crc = crc32_of(w.out().data(), w.out().size());
    w.u32le(crc);
    // out() returns a reference, so without the move the whole image would be copied.
    return std::move(w.out());
}

bool PGMIO_PROGRAMMING_FILE::from_bytes(const u8* data, std::size_t size, PGMIO_PROGRAMMING_FILE& out,
                                        std::string& error)
{
    // Without a view the flash data are copied, so the caller may free the buffer afterwards.
    return parse_image(data, size, nullptr, out, error);
}

bool PGMIO_PROGRAMMING_FILE::from_view(std::shared_ptr<PGMIO_FILE_VIEW> view, PGMIO_PROGRAMMING_FILE& out,
                                       std::string& error)
{
    if (view == nullptr) {
        out = PGMIO_PROGRAMMING_FILE();
        error = "not a programming file";
        return false;
    }
    // The view is passed along as well as its bytes, so that flash sections can share it.
    return parse_image(view->data(), view->size(), view, out, error);
}

bool PGMIO_PROGRAMMING_FILE::write(const FIO_PATH& path, std::string* error) const
{
    // The image is complete in memory before the target is opened and truncated. A failed write
    // may leave a partial file, which the caller has to remove.
    const std::vector<u8> data = to_bytes();
    std::ofstream f(path.text(), std::ios::binary | std::ios::trunc);
    if (f)
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f) {
        if (error)
            *error = "can't write " + path.text();
        return false;
    }
    return true;
}

bool PGMIO_PROGRAMMING_FILE::read_file_bytes(const FIO_PATH& path, std::vector<u8>& out)
{
    out.clear();
    // Opened at the end so that tellg gives the size; the seek below goes back to the start.
    std::ifstream f(path.text(), std::ios::binary | std::ios::ate);
    if (!f)
        return false;
    const std::streamoff size = f.tellg();
    if (size < 0)
        return false;
    out.resize(static_cast<std::size_t>(size));
    f.seekg(0);
    // True only if all the bytes were read; an empty file gives an empty vector and true. After a
    // failure the contents of out are not to be used.
    return static_cast<bool>(f.read(reinterpret_cast<char*>(out.data()), size));
}

bool PGMIO_PROGRAMMING_FILE::read(const FIO_PATH& path, PGMIO_PROGRAMMING_FILE& out, std::string& error)
{
    out = PGMIO_PROGRAMMING_FILE();
    std::string why;
    auto view = PGMIO_FILE_VIEW::open(path.text(), why);
    if (view == nullptr) {
        // The view's own reason is dropped in favour of one fixed text.
        error = "can't read file";
        return false;
    }
    // Parsing through the view leaves flash data in it, so the sections read depend on that view
    // and not on a copy.
    return from_view(std::move(view), out, error);
}

bool PGMIO_PROGRAMMING_FILE::has_magic(const FIO_PATH& path)
{
    std::ifstream f(path.text(), std::ios::binary);
    char head[sizeof MAGIC] = {};
    // Looks at the first eight bytes alone, so true doesn't mean the file will parse. A shorter
    // file gives false.
    return f.read(head, sizeof head) && std::memcmp(head, MAGIC, sizeof MAGIC) == 0;
}
