// The family algorithms this library builds, as the per-family drive reaches them.
// Adding a family: write its adapter (a DORV_DRIVE_FAMILY over the real algorithm)
// with a maker function beside the algorithm, declare the maker below and add one
// line to dorv_register_builtin_drive_families. The drive's block for the family is
// already in place in dorv_family_drive.cpp.
#include "engine/dorv_family_drive.h"

#include <memory>

// Makers, defined with their algorithms (the engine includes nothing of theirs).
std::unique_ptr<DORV_DRIVE_FAMILY> dorv_make_sram_drive_family(const DORV_DRIVE_CONTEXT& context);

void dorv_register_builtin_drive_families(DORV_DRIVE_FAMILIES& families)
{
    families.set(DORV_DRIVE_FAMILY_ID::SRAM, &dorv_make_sram_drive_family);
}
