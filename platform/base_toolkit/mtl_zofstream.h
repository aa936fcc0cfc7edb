#pragma once
// Keyed output stream: a file output stream whose bytes are transformed with a
// 16-byte key on their way to the file. Byte i of the file (i counted from the start
// of the file) is
//     stored[i] = text[i] XOR key[i mod 16] XOR (i mod 256)
// The transform is its own inverse: mtl_keyed_transform turns stored bytes back.
#include "base_types/base_types.h"

#include <cstddef>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>

inline constexpr std::size_t MTL_ZKEY_SIZE = 16;

// Transforms size bytes in place; offset is the file position of data[0].
void mtl_keyed_transform(u8* data, std::size_t size, const u8 (&key)[MTL_ZKEY_SIZE], u64 offset);

class MTL_ZOFSTREAM : public std::ostream {
public:
    MTL_ZOFSTREAM();
    // mode: std::ios::out (the file is truncated) or with std::ios::app (appended).
    MTL_ZOFSTREAM(const std::string& path, std::ios::openmode mode, const u8 (&key)[MTL_ZKEY_SIZE]);
    ~MTL_ZOFSTREAM() override;

    void open(const std::string& path, std::ios::openmode mode, const u8 (&key)[MTL_ZKEY_SIZE]);
    bool is_open() const;
    void close();

private:
    class BUFFER : public std::streambuf {
    public:
        bool open(const std::string& path, std::ios::openmode mode, const u8 (&key)[MTL_ZKEY_SIZE]);
        bool is_open() const { return m_file.is_open(); }
        bool close();

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        bool write_out(const char* s, std::size_t n);
        std::ofstream m_file;
        u8 m_key[MTL_ZKEY_SIZE] = {};
        u64 m_offset = 0;
    };
    BUFFER m_buffer;
};
