/*
 * Decides whether an ID code, given as a number or as hexadecimal text, belongs to the device. The
 * text form only parses, then calls the numeric one, so both apply the same masks.
 */
#include "prog_fileio/pgm_jtag_info.h"

#include <cctype>

PGM_JTAG_INFO::PGM_JTAG_INFO(u32 ir_length, std::vector<PGM_IDCODE> idcodes, bool idcodes_not_required)
    : m_ir_length(ir_length), m_idcodes(std::move(idcodes)), m_idcodes_not_required(idcodes_not_required)
{
}

PGM_IDCODE PGM_JTAG_INFO::idcode(u32 index) const
{
    if (index >= m_idcodes.size())
        return PGM_IDCODE{0, 0};
    return m_idcodes[index];
}

bool PGM_JTAG_INFO::compare_idcode(u32 id) const
{
    // With mask 0x0FFFFFFF the top four bits are ignored: 0x1C116EFF matches 0x0C116EFF.
    for (const auto& c : m_idcodes)
        if ((id & c.mask) == (c.value & c.mask))
            return true;
    return false;
}

bool PGM_JTAG_INFO::compare_idcode(const std::string& hex_text) const
{
    std::size_t pos = 0;
    if (hex_text.size() >= 2 && hex_text[0] == '0' && (hex_text[1] == 'x' || hex_text[1] == 'X'))
        pos = 2;
    const std::size_t n_digits = hex_text.size() - pos;
    // Eight digits fill a u32, so the shifts below lose nothing; a bare "0x" has no digits and
    // fails.
    if (n_digits == 0 || n_digits > 8)
        return false;
    u32 id = 0;
    for (; pos < hex_text.size(); ++pos) {
        const unsigned char c = static_cast<unsigned char>(hex_text[pos]);
        if (!std::isxdigit(c))
            return false;
        const u32 digit = std::isdigit(c) ? c - '0' : static_cast<u32>(std::toupper(c) - 'A' + 10);
        id = id << 4 | digit;
    }
    return compare_idcode(id);
}
