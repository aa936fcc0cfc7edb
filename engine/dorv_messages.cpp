/*
 * Turns each row of the message table into a factory function and into entries of two constant
 * arrays, all at compile time. A factory picks its path by kind letter: errors and prompts are
 * always built, while information and warnings first ask the default message index. The arrays are
 * parallel, so an id and its kind share one index.
 */
#include "engine/dorv_messages.h"

#include "base_memory/mem_zero_fill.h"
#include "base_messages/msg_index.h"

#include <iterator>

namespace {

template <typename MESSAGE, typename... ARGS>
MESSAGE* make_message(u32 id, const char* literal, const ARGS&... args)
{
    auto* message = new (zero_fill) MESSAGE(nullptr);
    message->fill_args(literal, args...);
    message->set_id(id);
    return message;
}

// NULL_MESSAGE must derive from MESSAGE, since both come back through the same pointer type. The
// suppressed branch never formats the arguments or sets an id.
template <typename MESSAGE, typename NULL_MESSAGE, typename... ARGS>
MESSAGE* make_suppressible(u32 id, const char* literal, const ARGS&... args)
{
    if (MSG_INDEX::get_default_index().is_suppressed(id))
        return new (zero_fill) NULL_MESSAGE(nullptr);
    return make_message<MESSAGE>(id, literal, args...);
}

// DORV_UNPAREN strips the parentheses from the row's args, which carry their own leading comma: (,
// a1) becomes ", a1" after the literal, and () leaves nothing.
#define DORV_MAKE_E(id, literal, args) make_message<MSG_E>(id, literal DORV_UNPAREN args)
#define DORV_MAKE_O(id, literal, args) make_message<MSG_O>(id, literal DORV_UNPAREN args)
#define DORV_MAKE_I(id, literal, args) make_suppressible<MSG_I, MSG_I_NULL>(id, literal DORV_UNPAREN args)
#define DORV_MAKE_W(id, literal, args) make_suppressible<MSG_W, MSG_W_NULL>(id, literal DORV_UNPAREN args)

// Registered kinds by kind letter; the prompt is not registered.
#define DORV_REGISTER_ID_E(id) id,
#define DORV_REGISTER_ID_I(id) id,
#define DORV_REGISTER_ID_W(id) id,
// Expands to nothing, as the kind macro for O does, so a prompt row drops out of both arrays and
// later entries stay aligned.
#define DORV_REGISTER_ID_O(id)
#define DORV_REGISTER_KIND_E MSG_POST_ERROR,
#define DORV_REGISTER_KIND_I MSG_POST_INFO,
#define DORV_REGISTER_KIND_W MSG_POST_WARNING,
#define DORV_REGISTER_KIND_O
#define DORV_REGISTERED_ID(id, name, kind, params, args, literal) DORV_REGISTER_ID_##kind(id)
#define DORV_REGISTERED_KIND(id, name, kind, params, args, literal) DORV_REGISTER_KIND_##kind

// Ids of the shared blocks that the engine registers although none of its messages
// uses them.
constexpr u32 k_registered_ids[] = {
    DORV_MESSAGE_TABLE(DORV_REGISTERED_ID) 209003, 209049, 11650, 20527,
};
// The four trailing kinds pair by position with the extra ids above: 11650 is the warning, the
// other three are errors.
constexpr MSG_POST_TYPE k_registered_kinds[] = {
    DORV_MESSAGE_TABLE(DORV_REGISTERED_KIND) MSG_POST_ERROR, MSG_POST_ERROR, MSG_POST_WARNING, MSG_POST_ERROR,
};
// Catches a differing count only; a wrong order would still compile.
static_assert(std::size(k_registered_ids) == std::size(k_registered_kinds));

}  // namespace

#define DORV_DEFINE_MESSAGE(id, name, kind, params, args, literal) \
    DORV_MESSAGE_RESULT_##kind* name params { return DORV_MAKE_##kind(id, literal, args); }
DORV_MESSAGE_TABLE(DORV_DEFINE_MESSAGE)
#undef DORV_DEFINE_MESSAGE

void dorv_post(MSG_BASE* message)
{
    if (message == nullptr)
        return;
    message->post();
    // The caller's pointer is dangling from here on, so a message can be posted this way only
    // once.
    delete message;
}

DORV_MESSAGE_REGISTRATION dorv_message_registration()
{
    // Both arrays have static storage, so the returned pointers stay valid and the receiver must
    // not free them.
    return {k_registered_ids, k_registered_kinds, static_cast<u32>(std::size(k_registered_ids))};
}
