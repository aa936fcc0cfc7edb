// A plug-in with only the provisioning entry.
#include "dorv/morvane_context.h"

extern "C" __attribute__((visibility("default"))) Status_t bkp_provision(MorvaneContext&)
{
    return STATUS_SUCCESS;
}
