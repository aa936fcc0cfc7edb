#pragma once
// Message factories of the engine: one per message id, named after the id name.
// Each returns a new message that the caller posts and deletes (see dorv_post).
// Information and warning ids that the default message index suppresses come back
// as null messages, which post nothing; errors and the prompt are never suppressed.
#include "base_messages/msg_base.h"
#include "engine/dorv_message_ids.h"
#include "engine/dorv_message_table.h"

#define DORV_UNPAREN(...) __VA_ARGS__
#define DORV_MESSAGE_RESULT_E MSG_E
#define DORV_MESSAGE_RESULT_I MSG_I
#define DORV_MESSAGE_RESULT_W MSG_W
#define DORV_MESSAGE_RESULT_O MSG_O

#define DORV_DECLARE_MESSAGE(id, name, kind, params, args, literal) DORV_MESSAGE_RESULT_##kind* name params;
DORV_MESSAGE_TABLE(DORV_DECLARE_MESSAGE)
#undef DORV_DECLARE_MESSAGE

// Posts the message and deletes it; a null pointer is ignored.
void dorv_post(MSG_BASE* message);

// The ids and kinds the engine registers with the message library when it loads.
struct DORV_MESSAGE_REGISTRATION {
    const u32* ids;
    const MSG_POST_TYPE* kinds;
    u32 count;
};
DORV_MESSAGE_REGISTRATION dorv_message_registration();
