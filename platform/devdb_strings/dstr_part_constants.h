#pragma once
// Part numbers of the device database that other libraries import by value.
#include "base_types/base_types.h"

// The part that stands for any device of a family.
extern const i32 DEV_PART_GENERIC;
// No part; ends part lists.
extern const i32 DEV_PART_INVALID;
