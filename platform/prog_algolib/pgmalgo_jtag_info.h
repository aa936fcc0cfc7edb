#pragma once
// The JTAG description an algorithm element is built from: the IR length and the ID
// codes (each with its mask; a sub-device ID is marked as such).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <vector>

struct PGMALGO_IDCODE {
    u32 code = 0;
    u32 mask = 0xFFFFFFFFu;
    bool subdevice = false;
};

class PGMALGO_JTAG_INFO {
public:
    explicit PGMALGO_JTAG_INFO(u32 ir_length = 0) : m_ir_length(ir_length) {}

    u32 m_ir_length;

    void add_idcode(u32 code, u32 mask, bool subdevice) { m_idcodes.push_back({code, mask, subdevice}); }
    const std::vector<PGMALGO_IDCODE>& idcodes() const { return m_idcodes; }
    // The first ID code that is not a sub-device ID; 0 without one.
    u32 first_idcode() const
    {
        for (const PGMALGO_IDCODE& id : m_idcodes)
            if (!id.subdevice)
                return id.code;
        return 0;
    }
    // The sub-device ID, 0 without one.
    u32 subdevice_id() const
    {
        for (const PGMALGO_IDCODE& id : m_idcodes)
            if (id.subdevice)
                return id.code;
        return 0;
    }

private:
    std::vector<PGMALGO_IDCODE> m_idcodes;
};
