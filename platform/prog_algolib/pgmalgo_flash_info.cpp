/*
 * Copies part of an image into a caller's buffer in the device's bit order.
 */
#include "prog_algolib/pgmalgo_flash_info.h"

#include "prog_algolib/pgmalgo.h"

#include <cstring>

void PGMALGO_IMAGE_BYTES::copy(u64 offset, u64 n, u8* out) const
{
    if (reversed)
        PGMALGO::reverse_data_bytes(out, bytes + offset, n);
    else
        std::memcpy(out, bytes + offset, n);
}
