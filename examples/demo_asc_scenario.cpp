// Scenario: a 64-Mbit configuration flash on the cable's active-serial pins, with an
// FPGA wired to it. The host writes a programming file holding the flash image (the
// FPGA's configuration stream at its start) and asks for program and verify in the
// active-serial mode; when the cable gives the pins back the FPGA starts from its flash.
#include "examples/demo_engage.h"
#include "examples/demo_bit_reversed.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "base_general/gen_clock.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sram_image.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/as_flash_port.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_board_clock.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

constexpr u32 HARDWARE_ID = 4;
constexpr const char* FPGA = "HV5F30";
constexpr const char* FLASH_DEVICE = "ASC-S64";
constexpr const char* FLASH_PART = "VANQS64";
constexpr u64 FLASH_BYTES = 8u << 20;
constexpr u32 CONFIG_BITS = 1u << 20;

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
    put_word(stream, CONFIG_BITS);
    put_word(stream, 0);
    stream.insert(stream.end(), payload.begin(), payload.end());
    put_word(stream, pgmio_sram_crc32_bits(payload.data(), CONFIG_BITS));
    std::vector<u8> image(FLASH_BYTES, 0xFF);
    std::copy(stream.begin(), stream.end(), image.begin());
    return image;
}

}  // namespace

bool demo_run_asc_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== Active serial: program and verify the configuration flash on the cable's pins ==");

    VB_BOARD board;
    VB_FPGA_SRAM_PARAMS params = vb_sram_fpga_params(FPGA);
    params.config_bits = CONFIG_BITS;
    VB_FPGA_SRAM_MODEL fpga(params);
    board.add_device(fpga);
    VB_SPI_NOR_FLASH flash(spi_nor_variant(FLASH_PART));
    VB_AS_FLASH_PORT port(board, flash);
    port.set_fpga(&fpga);
    DEMO_HARDWARE hardware(HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }
    // remote_bitbang carries the JTAG pins only: the serial flash is on the board's own cable.
    if (hardware.name().rfind("remote_bitbang ", 0) == 0) {
        demo_error("demo: the active-serial pins are not reachable through " + hardware.name() +
                   "; run this scenario on the board in process");
        demo_print_summary("active serial", hardware, false);
        return false;
    }
    // The flash's busy times and the engine's waits both run on the board's time, with a
    // cable's 125 us per round trip, so a slow host never times out a flash that is still
    // erasing.
    board.set_round_trip_latency_ns(125'000);
    VB_BOARD_CLOCK clock(board);
    GEN_SCOPED_CLOCK board_time(clock);

    std::vector<u8> payload;
    const std::vector<u8> image = flash_image(payload);
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = FLASH_DEVICE;
    file.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    file.set_device_data(image, FLASH_BYTES * 8);
    const std::filesystem::path path = folder.path() / "flash.pgf";
    bool ok = false;
    {
        std::string error;
        bool written = false;
        {
            const auto hold = folder.hold();
            written = file.write(FIO_PATH(path.string()), &error);
        }
        if (!written) {
            demo_error("demo: cannot write " + path.string() + ": " + error);
        } else {
            demo_line(fmt::format("programming file: {} (image of {} bytes for {})", path.string(), FLASH_BYTES,
                                  FLASH_DEVICE));
            DORV_PROGRAMMER programmer;
            PGM_CHAIN chain{FLASH_DEVICE};
            chain[0]->m_file_path = FIO_PATH(path.string());
            if (programmer.set_hardware(HARDWARE_ID) &&
                PGM_CHAIN_ELEMENT::create_chain_element(chain[0], true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                        false, 0)) {
                programmer.set_progress_func(&demo_on_percent);
                ok = demo_engage(programmer, PGM_ACTIVE_SERIAL, chain.get());
            }
        }
    }

    hardware.finish();  // the board is read once everything sent has reached it
    bool same = true;
    for (u64 a = 0; a < FLASH_BYTES && same; ++a)
        same = reverse8(flash.peek(a)) == image[a];
    const bool started = fpga.conf_done() && fpga.configuration_memory() == payload;
    demo_line(fmt::format("flash read back: {}; FPGA started from its flash: {}; pins released: {}",
                          same ? "equal to the file" : "DIFFERENT", started ? "yes" : "no",
                          port.taken() ? "no" : "yes"));
    demo_line(fmt::format("flash busy {:.3f} s (erase {:.3f} s, program {:.3f} s); {} serial clocks; board time {:.3f} s",
                          flash.counters().busy_ns / 1e9, flash.counters().erase_busy_ns / 1e9,
                          flash.counters().program_busy_ns / 1e9, port.serial_bits(), board.now_ns() / 1e9));
    ok = ok && same && started && !port.taken();
    demo_print_summary("active serial", hardware, ok);
    return ok;
}
