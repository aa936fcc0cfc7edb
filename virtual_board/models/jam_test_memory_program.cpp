/*
 * Builds the source text of a byte-code program by joining fixed assembler blocks with the
 * caller's part and an ID check made for one ID code. In the text, erasing and writing poll the
 * status register before going on, while verifying and blank-checking read pages back and compare
 * them under the mask ONES. Each page loop first sets the memory's address to zero, then relies on
 * the memory to move on by one page per scan.
 */
#include "virtual_board/models/jam_test_memory_program.h"

#include "virtual_board/models/jam_test_memory.h"

namespace {

// The assembler text holds plain numbers, which cannot refer to the C++ constants. A change to the
// model's instructions, key or page size stops the build here until the text is changed too.
static_assert(JAM_TEST_MEMORY::IR_LENGTH == 8 && JAM_TEST_MEMORY::IR_IDCODE == 0x06 &&
                  JAM_TEST_MEMORY::IR_ADDRESS == 0x10 && JAM_TEST_MEMORY::IR_WRITE == 0x11 &&
                  JAM_TEST_MEMORY::IR_READ == 0x12 && JAM_TEST_MEMORY::IR_STATUS == 0x13 &&
                  JAM_TEST_MEMORY::IR_ERASE == 0x14 && JAM_TEST_MEMORY::ERASE_KEY == 0xE5 &&
                  JAM_TEST_MEMORY::PAGE_BITS == 1024,
              "the procedures below spell out the memory's instructions");

const char* const VARIABLES = R"(
    .boolean_array DATA 8192 = @image
    .boolean_array ONES 1024 = @ones
    .boolean_array PAGE 1024
    .integer I
)";

const char* const PROCEDURES = R"(
    .action VERIFY V_INIT V_CHECK
    .procedure DO_VERIFY recommended
        PSTR "Verifying"
        PRNT
        CALL VERIFY_ALL
        RET
    .procedure V_INIT
        CALL CHECK_ID
        RET
    .procedure V_CHECK
        CALL VERIFY_ALL
        RET

    .procedure WAIT_READY
    poll:
        PSHL 8
        PSHL 0x13
        ISS
        PSHL 8
        PSHL 0
        DSSC
        PSHL 1
        AND
        JMPZ ready
        PSHL 50
        PSHL 0
        WAIT IDLE IDLE
        JMP poll
    ready:
        RET

    .procedure ERASE_CHIP
        PSHL 8
        PSHL 0x14
        ISS
        PSHL 8
        PSHL 0xE5
        DSS
        CALL WAIT_READY
        RET

    .procedure ADDRESS_ZERO
        PSHL 8
        PSHL 0x10
        ISS
        PSHL 32
        PSHL 0
        DSS
        RET

    .procedure WRITE_ALL
        CALL ADDRESS_ZERO
        PSHL 0
        POPV I
        PSHL write_page
        PSHL 7
        PSHL 1
    write_page:
        PSHL 8
        PSHL 0x11
        ISS
        PSHL 1024
        PSHV I
        PSHL 1024
        MULT
        DS DATA
        CALL WAIT_READY
        NEXT I
        RET

    .procedure VERIFY_ALL
        CALL ADDRESS_ZERO
        PSHL 8
        PSHL 0x12
        ISS
        PSHL 0
        POPV I
        PSHL verify_page
        PSHL 7
        PSHL 1
    verify_page:
        PSHL 1024
        PSHL 0
        PSHL 0
        DSC PAGE PAGE
        PSHL 1024
        PSHL 0
        PSHV I
        PSHL 1024
        MULT
        PSHL 0
        CMPA PAGE DATA ONES
        JMPZ verify_failed
        NEXT I
        RET
    verify_failed:
        PSTR "Verify failed at page "
        PSHV I
        PINT
        PRNT
        PSHL 11
        EXIT

    .procedure BLANK_ALL
        CALL ADDRESS_ZERO
        PSHL 8
        PSHL 0x12
        ISS
        PSHL 0
        POPV I
        PSHL blank_page
        PSHL 7
        PSHL 1
    blank_page:
        PSHL 1024
        PSHL 0
        PSHL 0
        DSC PAGE PAGE
        PSHL 1024
        PSHL 0
        PSHL 0
        PSHL 0
        CMPA PAGE ONES ONES
        JMPZ not_blank
        NEXT I
        RET
    not_blank:
        PSTR "Not blank at page "
        PSHV I
        PINT
        PRNT
        PSHL 9
        EXIT
)";

// The expected code is written into the text as a decimal literal, so a program fits one ID code.
std::string check_id(u32 idcode)
{
    return R"(
    .procedure CHECK_ID
        PSHL 8
        PSHL 0x06
        ISS
        PSHL 32
        PSHL 0
        DSSC
        PSHL )" +
           std::to_string(idcode) + R"(
        EQU
        JMPZ bad_id
        RET
    bad_id:
        PSHL 6
        EXIT
)";
}

}  // namespace

std::string jam_test_memory_program(u32 idcode, const std::string& program_part)
{
    return std::string("    .format 2\n") + VARIABLES + program_part + check_id(idcode) + PROCEDURES;
}
