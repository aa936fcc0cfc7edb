#pragma once
// The bytes of a whole file, mapped into memory copy-on-write. Readers point into
// the view instead of copying what they read, so a large flash image is held once;
// a write through the view changes this process's pages only, never the file.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <cstddef>
#include <memory>
#include <string>

class DORV_API PGMIO_FILE_VIEW {
public:
    // Null, with the reason in error, when the file can't be opened or mapped.
    static std::shared_ptr<PGMIO_FILE_VIEW> open(const std::string& path, std::string& error);

    ~PGMIO_FILE_VIEW();
    PGMIO_FILE_VIEW(const PGMIO_FILE_VIEW&) = delete;
    PGMIO_FILE_VIEW& operator=(const PGMIO_FILE_VIEW&) = delete;

    // Null for an empty file.
    u8* data() { return m_data; }
    const u8* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    PGMIO_FILE_VIEW() = default;

    struct MAPPING;
    std::unique_ptr<MAPPING> m_mapping;
    u8* m_data = nullptr;
    std::size_t m_size = 0;
};
