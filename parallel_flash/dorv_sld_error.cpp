/*
 * Turns a hub result code into at most one posted message; codes without their own case carry
 * their value, cast to unsigned, in the message.
 */
#include "parallel_flash/dorv_sld_error.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_messages.h"

void dorv_post_sld_error(i32 code)
{
    if (code == SLD_OK)
        return;
    if (code == SLD_ERR_UNKNOWN_HARDWARE)
        dorv_post(EDORV_UNKNOWN_HARDWARE());
    else if (code == SLD_ERR_CHAIN_IN_USE)
        dorv_post(EDORV_CHAIN_IN_USE());
    else
        dorv_post(EDORV_UNEXPECTED_ERROR(static_cast<u32>(code)));
}
