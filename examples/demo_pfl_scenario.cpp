// Scenario 3: a 512-Mbit x16 CFI flash behind the parallel flash loader of an FPGA. The
// host asks the engine for the flash's name, writes a programming file for it (a
// boot partition of data), and erases, programs and verifies the flash with the
// loader's block CRC; the flash model is then compared with the file.
#include "examples/demo_engage.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_programming_file.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/hub/pfl_loader_node.h"
#include "virtual_board/models/cfi_flash_model.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"

#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 3;
constexpr u64 FLASH_BYTES = 64ull << 20;      // 512 Mbit
constexpr u64 PARTITION_BYTES = 512 * 1024;   // the boot partition the file fills
constexpr u32 USER_SETTING_BLOCK_VERIFY = 81;

VB_CFI_FLASH_PARAMS flash_512mbit()
{
    VB_CFI_FLASH_PARAMS p;
    p.name = "512-Mbit x16 flash";
    p.manufacturer = 0x89;
    p.device = 0x8961;  // a part of the flash database
    p.command_set = 1;
    p.size_log2 = 26;
    p.buffer_log2 = 6;
    p.regions = {{512, 128 * 1024}};
    return p;
}

std::vector<u8> make_image()
{
    std::vector<u8> image(FLASH_BYTES, 0xFF);
    for (u64 k = 0; k < PARTITION_BYTES; ++k)
        image[k] = static_cast<u8>(k * 167 + (k >> 9));
    return image;
}

}  // namespace

bool demo_run_pfl_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== Parallel flash loader: HV5F30 with a 512-Mbit x16 CFI flash");
    CFG_SCOPED_RESET settings;
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params("HV5F30"));
    VB_CFI_FLASH flash(flash_512mbit());
    VB_PFL_NODE_PARAMS node_params;
    node_params.version = 6;
    node_params.address_bits = 25;
    VB_PFL_NODE node(node_params, {{&flash, nullptr}});
    fpga.hub().add_node(node);
    board.add_device(fpga);
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }

    DORV_PROGRAMMER programmer;
    programmer.set_hardware(DEMO_HARDWARE_ID);
    programmer.set_progress_func(&demo_on_percent);
    PGM_CHAIN chain{"HV5F30"};
    const std::string name = programmer.get_cfi_name(chain.elements(), 0);
    demo_line("demo: the engine names the flash " + (name.empty() ? std::string("(nothing)") : name));
    if (name.empty())
        return false;

    const std::vector<u8> image = make_image();
    const std::string file = (folder.path() / "flash.pgf").string();
    {
        PGMIO_PROGRAMMING_FILE pgf;
        pgf.device_name = "HV5F30";
        pgf.options["pfl"] = 1;
        pgf.options["cfi_page"] = 0;
        auto& section = pgf.add_flash_section(name, PGM_OP_PROGRAM | PGM_OP_VERIFY, image, FLASH_BYTES * 8);
        section.partitions.push_back({"boot", 0, PARTITION_BYTES});
        if (!demo_write_programming_file(folder, pgf, file))
            return false;
    }
    bool ok = demo_read_element_file(*chain[0], file);
    // Verification by the loader's block CRC.
    cfg_set_user_ini_int_value(USER_SETTING_BLOCK_VERIFY, 1);
    ok = ok && demo_engage(programmer, PGM_JTAG, chain.get());

    const bool equal = flash.bytes(0, PARTITION_BYTES) == std::vector<u8>(image.begin(), image.begin() + PARTITION_BYTES);
    demo_line(std::string("demo: the flash holds the file's boot partition: ") + (equal ? "yes" : "no"));
    ok = ok && equal;
    demo_print_summary("Parallel flash loader", hardware, ok);
    return ok;
}
