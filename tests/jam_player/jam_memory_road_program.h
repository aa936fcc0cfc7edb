#pragma once
// The player road's program: a flash-like test memory as the one device of the chain,
// and a byte-code program whose actions check its ID code, erase, blank-check,
// program and verify it with the image below.
#include "jbc_builder.h"

#include "base_types/base_types.h"
#include "virtual_board/models/jam_test_memory_program.h"

#include <string>
#include <vector>

inline constexpr u32 MEMORY_ID = 0x0A724EFF;  // the ID code of the element's device
inline constexpr u32 MEMORY_BYTES = 1024;

// A flash-like memory as the one device of the chain (IR 8): every action checks the
// ID code first; PROGRAM erases, may blank-check, writes the eight pages and may
// verify; ERASE may blank-check after the erase. Exit codes are the format's: 6 ID
// code, 9 blank check, 11 verify. VERIFY and the memory's procedures come with its model.
inline const char* const MEMORY_ACTIONS = R"(
    .action PROGRAM P_INIT P_ERASE DO_BLANK_CHECK P_WRITE DO_VERIFY
    .action BLANKCHECK B_INIT B_CHECK
    .action ERASE E_INIT E_ERASE DO_BLANKCHECK

    .procedure P_INIT
        CALL CHECK_ID
        RET
    .procedure P_ERASE
        CALL ERASE_CHIP
        RET
    .procedure DO_BLANK_CHECK optional
        PSTR "Blank-checking"
        PRNT
        CALL BLANK_ALL
        RET
    .procedure P_WRITE
        PSTR "Programming"
        PRNT
        CALL WRITE_ALL
        RET
    .procedure B_INIT
        CALL CHECK_ID
        RET
    .procedure B_CHECK
        CALL BLANK_ALL
        RET
    .procedure E_INIT
        CALL CHECK_ID
        RET
    .procedure E_ERASE
        CALL ERASE_CHIP
        RET
    .procedure DO_BLANKCHECK optional
        PSTR "Blank-checking"
        PRNT
        CALL BLANK_ALL
        RET
)";

inline std::vector<u8> test_image()
{
    std::vector<u8> image(MEMORY_BYTES);
    for (u32 i = 0; i < MEMORY_BYTES; ++i)
        image[i] = static_cast<u8>((i * 13) ^ (i >> 2) ^ (i % 3 == 0 ? 0xA5 : 0x00));
    return image;
}

// `paddings`: byte-code text that sets the IR and DR paddings of other devices on the
// chain, run first in every action but VERIFY.
inline std::vector<u8> memory_program(const std::string& paddings = {})
{
    std::string actions = MEMORY_ACTIONS;
    for (const char* init : {".procedure P_INIT\n", ".procedure B_INIT\n", ".procedure E_INIT\n"}) {
        const size_t at = actions.find(init);
        actions.insert(at + std::string(init).size(), paddings);
    }
    return jbc_assemble(jam_test_memory_program(MEMORY_ID, actions), {{"image", test_image()}, {"ones", std::vector<u8>(128, 0xFF)}});
}

