// Scenario 1: a host writes a bitstream file for each of two FPGAs and a
// chain-description file for a three-device chain (the two FPGAs and a device of
// another family that stays in BYPASS), reads the chain back from that file and
// configures the FPGAs over JTAG with engage in the file's mode.
#include "examples/demo_engage.h"
#include "examples/demo_chain_file.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"

#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 1;

// A payload with some structure, so a misplaced bit would show in the comparison; as
// long as the model's configuration memory, which is the device's configuration length.
std::vector<u8> make_payload(const VB_FPGA_SRAM_MODEL& fpga, u8 seed)
{
    std::vector<u8> payload((fpga.params().config_bits + 7) / 8);
    for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<u8>(k * 131 + seed);
    return payload;
}

bool write_bitstream(DEMO_TEMP_FOLDER& folder, const char* device_name, const std::string& path,
                     const std::vector<u8>& payload, u64 bits)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(device_name);
    std::string error = "the device table does not know " + std::string(device_name);
    bool written = false;
    if (device != nullptr) {
        const auto hold = folder.hold();
        written = PGMIO_SRAM_FILE_WRITER::write(path,
                                                PGMIO_SRAM_IMAGE::make(device_name, device->family(),
                                                                       device->jtag_info().first_idcode(), payload,
                                                                       static_cast<u32>(bits)),
                                                error);
    }
    if (!written)
        demo_error("demo: cannot write " + path + ": " + error);
    return written;
}

}  // namespace

bool demo_run_sram_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== JTAG SRAM configuration: HV5F30, GEN-X8 (bypassed), HV5F60");
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL first(vb_sram_fpga_params("HV5F30"));
    VB_FPGA_SRAM_MODEL second(vb_sram_fpga_params("HV5F60"));
    board.add_device(first);
    board.add_basic_device("GEN-X8", 8, PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode());
    board.add_device(second);
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }

    const std::string file_a = (folder.path() / "hv5f30.dsb").string();
    const std::string file_b = (folder.path() / "hv5f60.dsb").string();
    const std::string chain_file = (folder.path() / "board.cdf").string();
    const std::vector<u8> payload_a = make_payload(first, 1);
    const std::vector<u8> payload_b = make_payload(second, 2);
    if (!write_bitstream(folder, "HV5F30", file_a, payload_a, first.params().config_bits) ||
        !write_bitstream(folder, "HV5F60", file_b, payload_b, second.params().config_bits))
        return false;

    DORV_PROGRAMMER programmer;
    // The chain as a host describes it in code, written out with the library's writer.
    {
        PGM_CHAIN described{"HV5F30", "GEN-X8", "HV5F60"};
        described[0]->set_operation_mask(PGM_OP_PROGRAM);
        described[0]->m_file_path = FIO_PATH(file_a);
        described[2]->set_operation_mask(PGM_OP_PROGRAM);
        described[2]->m_file_path = FIO_PATH(file_b);
        if (!demo_write_chain_file(folder, programmer, chain_file, PGM_JTAG, described.elements()))
            return false;
    }
    demo_line("demo: chain read from " + chain_file);

    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGM_PROGRAMMING_MODE mode = PGM_JTAG;
    unsigned long value = 0;
    bool ok = programmer.read_cdf(FIO_PATH(chain_file), mode, chain, value, nullptr, true);
    if (ok) {
        programmer.set_hardware(DEMO_HARDWARE_ID);
        programmer.set_progress_func(&demo_on_percent);
        ok = demo_engage(programmer, mode, &chain);
    }
    for (PGM_CHAIN_ELEMENT* element : chain)
        delete element;

    hardware.finish();  // the board is read once everything sent has reached it
    if (!hardware.board_is_programmed()) {
        demo_print_summary("JTAG SRAM configuration", hardware, ok);
        return ok;
    }
    const bool configured = first.user_mode() && second.user_mode() && first.configuration_memory() == payload_a &&
                            second.configuration_memory() == payload_b;
    demo_line(std::string("demo: both FPGAs in user mode with their files' bits: ") + (configured ? "yes" : "no"));
    ok = ok && configured;
    demo_print_summary("JTAG SRAM configuration", hardware, ok);
    return ok;
}
