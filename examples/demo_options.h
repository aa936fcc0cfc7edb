#pragma once
// The demo host's command line: options from one table (a new option is one row),
// and the names of the scenarios to run.
#include <string>
#include <vector>

struct DEMO_SCENARIO;

struct DEMO_OPTIONS {
    bool help = false;
    bool quiet = false;
    std::string remote_bitbang;  // "", "local" or HOST:PORT (see demo_hardware.h)
    std::vector<const DEMO_SCENARIO*> scenarios;  // empty: every scenario
};

// False with the reason for an unknown option, a missing or malformed option value or
// an unknown scenario.
bool demo_parse_options(int argc, const char* const* argv, DEMO_OPTIONS& options, std::string& error);

// "usage: demo_host [--help] [--quiet] [--remote-bitbang HOST:PORT|local] [SCENARIO...]"
std::string demo_usage_line();
// The usage line, the scenarios and the options, one per line.
std::string demo_help_text();
