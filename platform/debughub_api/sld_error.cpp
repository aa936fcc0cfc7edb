#include "debughub_api/sld_error.h"

#include <fmt/format.h>

namespace {

thread_local std::string t_error_text;
// Every call clears the text; a plain flag spares the string's per-thread set-up on the
// calls that find nothing to clear.
thread_local bool t_error_set = false;

}  // namespace

void sld_set_error(std::string text)
{
    t_error_text = std::move(text);
    t_error_set = true;
}

void sld_clear_error()
{
    if (!t_error_set) return;
    t_error_text.clear();
    t_error_set = false;
}

const char* sld_get_error_info() { return t_error_text.c_str(); }

SLD_RESULT sld_from_scx(SCX_ERROR error, const char* what)
{
    if (error == SCX_OK) return SLD_OK;
    const char* info = scx_get_error_info();
    sld_set_error(fmt::format("{} failed with JTAG client error {}{}{}", what, error, *info ? ": " : "", info));
    switch (error) {
    case SCX_ERR_UNKNOWN_HARDWARE:
    case SCX_ERR_HARDWARE_UNAVAILABLE:
        return SLD_ERR_UNKNOWN_HARDWARE;
    case SCX_ERR_NOT_LOCKED:
    case SCX_ERR_CHAIN_IN_USE:
    case SCX_ERR_DEVICE_IN_USE:
    case SCX_ERR_DEVICE_OPEN_ELSEWHERE:
    case SCX_ERR_CHAIN_IN_USE_SERVER:
        return SLD_ERR_CHAIN_IN_USE;
    default:
        return SLD_ERR_JTAG;
    }
}
