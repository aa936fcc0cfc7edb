#pragma once
// The serial flash loader as the per-family drive calls it. It is made over the chain
// with the dummy JTAG positions: dev is a position in that chain.
#include "engine/dorv_family_port.h"

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

class DORV_SFL_PORT : public DORV_FAMILY_PORT {
public:
    static constexpr DORV_DRIVE_FAMILY_ID ID = DORV_DRIVE_FAMILY_ID::SFL;

    // The flash devices behind the loaders of the working chain are present and known.
    virtual bool check_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* working_chain) = 0;
    // The name of the flash behind dev ("" when none was found).
    virtual std::string read_flash_name(u32 dev) = 0;
    virtual bool init(u32 dev) = 0;
    virtual bool erase(u32 dev) = 0;
    // The number of flash partitions done.
    virtual u32 exam(u32 dev) = 0;
    virtual u32 blank_check(u32 dev) = 0;
    virtual u32 program(u32 dev) = 0;
    virtual u32 verify(u32 dev) = 0;
    virtual bool end(u32 dev) = 0;
};
