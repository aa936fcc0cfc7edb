/*
 * Changes case byte by byte on a copy. The lambdas take unsigned char because tolower and toupper
 * have undefined behaviour for negative values other than EOF.
 */
#include "base_general/gen_string_utils.h"

#include <algorithm>
#include <cctype>

std::string gen_to_lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string gen_to_upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}
