#pragma once
// The boundary-scan register of a device as the ISP clamp uses it: its cells, each
// of three bits (input, output, output enable, in that order from the cell's first
// bit), and whether the device holds its pins at preloaded values while it is
// programmed (the ISP clamp). The states the pins are to hold come from an IPS file.
//
// IPS file (text, one statement per line, '#' starts a comment):
//   IPS 1                  the format and its version, first
//   DEVICE <name>          the device the states are for
//   <cell> <state>         a cell number below the cell count and one of
//                          HIGH, LOW (driven), Z (not driven), SAMPLE (the value
//                          the pin shows when it is sampled, driven)
// Cells not named keep SAMPLE. A cell named twice, an unknown state or statement, a
// device other than the element's, or a missing header refuses the file.
#include "base_files/fio_path.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgm_device.h"

#include <string>
#include <vector>

class PGM_JTAG_BSR {
public:
    enum STATE : u8 { SAMPLE, HIGH, LOW, Z };

    PGM_JTAG_BSR(u32 cells, bool uses_isp_clamp) : m_cells(cells), m_clamp(uses_isp_clamp), m_states(cells, SAMPLE)
    {
    }

    u32 cell_count() const { return m_cells; }
    bool uses_isp_clamp() const { return m_clamp; }
    STATE state(u32 cell) const { return cell < m_states.size() ? m_states[cell] : SAMPLE; }
    void set_state(u32 cell, STATE state)
    {
        if (cell < m_states.size())
            m_states[cell] = state;
    }

    // The name of a cell's pin, and the offsets of its output and output-enable bits
    // within the cell.
    std::string pin_name(u32 cell) const;
    static constexpr u32 output_offset(u32) { return 1; }
    static constexpr u32 oe_offset(u32) { return 2; }

    // The preload of 3 × cells bits from a sampled register of the same length.
    void make_bsr_vector(const u8* sampled, u8* out) const;

    // Reads an IPS file for device into the states; false with the reason.
    bool read_ips_file(const FIO_PATH& path, const PGM_DEVICE& device, std::string& reason);

private:
    u32 m_cells;
    bool m_clamp;
    std::vector<STATE> m_states;
};

// The boundary-scan description of a device (device data); none when the device has
// none. A fresh copy, so the states read into it stay the element's own.
bool pgm_get_jtag_bsr(const PGM_DEVICE& device, PGM_JTAG_BSR& out);
