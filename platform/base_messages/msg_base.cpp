/*
 * Turns a message literal and its arguments into stored text and an id name, then posts them.
 * fill_args_list cuts the name off first and expands the placeholders from left to right into
 * m_text; post wraps id, kind, text and name in a record for the sink. Filling must come before
 * posting, since post sends whatever the fields hold.
 */
#include "base_messages/msg_base.h"

#include "base_messages/msg_sink.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace {

// Numbers are cut to their low 32 bits before printing, so -1 gives ffffffff for 'x' and
// 4294967295 for 'u'.
std::string format_number(i64 value, char conversion)
{
    char buf[32];
    switch (conversion) {
    case 'x':
        std::snprintf(buf, sizeof buf, "%" PRIx32, static_cast<u32>(value));
        break;
    case 'X':
        std::snprintf(buf, sizeof buf, "%" PRIX32, static_cast<u32>(value));
        break;
    case 'u':
        std::snprintf(buf, sizeof buf, "%" PRIu32, static_cast<u32>(value));
        break;
    default:
        // "!d!" prints signed: a client error code of -1 reads "-1", not 4294967295.
        std::snprintf(buf, sizeof buf, "%" PRId32, static_cast<i32>(static_cast<u32>(value)));
        break;
    }
    return buf;
}

}  // namespace

void MSG_BASE::fill_args_list(const char* literal, const std::vector<MSG_ARG>& args)
{
    std::string lit = literal ? literal : "";
    std::string text = lit;
    m_name.clear();
    // The cut happens before expansion, so a slash inside an argument can't be taken for the
    // separator.
    if (auto slash = lit.rfind('/'); slash != std::string::npos) {
        text = lit.substr(0, slash);
        m_name = lit.substr(slash + 1);
    }

    m_text.clear();
    m_text.reserve(text.size() + 32);
    for (std::size_t i = 0; i < text.size();) {
        // A placeholder is '%', digits, '!', one conversion letter, '!'.
        if (text[i] == '%' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            std::size_t j = i + 1;
            unsigned number = 0;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
                number = number * 10 + static_cast<unsigned>(text[j++] - '0');
            // For "%1!d!" at i = 0, j stops at 2, the letter is at 3, the closing '!' at 4, and i
            // moves on to 5. A number above the argument count expands to nothing; "%0!d!" is
            // copied as plain text.
            if (j + 2 < text.size() && text[j] == '!' && text[j + 2] == '!' && number >= 1) {
                char conversion = text[j + 1];
                if (number <= args.size()) {
                    const MSG_ARG& a = args[number - 1];
                    m_text += a.is_string ? a.string : format_number(a.number, conversion);
                }
                i = j + 3;
                continue;
            }
        }
        m_text += text[i++];
    }
}

void MSG_BASE::post()
{
    msg_dispatch(MSG_RECORD{m_id, get_type(), m_text, m_name});
}
