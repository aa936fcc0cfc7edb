#pragma once
// Small string helpers of the general library (ASCII only).
#include <string>

std::string gen_to_lower(std::string text);
std::string gen_to_upper(std::string text);
