// Scenario part, after the ZELMS socket scenario: a ZELMS CPLD over JTAG (mode 2). A
// host writes a programming file for a ZLS-S32 and a chain-description file in mode
// JTAG with a bypassed neighbour, reads the chain back and engages: the engine writes
// the chain's work as JAM byte code and plays it. The device's rows are compared with
// the file.
#include "examples/demo_chain_file.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_programming_file.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "virtual_board/models/zelms_jtag_model.h"
#include "virtual_board/vb_board.h"

#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 10;
const char* const ZELMS = "ZLS-S32";
const char* const NEIGHBOUR = "GEN-X8";
// The data sheet's organisation: 96 rows with data, every eighth of 16 words, the
// others of 80, four cells a word; two security rows of 16 words.
constexpr u32 DATA_ROWS = 96;
constexpr u32 ROWS = 98;
u32 words_of(u32 row) { return row >= DATA_ROWS || row % 8 == 7 ? 16 : 80; }
// Cells the file does not program: the parity cell of an 80-word row, the security
// option of rows 0 and 1.
u16 cells_kept_erased(u32 row, u32 k)
{
    return (words_of(row) == 80 && k == 79) || (row < 2 && k < 3) ? 0x8 : 0;
}

}  // namespace

bool demo_run_zelms_jam_part(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== A ZLS-S32 over JTAG beside a bypassed device, through generated JAM byte code");
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(ZELMS);
    const PGM_DEVICE* neighbour = PGM_DEVICE_INDEX::lookup_device(NEIGHBOUR);
    VB_BOARD board;
    VB_ZELMS_JTAG_PARAMS p;
    p.part_name = ZELMS;
    p.idcode = device->jtag_info().first_idcode();
    for (u32 r = 0; r < ROWS; ++r)
        p.row_words.push_back(words_of(r));
    p.program_ns = 12'000'000;
    p.erase_ns = 20'000'000;
    VB_ZELMS_JTAG_MODEL cpld(p);
    board.add_device(cpld, ZELMS);
    board.add_basic_device(NEIGHBOUR, neighbour->ir_length(), neighbour->jtag_info().first_idcode());
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }

    std::vector<u8> image;
    for (u32 r = 0; r < DATA_ROWS; ++r)
        for (u32 k = 0; k < words_of(r); ++k)
            image.push_back(static_cast<u8>((r * 7 + k * 3 + (k >> 2)) & 0xF));
    const std::string file_path = (folder.path() / "zls_s32.dpf").string();
    const std::string chain_file = (folder.path() / "zelms_jtag.cdf").string();
    {
        PGMIO_PROGRAMMING_FILE file;
        file.device_name = ZELMS;
        file.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        file.set_device_data(image, u64{image.size()} * 8);
        if (!demo_write_programming_file(folder, file, file_path))
            return false;
    }
    DORV_PROGRAMMER programmer;
    {
        PGM_CHAIN described{ZELMS, NEIGHBOUR};
        described[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        described[0]->m_file_path = FIO_PATH(file_path);
        if (!demo_write_chain_file(folder, programmer, chain_file, PGM_JTAG, described.elements()))
            return false;
    }
    demo_line("demo: chain read from " + chain_file);
    programmer.set_hardware(DEMO_HARDWARE_ID);
    programmer.set_progress_func(&demo_on_percent);

    bool ok = demo_engage_chain_file(programmer, chain_file, PGM_JTAG, "JTAG");
    hardware.finish();

    if (hardware.board_is_programmed()) {
        bool same = ok;
        size_t at = 0;
        for (u32 r = 0; same && r < DATA_ROWS; ++r)
            for (u32 k = 0; same && k < words_of(r); ++k, ++at)
                same = cpld.row(r)[k] == static_cast<u16>(0xFFF0 | image[at] | cells_kept_erased(r, k));
        demo_line(std::string("demo: the CPLD holds the file: ") + (same ? "yes" : "no"));
        ok = ok && same;
    }
    demo_print_summary("ZELMS over JTAG", hardware, ok);
    return ok;
}
