#pragma once
// The flash-image file of the soft-processor flash programmer
// (lumo2_flash_image_format.md): one range of a flash, with the flash it is for.
#include "base_types/base_types.h"

#include <string>
#include <vector>

enum class LUMO2_FLASH_KIND : u32 { NONE = 0, CFI = 1, SPI = 2 };

struct LUMO2_FLASH_IMAGE {
    LUMO2_FLASH_KIND kind = LUMO2_FLASH_KIND::NONE;
    u32 flash_id = 0;  // 0: any flash of the kind
    u64 start_address = 0;
    std::vector<u8> data;
};

// CRC-32 (IEEE 802.3, reflected) of the bytes.
u32 lumo2_crc32(const u8* data, u64 n);

// Reads the file; false with the reason in `error` for a file the format refuses.
bool lumo2_read_flash_image(const std::string& path, LUMO2_FLASH_IMAGE* image, std::string* error);
// Writes the file; false with the reason in `error`.
bool lumo2_write_flash_image(const std::string& path, const LUMO2_FLASH_IMAGE& image, std::string* error);
