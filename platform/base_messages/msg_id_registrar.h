#pragma once
// Registers message ids with their kinds for the lifetime of the registrar object.
#include "base_messages/msg_base.h"

#include <optional>
#include <vector>

class MSG_ID_REGISTRAR {
public:
    MSG_ID_REGISTRAR(const u32* ids, const MSG_POST_TYPE* kinds, u32 count);
    ~MSG_ID_REGISTRAR();
    MSG_ID_REGISTRAR(const MSG_ID_REGISTRAR&) = delete;
    MSG_ID_REGISTRAR& operator=(const MSG_ID_REGISTRAR&) = delete;

    // The kind an id was registered with, if any registrar holds it.
    static std::optional<MSG_POST_TYPE> registered_kind(u32 id);
    static std::vector<u32> registered_ids();

private:
    std::vector<u32> m_ids;
};
