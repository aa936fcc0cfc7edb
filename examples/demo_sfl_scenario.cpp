// Scenario 3: an FPGA whose debug hub carries a speed-mode serial flash loader, a
// 64-Mbit SPI NOR flash on its active-serial pins and a device of another family in
// BYPASS. The host writes a programming file holding the flash image (the FPGA's own
// configuration stream at its start) and asks for program and CRC verify; afterwards
// the FPGA starts from its flash.
#include "examples/demo_engage.h"
#include "examples/demo_bit_reversed.h"
#include "examples/demo_board_time.h"
#include "examples/demo_hardware.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_output.h"
#include "examples/demo_programming_file.h"
#include "examples/demo_temp_folder.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sram_image.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/hub/vb_sfl_loader_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_board_clock.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 3;
constexpr const char* FPGA = "HV5F30";
constexpr const char* FLASH_DEVICE = "ASC-S64";
constexpr u64 FLASH_BYTES = 8u << 20;
constexpr u64 CONFIG_BITS = 1u << 20;

void put_word(std::vector<u8>& out, u32 w)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<u8>(w >> (8 * i)));
}

// The flash image: the FPGA's configuration stream (sync, length, options, payload,
// CRC; least significant bit first), the rest of the flash left erased.
std::vector<u8> flash_image(std::vector<u8>& payload)
{
    payload.resize(CONFIG_BITS / 8);
    for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<u8>(k * 37 + 11);
    std::vector<u8> stream;
    put_word(stream, PGMIO_SRAM_SYNC_WORD);
    put_word(stream, static_cast<u32>(CONFIG_BITS));
    put_word(stream, 0);
    stream.insert(stream.end(), payload.begin(), payload.end());
    put_word(stream, pgmio_sram_crc32_bits(payload.data(), CONFIG_BITS));
    std::vector<u8> image(FLASH_BYTES, 0xFF);
    std::copy(stream.begin(), stream.end(), image.begin());
    return image;
}

}  // namespace

bool demo_run_sfl_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== Serial flash loader: program and verify the configuration flash behind an FPGA ==");

    VB_BOARD board;
    VB_FPGA_SRAM_PARAMS params = vb_sram_fpga_params(FPGA);
    params.config_bits = CONFIG_BITS;  // the stream it starts from its flash
    VB_FPGA_SRAM_MODEL fpga(params);
    VB_SFL_LOADER_NODE loader(VB_SFL_LOADER_PARAMS{2, 1, 1, false});
    VB_SPI_NOR_FLASH flash(spi_nor_variant("VANQS64"));
    fpga.hub().add_node(loader);
    loader.attach_flash(0, flash);
    fpga.set_configuration_flash(&flash);
    board.add_device(fpga);
    const PGM_DEVICE* other = PGM_DEVICE_INDEX::lookup_device("GEN-X8");
    board.add_basic_device("GEN-X8", other->ir_length(), other->jtag_info().first_idcode());
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }
    // The flash's busy times and the loader's time-outs both run on the board's time, with
    // a cable's 125 us per round trip, so a slow host never times out a flash that is
    // still erasing (on an external server the host's own clock stays).
    board.set_round_trip_latency_ns(125'000);
    const DEMO_BOARD_TIME board_time(board, hardware);

    std::vector<u8> payload;
    const std::vector<u8> image = flash_image(payload);
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = FPGA;
    file.options["sfl"] = 1;
    file.options["initiate_configuration"] = 1;
    file.add_flash_section(FLASH_DEVICE, PGM_OP_PROGRAM | PGM_OP_VERIFY, image, FLASH_BYTES * 8);
    const std::string path =
        (folder.path() / "sfl_flash.pgf").string();
    if (!demo_write_programming_file(folder, file, path))
        return false;
    demo_say("programming file: %s (flash image %llu bytes for %s)", path.c_str(),
                static_cast<unsigned long long>(FLASH_BYTES), FLASH_DEVICE);

    PGM_CHAIN chain{FPGA, "GEN-X8"};
    chain[0]->m_file_path = FIO_PATH(path);
    bool ok = PGM_CHAIN_ELEMENT::create_chain_element(chain[0], true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                      false, 0);
    cfg_set_user_ini_int_value(81, 1);  // CRC verification in the loader
    DORV_PROGRAMMER programmer;
    ok = ok && programmer.set_hardware(DEMO_HARDWARE_ID);
    programmer.set_progress_func(&demo_on_percent);
    ok = ok && demo_engage(programmer, PGM_JTAG, chain.get());
    cfg_reset();

    bool same = true;
    for (u64 a = 0; a < FLASH_BYTES && same; ++a)
        same = reverse8(flash.peek(a)) == image[a];
    const bool started = fpga.conf_done() && fpga.configuration_memory() == payload;
    demo_say("flash read back: %s; FPGA started from its flash: %s; loader protocol errors: %llu",
                same ? "equal to the file" : "DIFFERENT", started ? "yes" : "no",
                static_cast<unsigned long long>(loader.protocol_errors()));
    demo_say("flash busy time %.3f s (erase %.3f s, program %.3f s), board time %.3f s",
                flash.counters().busy_ns / 1e9, flash.counters().erase_busy_ns / 1e9,
                flash.counters().program_busy_ns / 1e9, board.now_ns() / 1e9);
    ok = ok && same && started;
    demo_print_summary("serial flash loader", hardware, ok);
    return ok;
}
