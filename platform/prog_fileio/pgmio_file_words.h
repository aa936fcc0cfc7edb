#pragma once
// Little-endian words in and out of our binary file formats, with their CRC-32.
#include "base_types/base_types.h"

#include <string>
#include <vector>

class PGMIO_FILE_WORDS_OUT {
public:
    void word(u32 value);
    void words(const std::vector<u32>& values);
    // The bytes, then zero bytes to a multiple of 4.
    void padded_bytes(const u8* data, std::size_t n);
    // Appends the CRC of every byte so far and gives the file.
    std::vector<u8> finish();

private:
    std::vector<u8> m_bytes;
};

class PGMIO_FILE_WORDS_IN {
public:
    // Checks the trailing CRC; false (with error set) when the file is too short for
    // one or the CRC does not match.
    PGMIO_FILE_WORDS_IN(const u8* data, u64 size);
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // False (error set) past the end of the body.
    bool word(u32& value, const char* what);
    bool words(std::vector<u32>& values, u64 n, const char* what);
    bool padded_bytes(std::vector<u8>& bytes, u64 n, const char* what);
    // True when the body was read to its end; else the error names the extra bytes.
    bool at_end();
    bool fail(std::string reason);

private:
    const u8* m_data;
    u64 m_body = 0;  // bytes before the CRC
    u64 m_at = 0;
    std::string m_error;
};
