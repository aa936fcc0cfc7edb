// Demo host: drives the engine the way a programmer application would, on virtual
// boards (in process, or through the remote_bitbang cable), and prints every message
// the engine posts as it arrives.
#include "examples/demo_hardware.h"
#include "examples/demo_options.h"
#include "examples/demo_output.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "base_messages/msg_sink.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <exception>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 2;

int run(const DEMO_OPTIONS& options)
{
    // First: it blocks the ending signals before the engine starts any thread.
    DEMO_TEMP_FOLDER folder;
    if (!folder.ok()) {
        demo_error("demo: " + folder.error());
        return 1;
    }
    demo_output_set_quiet(options.quiet);
    demo_set_remote_bitbang(options.remote_bitbang);
    msg_set_sink(&demo_on_message);
    std::vector<const DEMO_SCENARIO*> chosen = options.scenarios;
    if (chosen.empty())
        for (const DEMO_SCENARIO& s : demo_scenarios())
            chosen.push_back(&s);
    std::vector<std::string> succeeded, failed, skipped;
    for (size_t i = 0; i < chosen.size(); ++i) {
        if (i > 0)
            demo_line("");
        const DEMO_SCENARIO& scenario = *chosen[i];
        if (!options.remote_bitbang.empty() && scenario.cable_limit != nullptr) {
            demo_line(fmt::format("== {}: skipped over a cable: {}", scenario.name, scenario.cable_limit));
            skipped.push_back(scenario.name);
            continue;
        }
        (scenario.run(folder) ? succeeded : failed).push_back(scenario.name);
    }
    if (chosen.size() > 1) {
        auto listed = [](const std::vector<std::string>& names) {
            return names.empty() ? std::string() : fmt::format(" ({})", fmt::join(names, ", "));
        };
        demo_line("");
        demo_line(fmt::format("== demo: {} scenarios: {} succeeded, {} failed{}, {} skipped{}",
                              succeeded.size() + failed.size(), succeeded.size(), failed.size(), listed(failed),
                              skipped.size(), listed(skipped)));
    }
    return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    DEMO_OPTIONS options;
    std::string error;
    if (!demo_parse_options(argc, argv, options, error)) {
        std::fprintf(stderr, "demo_host: %s\n%s\n", error.c_str(), demo_usage_line().c_str());
        return EXIT_USAGE;
    }
    if (options.help) {
        std::fputs(demo_help_text().c_str(), stdout);
        return 0;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        // Caught here so the temporary folder's owner has already removed it.
        demo_error(std::string("demo: ") + e.what());
        return 1;
    }
}
