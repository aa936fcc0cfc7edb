/*
 * Formats the wall time of gen_clock() in the local time zone, so an installed clock also sets
 * this text; localtime_r fills a local struct, not a shared one.
 */
#include "base_general/gen_date_time.h"

#include "base_general/gen_clock.h"

#include <ctime>

std::string gen_get_date_time_text()
{
    std::time_t t = std::chrono::system_clock::to_time_t(gen_clock().wall_now());
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
    return std::string(text, n);
}
