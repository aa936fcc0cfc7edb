/*
 * Sends message records to the one process-wide sink, or to stderr when none is set. msg_set_sink
 * swaps the sink and msg_dispatch reads it under the same mutex.
 */
#include "base_messages/msg_sink.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex& sink_mutex()
{
    static std::mutex m;
    return m;
}

MSG_SINK& current_sink()
{
    static MSG_SINK sink;
    return sink;
}

}  // namespace

MSG_SINK msg_set_sink(MSG_SINK sink)
{
    std::lock_guard lock(sink_mutex());
    MSG_SINK previous = std::move(current_sink());
    current_sink() = std::move(sink);
    return previous;
}

std::string msg_format_record(const MSG_RECORD& record)
{
    // The order must follow the values of MSG_POST_TYPE, which index this table: 2 gives
    // "Warning".
    static const char* const kinds[] = {"Error", "Info", "Warning", "Prompt"};
    const char* kind = record.type <= MSG_POST_PROMPT ? kinds[record.type] : "Message";
    return std::string(kind) + " (" + std::to_string(record.id) + "): " + record.text;
}

void msg_dispatch(const MSG_RECORD& record)
{
    MSG_SINK sink;
    {
        std::lock_guard lock(sink_mutex());
        // The copy lets the call below run unlocked, so a sink may call msg_set_sink itself; a
        // sink just replaced can still receive a message already on its way.
        sink = current_sink();
    }
    if (sink) {
        sink(record);
        return;
    }
    std::fprintf(stderr, "%s\n", msg_format_record(record).c_str());
}
