// The family algorithms this library builds, as the per-family drive reaches them.
// Adding a family: let its algorithm class implement the family's port
// (dorv_<family>_port.h), write a maker and a predicate of the device families it
// takes beside the algorithm, declare them below and add one line to
// dorv_register_builtin_drive_families. The drive's block for the family is already
// in place in dorv_family_drive.cpp.
#include "engine/dorv_family_drive.h"

#include <memory>

// Makers and predicates, defined with their algorithms (the engine includes nothing of theirs).
std::unique_ptr<DORV_SRAM_PORT> dorv_make_sram_port(const DORV_DRIVE_CONTEXT& context);
// These declarations must match the definitions by hand. A changed parameter list shows up as an
// unresolved symbol at link time, but a changed return type may link unnoticed.
bool dorv_sram_serves(u32 device_family);
std::unique_ptr<DORV_CPLD_PORT> dorv_make_cpld_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_cpld_serves(u32 device_family);
std::unique_ptr<DORV_ZELMAE_PORT> dorv_make_zelmae_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_zelmae_serves(u32 device_family);
std::unique_ptr<DORV_PFL_PORT> dorv_make_pfl_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_pfl_serves(u32 device_family);
std::unique_ptr<DORV_PR_PORT> dorv_make_pr_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_pr_serves(u32 device_family);
std::unique_ptr<DORV_EKP_PORT> dorv_make_ekp_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_ekp_serves(u32 device_family);
std::unique_ptr<DORV_SFL_PORT> dorv_make_sfl_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_sfl_serves(u32 device_family);
std::unique_ptr<DORV_ZELMII_PORT> dorv_make_zelmii_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_zelmii_serves(u32 device_family);
std::unique_ptr<DORV_ASHCOMBE_PORT> dorv_make_ashcombe_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_ashcombe_serves(u32 device_family);
std::unique_ptr<DORV_GRD_ASHCOMBE_PORT> dorv_make_grd_ashcombe_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_grd_ashcombe_serves(u32 device_family);
// The active-serial road of engage asks the table for this port directly. If it gets none, only a
// chain that requests no operation succeeds.
std::unique_ptr<DORV_ACTIVE_SERIAL_PORT> dorv_make_asc_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_asc_serves(u32 device_family);
std::unique_ptr<DORV_VANQ1_PORT> dorv_make_vanq1_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_vanq1_serves(u32 device_family);
std::unique_ptr<DORV_MOSSGRAVE_PORT> dorv_make_mossgrave_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_mossgrave_serves(u32 device_family);
// This maker's port keeps its own copy of the context, but the copy still points to the caller's
// working chain and programmer, so both must outlive the port.
std::unique_ptr<DORV_SOFT_CPU_FLASH_PORT> dorv_make_soft_cpu_flash_port(const DORV_DRIVE_CONTEXT& context);
// Answers true for every family, so it can't be used to tell whether a chain has such work; the
// port's work() decides that from the elements.
bool dorv_soft_cpu_flash_serves(u32 device_family);
std::unique_ptr<DORV_QPFL_PORT> dorv_make_qpfl_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_qpfl_serves(u32 device_family);
std::unique_ptr<DORV_UNIFIED_PORT> dorv_make_unified_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_unified_serves(u32 device_family);
std::unique_ptr<DORV_NPFL_PORT> dorv_make_npfl_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_npfl_serves(u32 device_family);
std::unique_ptr<DORV_ZELMS_PORT> dorv_make_zelms_port(const DORV_DRIVE_CONTEXT& context);
bool dorv_zelms_serves(u32 device_family);

// No algorithm is created here: the table receives function pointers, and a port is made later
// from a context. Because the addresses are taken, a family whose maker or predicate is not
// defined fails the link instead of being absent at run time.
void dorv_register_builtin_drive_families(DORV_DRIVE_FAMILIES& families)
{
    // The template argument names the port type the entry belongs to, the same type that
    // families.make is later called with. The predicates all have one signature, so the compiler
    // can't notice one paired with the wrong port; check both names when adding or copying a line.
    families.set<DORV_SRAM_PORT>(&dorv_make_sram_port, &dorv_sram_serves);
    families.set<DORV_CPLD_PORT>(&dorv_make_cpld_port, &dorv_cpld_serves);
    families.set<DORV_ZELMAE_PORT>(&dorv_make_zelmae_port, &dorv_zelmae_serves);
    families.set<DORV_PFL_PORT>(&dorv_make_pfl_port, &dorv_pfl_serves);
    families.set<DORV_PR_PORT>(&dorv_make_pr_port, &dorv_pr_serves);
    families.set<DORV_EKP_PORT>(&dorv_make_ekp_port, &dorv_ekp_serves);
    families.set<DORV_SFL_PORT>(&dorv_make_sfl_port, &dorv_sfl_serves);
    families.set<DORV_ZELMII_PORT>(&dorv_make_zelmii_port, &dorv_zelmii_serves);
    families.set<DORV_ASHCOMBE_PORT>(&dorv_make_ashcombe_port, &dorv_ashcombe_serves);
    families.set<DORV_GRD_ASHCOMBE_PORT>(&dorv_make_grd_ashcombe_port, &dorv_grd_ashcombe_serves);
    // Here the names differ: the port type says ACTIVE_SERIAL while its functions say asc.
    families.set<DORV_ACTIVE_SERIAL_PORT>(&dorv_make_asc_port, &dorv_asc_serves);
    families.set<DORV_VANQ1_PORT>(&dorv_make_vanq1_port, &dorv_vanq1_serves);
    families.set<DORV_MOSSGRAVE_PORT>(&dorv_make_mossgrave_port, &dorv_mossgrave_serves);
    families.set<DORV_SOFT_CPU_FLASH_PORT>(&dorv_make_soft_cpu_flash_port, &dorv_soft_cpu_flash_serves);
    families.set<DORV_QPFL_PORT>(&dorv_make_qpfl_port, &dorv_qpfl_serves);
    families.set<DORV_UNIFIED_PORT>(&dorv_make_unified_port, &dorv_unified_serves);
    families.set<DORV_NPFL_PORT>(&dorv_make_npfl_port, &dorv_npfl_serves);
    families.set<DORV_ZELMS_PORT>(&dorv_make_zelms_port, &dorv_zelms_serves);
}
