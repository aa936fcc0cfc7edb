#pragma once
// Writes a chain's operations as a JAM/STAPL program: the same vectors as the SVF
// writer (pgmio_svf_vectors.h), as one action "CONFIGURE" whose procedure scans the
// whole chain and exits with 6 when an ID code does not match and 10 when a device
// does not report CONF_DONE.
//
// kind 0: source text (.jam). Boolean arrays are given in HEX: the least significant
//         bit of the rightmost digit is index 0, the first bit a scan shifts.
// kind 1: byte code (.jbc, format 2) that the engine's player runs.
//
// A chain whose elements with work are ZELMS devices (or any chain once one of the
// flags below is set) is written as the ZELMS program of pgmio_jam_zelms_writer.h
// instead, in byte code only: actions PROGRAM, VERIFY, BLANKCHECK, READ_CHECKSUM and,
// when examining, EXAMINE. Elements without operations are placeholders.
#include "base_files/fio_path.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgmio_svf_vectors.h"

#include <map>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

class PGMIO_JAM {
public:
    static constexpr int KIND_SOURCE = 0;
    static constexpr int KIND_BYTE_CODE = 1;
    static constexpr i32 EXIT_UNRECOGNIZED_DEVICE = 6;
    static constexpr i32 EXIT_PROGRAMMING_FAILURE = 10;
    static constexpr const char* ACTION = "CONFIGURE";

    // Writes every operation of every element, with every check. False with the
    // message "Can't generate JAM file %1!s!: %2!s!" (213121) on any failure.
    bool create_output_file(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, int kind);

    // ZELMS chains: the file examines the element at the position (EXAMINE action)...
    void set_examine(bool examine) { m_examine = examine; }
    void set_examined_position(u32 position) { m_examined_position = position; }
    // ...or is written for a blank check of every element with operations.
    void set_blank_check(bool blank_check) { m_blank_check = blank_check; }

    static std::string to_source(const std::vector<PGMIO_JTAG_STEP>& steps);
    // The byte-code program as the assembler reads it, with its data blocks.
    static std::string to_assembly(const std::vector<PGMIO_JTAG_STEP>& steps,
                                   std::map<std::string, std::vector<u8>>& blobs);

private:
    bool m_examine = false;
    u32 m_examined_position = 0;
    bool m_blank_check = false;
};
