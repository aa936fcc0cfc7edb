// Demo host: drives the engine the way a programmer application would and prints
// every message the engine posts.
#include "base_general/gen_date_time.h"
#include "base_messages/msg_sink.h"
#include "engine/dorv_messages.h"

#include <cstdio>

int main()
{
    msg_set_sink([](const MSG_RECORD& r) { std::printf("%s\n", msg_format_record(r).c_str()); });
    dorv_post(IDORV_ENGINE_INFO("Demo host started, engine library loaded"));
    dorv_post(IDORV_PROG_START_TIME(gen_get_date_time_text().c_str()));
    return 0;
}
