// Scenario 1: a host describes a three-device chain (two FPGAs and a device of another
// family that stays in BYPASS), writes a bitstream file for each FPGA and configures
// them over JTAG with engage in mode 2.
#include "examples/demo_scenarios.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 1;
constexpr u64 CONFIG_BITS = 8u << 20;  // 1 MB per FPGA

// A payload with some structure, so a misplaced bit would show in the comparison.
std::vector<u8> make_payload(u8 seed)
{
    std::vector<u8> payload(CONFIG_BITS / 8);
    for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<u8>(k * 131 + seed);
    return payload;
}

bool write_bitstream(const char* device_name, const std::string& path, const std::vector<u8>& payload)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(device_name);
    std::string error;
    if (device == nullptr ||
        !PGMIO_SRAM_FILE_WRITER::write(path,
                                       PGMIO_SRAM_IMAGE::make(device_name, device->family(),
                                                              device->jtag_info().first_idcode(), payload,
                                                              static_cast<u32>(CONFIG_BITS)),
                                       error)) {
        std::printf("demo: cannot write %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool demo_run_sram_scenario()
{
    std::printf("== JTAG SRAM configuration: HV5F30, GEN-X8 (bypassed), HV5F60\n");
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL first(vb_sram_fpga_params("HV5F30", CONFIG_BITS));
    VB_FPGA_SRAM_MODEL second(vb_sram_fpga_params("HV5F60", CONFIG_BITS));
    board.add_device(first);
    board.add_basic_device("GEN-X8", 8, PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode());
    board.add_device(second);
    SCX_HARDWARE_REGISTRATION hardware(DEMO_HARDWARE_ID, "USB-Vextor [USB-0]", board);

    const auto dir = std::filesystem::temp_directory_path();
    const std::string file_a = (dir / "dorv_demo_hv5f30.dsb").string();
    const std::string file_b = (dir / "dorv_demo_hv5f60.dsb").string();
    const std::vector<u8> payload_a = make_payload(1);
    const std::vector<u8> payload_b = make_payload(2);
    if (!write_bitstream("HV5F30", file_a, payload_a) || !write_bitstream("HV5F60", file_b, payload_b))
        return false;

    PGM_CHAIN chain{"HV5F30", "GEN-X8", "HV5F60"};
    chain[0]->set_operation_mask(PGM_OP_PROGRAM);
    chain[0]->set_file_path(FIO_PATH(file_a));
    chain[2]->set_operation_mask(PGM_OP_PROGRAM);
    chain[2]->set_file_path(FIO_PATH(file_b));

    DORV_PROGRAMMER programmer;
    programmer.set_hardware(DEMO_HARDWARE_ID);
    programmer.set_progress_func(&demo_on_percent);
    bool ok = programmer.engage(PGM_JTAG, chain.get(), false, nullptr);

    const bool configured = first.user_mode() && second.user_mode() && first.configuration_memory() == payload_a &&
                            second.configuration_memory() == payload_b;
    std::printf("demo: both FPGAs in user mode with their files' bits: %s\n", configured ? "yes" : "no");
    std::remove(file_a.c_str());
    std::remove(file_b.c_str());
    ok = ok && configured;
    demo_print_summary("JTAG SRAM configuration", board, ok);
    return ok;
}
