/*
 * Stores the data blocks of a programming file and hands out pointers into them. Each setter takes
 * over its byte vector and makes its length agree with the bit count, so a reader can rely on
 * ceil(n_bits / 8) bytes. Sections may instead refer to a mapped file, and the section getters
 * hide that difference.
 */
#include "prog_fileio/pgmio_bitfield.h"

#include <limits>

PGMIO_BITFIELD::PGMIO_BITFIELD(std::string name) : m_name(std::move(name)) {}

void PGMIO_BITFIELD::set_data(std::vector<u8> bytes, u64 n_bits)
{
    // The byte vector is sized to the bit count: missing bytes read as 0, extra bytes are dropped.
    bytes.resize(static_cast<std::size_t>((n_bits + 7) / 8), 0);
    // Clears the unused high bits of the last byte: 10 bits take two bytes, and the second is
    // masked with 0x03. A remainder means there is at least one byte, so back() is valid.
    if (n_bits % 8 != 0)
        bytes.back() &= static_cast<u8>((1u << (n_bits % 8)) - 1);
    m_data = std::move(bytes);
    m_n_bits = n_bits;
}

void PGMIO_BITFIELD::set_key_data(std::vector<u8> bytes, u64 n_bits)
{
    // Only the length is adjusted here; spare bits in the last byte stay as given.
    bytes.resize(static_cast<std::size_t>((n_bits + 7) / 8), 0);
    m_key = std::move(bytes);
    m_n_key_bits = n_bits;
}

void PGMIO_BITFIELD::set_fuse_data(std::vector<u8> bytes, u64 n_bits)
{
    bytes.resize(static_cast<std::size_t>((n_bits + 7) / 8), 0);
    m_fuse = std::move(bytes);
    m_n_fuse_bits = n_bits;
}

void PGMIO_BITFIELD::set_unvm_data(std::vector<u8> bytes, u64 n_bits)
{
    bytes.resize(static_cast<std::size_t>((n_bits + 7) / 8), 0);
    if (n_bits % 8 != 0)
        bytes.back() &= static_cast<u8>((1u << (n_bits % 8)) - 1);
    m_unvm = std::move(bytes);
    m_unvm_bits = n_bits;
}

void PGMIO_BITFIELD::add_section(SECTION section)
{
    // The view takes precedence, so bytes passed along with it are dropped. Its range is not
    // checked here.
    if (section.view != nullptr) {
        section.bytes.clear();
        m_sections.push_back(std::move(section));
        return;
    }
    section.bytes.resize(static_cast<std::size_t>((section.n_bits + 7) / 8), 0);
    if (section.n_bits % 8 != 0)
        section.bytes.back() &= static_cast<u8>((1u << (section.n_bits % 8)) - 1);
    // Growing the vector can move the sections, so a pointer from section() must not be kept
    // across this call.
    m_sections.push_back(std::move(section));
}

u8* PGMIO_BITFIELD::get_sec_base_address(u32 index)
{
    return const_cast<u8*>(static_cast<const PGMIO_BITFIELD*>(this)->get_sec_base_address(index));
}

const u8* PGMIO_BITFIELD::get_sec_base_address(u32 index) const
{
    if (index >= m_sections.size())
        return nullptr;
    const SECTION& s = m_sections[index];
    // A view of zero bits gives null, just as an empty byte vector does. Otherwise the pointer
    // leads into the mapped file, not to a copy.
    if (s.view != nullptr)
        return s.n_bits == 0 ? nullptr : s.view->data() + s.view_offset;
    return s.bytes.empty() ? nullptr : s.bytes.data();
}

u64 PGMIO_BITFIELD::get_sec_option(u32 index, const std::string& key) const
{
    if (index >= m_sections.size())
        return 0;
    const auto it = m_sections[index].options.find(key);
    return it == m_sections[index].options.end() ? 0 : it->second;
}

std::string PGMIO_BITFIELD::get_sec_device_name(u32 index) const
{
    return index < m_sections.size() ? m_sections[index].device_name : std::string();
}

u64 PGMIO_BITFIELD::get_qword_sec_bit_size(u32 index) const
{
    return index < m_sections.size() ? m_sections[index].n_bits : 0;
}

u32 PGMIO_BITFIELD::get_sec_bit_size(u32 index) const
{
    const u64 n = get_qword_sec_bit_size(index);
    // A plain cast would turn a section of 2^32 bits into 0; callers that need the true size use
    // get_qword_sec_bit_size.
    return n > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max() : static_cast<u32>(n);
}

u32 PGMIO_BITFIELD::get_option(const std::string& key) const
{
    const auto it = m_options.find(key);
    return it == m_options.end() ? 0 : it->second;
}
