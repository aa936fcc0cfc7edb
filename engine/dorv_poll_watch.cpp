/*
 * Measures how long a poll has waited and words the error posted when it gives up.
 */
#include "engine/dorv_poll_watch.h"

#include "engine/dorv_messages.h"

#include <fmt/format.h>

u64 DORV_POLL_WATCH::elapsed_us() const
{
    const i64 us = m_watch.elapsed().count();
    // A negative reading becomes 0; the cast alone would turn it into a huge wait.
    return us <= 0 ? 0 : static_cast<u64>(us);
}

void DORV_POLL_WATCH::report(const std::string& device, u32 position, const std::string& step) const
{
    const std::string text =
        fmt::format("{} at position {}: {} still busy after {}", device, position, step, gen_waited_text(elapsed_us()));
    dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
}

std::string dorv_step_at(const char* step, u64 address) { return fmt::format("{} at 0x{:06X}", step, address); }
