#pragma once
// Scenarios of the demo host. Each builds its own virtual board, writes its files into
// the run's temporary folder, runs the engine on it, and returns true when the engine
// reported success and the board holds what it should. Messages reach the sink main()
// installed; progress goes through demo_on_percent.
#include <string>
#include <vector>

class DEMO_TEMP_FOLDER;

struct DEMO_SCENARIO {
    const char* name;         // as chosen on the command line
    const char* description;  // one line for --help
    bool (*run)(DEMO_TEMP_FOLDER& folder);
    // Why the scenario cannot run over a remote_bitbang cable (it needs more than the
    // JTAG pins); null when it can.
    const char* cable_limit = nullptr;
};

// Every scenario, in the order a run without a choice takes them.
const std::vector<DEMO_SCENARIO>& demo_scenarios();
const DEMO_SCENARIO* demo_find_scenario(const std::string& name);

bool demo_run_sram_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_jam_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_cpld_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_pfl_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_pr_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_sfl_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_flash_cpld_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_asc_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_socket_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_flash_fpga_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_softcpu_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_qpfl_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_sdm_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_nand_scenario(DEMO_TEMP_FOLDER& folder);
bool demo_run_zelms_socket_scenario(DEMO_TEMP_FOLDER& folder);
// The ZELMS scenario's last part: a ZELMS CPLD in mode 2 through JAM byte code.
bool demo_run_zelms_jam_part(DEMO_TEMP_FOLDER& folder);
bool demo_run_provisioning_scenario(DEMO_TEMP_FOLDER& folder);
