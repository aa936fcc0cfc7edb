#pragma once
// What every family port of the per-family drive shares: the family identifiers in
// the order of their blocks, the "all devices" index and the work count.
//
// Each family has its own small port (dorv_<family>_port.h) whose methods are the
// calls the drive makes of that family, with the family's own argument types. The
// family's algorithm class implements its port (directly, or through an adapter
// without logic) and is registered with one line in dorv_drive_builtin.cpp.
#include "base_types/base_types.h"

// The families in the order of their blocks.
enum class DORV_DRIVE_FAMILY_ID : u32 {
    UNIFIED,         // staged unified operations; its first stage decides the starting result
    ZELMS,           // JAM road in mode 2, adapter road in mode 1
    SRAM,            // JTAG SRAM configuration
    ZELMAE,          // per element
    ZELMII,
    CPLD,
    VANQ1,           // with its VANQ2 probe
    ASHCOMBE,        // only when "DORV_REVERT_ASHCOMBE_ALGO" is on
    ACTIVE_SERIAL,   // in mode 1 inside the shared block; the whole of mode 3
    MOSSGRAVE,       // variant 1: key-programming instance, 0: normal instance
    GRD_ASHCOMBE,    // skipped when "DORV_REVERT_ASHCOMBE_ALGO" is on
    SOFT_CPU_FLASH,  // the soft-processor flash step
    SFL,             // serial flash loader, over the chain with dummy positions
    QPFL,            // quad-SPI flash loader, one pass per device index
    NPFL,            // NAND flash loader; variant 0 counts, variant 1 runs one position
    PFL,             // parallel flash loader; as NPFL
    PR,              // partial reconfiguration; as NPFL
    EKP,             // key programming
    COUNT
};

const char* dorv_drive_family_name(DORV_DRIVE_FAMILY_ID id);

// A device index or chain position meaning every device.
inline constexpr u32 DORV_DRIVE_ALL = ~0u;

class DORV_FAMILY_PORT {
public:
    virtual ~DORV_FAMILY_PORT() = default;
    // The work count the result rule compares against: how many elements (for loader
    // families, flash partitions) of dev, or of the whole chain, ask for an operation of
    // op_mask (~0 = any) that this family does. Before any block runs, the drive also
    // asks it of an object made only to count, position by position, and refuses an
    // element that asks for work no family counts.
    virtual u32 work(u32 op_mask, u32 dev = DORV_DRIVE_ALL) = 0;
};
