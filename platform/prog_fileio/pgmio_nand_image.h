#pragma once
// The flash sections of a NAND flash loader file (file option `npfl`): each section is
// a partition of the NAND (a device named NAND_<size>); the file option
// `npfl_rba_start` gives the reserved block area's start.
#include "base_types/base_types.h"

#include <string>

class PGMIO_PROGRAMMING_FILE;

inline constexpr const char* PGMIO_NPFL_OPTION = "npfl";
inline constexpr const char* PGMIO_NPFL_RBA_START_OPTION = "npfl_rba_start";
// The reserved block area starts on a 128-KiB boundary.
inline constexpr u64 PGMIO_NPFL_RBA_UNIT = 0x20000;

bool pgmio_is_nand_file(const PGMIO_PROGRAMMING_FILE& file);
// A NAND flash loader file needs a NAND partition; its partitions must lie inside
// their NAND, not overlap each other nor the reserved block area; the reserved-area
// start must be on its boundary. True
// for any other file.
bool pgmio_check_nand_file(const PGMIO_PROGRAMMING_FILE& file, std::string& reason);
