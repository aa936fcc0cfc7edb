// Scenario: a 128-Mbit small-page NAND with a factory-bad block behind the NAND flash
// loader of an FPGA. The host asks the engine for the NAND's name, writes a programming
// file with one partition over the bad block, then programs and verifies it and
// examines it back; the bad block's data lands in the reserved area.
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
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/hub/npfl_loader_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/nand_flash_model.h"
#include "virtual_board/vb_board.h"

#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 9;
constexpr u64 BLOCK_BYTES = 16 * 1024;
// The partition covers blocks 4 to 7, so the bad block 5 lies inside it and has to be replaced
// during programming.
constexpr u64 PARTITION_START = 4 * BLOCK_BYTES;
constexpr u64 PARTITION_BYTES = 4 * BLOCK_BYTES;
constexpr u32 BAD_BLOCK = 5;
constexpr u32 RBA_START = 0x780000;  // blocks 480..503, the loader's setting
// The first reserved block, 0x780000 / 0x4000 = 480. It follows from RBA_START and BLOCK_BYTES and
// must change with them.
constexpr u32 REPLACEMENT = 480;

std::vector<u8> make_data()
{
    std::vector<u8> data(PARTITION_BYTES);
    // Without the shifted term the pattern would repeat every 256 bytes. With it the four blocks
    // begin with 0, 64, 128 and 192, so a block stored in another's place shows up in the
    // comparisons.
    for (u64 k = 0; k < data.size(); ++k)
        data[k] = static_cast<u8>(k * 131 + (k >> 8));
    return data;
}

}  // namespace

bool demo_run_nand_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== NAND flash loader: HV5F30 with a 128-Mbit small-page NAND, block 5 marked bad");
    CFG_SCOPED_RESET settings;
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params("HV5F30"));
    VB_NAND_FLASH nand(VB_NAND_PARAMS::small(128));
    nand.mark_factory_bad(BAD_BLOCK);
    VB_NPFL_NODE_PARAMS node_params;
    // The node takes the start in units of 128 KB: 0x780000 >> 17 = 60. The programming file below
    // gives the same start in bytes, and the two must agree.
    node_params.rba_start_units = RBA_START >> 17;
    VB_NPFL_NODE node(node_params, nand);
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
    // The name the engine reports becomes the name of the flash section in both files, so without
    // one the scenario ends before writing any.
    const std::string name = programmer.get_npfl_device_name(chain.elements(), 0);
    demo_line("demo: the engine names the NAND " + (name.empty() ? std::string("(nothing)") : name));
    if (name.empty())
        return false;

    const std::vector<u8> data = make_data();
    // Writes a file and reads it back into chain[0], so each call prepares the chain for the next
    // engage. Both files carry the same data and partition and differ in their operations. The
    // section's size is in bits (65536 * 8 = 524288), its start in bytes.
    auto load = [&](const std::string& file_name, u32 operations) {
        const std::string file = (folder.path() / file_name).string();
        PGMIO_PROGRAMMING_FILE pgf;
        pgf.device_name = "HV5F30";
        pgf.options["npfl"] = 1;
        pgf.options["npfl_rba_start"] = RBA_START;
        pgf.add_flash_section(name, operations, data, PARTITION_BYTES * 8, PARTITION_START);
        return demo_write_programming_file(folder, pgf, file) && demo_read_element_file(*chain[0], file);
    };
    bool ok = load("nand.pgf", PGM_OP_PROGRAM | PGM_OP_VERIFY) && demo_engage(programmer, PGM_JTAG, chain.get());

    // The NAND as the loader maps it: block 5's data in its replacement.
    std::vector<u8> held;
    // Reads the model's blocks directly, without the engine, so this check does not depend on
    // examine. Blocks 4, 480, 6 and 7 are joined in that order and must equal the 64 KB written.
    // It also runs after a failed engage, so the result line is printed either way.
    for (u64 block = PARTITION_START / BLOCK_BYTES; block < (PARTITION_START + PARTITION_BYTES) / BLOCK_BYTES; ++block) {
        const u64 source = block == BAD_BLOCK ? REPLACEMENT : block;
        const std::vector<u8> bytes = nand.read_bytes(source * BLOCK_BYTES, BLOCK_BYTES);
        held.insert(held.end(), bytes.begin(), bytes.end());
    }
    const bool equal = held == data;
    demo_line(std::string("demo: the NAND holds the partition, block 5 in block 480: ") + (equal ? "yes" : "no"));

    // Examine is skipped when programming failed, but still runs when only the block comparison
    // did; that result enters ok further down.
    ok = ok && load("nand-examine.pgf", PGM_OP_EXAMINE) && demo_engage(programmer, PGM_JTAG, chain.get());
    const u8* examined = chain[0]->get_child_data(0);
    const bool read_back = examined != nullptr && std::vector<u8>(examined, examined + PARTITION_BYTES) == data;
    demo_line(std::string("demo: examine read the partition back: ") + (read_back ? "yes" : "no"));
    ok = ok && equal && read_back;
    demo_print_summary("NAND flash loader", hardware, ok);
    return ok;
}
