// A plug-in whose provisioning fails: it says why and returns 1.
#include "dorv/morvane_context.h"

extern "C" __attribute__((visibility("default"))) Status_t bkp_provision(MorvaneContext& context)
{
    context.log(LOG_LEVEL_ERROR, "provisioning server refused the configuration");
    return STATUS_FAILURE;
}
