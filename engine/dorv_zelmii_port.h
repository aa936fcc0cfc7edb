#pragma once
// The ZELMII algorithm as the per-family drive calls it. Steps over dev (a position or
// DORV_DRIVE_ALL) answer the number of devices done unless they say otherwise.
#include "engine/dorv_family_port.h"

// The verify passes of the family.
enum class DORV_ZELMII_VERIFY_PASS : u32 {
    STRINGENT_SECOND = 13,
    STRINGENT_FIRST = 14,
    NORMAL = 15,
};

class DORV_ZELMII_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::ZELMII;

    virtual bool init(u32 dev) = 0;
    virtual bool erase(u32 dev) = 0;
    virtual u32 exam(u32 dev) = 0;
    virtual u32 blank_check(u32 dev) = 0;
    virtual u32 program(u32 dev) = 0;
    // One device counts 1 per pass.
    virtual u32 verify(u32 dev, DORV_ZELMII_VERIFY_PASS pass) = 0;
    virtual u32 secure(u32 dev) = 0;
    // The programming data of the element at position carry the automotive-grade flag.
    virtual bool is_automotive(u32 position) = 0;
    virtual bool unlock_devices(bool close_all) = 0;
    virtual bool end(u32 dev) = 0;
};
