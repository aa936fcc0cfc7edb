#pragma once
// File-system queries of the file library. None of them throws.
#include "base_files/fio_path.h"

class FIO_FILE_SYSTEM {
public:
    static bool exists(const FIO_PATH& path);
    // Makes the directory and its missing parents; true when it exists afterwards.
    static bool create(const FIO_PATH& directory);
    // Removes the file when it is there; true when it is gone afterwards.
    static bool remove_if_exists(const FIO_PATH& path);
};
