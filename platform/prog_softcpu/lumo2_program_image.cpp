/*
 * Builds the program image in memory on first use and hands out the same bytes from then on, with
 * the RAM layout taken from the header's constants so that host and image agree.
 */
#include "prog_softcpu/lumo2_program_image.h"

#include "prog_softcpu/lumo2_flash_image.h"

#include <cstring>

namespace lumo2 {

namespace {

constexpr u32 CODE_BYTES = 2048;

void put32(std::vector<u8>& v, u32 at, u32 value)
{
    for (u32 i = 0; i < 4; ++i)
        v[at + i] = static_cast<u8>(value >> (8 * i));
}

std::vector<u8> build()
{
    constexpr u32 header = 32;
    // 32 + 2048 + 4 = 2084 bytes, which ends below the mailbox at 0x1000.
    const u32 n = header + CODE_BYTES + 4;
    std::vector<u8> image(n, 0);
    std::memcpy(image.data(), "LUMOFLSH", 8);
    put32(image, 8, 1);
    put32(image, 12, n);
    put32(image, 16, MAILBOX_ADDRESS);
    put32(image, 20, BUFFER_ADDRESS[0]);
    put32(image, 24, BUFFER_ADDRESS[1]);
    put32(image, 28, BUFFER_BYTES);
    // The code the processor runs: opaque words of the program.
    u32 x = 0x4C554D4Fu;
    for (u32 i = header; i < header + CODE_BYTES; ++i) {
        x = x * 1664525u + 1013904223u;
        image[i] = static_cast<u8>(x >> 24);
    }
    // Must be the last write, as the CRC covers every byte before it, header included.
    put32(image, n - 4, lumo2_crc32(image.data(), n - 4));
    return image;
}

}  // namespace

const std::vector<u8>& program_image()
{
    static const std::vector<u8> image = build();
    return image;
}

}  // namespace lumo2
