#pragma once
// A file path of the file library. The text is kept as given; the queries below
// look at it as a path ("/d/base.ext": directory "/d", file name "base",
// extension "ext").
#include "dorv/dorv_export.h"
#include <string>

class DORV_API FIO_PATH {
public:
    FIO_PATH() = default;
    FIO_PATH(const char* text) : m_text(text ? text : "") {}
    FIO_PATH(std::string text) : m_text(std::move(text)) {}
    // The directory joined with a file name (which may carry an extension).
    FIO_PATH(const FIO_PATH& directory, const std::string& file_name);

    const std::string& text() const { return m_text; }
    bool empty() const { return m_text.empty(); }

    // The absolute, normalised path ("" for an empty path).
    std::string fullpath() const;
    // The directory of fullpath(), without a trailing separator.
    std::string full_directory() const;
    // The last component without its extension.
    std::string filename() const;
    // The extension without its dot ("" when none).
    std::string extension() const;
    // The last component with its extension.
    std::string filename_with_extension() const;

    bool operator==(const FIO_PATH& other) const { return m_text == other.m_text; }

private:
    std::string m_text;
};
