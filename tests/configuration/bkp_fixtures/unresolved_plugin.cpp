// A plug-in that needs a symbol no library provides: the loader refuses it.
#include "dorv/morvane_context.h"

extern "C" Status_t bkp_symbol_nobody_defines(MorvaneContext& context);

extern "C" __attribute__((visibility("default"))) Status_t bkp_provision(MorvaneContext& context)
{
    return bkp_symbol_nobody_defines(context);
}
