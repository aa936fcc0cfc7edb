/*
 * Finds the user's directories and makes temporary files in them. Overrides sit behind one mutex
 * and win while non-empty; otherwise each call asks the system again.
 */
#include "base_general/gen_directories.h"

#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_mutex;
std::string g_profile_override;
std::string g_temp_override;

}  // namespace

std::string gen_get_temp_directory()
{
    {
        std::lock_guard lock(g_mutex);
        if (!g_temp_override.empty())
            return g_temp_override;
    }
    std::error_code error;
    auto dir = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : dir.string();
}

void gen_set_temp_directory(const std::string& path)
{
    std::lock_guard lock(g_mutex);
    g_temp_override = path;
}

std::string gen_get_user_profile_directory()
{
    {
        // The lock must end with this block: the fallback below calls gen_get_temp_directory(),
        // which takes the same non-recursive mutex.
        std::lock_guard lock(g_mutex);
        if (!g_profile_override.empty())
            return g_profile_override;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 for no fixed limit, hence the 16384-byte default.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0')
        return found->pw_dir;
    return gen_get_temp_directory();
}

void gen_set_user_profile_directory(const std::string& path)
{
    std::lock_guard lock(g_mutex);
    g_profile_override = path;
}

std::string gen_make_temp_file(const std::string& prefix, const std::string& extension)
{
    std::string path = (std::filesystem::path(gen_get_temp_directory()) / (prefix + "XXXXXX" + extension)).string();
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    // mkstemps overwrites the six X characters in place, so it needs a writable, terminated copy
    // and the length of the suffix to skip, such as 4 for ".tmp".
    int fd = mkstemps(name.data(), static_cast<int>(extension.size()));
    if (fd < 0)
        return {};
    // Only the name is returned; the empty file stays on disk and keeps the name taken.
    close(fd);
    return std::string(name.data());
}
