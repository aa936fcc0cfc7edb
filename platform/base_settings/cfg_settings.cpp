/*
 * Loads name-value files into maps and answers typed queries from them, with one mutex guarding
 * the shared SETTINGS object. A named query goes through lookup, which tries in-memory values and
 * then the ini file; a numbered one goes through lookup_user. The text found is parsed at each
 * query, not at load time, so one value can be read as on/off, integer or string. Changes to user
 * settings stay in memory until cfg_write_user_ini_file puts them on disk.
 */
#include "base_settings/cfg_settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

namespace {

using VALUES = std::map<std::string, std::string>;

struct SETTINGS {
    std::mutex mutex;
    std::string ini_path;
    std::string user_path;
    VALUES ini_file;
    // Kept apart from ini_file so that reading the file again doesn't wipe values set by the
    // program.
    VALUES in_memory;
    std::map<u32, std::string> user;
};

SETTINGS& settings()
{
    static SETTINGS s;
    return s;
}

std::string lower(std::string text)
{
    // Going through unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text)
{
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// False when the file cannot be opened; values holds what was read.
bool read_file(const std::string& path, VALUES& values)
{
    // Cleared up front, so a failed open leaves no values from an earlier read.
    values.clear();
    if (path.empty())
        return true;
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::string text = trim(line);
        if (text.empty() || text[0] == '#' || text[0] == ';' || text[0] == '[')
            continue;
        // The first '=' splits the line, so a value may contain more of them: "a = b=c" gives a
        // the value "b=c". When a name is repeated, the later line wins.
        auto equals = text.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name = lower(trim(text.substr(0, equals)));
        std::string value = trim(text.substr(equals + 1));
        // The size test keeps a lone quote from counting as both ends. Blanks inside the quotes
        // survive, since trimming came first.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!name.empty())
            values[name] = value;
    }
    return true;
}

std::optional<bool> parse_on_off(const std::string& value)
{
    std::string v = lower(trim(value));
    if (v == "on" || v == "true" || v == "yes" || v == "1")
        return true;
    if (v == "off" || v == "false" || v == "no" || v == "0")
        return false;
    return std::nullopt;
}

std::optional<i32> parse_int(const std::string& value)
{
    std::string v = trim(value);
    if (v.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 0);
    // Rejects empty conversions, overflow and trailing text such as "12ab". The range spans signed
    // and unsigned 32-bit values; the casts below then turn 4294967295 into -1 and leave -1 as it
    // is.
    if (errno != 0 || end == v.c_str() || *end != '\0' || n < -2147483648LL || n > 4294967295LL)
        return std::nullopt;
    return static_cast<i32>(static_cast<u32>(n));
}

std::optional<std::string> lookup(const char* name)
{
    if (name == nullptr)
        return std::nullopt;
    std::string key = lower(name);
    auto& s = settings();
    // The mutex isn't recursive, so lookup must not be called with it held. The value is returned
    // as a copy because the entry may change once the lock is released.
    std::lock_guard lock(s.mutex);
    if (auto it = s.in_memory.find(key); it != s.in_memory.end())
        return it->second;
    if (auto it = s.ini_file.find(key); it != s.ini_file.end())
        return it->second;
    return std::nullopt;
}

std::optional<std::string> lookup_user(u32 number)
{
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    if (auto it = s.user.find(number); it != s.user.end())
        return it->second;
    return std::nullopt;
}

}  // namespace

bool cfg_set_ini_file_path(const std::string& path)
{
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    // The path is kept even when reading fails, so cfg_read_ini_file can try it again later.
    s.ini_path = path;
    return read_file(s.ini_path, s.ini_file);
}

bool cfg_read_ini_file()
{
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    return read_file(s.ini_path, s.ini_file);
}

bool cfg_set_user_ini_file_path(const std::string& path)
{
    VALUES values;
    // Read before the lock is taken, so other callers don't wait for this file.
    bool ok = read_file(path, values);
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.user_path = path;
    s.user.clear();
    for (const auto& [name, value] : values) {
        // Skips names that aren't numbers and those that wrap to a negative, such as 4294967295.
        // Names arrive in text order, so when both "0x5d" and "93" are present, the latter sets
        // number 93.
        if (auto number = parse_int(name); number && *number >= 0)
            s.user[static_cast<u32>(*number)] = value;
    }
    return ok;
}

bool cfg_is_on(const char* name, bool default_value)
{
    auto value = lookup(name);
    if (!value)
        return default_value;
    // Text that is neither on nor off gives the default, just as a missing value does.
    return parse_on_off(*value).value_or(default_value);
}

i32 cfg_get_int_value(const char* name, i32 default_value)
{
    auto value = lookup(name);
    if (!value)
        return default_value;
    return parse_int(*value).value_or(default_value);
}

std::string cfg_get_string_value(const char* name, const std::string& default_value)
{
    return lookup(name).value_or(default_value);
}

bool cfg_user_ini_is_on(u32 number, bool default_value)
{
    auto value = lookup_user(number);
    if (!value)
        return default_value;
    return parse_on_off(*value).value_or(default_value);
}

i32 cfg_get_user_ini_int_value(u32 number, i32 default_value)
{
    auto value = lookup_user(number);
    if (!value)
        return default_value;
    return parse_int(*value).value_or(default_value);
}

void cfg_set_user_ini_int_value(u32 number, i32 value)
{
    cfg_set_user_ini_value(number, std::to_string(value));
}

// Changes memory only; loading a user file before the next write discards the new value.
void cfg_set_user_ini_value(u32 number, const std::string& value)
{
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.user[number] = value;
}

bool cfg_write_user_ini_file()
{
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    if (s.user_path.empty())
        return false;
    // Written to a side file first so that a failed write leaves the old file whole.
    const std::string temporary = s.user_path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out)
            return false;
        for (const auto& [number, value] : s.user)
            out << number << " = " << value << '\n';
        out.flush();
        // Tested after the flush, so that an error in writing buffered data, such as a full disk,
        // shows up before the old file is replaced.
        if (!out) {
            out.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    // The block above has closed the stream by now, so a complete file is renamed over the old
    // one.
    if (std::rename(temporary.c_str(), s.user_path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

void cfg_set_value(const char* name, const std::string& value)
{
    if (name == nullptr)
        return;
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.in_memory[lower(name)] = value;
}

void cfg_reset()
{
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.ini_path.clear();
    s.user_path.clear();
    s.ini_file.clear();
    s.in_memory.clear();
    s.user.clear();
}
