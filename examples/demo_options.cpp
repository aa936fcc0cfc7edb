// Parsing the demo host's command line.
#include "examples/demo_options.h"

#include "examples/demo_hardware.h"
#include "examples/demo_scenarios.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace {

// One row of the option table, which parsing, the usage line and the help text all read. apply is
// a plain function pointer, so its lambda can capture nothing and reaches the result through the
// options argument.
struct OPTION {
    const char* name;
    const char* value_name;  // null for an option without a value
    const char* help;
    // False when the value is not one the option takes.
    bool (*apply)(DEMO_OPTIONS& options, const std::string& value);
};

// A row without a value name must have an apply that returns true, as the assignments here do: the
// message for a refused value prints the value name, which is null in such a row.
const OPTION OPTIONS[] = {
    {"--help", nullptr, "print this help and exit",
     [](DEMO_OPTIONS& o, const std::string&) { return o.help = true; }},
    {"--quiet", nullptr, "print the messages without progress",
     [](DEMO_OPTIONS& o, const std::string&) { return o.quiet = true; }},
    {"--remote-bitbang", "HOST:PORT|local",
     "run on the remote_bitbang cable: to the server at HOST:PORT, or (local) to the board's own server "
     "started in this process",
     [](DEMO_OPTIONS& o, const std::string& value) {
         // Stored before it is checked; a refused value stays in the options, but parsing then
         // returns false.
         o.remote_bitbang = value;
         return demo_remote_bitbang_address_valid(value);
     }},
};

std::string option_form(const OPTION& option)
{
    return option.value_name ? fmt::format("{} {}", option.name, option.value_name) : option.name;
}

}  // namespace

// Options and scenario names may be mixed in any order. Parsing stops at the first error, leaving
// what was already read in options. It goes on after --help, so a later unknown argument is still
// an error.
bool demo_parse_options(int argc, const char* const* argv, DEMO_OPTIONS& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is looked up as a scenario name. Options match on the whole argument, so
        // "--quiet=1" is unknown.
        if (arg.size() > 1 && arg[0] == '-') {
            const OPTION* option = nullptr;
            for (const OPTION& o : OPTIONS)
                if (arg == o.name)
                    option = &o;
            if (option == nullptr) {
                error = fmt::format("unknown option \"{}\"", arg);
                return false;
            }
            std::string value;
            if (option->value_name != nullptr) {
                if (i + 1 >= argc) {
                    error = fmt::format("option {} needs {}", option->name, option->value_name);
                    return false;
                }
                // The next argument is taken as the value even if it starts with a dash, and the
                // increment keeps the loop from parsing it again. "--remote-bitbang --quiet"
                // therefore fails on the value "--quiet".
                value = argv[++i];
            }
            if (!option->apply(options, value)) {
                error = fmt::format("option {} takes {}, not \"{}\"", option->name, option->value_name, value);
                return false;
            }
            continue;
        }
        const DEMO_SCENARIO* scenario = demo_find_scenario(arg);
        if (scenario == nullptr) {
            error = fmt::format("unknown scenario \"{}\"", arg);
            return false;
        }
        // A scenario named twice runs once, at its first place.
        if (std::find(options.scenarios.begin(), options.scenarios.end(), scenario) == options.scenarios.end())
            options.scenarios.push_back(scenario);
    }
    return true;
}

std::string demo_usage_line()
{
    std::string line = "usage: demo_host";
    for (const OPTION& o : OPTIONS)
        line += fmt::format(" [{}]", option_form(o));
    return line + " [SCENARIO...]";
}

std::string demo_help_text()
{
    // One width for both lists, so their descriptions line up. "--remote-bitbang HOST:PORT|local"
    // makes it at least 32.
    size_t width = 0;
    for (const OPTION& o : OPTIONS)
        width = std::max(width, option_form(o).size());
    for (const DEMO_SCENARIO& s : demo_scenarios())
        width = std::max(width, std::strlen(s.name));
    std::string text = demo_usage_line() + "\n\nRuns the engine on virtual boards and prints what it reports.\n"
                                           "\nScenarios (all of them, in this order, when none is named):\n";
    // The inner braces take width as the padding of the name before them, so the arguments must
    // stay in the order name, width, description.
    for (const DEMO_SCENARIO& s : demo_scenarios())
        text += fmt::format("  {:<{}}  {}\n", s.name, width, s.description);
    text += "\nOptions:\n";
    for (const OPTION& o : OPTIONS)
        text += fmt::format("  {:<{}}  {}\n", option_form(o), width, o.help);
    return text;
}
