// The table of the demo's scenarios: adding one is a function and a row.
#include "examples/demo_scenarios.h"

const std::vector<DEMO_SCENARIO>& demo_scenarios()
{
    static const std::vector<DEMO_SCENARIO> table = {
        {"sram", "two FPGAs and a bypassed device configured over JTAG from a chain-description file",
         &demo_run_sram_scenario},
        {"jam", "a byte-code program programs and verifies a memory", &demo_run_jam_scenario},
        {"sfl", "the configuration flash behind an FPGA programmed through its serial flash loader; the FPGA starts from it",
         &demo_run_sfl_scenario},
        {"asc", "a configuration flash on the cable's active-serial pins programmed and verified; the FPGA starts from it",
         &demo_run_asc_scenario},
    };
    return table;
}

const DEMO_SCENARIO* demo_find_scenario(const std::string& name)
{
    for (const DEMO_SCENARIO& s : demo_scenarios())
        if (name == s.name)
            return &s;
    return nullptr;
}
