// Demo host: drives the engine the way a programmer application would, on virtual
// boards, and prints every message the engine posts as it arrives.
#include "examples/demo_scenarios.h"

#include "base_messages/msg_sink.h"

#include <cstdio>

int main()
{
    msg_set_sink([](const MSG_RECORD& r) {
        std::printf("%s\n", msg_format_record(r).c_str());
        std::fflush(stdout);
    });
    bool ok = demo_run_sram_scenario();
    ok = demo_run_jam_scenario() && ok;
    ok = demo_run_sfl_scenario() && ok;
    return ok ? 0 : 1;
}
