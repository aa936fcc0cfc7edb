// Scenario: an FPGA whose debug hub carries a quad-SPI flash loader driving two
// 128-Mbit SPI NOR flashes in parallel, and a device of another family in BYPASS.
// The host asks the engine for the flash name behind the loader, writes a
// programming file holding the whole 256-Mbit image and two partitions, and asks for
// erase, program and verify of the partitions; the flashes are then compared with
// the file.
#include "examples/demo_engage.h"
#include "examples/demo_bit_reversed.h"
#include "examples/demo_board_time.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_programming_file.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/hub/vb_qpfl_loader_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_board_clock.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 3;
constexpr const char* FPGA = "HV5F30";
constexpr const char* FLASH_DEVICE = "QSPI_256Mb";
constexpr u64 IMAGE_BYTES = 32u << 20;
constexpr u32 EPV = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;

struct PART {
    const char* name;
    u64 start;
    u64 bytes;
};
constexpr PART PARTS[] = {{"boot", 0, 1u << 20}, {"application", 4u << 20, 2u << 20}};

}  // namespace

bool demo_run_qpfl_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== Quad-SPI flash loader: two flashes in parallel behind an FPGA ==");

    VB_BOARD board;
    VB_FPGA_SRAM_PARAMS params = vb_sram_fpga_params(FPGA);
    params.config_bits = 1024;
    VB_FPGA_SRAM_MODEL fpga(params);
    VB_QPFL_LOADER_NODE loader;
    VB_SPI_NOR_FLASH flash0(spi_nor_variant("QNOR-C2-128"));
    VB_SPI_NOR_FLASH flash1(spi_nor_variant("QNOR-C2-128"));
    fpga.hub().add_node(loader);
    loader.attach_flash(flash0);
    loader.attach_flash(flash1);
    board.add_device(fpga);
    const PGM_DEVICE* other = PGM_DEVICE_INDEX::lookup_device("GEN-X8");
    board.add_basic_device("GEN-X8", other->ir_length(), other->jtag_info().first_idcode());
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }
    // Busy times and time-outs on the board's time, 125 us per round trip.
    board.set_round_trip_latency_ns(125'000);
    const DEMO_BOARD_TIME board_time(board, hardware);

    PGM_CHAIN chain{FPGA, "GEN-X8"};
    DORV_PROGRAMMER programmer;
    bool ok = programmer.set_hardware(DEMO_HARDWARE_ID);
    const std::string name = ok ? programmer.get_qpfl_device_name(*chain.get(), 0) : "";
    demo_say("flash behind the loader of device 1: %s", name.empty() ? "(none)" : name.c_str());
    ok = ok && name == "QSPI_128Mb*2";

    std::vector<u8> image(IMAGE_BYTES, 0xFF);
    for (const PART& p : PARTS)
        for (u64 i = 0; i < p.bytes; ++i)
            image[p.start + i] = static_cast<u8>((i * 131 + p.start / 4096 + 7) & 0xFF);
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = FPGA;
    file.options["qpfl"] = 1;
    file.add_flash_section(FLASH_DEVICE, 0, image, IMAGE_BYTES * 8);
    for (const PART& p : PARTS)
        file.add_device_partition(p.start, p.bytes, EPV, p.name);
    const std::string path = (folder.path() / "qpfl_flash.pgf").string();
    if (!demo_write_programming_file(folder, file, path))
        return false;
    demo_say("programming file: %s (%s image, partitions \"boot\" 1 MiB at 0, \"application\" 2 MiB at 4 MiB)",
        path.c_str(), FLASH_DEVICE);

    chain[0]->m_file_path = FIO_PATH(path);
    ok = ok && PGM_CHAIN_ELEMENT::create_chain_element(chain[0], true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                       false, 0);
    cfg_set_user_ini_int_value(81, 1);  // the loader compares
    programmer.set_progress_func(&demo_on_percent);
    ok = ok && demo_engage(programmer, PGM_JTAG, chain.get());
    cfg_reset();

    // File byte i lies on flash i mod 2 at i / 2.
    bool same = true;
    for (const PART& p : PARTS)
        for (u64 i = p.start; i < p.start + p.bytes && same; ++i)
            same = reverse8((i % 2 == 0 ? flash0 : flash1).peek(i / 2)) == image[i];
    demo_say("partitions read back: %s; loader protocol errors: %llu", same ? "equal to the file" : "DIFFERENT",
        static_cast<unsigned long long>(loader.protocol_errors()));
    demo_say("flash busy time %.3f s, board time %.3f s", (flash0.counters().busy_ns) / 1e9, board.now_ns() / 1e9);
    ok = ok && same;
    demo_print_summary("quad-SPI flash loader", hardware, ok);
    return ok;
}
