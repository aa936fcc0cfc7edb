// Scenario: provisioning a key into an FPGA with a secure device manager. The demo
// starts the provisioning service, sets up the SDM FPGA (its firmware up, a flash behind
// it), loads our provisioning plug-in through the programmer and runs it: the plug-in
// reads the device's identity and PUF enrolment, fetches the configuration's key
// material from the service, has the SDM wrap it to its PUF and hands the wrapped key
// back, which the programmer stores in a file and, in a second run, in the SDM's flash.
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "bkp_provisioning_service.h"
#include "base_settings/cfg_settings.h"
#include "dorv/morvane_context.h"
#include "engine/dorv_programmer.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "scan_client/scan_client.h"
#include "configuration/dorv_bkp_engine.h"
#include "virtual_board/models/sdm_fpga_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr u32 HARDWARE_ID = 10;
constexpr const char* SDM_FPGA = "SA7M40";
constexpr const char* FLASH_PART = "GENQ64";
constexpr const char* CONFIGURATION = "demo-line-1";
constexpr u32 KEY_WORDS = 8;

const PGM_DEVICE* device(const char* name) { return PGM_DEVICE_INDEX::lookup_device(std::string(name)); }

std::vector<u32> words_of_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<u8> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<u32> words(bytes.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = u32{bytes[4 * i]} | u32{bytes[4 * i + 1]} << 8 | u32{bytes[4 * i + 2]} << 16 |
                   u32{bytes[4 * i + 3]} << 24;
    return words;
}

}  // namespace

bool demo_run_provisioning_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== Provisioning: a key wrapped to an SDM's PUF through our plug-in and provisioning service ==");
    PGMDEV_DEV_INFO_MANAGER::install();

    BKP_PROVISIONING_SERVICE service;
    service.add_configuration(CONFIGURATION, KEY_WORDS);
    if (!service.start()) {
        demo_error("demo: cannot start the provisioning service");
        return false;
    }
    demo_line(fmt::format("provisioning service on 127.0.0.1:{}, configuration {}", service.port(), CONFIGURATION));

    VB_BOARD board;
    VB_SDM_FPGA_PARAMS params;
    params.fpga.part_name = SDM_FPGA;
    params.fpga.idcode = device(SDM_FPGA)->jtag_info().first_idcode();
    params.fpga.config_bits = 64 * 1024;
    params.puf_seed = 0x5EED0001;
    VB_SDM_FPGA_MODEL sdm(params);
    sdm.boot_firmware();
    VB_SPI_NOR_FLASH flash(spi_nor_variant(FLASH_PART));
    sdm.attach_flash(0, &flash);
    board.add_device(sdm);
    board.set_round_trip_latency_ns(125'000);

    DEMO_HARDWARE hardware(HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }
    if (!hardware.board_is_programmed()) {
        demo_error("demo: this scenario checks the SDM it provisions; run it on the board in process or \"local\"");
        demo_print_summary("Provisioning", hardware, false);
        return false;
    }

    std::vector<PGM_CHAIN_ELEMENT*> chain{new PGM_CHAIN_ELEMENT(device(SDM_FPGA))};
    chain[0]->m_chain_position = 0;
    PGMBKP_OPTIONS options;
    options.cfg_id = CONFIGURATION;
    options.plugin_path = DEMO_BKP_PLUGIN_PATH;
    options.ip = "127.0.0.1";
    options.port = std::to_string(service.port());
    const std::string wkey_path = (folder.path() / "device.wkey").string();

    bool to_file = false, to_flash = false;
    DORV_PROGRAMMER programmer;
    // The host knows its chain before it provisions: a cable that does not report the
    // chain by itself (remote_bitbang) is surveyed first.
    if (programmer.set_hardware(HARDWARE_ID) && scx_scan_device_chain(programmer.get_chain_id()) == SCX_OK) {
        demo_line(fmt::format("plug-in {}", options.plugin_path));
        // First run: the wrapped key goes to a file.
        {
            const auto hold = folder.hold();
            cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", wkey_path);
            cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "off");
            if (programmer.bkp_programmer_init(chain, 0, options, false) && programmer.get_bkp_provision_func() != nullptr)
                to_file = programmer.get_bkp_provision_func()(*programmer.get_bkp_programmer()) == STATUS_SUCCESS;
            programmer.bkp_programmer_terminate();
        }
        const std::vector<u32> words = words_of_file(wkey_path);
        const auto opened = sdm.puf().unwrap(words);
        const bool file_good = to_file && opened && *opened == service.key_for(CONFIGURATION, sdm.puf().uid());
        demo_line(fmt::format("run 1: wrapped key of {} words written to {}; the SDM opens it to the service's key: {}",
                              words.size(), wkey_path, file_good ? "yes" : "NO"));
        to_file = file_good;

        // Second run: the wrapped key goes to the SDM's flash.
        cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "on");
        if (programmer.bkp_programmer_init(chain, 0, options, false))
            to_flash = programmer.get_bkp_provision_func()(*programmer.get_bkp_programmer()) == STATUS_SUCCESS;
        programmer.bkp_programmer_terminate();
        cfg_set_value("PGM_BKP_SAVE_WKEY_TO_FLASH", "off");
        cfg_set_value("PGM_BKP_SAVE_WKEY_FILE_AS", "");
    }
    hardware.finish();
    const auto stored = sdm.unwrap_stored_key();
    const bool flash_good = to_flash && stored && *stored == service.key_for(CONFIGURATION, sdm.puf().uid());
    demo_line(fmt::format("run 2: wrapped key stored in the SDM's flash (last 64-KB sector, chip select 0); the SDM "
                          "recognises the key it wrapped: {}",
                          flash_good ? "yes" : "NO"));
    demo_line(fmt::format("device UID 0x{:016X}; keys wrapped {}; keys the service handed out {}; board time {:.3f} s",
                          sdm.puf().uid(), sdm.puf().keys_wrapped(), service.keys_served(), board.now_ns() / 1e9));
    for (PGM_CHAIN_ELEMENT* element : chain)
        delete element;
    const bool ok = to_file && flash_good;
    demo_print_summary("Provisioning", hardware, ok);
    return ok;
}
