#pragma once
// Pieces of byte-code text shared by the programs that drive the test memory on the
// chain TDI -> A (IR 4) -> memory (IR 8) -> C (IR 6) -> TDO (tests, fuzz seeds and
// the benchmark).
#include "base_types/base_types.h"

#include <string>

// The IR and DR paddings of the devices around the memory.
inline constexpr char JAM_MEMORY_PADDINGS[] = R"(
        PSHL 6
        IPR
        PSHL 4
        IPO
        PSHL 1
        DPR
        PSHL 1
        DPO
)";

// Loads a memory instruction, then opens a loop of I from 0 to last_page at label.
inline std::string jam_memory_page_loop(u32 instruction, const std::string& label, u32 last_page)
{
    return "PSHL 8\nPSHL " + std::to_string(instruction) + "\nISS\nPSHL 0\nPOPV I\nPSHL " + label + "\nPSHL " +
           std::to_string(last_page) + "\nPSHL 1\n" + label + ":\n";
}

// The body of a write loop: page I of DATA (1024 bits) into the memory, then the
// idle clocks the page takes to program.
inline constexpr char JAM_MEMORY_WRITE_PAGE[] = R"(
        PSHL 1024
        PSHV I
        PSHL 1024
        MULT
        DS DATA
        PSHL 20
        PSHL 0
        WAIT IDLE IDLE
        NEXT I
)";
