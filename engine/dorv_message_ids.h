#pragma once
// The numeric id of every message the engine posts, named after the message, e.g.
// dorv_msg_id::EDORV_OPERATION_FAILED (209012). A host's message sink receives the
// id in MSG_RECORD::id and the name in MSG_RECORD::name (msg_sink.h).
#include "base_types/base_types.h"
#include "engine/dorv_message_table.h"

namespace dorv_msg_id {
#define DORV_DECLARE_MESSAGE_ID(id, name, kind, params, args, literal) inline constexpr u32 name = id;
DORV_MESSAGE_TABLE(DORV_DECLARE_MESSAGE_ID)
#undef DORV_DECLARE_MESSAGE_ID
}  // namespace dorv_msg_id
