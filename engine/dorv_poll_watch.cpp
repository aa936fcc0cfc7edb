#include "engine/dorv_poll_watch.h"

#include "base_general/gen_clock.h"
#include "base_general/gen_stopwatch.h"
#include "engine/dorv_messages.h"

#include <fmt/format.h>

DORV_POLL_WATCH::DORV_POLL_WATCH() : m_start(gen_clock().steady_now()) {}

void DORV_POLL_WATCH::restart() { m_start = gen_clock().steady_now(); }

u64 DORV_POLL_WATCH::elapsed_us() const
{
    const auto elapsed = gen_clock().steady_now() - m_start;
    return elapsed.count() <= 0 ? 0 : static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void DORV_POLL_WATCH::report(const std::string& device, u32 position, const std::string& step) const
{
    const std::string text =
        fmt::format("{} at position {}: {} still busy after {}", device, position, step, dorv_waited_text(elapsed_us()));
    dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
}

std::string dorv_waited_text(u64 us) { return gen_waited_text(us); }

std::string dorv_step_at(const char* step, u64 address) { return fmt::format("{} at 0x{:06X}", step, address); }
