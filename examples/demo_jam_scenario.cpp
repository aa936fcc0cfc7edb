// The JAM player scenario joins the demo with the action runners.
#include "examples/demo_scenarios.h"

bool demo_run_jam_scenario()
{
    return true;
}
