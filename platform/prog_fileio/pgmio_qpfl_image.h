#pragma once
// The quad-SPI-flash-loader side of a programming file and its chain element
// (pgmio_programming_file_format.md): the file option "qpfl" marks the element; its
// first flash section is the whole flash image (named after the flash device of the
// total size, "QSPI_<n>Mb" or "QSPI_<n>Gb"); kind-10 sections after it name
// partitions of that image, each with its own operations.
#include "base_types/base_types.h"

#include <string>

class PGMIO_PROGRAMMING_FILE;

inline constexpr const char* PGMIO_OPT_QPFL = "qpfl";
// The element option holding the loader's request bits (0x60 set by its init, 0x0C
// by an examine).
inline constexpr const char* PGM_QPFL_REQUEST_OPTION = "qpfl_request";

// The file is one for the quad-SPI flash loader.
bool pgmio_is_qpfl_file(const PGMIO_PROGRAMMING_FILE& file);
// What the reader refuses in such a file: no flash section, a first flash section
// that is not for a quad-SPI flash device, not whole bytes, not its device's image
// size or not at address 0; a partition that reaches past that image; two partitions
// that overlap. False with the reason.
bool pgmio_check_qpfl_file(const PGMIO_PROGRAMMING_FILE& file, std::string& reason);
