// Scenario: a ZELMS CPLD in the socket of a socket programmer. A host writes a
// programming file for a ZLS-S32 and a chain-description file in mode IN_SOCKET, reads
// the chain back, and programs, verifies and secures the device seated in the built-in
// ZELMS adapter. The device's rows are compared with the file and its security rows
// checked.
#include "examples/demo_chain_file.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_programming_file.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_zelms_socket_fixture.h"
#include "virtual_board/vb_board.h"

#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 9;
const char* const DEVICE = "ZLS-S32";
constexpr u32 CELLS = 4;
constexpr u8 ERASED = 0xF;
// The device's organisation (its data sheet): 96 rows with data, every eighth of 16
// words at positions 0, 5, ..., 75, the others of 80; the parity cell (top cell of
// word 79) and the security option (cell 3 of words 0..2 of rows 0 and 1) are not
// programmed from the file, so the image holds them erased.
constexpr u32 DATA_ROWS = 96;
u32 words_of(u32 row) { return row % 8 == 7 ? 16 : 80; }

std::vector<u8> make_image()
{
    std::vector<u8> image;
    for (u32 r = 0; r < DATA_ROWS; ++r)
        for (u32 k = 0; k < words_of(r); ++k) {
            u8 word = static_cast<u8>((r * 7 + k * 13 + (r >> 2)) & ERASED);
            if ((words_of(r) == 80 && k == 79) || (r < 2 && k < 3))
                word |= 0x8;
            image.push_back(word);
        }
    return image;
}

bool holds(const VB_ZELMS_SOCKET_MODEL& model, const std::vector<u8>& image)
{
    size_t at = 0;
    for (u32 r = 0; r < DATA_ROWS; ++r) {
        std::vector<u8> expected(80, ERASED);
        for (u32 k = 0; k < words_of(r); ++k)
            expected[words_of(r) == 16 ? 5 * k : k] = image[at++];
        for (u32 p = 0; p < 80; ++p)
            if (model.word(r, p) != expected[p])
                return false;
    }
    return true;
}

}  // namespace

bool demo_run_zelms_socket_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== In-socket programming: a ZLS-S32 CPLD programmed, verified and secured in the ZELMS adapter");
    VB_BOARD board;
    VB_SOCKET_ADAPTER adapter(board, VB_ZELMS_ADAPTER_ID, VB_ZELMS_SOCKET_PINS);
    VB_ZELMS_SOCKET_DEVICE device;
    device.number = 2111;
    device.cells = CELLS;
    device.silicon_id = {0x5A, 0x07, 0x32, 0x11, 0xC3};
    const auto model = vb_seat_zelms(board, adapter, device);
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board, SCX_FEATURE_SOCKET_PROGRAMMER);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }

    const std::vector<u8> image = make_image();
    const u32 operations = PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE;
    const std::string file_path = (folder.path() / "zls_s32.dpf").string();
    const std::string chain_file = (folder.path() / "zelms_socket.cdf").string();
    DORV_PROGRAMMER programmer;
    {
        PGMIO_PROGRAMMING_FILE file;
        file.device_name = DEVICE;
        file.operation_mask = operations;
        file.set_device_data(image, u64{image.size()} * 8);
        if (!demo_write_programming_file(folder, file, file_path))
            return false;
        PGM_CHAIN described{DEVICE};
        described[0]->set_operation_mask(operations);
        described[0]->m_file_path = FIO_PATH(file_path);
        if (!demo_write_chain_file(folder, programmer, chain_file, PGM_IN_SOCKET, described.elements()))
            return false;
    }
    demo_line("demo: chain read from " + chain_file);
    programmer.set_hardware(DEMO_HARDWARE_ID);
    programmer.set_progress_func(&demo_on_percent);

    bool ok = demo_engage_chain_file(programmer, chain_file, PGM_IN_SOCKET, "IN_SOCKET");

    const bool same = holds(*model, image);
    demo_line(std::string("demo: the device holds the file: ") + (same ? "yes" : "no"));
    // Security rows 96 (cell 0 of word 0) and 97 (cells 0 and 1 of word 15) written.
    const bool secured = model->word(96, 0) == 0xE && model->word(97, 75) == 0xC;
    demo_line(std::string("demo: the security rows are programmed: ") + (secured ? "yes" : "no"));
    ok = ok && same && secured;
    hardware.finish();
    demo_print_summary("In-socket ZELMS programming", hardware, ok);
    return ok;
}
