#pragma once
// The JTAG vectors of a chain's operations, as the SVF and JAM writers put them
// into their files: whole-chain IR and DR scans (every device's bits, BYPASS for the
// devices not taking part), idle clocks and waits, and the captured bits to check.
// The steps are those the engine's SRAM configuration performs: for each FPGA asked
// to program, its ID code, the preamble and active-flash release where the device
// needs them, the configure instruction with its clearing wait, the configuration
// stream and the CONF_DONE check; then start-up and the ID codes of all of them, and
// the IOCSR reload and oscillator bypass of the devices that need them.
#include "base_types/base_types.h"

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

struct PGMIO_JTAG_STEP {
    enum KIND { COMMENT, IR, DR, IDLE };
    KIND kind = COMMENT;
    // COMMENT: the text; a checked scan: what it checks (CHECK_ names).
    std::string text;
    static constexpr const char* CHECK_IDCODE = "idcode";
    static constexpr const char* CHECK_CONF_DONE = "conf_done";
    // IR, DR: the whole chain's scan. Bit 0 is shifted first and ends in the device
    // next to TDO; expected and mask are empty when nothing is checked.
    u64 n_bits = 0;
    std::vector<u8> tdi;
    std::vector<u8> expected;
    std::vector<u8> mask;
    // IDLE: clocks in Run-Test/Idle, then a wait of at least wait_us.
    u64 clocks = 0;
    u64 wait_us = 0;
};

class PGMIO_JTAG_VECTORS {
public:
    // operations: the PGM_OP_ bits taken from each element's mask (~0: all of them);
    // check: whether captured ID codes and CONF_DONE are compared.
    // False with error when an element asks for something the vectors can't express
    // (an operation other than SRAM configuration, a device without a known IR
    // length, an FPGA without configuration data or whose data the bitstream builder
    // refused, having posted why).
    static bool build(const std::vector<PGM_CHAIN_ELEMENT*>& chain, u32 operations, bool check,
                      std::vector<PGMIO_JTAG_STEP>& steps, std::string& error);
};

// "Can't generate %1!s! file %2!s!: %3!s!" (213121).
void pgmio_post_output_file_failed(const std::string& kind, const std::string& path, const std::string& reason);

inline constexpr u32 EPGM_OUTPUT_FILE_FAILED = 213121;

// The bits as hex digits, most significant first (the rightmost digit holds bits
// 0-3, the first shifted), broken into lines of 64 digits; both file formats write
// vectors this way.
std::string pgmio_hex_of(const std::vector<u8>& bits, u64 n_bits);
