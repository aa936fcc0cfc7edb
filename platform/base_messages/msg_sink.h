#pragma once
// Where posted messages go. The host installs a sink; without one, messages are
// printed to stderr. Tests install a recording sink.
// One sink serves the whole process. It is called on the thread that posts (the one
// running engage), outside any lock of the library; with operations on two threads
// at once it must be thread-safe. msg_set_sink may be called from any thread.
#include "dorv/dorv_export.h"
#include "base_messages/msg_base.h"

#include <functional>
#include <string>

struct MSG_RECORD {
    u32 id = 0;
    MSG_POST_TYPE type = MSG_POST_ERROR;
    std::string text;  // expanded text, without "/ID_NAME"
    std::string name;  // the id name after the slash of the literal
};

using MSG_SINK = std::function<void(const MSG_RECORD&)>;

// Installs the sink and returns the previous one; an empty function restores stderr.
DORV_API MSG_SINK msg_set_sink(MSG_SINK sink);
DORV_API void msg_dispatch(const MSG_RECORD& record);

// "Error (209012): Operation failed" and its kin, as the default sink prints them.
DORV_API std::string msg_format_record(const MSG_RECORD& record);
