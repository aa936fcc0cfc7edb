// The span of an image on its flash.
#include "serial_flash/dorv_flash_image_span.h"

bool dorv_image_is_halved(u64 image_bytes, bool half_size_part)
{
    return half_size_part && image_bytes * 8 == DORV_HALF_SIZE_IMAGE_BITS;
}

u64 dorv_image_span(u64 image_bytes, bool half_size_part)
{
    return dorv_image_is_halved(image_bytes, half_size_part) ? image_bytes / 2 : image_bytes;
}
