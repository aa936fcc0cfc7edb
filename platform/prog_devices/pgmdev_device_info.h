#pragma once
// Per-family device information of the device library: how a family configures
// over JTAG and in passive-serial mode, and where its status register keeps
// CONF_DONE. One record per family; PGM_DEVICE::get_info reaches it.
#include "base_types/base_types.h"

#include <array>

// One status register of a device: its length and the bit that mirrors CONF_DONE.
struct PGMDEV_STATUS_REGISTER_INFO {
    u32 length_bits = 0;
    u32 conf_done_bit = 0;
};

struct PGMDEV_DEVICE_INFO {
    static constexpr u32 MAX_STATUS_REGISTERS = 2;

    u32 family = 0;                                 // device-family number
    bool passive_serial = false;                    // configures in passive-serial mode with any file
    bool jtag_program_initialize_in_rti = false;    // the PROGRAM instruction waits in Run-Test/Idle
    bool issue_apf_disengage = false;               // release the configuration flash port before configuring
    u32 jtag_program_initialize_microsec = 0;       // clearing time after PROGRAM; > 0 for SRAM families
    u32 jtag_configuration_prepad_bits = 0;         // zero bits sent ahead of the configuration stream
    u32 jtag_program_startup_tck = 0;               // Run-Test/Idle clocks that take a device into user mode
    bool jtag_program_preamble = false;             // the preamble instruction must precede configuration
    bool two_pass_configuration = false;            // the device can be configured in two passes
    bool read_operations = false;                   // blank check and examine are allowed
    bool extra_operations = false;                  // the operation values 0x800 and 0x1000 are allowed
    u32 special_treatment = 0;                      // bit k: special treatment k (0 IOCSR reload, 2 oscillator bypass)
    u32 iocsr_bits = 0;                             // length of the I/O configuration shift register
    // Devices with a secure device manager (SDM): configured through its mailbox by our
    // algorithm library; the flash behind them is reached only through the SDM.
    bool sdm = false;
    bool flash_via_sdm = false;
    bool sdm_flag_bit17 = false;                    // passed to the library as flags bit 17
    u32 puf_type = 0;                               // 0: no PUF, else 1..4
    u32 max_mky_files = 0;                          // key files one operation may take
    u32 n_status_registers = 0;
    std::array<PGMDEV_STATUS_REGISTER_INFO, MAX_STATUS_REGISTERS> status_registers{};

    bool has_special_treatment(u32 kind) const { return kind < 32 && (special_treatment & (1u << kind)) != 0; }
    // The first status-register description, or null when the family has none.
    const PGMDEV_STATUS_REGISTER_INFO* conf_done_status() const
    {
        return n_status_registers > 0 ? &status_registers[0] : nullptr;
    }
};

// Special treatments (bits of PGMDEV_DEVICE_INFO::special_treatment).
inline constexpr u32 PGMDEV_TREAT_IOCSR_RELOAD = 0;
inline constexpr u32 PGMDEV_TREAT_INTOSC_BYPASS = 2;
