// The table of the demo's scenarios: adding one is a function and a row.
#include "examples/demo_scenarios.h"

namespace {

// Joins two scenarios into one table row with one result. Both parts run in every case, and the
// row passes only if both pass.
bool run_zelms_socket_then_jam(DEMO_TEMP_FOLDER& folder)
{
    const bool socket = demo_run_zelms_socket_scenario(folder);
    // The JAM part stands left of && so that a failed socket part does not skip it. With socket
    // false and the JAM part true, both have run and the result is false.
    return demo_run_zelms_jam_part(folder) && socket;
}

}  // namespace

// Gives out the one shared table, in the order of its rows.
const std::vector<DEMO_SCENARIO>& demo_scenarios()
{
    // Built on the first call and kept until the program ends, so references and pointers to its
    // rows stay valid. A row holds the name to look up, a description and the function to run;
    // four rows add a text saying why they do not work over a remote_bitbang cable, and the others
    // leave that field at its default.
    static const std::vector<DEMO_SCENARIO> table = {
        {"sram", "two FPGAs and a bypassed device configured over JTAG from a chain-description file",
         &demo_run_sram_scenario},
        {"jam", "a byte-code program programs and verifies a memory", &demo_run_jam_scenario},
        {"sfl", "a serial configuration flash behind an FPGA's loader programmed, verified and the FPGA started from it",
         &demo_run_sfl_scenario},
        {"cpld", "two EEPROM configuration devices and a CPLD programmed, verified and examined",
         &demo_run_cpld_scenario},
        {"pfl", "a 512-Mbit CFI flash behind an FPGA's flash loader named, erased, programmed and verified",
         &demo_run_pfl_scenario},
        {"pr", "an FPGA configured, a region reconfigured and read back, a volatile key programmed",
         &demo_run_pr_scenario},
        {"flash-cpld", "three flash CPLDs, two configuration devices and a bypassed device programmed and verified",
         &demo_run_flash_cpld_scenario},
        {"asc", "a configuration flash on the cable's active-serial pins programmed and verified; the FPGA starts from it",
         &demo_run_asc_scenario, "the active-serial pins are not carried by a remote_bitbang cable"},
        {"socket", "a configuration EPROM in a programming adapter programmed and verified; a VANQ2 seated there refused",
         &demo_run_socket_scenario, "a socket programmer's adapter is not reached through a remote_bitbang cable"},
        {"flash-fpga", "a flash FPGA with clamped pins programmed and verified, its user flash updated, then examined",
         &demo_run_flash_fpga_scenario},
        {"softcpu", "a chain surveyed as a host would, then a flash behind a soft processor programmed, verified and examined",
         &demo_run_softcpu_scenario},
        {"qpfl", "two quad-SPI flashes behind an FPGA's loader named, and two partitions erased, programmed and verified",
         &demo_run_qpfl_scenario},
        {"sdm", "an FPGA configured through its secure device manager (a TAP joins the chain), a classic FPGA and a "
                "bypassed device; the flash behind the SDM programmed and verified, the fuses read, "
                "attestation files written",
         &demo_run_sdm_scenario,
         "the TAP that joins the chain mid-run is seen only by the board's own cable, not by a scan over remote_bitbang"},
        {"nand", "a small-page NAND with a factory-bad block behind an FPGA's NAND loader programmed, verified, examined",
         &demo_run_nand_scenario},
        {"zelms-socket", "a ZELMS CPLD in a programming adapter's socket programmed, verified and secured; "
                         "then ZELMS in mode 2 through JAM",
         &run_zelms_socket_then_jam, "a socket programmer's adapter is not reached through a remote_bitbang cable"},
        {"provisioning", "a key from our provisioning service wrapped to an SDM's PUF through our plug-in, stored in a "
                         "file and in the SDM's flash",
         &demo_run_provisioning_scenario},
    };
    return table;
}

// Looks a scenario up by its exact, case-sensitive name: "pfl" does not find "qpfl", and "PFL"
// finds nothing. The returned row belongs to the table and must not be deleted.
const DEMO_SCENARIO* demo_find_scenario(const std::string& name)
{
    // Compares characters, not addresses, since name is a std::string. The first match wins, so a
    // second row with the same name would never be found.
    for (const DEMO_SCENARIO& s : demo_scenarios())
        if (name == s.name)
            return &s;
    // An unknown or empty name ends here, so callers must check for null before using the row.
    return nullptr;
}
