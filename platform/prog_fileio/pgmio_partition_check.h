#pragma once
// The check a flash image's partitions (kind-10 sections) pass in the files that
// divide one image among them.
#include "base_types/base_types.h"

#include <string>

class PGMIO_PROGRAMMING_FILE;

// False with the reason when a partition reaches past the `image_bytes` image or two
// partitions overlap.
bool pgmio_check_image_partitions(const PGMIO_PROGRAMMING_FILE& file, u64 image_bytes, std::string& reason);
