// Scenario: in-socket programming on a socket programmer. A host writes a programming
// file for a VANQ1 configuration EPROM and a chain-description file in mode
// IN_SOCKET, reads the chain back and programs and verifies the EPROM seated in the
// programming adapter (the built-in adapter data's EPROM adapter); the EPROM's words
// are compared with the file. Then a VANQ2 is seated instead: the VANQ1 file is
// refused and nothing is written to it.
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
#include "prog_fileio/pgm_vanq2_silicon_ids.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_vanq1_info.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/socket_adapter_model.h"
#include "virtual_board/models/vanq1_model.h"
#include "virtual_board/models/vanq2_model.h"
#include "virtual_board/vb_board.h"

#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 9;
constexpr u32 EPROM_ADAPTER = 1;            // the built-in adapter data's EPROM adapter
const std::vector<u32> EPROM_LEADS = {2, 3, 4, 5, 6, 7, 8, 9, 16};
const char* const VANQ1 = "VQ1-C16";

bool run_once(DORV_PROGRAMMER& programmer, const std::string& chain_file)
{
    return demo_engage_chain_file(programmer, chain_file, PGM_IN_SOCKET, "IN_SOCKET");
}

VB_VANQ2_MODEL make_vanq2()
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device("VQ2-C64");
    const std::string id = pgm_vanq2_silicon_ids(*device).back();
    VB_VANQ2_PARAMS p;
    p.part_name = "VQ2-C64";
    p.idcode = device->jtag_info().first_idcode();
    p.silicon_id = (u32{static_cast<u8>(id[0])} << 24) | (u32{static_cast<u8>(id[1])} << 16) |
                   (u32{static_cast<u8>(id[2])} << 8) | static_cast<u32>(std::stoul(id.substr(3), nullptr, 16));
    return VB_VANQ2_MODEL(p);
}

}  // namespace

bool demo_run_socket_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== In-socket programming: a VQ1-C16 in a programming adapter, then a VQ2-C64 in its place");
    const PGMIO_VANQ1_INFO& info = *pgmio_vanq1_info(VANQ1);
    VB_BOARD board;
    VB_SOCKET_ADAPTER adapter(board, EPROM_ADAPTER, 34);
    VB_VANQ1_MODEL eprom(info.addresses, info.first_index, info.words);
    // "VQ1-C16 " and the number 0x116, one character per word.
    eprom.set_id_words(0x51, {'V', 'Q', '1', '-', 'C', '1', '6', ' ', 0x16, 0x01, 0x00, 0x00});
    adapter.set_device(&eprom);
    adapter.seat(EPROM_LEADS);
    adapter.jtag_pins_unconnected();  // the EPROM has no TAP
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board, SCX_FEATURE_SOCKET_PROGRAMMER);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }

    // An image of 1,032 addresses of 16 words; address 0 left erased.
    std::vector<u8> image(info.image_bits() / 8);
    for (size_t k = 0; k < image.size(); ++k)
        image[k] = k < info.words * 2 ? 0xFF : static_cast<u8>(k * 151 + 7 + (k >> 8));
    const std::string file_path = (folder.path() / "vq1_c16.dpf").string();
    const std::string chain_file = (folder.path() / "socket.cdf").string();
    {
        PGMIO_PROGRAMMING_FILE file;
        file.device_name = VANQ1;
        file.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        file.set_device_data(image, info.image_bits());
        if (!demo_write_programming_file(folder, file, file_path))
            return false;
    }
    DORV_PROGRAMMER programmer;
    {
        PGM_CHAIN described{VANQ1};
        described[0]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
        described[0]->m_file_path = FIO_PATH(file_path);
        if (!demo_write_chain_file(folder, programmer, chain_file, PGM_IN_SOCKET, described.elements()))
            return false;
    }
    demo_line("demo: chain read from " + chain_file);
    programmer.set_hardware(DEMO_HARDWARE_ID);
    programmer.set_progress_func(&demo_on_percent);

    bool ok = run_once(programmer, chain_file);
    bool same = ok;
    for (u32 a = 0; same && a < info.data_addresses; ++a)
        for (u32 w = 0; same && w < info.words; ++w) {
            const size_t at = (size_t{a} * info.words + w) * 2;
            same = eprom.word(a, w) == static_cast<u16>(image[at] | image[at + 1] << 8);
        }
    demo_line(std::string("demo: the EPROM holds the file: ") + (same ? "yes" : "no"));
    ok = ok && same;

    // A VANQ2 in the socket answers on the socket's JTAG pins.
    demo_line("demo: a VQ2-C64 seated in the socket instead; the VANQ1 file must be refused");
    board.faults().clear_call_errors();
    adapter.set_device(nullptr);
    VB_VANQ2_MODEL vanq2 = make_vanq2();
    board.add_device(vanq2);
    const bool refused = !run_once(programmer, chain_file) && vanq2.words_programmed() == 0;
    demo_line(std::string("demo: refused with nothing written: ") + (refused ? "yes" : "no"));
    ok = ok && refused;
    hardware.finish();
    demo_print_summary("In-socket programming", hardware, ok);
    return ok;
}
