/*
 * Wraps std::filesystem with error_code overloads, so failures come back as false rather than as
 * filesystem exceptions.
 */
#include "base_files/fio_file_system.h"

#include <filesystem>

namespace fs = std::filesystem;

bool FIO_FILE_SYSTEM::exists(const FIO_PATH& path)
{
    if (path.empty())
        return false;
    std::error_code error;
    return fs::exists(fs::path(path.text()), error);
}

bool FIO_FILE_SYSTEM::create(const FIO_PATH& directory)
{
    if (directory.empty())
        return false;
    std::error_code error;
    fs::create_directories(fs::path(directory.text()), error);
    // The result comes from looking at the disk again, so a directory that already existed counts
    // as success and a plain file of that name does not.
    return fs::is_directory(fs::path(directory.text()), error);
}

bool FIO_FILE_SYSTEM::remove_if_exists(const FIO_PATH& path)
{
    if (path.empty())
        return true;
    std::error_code error;
    fs::remove(fs::path(path.text()), error);
    return !fs::exists(fs::path(path.text()), error);
}
