// Demo host: drives the engine the way a programmer application would and prints
// every message the engine posts.
#include "base_messages/msg_base.h"
#include "base_messages/msg_sink.h"

#include <cstdio>

int main()
{
    msg_set_sink([](const MSG_RECORD& r) { std::printf("%s\n", msg_format_record(r).c_str()); });
    MSG_I hello;
    hello.fill_args("Demo host started, engine library loaded/IDORV_DEMO");
    hello.post();
    return 0;
}
