// A ZELM 10 flash FPGA whose pins an IPS file clamps while it is programmed: a host
// writes its flash image, programs and verifies the whole flash, updates only its user
// flash (the device keeps its configuration, the backup ICB matching), and examines it,
// printing the flash-mapping text of the image read back. After each run the demo says
// whether the flash matches the file and what the run cost on the board.
#include "examples/demo_engage.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_programming_file.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/zelm10_model.h"
#include "virtual_board/vb_board.h"

#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 9;
constexpr const char* DEVICE = "ZL10-M08";
// Its flash (data sheet): byte starts and sizes of UFM1, UFM0, CFM2, CFM1, CFM0, the
// ICB; the done words follow the ICB.
constexpr u32 START[7] = {0, 4096, 8192, 12288, 20480, 28672, 0};
constexpr u32 BYTES[7] = {0, 4096, 4096, 8192, 8192, 16384, 2048};
constexpr u32 DONE_ADDRESS = 2048;
constexpr u32 IMAGE_BYTES = 28672 + 16384;
constexpr u32 DONE_WORD_STORED = 0x6C48A50F;  // 0xF0A51236, most significant bit first

std::vector<u8> image(u8 seed)
{
    std::vector<u8> bytes(IMAGE_BYTES, 0xFF);
    for (u32 a = 0; a < IMAGE_BYTES; ++a)
        if (a < BYTES[6] || a >= START[1])
            bytes[a] = static_cast<u8>(a * 167 + seed + (a >> 8));
    // An intact backup ICB at the start of CFM0: even bytes complement the odd ones.
    for (u32 i = 0; i < 16; i += 2)
        bytes[START[5] + i] = static_cast<u8>(~bytes[START[5] + i + 1]);
    return bytes;
}

bool write_file(const std::string& path, const std::vector<u8>& bytes, u32 operations, DEMO_TEMP_FOLDER& folder)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = DEVICE;
    file.operation_mask = operations;
    file.options["flash_image"] = 1;
    file.options["mg_backup_check"] = 1;
    file.set_device_data(bytes, u64{bytes.size()} * 8);
    if (!demo_write_programming_file(folder, file, path))
        return false;
    return true;
}

// One engage call on the device; ufm_only narrows the request to the user flash.
bool run(DORV_PROGRAMMER& programmer, const std::string& file, const std::string& ips, bool ufm_only)
{
    PGM_CHAIN chain{DEVICE};
    chain[0]->m_file_path = FIO_PATH(file);
    if (!PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false,
                                                 0))
        return false;
    chain[0]->set_ips_path(FIO_PATH(ips));
    if (ufm_only) {
        PGM_CHILD_ELEMENT ufm;
        ufm.flash_map_type = 2;
        ufm.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        ufm.start_address = START[1];
        ufm.n_bits = u64{BYTES[1] + BYTES[2]} * 8;
        chain[0]->set_operation_mask(0);
        chain[0]->add_child(ufm);
    }
    const bool ok = demo_engage(programmer, PGM_JTAG, chain.get());
    if (ok && chain[0]->get_bitfield() != nullptr && chain[0]->get_bitfield()->name() == "Programmer")
        demo_line("demo: flash mapping of the examined image: " + chain[0]->get_bitfield()->get_flash_mapping_text());
    return ok;
}

std::vector<u8> expected_flash(const std::vector<u8>& bytes)
{
    std::vector<u8> flash = bytes;
    for (u32 word : {DONE_ADDRESS, DONE_ADDRESS + 8})
        for (u32 i = 0; i < 4; ++i)
            flash[word + i] = static_cast<u8>(DONE_WORD_STORED >> (8 * i));
    return flash;
}

}  // namespace

bool demo_run_flash_fpga_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== ZELM 10 flash FPGA over JTAG: ZL10-M08, pins clamped from an IPS file");
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(DEVICE);
    if (device == nullptr) {
        demo_error(std::string("demo: the device data do not know ") + DEVICE);
        return false;
    }
    VB_BOARD board;
    VB_ZELM10_PARAMS p;
    p.sram = vb_sram_fpga_params(DEVICE);
    p.flash_width = 64;
    for (u32 t = 1; t <= 6; ++t) {
        p.block_start[t] = START[t];
        p.block_bytes[t] = BYTES[t];
    }
    p.done_address = DONE_ADDRESS;
    p.factory_id = 0x4D470000u | ((device->jtag_info().first_idcode() >> 12) & 0xFFFFu);
    VB_ZELM10_MODEL& model = board.emplace_device<VB_ZELM10_MODEL>(p);

    const std::string full = (folder.path() / "zelm10_full.dpf").string();
    const std::string update = (folder.path() / "zelm10_ufm.dpf").string();
    const std::string examine = (folder.path() / "zelm10_examine.dpf").string();
    const std::string ips = (folder.path() / "zelm10.ips").string();
    const std::vector<u8> first = image(1);
    std::vector<u8> second = first;  // new user flash, the same configuration
    for (u32 a = START[1]; a < START[2] + BYTES[2]; ++a)
        second[a] = static_cast<u8>(a * 31 + 7);
    if (!write_file(full, first, PGM_OP_PROGRAM | PGM_OP_VERIFY, folder) ||
        !write_file(update, second, 0, folder) || !write_file(examine, second, PGM_OP_EXAMINE, folder))
        return false;
    {
        const auto hold = folder.hold();
        std::ofstream out(ips);
        out << "IPS 1\nDEVICE " << DEVICE << "\n0 HIGH\n1 LOW\n";
    }

    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }
    DORV_PROGRAMMER programmer;
    programmer.set_hardware(DEMO_HARDWARE_ID);
    programmer.set_progress_func(&demo_on_percent);
    VB_COUNTERS before = board.counters();
    auto report = [&](const char* what, bool ok, const std::vector<u8>& file) {
        const bool matches = !hardware.board_is_programmed() || (model.flash() == expected_flash(file) &&
                                                                  !model.in_isp() && !model.clamp_held());
        const VB_COUNTERS& now = board.counters();
        demo_line(std::string("demo: ") + what + ": flash matches file: " + (matches ? "yes" : "no") + "; " +
                  std::to_string(now.tck_cycles - before.tck_cycles) + " TCK cycles, " +
                  std::to_string(now.round_trips - before.round_trips) + " client round trips");
        before = now;
        return ok && matches;
    };
    bool ok = report("full program and verify", run(programmer, full, ips, false), first);
    ok = report("user flash update", ok && run(programmer, update, ips, true), second) && ok;
    ok = report("examine", ok && run(programmer, examine, ips, false), second) && ok;
    demo_print_summary("ZELM 10 flash FPGA", hardware, ok);
    return ok;
}
