#pragma once
// The span of an image on its flash: the bytes that are programmed, verified, blank-
// checked and examined. The whole image, except on a half-size part: that 8-Mbit part
// takes a 16-Mbit image and holds its first half only (the rest would wrap onto it).
// Every program, check, erase and examine path of the serial flash roads asks here.
#include "base_types/base_types.h"

inline constexpr u64 DORV_HALF_SIZE_IMAGE_BITS = 0x1000000;  // the 16-Mbit image a half-size part takes

// Whether a part with the half-size mark takes this image cut to its first half.
bool dorv_image_is_halved(u64 image_bytes, bool half_size_part);

// The bytes of the image that reach the flash.
u64 dorv_image_span(u64 image_bytes, bool half_size_part);
