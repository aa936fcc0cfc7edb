#pragma once
// Memory-accounting group: a module registers its group name for as long as its
// MEM_INITIALIZER object lives (normally a static of the module).
#include "base_types/base_types.h"

#include <string>

class MEM_INITIALIZER {
public:
    explicit MEM_INITIALIZER(const char* group);
    ~MEM_INITIALIZER();
    MEM_INITIALIZER(const MEM_INITIALIZER&) = delete;
    MEM_INITIALIZER& operator=(const MEM_INITIALIZER&) = delete;

    // How many live initializers hold the group (0 when none).
    static u32 group_count(const std::string& group);

private:
    std::string m_group;
};
