/*
 * Maps a file type number to its dotted extension by a linear scan of a constant table, so the
 * numbers may have gaps.
 */
#include "base_files/fio_extension_type.h"

namespace {

struct EXTENSION_ROW {
    u32 type;
    const char* extension;
};

constexpr EXTENSION_ROW k_extensions[] = {
    {FIO_EXT_SRAM_IMAGE, ".sci"},
    {FIO_EXT_JAM, ".jam"},
    {FIO_EXT_JBC, ".jbc"},
    {FIO_EXT_RAW_BITSTREAM, ".rcb"},
    {FIO_EXT_PR_BITSTREAM, ".prb"},
    {FIO_EXT_PROGRAMMING_IMAGE, ".dpi"},
    {FIO_EXT_INDIRECT_FLASH_IMAGE, ".ifi"},
    {FIO_EXT_COMPACT_CERTIFICATE, ".ccert"},
};

}  // namespace

std::string FIO_EXTENSION_TYPE_INFO::get_extension_string(u32 type)
{
    for (const auto& row : k_extensions)
        if (row.type == type)
            return row.extension;
    // A type without a row gives an empty string, not an error.
    return {};
}
