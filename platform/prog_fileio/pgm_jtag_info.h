#pragma once
// The JTAG description of a device: its instruction register length and the ID
// codes it may answer with, each with the mask of the bits that identify it.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"

#include <string>
#include <vector>

// An ID code matches when (id & mask) == (value & mask).
struct PGM_IDCODE {
    u32 value = 0;
    u32 mask = 0xFFFFFFFFu;
    bool operator==(const PGM_IDCODE&) const = default;
};

class DORV_API PGM_JTAG_INFO {
public:
    PGM_JTAG_INFO() = default;
    PGM_JTAG_INFO(u32 ir_length, std::vector<PGM_IDCODE> idcodes, bool idcodes_not_required = false);

    // 0 when unknown.
    u32 ir_length() const { return m_ir_length; }
    void set_ir_length(u32 ir_length) { m_ir_length = ir_length; }

    u32 n_idcodes() const { return static_cast<u32>(m_idcodes.size()); }
    // Index past the end gives a record {0, 0}.
    PGM_IDCODE idcode(u32 index) const;
    const std::vector<PGM_IDCODE>& idcodes() const { return m_idcodes; }
    void add_idcode(PGM_IDCODE idcode) { m_idcodes.push_back(idcode); }
    // The first ID code's value, the "expected" code of mismatch messages; 0 without one.
    u32 first_idcode() const { return m_idcodes.empty() ? 0 : m_idcodes.front().value; }

    // Set for devices that have no IDCODE register: a board device that answers with
    // id 0 is then taken to be this device.
    bool idcodes_not_required() const { return m_idcodes_not_required; }
    void set_idcodes_not_required(bool on) { m_idcodes_not_required = on; }

    // True when id matches one of the ID codes under its mask. A device without ID
    // codes matches nothing here; the "not required" mark is the caller's to weigh.
    bool compare_idcode(u32 id) const;
    // The same for an ID code given as hexadecimal text ("%08X", with or without
    // "0x"); text that is not a 32-bit hexadecimal number never matches.
    bool compare_idcode(const std::string& hex_text) const;

    bool operator==(const PGM_JTAG_INFO&) const = default;

private:
    u32 m_ir_length = 0;
    std::vector<PGM_IDCODE> m_idcodes;
    bool m_idcodes_not_required = false;
};
