// Writes the seed images of the fuzz target into the directory given as argument.
#include "jam_memory_program_text.h"
#include "jbc_builder.h"

#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string SEEDS[] = {
    // Format 1: paddings, literal and slice scans with capture, a loop, a wait, an export.
    R"(
    .format 1
    .integer I
    .boolean_array DATA 64 = 0x12 0x34 0x56 0x78 0x9A 0xBC 0xDE 0xF0
    .boolean_array OUT 64
    )" + std::string(JAM_MEMORY_PADDINGS) + R"(
    PSHL 8
    PSHL 0x06
    ISS
    PSHL 32
    PSHL 0
    DSSC
    EXPT "ID"
    PSHL 0
    POPV I
    PSHL top
    PSHL 3
    PSHL 1
    top:
    PSHL 16
    PSHV I
    PSHL 16
    MULT
    PSHL 0
    DSC DATA OUT
    NEXT I
    PSHL 10
    PSHL 5
    WAIT IDLE IDLE
    PSTR "done "
    PSHL 42
    PINT
    PRNT
    PSHL 0
    EXIT
    )",
    // Format 2: actions with optional and recommended procedures, calls, a compressed array.
    R"(
    .format 2
    .note MAX_FREQUENCY "30000000"
    .note MIN_FREQUENCY "1000000"
    .note NOM_FREQUENCY "6000000"
    .boolean_array DATA 2048 = 0x55 0xAA 0x55 0xAA 0x00 0xFF 0x00 0xFF compressed
    .integer I
    .action PROGRAM INIT DO_BLANKCHECK WRITE DO_VERIFY
    .action KEY_PROGRAM KEYS
    .procedure INIT
    CALL SETUP
    RET
    .procedure DO_BLANKCHECK optional
    PSHL 1
    EXPT "BLANK"
    RET
    .procedure WRITE
    PSHL 8
    PSHL 0x11
    ISS
    PSHL 1024
    PSHL 0
    DS DATA
    RET
    .procedure DO_VERIFY recommended
    PSHL 8
    PSHL 0x12
    ISS
    PSHL 1024
    PSHL 0
    PSHL 1024
    DSC DATA DATA
    PSHL 11
    EXIT
    .procedure KEYS
    PSHL 8
    PSHL 0x13
    ISS
    RET
    .procedure SETUP
    PSHL 6
    IPR
    PSHL 1
    DPO
    RET
    )",
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    int n = 0;
    for (const std::string& seed : SEEDS) {
        const std::vector<u8> image = jbc_assemble(seed);
        std::ofstream out(std::string(argv[1]) + "/seed" + std::to_string(n++) + ".jbc", std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    return 0;
}
