/*
 * Keeps the path text untouched and parses it anew on each query; only the full-path queries
 * consult the current directory.
 */
#include "base_files/fio_path.h"

#include <filesystem>

namespace fs = std::filesystem;

// An absolute file_name replaces the directory, as the path operator / does.
FIO_PATH::FIO_PATH(const FIO_PATH& directory, const std::string& file_name)
    : m_text(directory.empty() ? file_name : (fs::path(directory.m_text) / file_name).string())
{
}

std::string FIO_PATH::fullpath() const
{
    if (m_text.empty())
        return {};
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(m_text), error);
    if (error)
        absolute = fs::path(m_text);
    return absolute.lexically_normal().string();
}

std::string FIO_PATH::full_directory() const
{
    if (m_text.empty())
        return {};
    std::string directory = fs::path(fullpath()).parent_path().string();
    // For "/a.ext" this gives "/".
    return directory.empty() ? "/" : directory;
}

std::string FIO_PATH::filename() const
{
    // Only the last extension goes: "a.tar.gz" gives "a.tar" here and "gz" from extension().
    return fs::path(m_text).stem().string();
}

std::string FIO_PATH::extension() const
{
    std::string ext = fs::path(m_text).extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

std::string FIO_PATH::filename_with_extension() const
{
    return fs::path(m_text).filename().string();
}
