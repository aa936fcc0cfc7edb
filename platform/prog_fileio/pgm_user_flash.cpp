/*
 * Parses whitespace-separated text describing flash parts and keeps the resulting list for the
 * whole process. load reads a file, parse builds a local list from its text, and
 * set_user_defined_flash installs that list once every line has passed. One mutex guards the
 * shared list; it is not held while a file is read or parsed.
 */
#include "prog_fileio/pgm_user_flash.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace {

std::mutex g_mutex;
std::vector<PGM_USER_FLASH> g_list;

bool number(const std::string& text, int base, u64 max, u64& out)
{
    if (text.empty())
        return false;
    std::size_t used = 0;
    try {
        out = std::stoull(text, &used, base);
    } catch (...) {
        // stoull throws on text without digits and on values beyond 64 bits; both count as a bad
        // field.
        return false;
    }
    // stoull stops quietly at the first character it can't use: decimal "12x" gives 12 with used 2
    // of 3, so it is refused here.
    return used == text.size() && out <= max;
}

}  // namespace

std::vector<PGM_USER_FLASH> PGM_USER_FLASH::get_user_defined_flash()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The caller gets a copy made under the lock, so a later install doesn't change it.
    return g_list;
}

void PGM_USER_FLASH::set_user_defined_flash(std::vector<PGM_USER_FLASH> list)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_list = std::move(list);
}

bool PGM_USER_FLASH::parse(const std::string& text, std::vector<PGM_USER_FLASH>& out, std::string& error)
{
    std::vector<PGM_USER_FLASH> list;
    std::istringstream lines(text);
    std::string line;
    u32 number_of_line = 0;
    while (std::getline(lines, line)) {
        ++number_of_line;
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string s; fields >> s;)
            f.push_back(s);
        // Skipped lines are still counted, so errors give the position in the file. The empty test
        // must come first, as f[0] needs a field.
        if (f.empty() || f[0][0] == '#')
            continue;
        const std::string where = "line " + std::to_string(number_of_line) + ": ";
        if (f.size() != 9) {
            error = where + "9 fields expected, " + std::to_string(f.size()) + " found";
            return false;
        }
        PGM_USER_FLASH u;
        u64 v[8] = {};
        if (f[0].size() > 255) {
            error = where + "name longer than 255 characters";
            return false;
        }
        u.name = f[0];
        if (!number(f[1], 16, 0xFFFF, v[0]) || !number(f[2], 16, 0xFFFF, v[1]) ||
            !number(f[3], 16, 0xFFFFFFFF, v[2])) {
            error = where + "manufacturer, device and extended ID must be hexadecimal codes";
            return false;
        }
        if (f[4] != "kelvo" && f[4] != "amd") {
            error = where + "style must be kelvo or amd, not " + f[4];
            return false;
        }
        // Fields 5 to 8 land in v[3] to v[6]: word time, word maximum, buffer time, buffer
        // maximum.
        for (u32 i = 0; i < 4; ++i)
            if (!number(f[5 + i], 10, 0xFFFFFFFF, v[3 + i])) {
                error = where + "times must be decimal microseconds";
                return false;
            }
        // The limits passed to number() make these narrowing casts lossless.
        u.manufacturer = static_cast<u16>(v[0]);
        u.device_code = static_cast<u16>(v[1]);
        u.extended_id = static_cast<u32>(v[2]);
        u.kelvo = f[4] == "kelvo";
        u.word_time_us = static_cast<u32>(v[3]);
        u.word_max_time_us = static_cast<u32>(v[4]);
        u.buffer_time_us = static_cast<u32>(v[5]);
        u.buffer_max_time_us = static_cast<u32>(v[6]);
        list.push_back(std::move(u));
    }
    out = std::move(list);
    return true;
}

bool PGM_USER_FLASH::load(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<PGM_USER_FLASH> list;
    if (!parse(text.str(), list, error))
        return false;
    // A file of only comments or blank lines parses to an empty list, which replaces the one in
    // force.
    set_user_defined_flash(std::move(list));
    return true;
}
