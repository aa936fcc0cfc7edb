#pragma once
// The current local date and time as text, e.g. "Sat Dec 12 09:20:43 2026".
#include <string>

std::string gen_get_date_time_text();
