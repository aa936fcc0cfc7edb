#pragma once
// Scenarios of the demo host. Each builds its own virtual board, runs the engine on it,
// and returns true when the engine reported success. Messages reach the sink that main()
// installed; progress goes through demo_on_percent.
class VB_BOARD;

// Progress function for DORV_PROGRAMMER::set_progress_func: a bar on a terminal,
// plain percentage lines in a pipe.
void demo_on_percent(unsigned int percent);

// One line with the board's counters (bits shifted, TCK cycles, round trips).
void demo_print_summary(const char* scenario, const VB_BOARD& board, bool ok);

bool demo_run_sram_scenario();
bool demo_run_jam_scenario();
bool demo_run_sfl_scenario();
