/*
 * Converts between bytes, 32-bit values and decimal text, and provides small string routines. The
 * functions share no state and do not call one another. Output goes into buffers the caller
 * supplies, and only jbi_strncpy is told a size.
 */
#include "prog_fileio/jbi_helpers.h"

u32 jbi_get_dword(const u8* bytes)
{
    return static_cast<u32>(bytes[0]) | (static_cast<u32>(bytes[1]) << 8) | (static_cast<u32>(bytes[2]) << 16) |
           (static_cast<u32>(bytes[3]) << 24);
}

void jbi_make_dword(u8* bytes, u32 value)
{
    bytes[0] = static_cast<u8>(value);
    bytes[1] = static_cast<u8>(value >> 8);
    bytes[2] = static_cast<u8>(value >> 16);
    bytes[3] = static_cast<u8>(value >> 24);
}

u32 jbi_get_be32(const u8* bytes)
{
    return (static_cast<u32>(bytes[0]) << 24) | (static_cast<u32>(bytes[1]) << 16) |
           (static_cast<u32>(bytes[2]) << 8) | static_cast<u32>(bytes[3]);
}

i32 jbi_atol(const char* text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '-' || *text == '+') {
        negative = *text == '-';
        ++text;
    }
    // Unsigned, so too many digits wrap modulo 2^32 instead of overflowing a signed value.
    u32 value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10u + static_cast<u32>(*text - '0');
        ++text;
    }
    return static_cast<i32>(negative ? 0u - value : value);
}

void jbi_ltoa(char* buffer, i32 value)
{
    char digits[12];
    // Negating as unsigned also covers -2147483648, whose text takes 12 bytes with sign and
    // terminator.
    u32 magnitude = value < 0 ? 0u - static_cast<u32>(value) : static_cast<u32>(value);
    int n = 0;
    // Runs once even for 0, giving one digit. Digits come out last first: -120 stores 0, 2, 1, and
    // the copy below reverses them.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0);
    char* out = buffer;
    if (value < 0)
        *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
}

u32 jbi_strlen(const char* text)
{
    u32 n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

void jbi_strncpy(char* destination, const char* source, u32 limit)
{
    if (limit == 0)
        return;
    u32 i = 0;
    // Keeps one byte for the terminator: limit 4 cuts ABCDE to ABC.
    for (; i + 1 < limit && source[i] != '\0'; ++i)
        destination[i] = source[i];
    destination[i] = '\0';
}

int jbi_stricmp(const char* left, const char* right)
{
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<int>(c - 'A' + 'a') : static_cast<int>(static_cast<unsigned char>(c)); };
    for (;; ++left, ++right) {
        const int a = lower(*left);
        const int b = lower(*right);
        if (a != b)
            return a < b ? -1 : 1;
        // Both texts end together here; a mere prefix has already returned, since its 0 sorts
        // below any other character.
        if (a == 0)
            return 0;
    }
}
