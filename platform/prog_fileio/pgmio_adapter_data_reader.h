#pragma once
// Reads the adapter-data text (pgmio_adapter_data_format.md) into adapter mappings.
#include "dorv/dorv_export.h"
#include "prog_fileio/pgmio_adapter_mapping.h"

#include <string>
#include <string_view>
#include <vector>

class PGMIO_ADAPTER_DATA_READER {
public:
    // False with a reason ("line N: ...") when the text is malformed; `out` is then
    // left empty.
    static bool read(std::string_view text, std::vector<PGMIO_ADAPTER_MAPPING>& out, std::string& reason);
};
