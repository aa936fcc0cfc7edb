#pragma once
// The message a debug-hub client error posts, shared by the loaders over the hub.
#include "base_types/base_types.h"

// Posts the error of a hub call's result code; nothing for success.
void dorv_post_sld_error(i32 code);
