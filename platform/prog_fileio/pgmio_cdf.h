#pragma once
// Chain-description files: our own line-based text format (share/doc/dorv/pgmio_cdf_format.md).
// The reader builds one chain element per device line; the elements belong to
// the caller, who deletes them.
#include "dorv/dorv_export.h"
#include "base_files/fio_path.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgm_programming_mode.h"

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

class DORV_API PGMIO_CDF {
public:
    // Offered a device name the device database does not know, with the element's
    // file path and display name; it may change all three. 0: look the name up
    // again; anything else refuses the file.
    using UPDATE_CALLBACK = PGM_UPDATE_DEVICE_CODE (*)(std::string* device_name, std::string* file_path,
                                                       std::string* display_name);

    static constexpr u32 FORMAT_VERSION = 1;
    static constexpr u32 MAX_LINE = 4096;
    static constexpr u32 MAX_DEVICES = 4096;

    // Appends the file's elements to chain (positions counted from the chain's
    // previous size) and sets mode and value. With read_files, every element with a
    // file is filled from it. On any failure a message is posted, false returned and
    // neither chain, mode nor value changes.
    static bool read(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                     unsigned long& value, UPDATE_CALLBACK update, bool read_files);
    // Writes the chain. False (with a message) for an element without a device or a
    // file that can't be written.
    static bool write(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                      unsigned long value);

    // The text form of a chain, as write puts it into the file.
    static bool to_text(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long value,
                        std::string& text, std::string& error);
};
