/*
 * Turns a register sampled from a device into the bits to preload so that its pins hold chosen
 * states, three bits per cell. pgm_get_jtag_bsr finds the device by exact name and replaces the
 * caller's object, all cells at SAMPLE; read_ips_file can then replace those states, and
 * make_bsr_vector merges them with the sampled bits. The lookup has to come first: it discards
 * states read earlier and sets the cell count that cell numbers are checked against.
 */
#include "prog_fileio/pgm_jtag_bsr.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace {

// Bits are packed least significant first: bit 10 is mask 0x04 of byte 1.
bool get_bit(const u8* bits, u32 n) { return ((bits[n >> 3] >> (n & 7)) & 1u) != 0; }
void put_bit(u8* bits, u32 n, bool value)
{
    const u8 m = static_cast<u8>(1u << (n & 7));
    bits[n >> 3] = value ? static_cast<u8>(bits[n >> 3] | m) : static_cast<u8>(bits[n >> 3] & ~m);
}

struct BSR_ROW {
    const char* device;
    u32 cells;
    bool clamp;
};

// Device data: the boundary-scan registers of the EEPROM CPLDs.
constexpr BSR_ROW ROWS[] = {
    {"ZLE-C28", 4, true},
    {"ZLB-D56", 4, false},
    // Flash CPLDs: one whose pins are not clamped gets the all-ones preload instead.
    {"GRD-M02", 4, true},
    {"GRD-M04", 4, false},
    {"GRD-M11", 4, true},
    // ZELM 10 flash FPGAs: clamped when the host gives an IPS file.
    {"ZL10-M08", 8, false},
    {"ZL10-M16", 8, false},
};

constexpr u32 MAX_LINE = 4096;

}  // namespace

// Both buffers must hold 3 × cells bits rounded up to bytes: 4 cells take 12 bits, so 2 bytes.
// Bits of out past the last cell keep their old values.
void PGM_JTAG_BSR::make_bsr_vector(const u8* sampled, u8* out) const
{
    for (u32 c = 0; c < m_cells; ++c) {
        const u32 input = 3 * c, output = 3 * c + 1, enable = 3 * c + 2;
        put_bit(out, input, get_bit(sampled, input));
        switch (state(c)) {
        case HIGH:
            put_bit(out, output, true);
            put_bit(out, enable, true);
            break;
        case LOW:
            put_bit(out, output, false);
            put_bit(out, enable, true);
            break;
        case Z:
            put_bit(out, output, get_bit(sampled, output));
            put_bit(out, enable, false);
            break;
        case SAMPLE:
            // Drives the level seen at the pin, not the sampled output bit, which can differ when
            // the pin was an input.
            put_bit(out, output, get_bit(sampled, input));
            put_bit(out, enable, true);
            break;
        }
    }
}

bool PGM_JTAG_BSR::read_ips_file(const FIO_PATH& path, const PGM_DEVICE& device, std::string& reason)
{
    std::ifstream in(path.text());
    if (!in) {
        reason = "the file can't be opened";
        return false;
    }
    // States are collected here and stored only at the end, so a refused file leaves the object as
    // it was.
    std::vector<STATE> states(m_cells, SAMPLE);
    std::vector<bool> named(m_cells, false);
    bool header = false;
    bool device_seen = false;
    std::string line;
    for (u32 number = 1; std::getline(in, line); ++number) {
        if (line.size() > MAX_LINE) {
            reason = fmt::format("line {} is too long", number);
            return false;
        }
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string first, second, extra;
        if (!(words >> first))
            continue;
        words >> second;
        if (second.empty() || (words >> extra)) {
            reason = fmt::format("line {} is not a statement", number);
            return false;
        }
        if (!header) {
            if (first != "IPS" || second != "1") {
                reason = "the file does not start with \"IPS 1\"";
                return false;
            }
            header = true;
            continue;
        }
        // This line may also follow cell lines; its presence is checked only after the last line.
        if (first == "DEVICE") {
            if (second != device.name()) {
                reason = fmt::format("the file is for device {}, not {}", second, device.name());
                return false;
            }
            device_seen = true;
            continue;
        }
        u32 cell = 0;
        try {
            size_t used = 0;
            const unsigned long value = std::stoul(first, &used, 10);
            // stoul stops at the first non-digit, so "3x" uses 1 of 2 characters and is refused.
            // "-1" wraps to a huge value and fails the range check.
            if (used != first.size() || value >= m_cells)
                throw std::out_of_range("cell");
            cell = static_cast<u32>(value);
        } catch (const std::exception&) {
            reason = fmt::format("line {}: {} is not a cell of the {} cells", number, first, m_cells);
            return false;
        }
        STATE state;
        if (second == "HIGH")
            state = HIGH;
        else if (second == "LOW")
            state = LOW;
        else if (second == "Z")
            state = Z;
        else if (second == "SAMPLE")
            state = SAMPLE;
        else {
            reason = fmt::format("line {}: unknown state {}", number, second);
            return false;
        }
        // Tracked apart from the states, because a cell set to SAMPLE explicitly looks the same as
        // one never named.
        if (named[cell]) {
            reason = fmt::format("line {}: cell {} is named twice", number, cell);
            return false;
        }
        named[cell] = true;
        states[cell] = state;
    }
    if (!header || !device_seen) {
        reason = header ? "the file names no device" : "the file is empty";
        return false;
    }
    m_states = std::move(states);
    return true;
}

std::string PGM_JTAG_BSR::pin_name(u32 cell) const { return fmt::format("IO{}", cell); }

bool pgm_get_jtag_bsr(const PGM_DEVICE& device, PGM_JTAG_BSR& out)
{
    // A device without a row leaves out untouched.
    for (const BSR_ROW& row : ROWS)
        if (device.name() == row.device) {
            out = PGM_JTAG_BSR(row.cells, row.clamp);
            return true;
        }
    return false;
}
