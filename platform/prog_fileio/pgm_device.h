#pragma once
// One device of the device database: its names, families, device number, kind
// word, JTAG description and instruction table. Records are immutable once made;
// the device index owns them and hands out const pointers.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgm_instruction_table.h"
#include "prog_fileio/pgm_jtag_info.h"

#include <string>

struct PGMDEV_DEVICE_INFO;  // per-family device information of the device library
class PGM_PCF_CONTAINER;

// Family number of the dummy JTAG positions.
inline constexpr u32 PGM_DUMMY_FAMILY = 55;
// Device name of the record that stands at a dummy JTAG position.
inline constexpr const char* PGM_DUMMY_PART_NAME = "PGM_DUMMY_PART";

// Everything a device record is made of; one row of the device table.
struct PGM_DEVICE_DESCRIPTION {
    std::string name;           // the name the index finds it by
    u32 base_family = 0;        // family number used for routing and range checks
    u32 family = 0;             // family number of the device (device-family numbers)
    u32 device_number = 0;      // the device-type code; unique among table rows
    u32 kind = 0;               // kind word of the record
    PGM_JTAG_INFO jtag_info;    // IR length and ID codes
    PGM_INSTR_TABLE instructions = pgm_make_instr_table({});
    std::string display_name;   // empty: the name
    // Bits of configuration image an SRAM-configurable device takes (the payload of
    // its bitstream file, without stream header, CRC or pads); 0 where not known.
    u32 configuration_bits = 0;
};

class DORV_API PGM_DEVICE {
public:
    explicit PGM_DEVICE(PGM_DEVICE_DESCRIPTION description, bool user_device = false);

    const std::string& name() const { return m_d.name; }
    const std::string& get_name() const { return m_d.name; }
    const std::string& display_name() const { return m_d.display_name.empty() ? m_d.name : m_d.display_name; }
    u32 base_family() const { return m_d.base_family; }
    u32 family() const { return m_d.family; }
    // The family as the device-family enumeration knows it.
    u32 get_user_family_type() const { return m_d.family; }
    u32 device_number() const { return m_d.device_number; }
    // The device-type code; the same number as the device number.
    u32 type_code() const { return m_d.device_number; }
    u32 kind() const { return m_d.kind; }
    // 0 when the device has no known configuration length.
    u32 configuration_bits() const { return m_d.configuration_bits; }
    bool is_dummy() const { return m_d.base_family == PGM_DUMMY_FAMILY; }

    const PGM_JTAG_INFO& jtag_info() const { return m_d.jtag_info; }
    const PGM_JTAG_INFO* get_jtag_info() const { return &m_d.jtag_info; }
    u32 ir_length() const { return m_d.jtag_info.ir_length(); }

    // Code of an instruction symbol; PGM_INSTR_UNUSED for an unused or out-of-range symbol.
    u16 instr_code(u32 symbol) const;
    const PGM_INSTR_TABLE& instructions() const { return m_d.instructions; }

    // A temporary record (an unknown device, or one a host or test added), removable
    // from the index; table rows are not.
    bool is_user_device() const { return m_user_device; }

    // Facts of the device library's information on devices with a secure device
    // manager (false / 0 without it).
    bool is_sdm() const;
    bool get_flash_via_sdm() const;
    bool get_sdm_flag_bit17() const;
    u32 get_puf_type() const;
    u32 get_max_supported_mky_files() const;

    // The device library's per-family information, or null when it has none (or no
    // provider is installed).
    const PGMDEV_DEVICE_INFO* get_info() const;

    // The device library installs the provider that answers get_info; process-wide,
    // like the device index. Returns the previous provider.
    using INFO_PROVIDER = const PGMDEV_DEVICE_INFO* (*)(const PGM_DEVICE& device);
    static INFO_PROVIDER set_info_provider(INFO_PROVIDER provider);

    // The programming-image descriptions when the device has any (look its records up
    // by its lower-case name), else null.
    const PGM_PCF_CONTAINER* get_pcf_info() const;

    const PGM_DEVICE_DESCRIPTION& description() const { return m_d; }

private:
    PGM_DEVICE_DESCRIPTION m_d;
    bool m_user_device = false;
};
