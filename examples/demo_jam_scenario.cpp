// Demo scenario: a JAM byte-code program programs and verifies a flash-like memory on
// a virtual board. The program is assembled here, written to a ".jbc" file, read into
// the chain element the way a host reads it (its PROGRAM action makes the program
// request run it), and run through engage in JTAG mode.
#include "examples/demo_engage.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/jbi_assembler.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/jam_test_memory.h"
#include "virtual_board/models/jam_test_memory_program.h"
#include "virtual_board/vb_board.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr u32 HARDWARE_ID = 12;
constexpr const char* DEVICE = "ZLV-V24";
constexpr u32 DEVICE_IDCODE = 0x0A724EFF;  // the ID code of that device, which the program checks
constexpr u32 MEMORY_BYTES = 1024;

// PROGRAM: check the ID code, erase, write the eight pages, then (when the host asks for
// verification) read every page back and compare. VERIFY alone reads and compares.
// Exit codes are those of the byte-code format: 6 ID code, 11 verify. VERIFY and the
// procedures that drive the memory come with its model.
const char* const MEMORY_ACTIONS = R"(
    .note DEVICE "ZLV-V24"
    .action PROGRAM P_INIT P_ERASE P_WRITE DO_VERIFY

    .procedure P_INIT
        CALL CHECK_ID
        RET
    .procedure P_ERASE
        PSTR "Erasing the memory"
        PRNT
        CALL ERASE_CHIP
        RET
    .procedure P_WRITE
        PSTR "Writing 8 pages of 128 bytes"
        PRNT
        CALL WRITE_ALL
        RET
)";

// The data the program writes: a pattern every byte of which differs from its neighbours.
std::vector<u8> memory_image()
{
    std::vector<u8> image(MEMORY_BYTES);
    for (u32 i = 0; i < MEMORY_BYTES; ++i)
        image[i] = static_cast<u8>((i * 29) ^ (i >> 3) ^ 0x5A);
    return image;
}

bool write_file(const std::filesystem::path& path, const std::vector<u8>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

bool demo_run_jam_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== JAM player: a byte-code program programs and verifies a memory ==");

    VB_BOARD board;
    JAM_TEST_MEMORY memory(DEVICE_IDCODE, MEMORY_BYTES, 2000, 50000);
    board.add_device(memory);
    DEMO_HARDWARE hardware(HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }

    bool ok = false;
    const std::vector<u8> expected = memory_image();
    {
        std::vector<u8> image;
        std::string error;
        if (!jbc_try_assemble(jam_test_memory_program(DEVICE_IDCODE, MEMORY_ACTIONS),
                              {{"image", expected}, {"ones", std::vector<u8>(128, 0xFF)}}, &image, &error))
            demo_error("demo: cannot assemble the program: " + error);
        const std::filesystem::path file = folder.path() / "memory.jbc";
        bool written = false;
        if (!image.empty()) {
            const auto hold = folder.hold();
            written = write_file(file, image);
        }
        if (!image.empty() && !written)
            demo_error("demo: cannot write " + file.string());
        if (written) {
            demo_line("program: " + file.string() + " (" + std::to_string(image.size()) + " bytes)");
            DORV_PROGRAMMER programmer;
            PGM_CHAIN chain{DEVICE};
            PGM_CHAIN_ELEMENT* element = chain[0];
            element->m_file_path = FIO_PATH(file.string());
            if (programmer.set_hardware(HARDWARE_ID) &&
                PGM_CHAIN_ELEMENT::create_chain_element(element, false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT,
                                                        0, false, 0)) {
                element->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
                programmer.set_progress_func(&demo_on_percent);
                ok = demo_engage(programmer, PGM_JTAG, chain.get());
            }
        }
    }

    hardware.finish();  // the board is read once everything sent has reached it
    if (!hardware.board_is_programmed()) {
        demo_print_summary("JAM player", hardware, ok);
        return ok;
    }
    const bool programmed = memory.memory() == expected;
    demo_line(fmt::format("memory {} the program's data ({} pages written, {} erase)",
                          programmed ? "holds" : "does not hold", memory.pages_written(), memory.erases()));
    ok = ok && programmed;
    demo_print_summary("JAM player", hardware, ok);
    return ok;
}
