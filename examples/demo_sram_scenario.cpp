// Scenario 1: a host writes a bitstream file for each of two FPGAs and a
// chain-description file for a three-device chain (the two FPGAs and a device of
// another family that stays in BYPASS), reads the chain back from that file and
// configures the FPGAs over JTAG with engage in the file's mode.
#include "examples/demo_scenarios.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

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

    const auto dir = std::filesystem::temp_directory_path() / ("dorv_demo_sram_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file_a = (dir / "hv5f30.dsb").string();
    const std::string file_b = (dir / "hv5f60.dsb").string();
    const std::string chain_file = (dir / "board.cdf").string();
    const std::vector<u8> payload_a = make_payload(1);
    const std::vector<u8> payload_b = make_payload(2);
    if (!write_bitstream("HV5F30", file_a, payload_a) || !write_bitstream("HV5F60", file_b, payload_b))
        return false;
    {
        std::ofstream cdf(chain_file);
        cdf << "DORV-CHAIN 1\n"
               "mode JTAG\n"
               "device HV5F30 ops=0x1 file=\"hv5f30.dsb\"\n"
               "device GEN-X8\n"
               "device HV5F60 ops=0x1 file=\"hv5f60.dsb\"\n";
    }
    std::printf("demo: chain read from %s\n", chain_file.c_str());

    DORV_PROGRAMMER programmer;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGM_PROGRAMMING_MODE mode = PGM_JTAG;
    unsigned long value = 0;
    bool ok = programmer.read_cdf(FIO_PATH(chain_file), mode, chain, value, nullptr, true);
    if (ok) {
        programmer.set_hardware(DEMO_HARDWARE_ID);
        programmer.set_progress_func(&demo_on_percent);
        ok = programmer.engage(mode, &chain, false, nullptr);
    }
    for (PGM_CHAIN_ELEMENT* element : chain)
        delete element;

    const bool configured = first.user_mode() && second.user_mode() && first.configuration_memory() == payload_a &&
                            second.configuration_memory() == payload_b;
    std::printf("demo: both FPGAs in user mode with their files' bits: %s\n", configured ? "yes" : "no");
    std::filesystem::remove_all(dir);
    ok = ok && configured;
    demo_print_summary("JTAG SRAM configuration", board, ok);
    return ok;
}
