// A host that programs and verifies the serial flash behind an FPGA through the serial
// flash loader in its debug hub: once with the board in process, once through the
// board's own remote_bitbang server and the client's remote_bitbang cable. Each run
// engages, then reads the model's flash back and compares it with the file.
//
// What a flash host has to know:
//  - the element's own operation mask stays 0: the flash section of the programming
//    file carries the operations, and create_chain_element turns it into the flash
//    child the engine drives (call it after setting m_file_path, before engage);
//  - the file's "sfl" option asks for the serial flash loader;
//  - the flash section names the configuration device ("ASC-S64") and carries an
//    image the size of that device; the board's part ("VANQS64") is the same 64 Mbit;
//  - the flash holds each byte of the image with its bits the other way round;
//  - the flash's busy times and the loader's time-outs run on the board's time while a
//    GEN_SCOPED_CLOCK over a VB_BOARD_CLOCK lives, so a loaded machine never times out
//    a flash that is still erasing.
#include <dorv/dorv.h>
#include <dorv/virtual_board/fixtures/vb_sram_fpga_params.h>
#include <dorv/virtual_board/hub/vb_sfl_loader_node.h>
#include <dorv/virtual_board/models/fpga_sram_model.h>
#include <dorv/virtual_board/models/spi_nor_flash.h>
#include <dorv/virtual_board/vb_board.h>
#include <dorv/virtual_board/vb_board_clock.h>
#include <dorv/virtual_board/vb_remote_bitbang_server.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* FPGA = "HV5F30";
constexpr const char* FLASH_DEVICE = "ASC-S64";  // the configuration device the file names
constexpr const char* FLASH_PART = "VANQS64";    // the board's SPI NOR part of that size
constexpr u64 FLASH_BYTES = 8u << 20;
constexpr u32 HARDWARE_ID = 1;

u8 reverse8(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<u8>(r | (((b >> i) & 1u) << (7 - i)));
    return r;
}

// Programs the file at `path` into a fresh board's flash; through the board's
// remote_bitbang server when `over_cable` is set. True when engage succeeds and the
// flash holds the image.
bool run(const std::string& path, const std::vector<u8>& image, bool over_cable)
{
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params(FPGA));
    VB_SFL_LOADER_NODE loader(VB_SFL_LOADER_PARAMS{2, 1, 1, false});
    VB_SPI_NOR_FLASH flash(spi_nor_variant(FLASH_PART));
    fpga.hub().add_node(loader);
    loader.attach_flash(0, flash);
    fpga.set_configuration_flash(&flash);
    board.add_device(fpga);

    VB_REMOTE_BITBANG_SERVER server(board);
    std::string hardware;
    if (over_cable) {
        if (!server.start()) {
            std::fprintf(stderr, "cannot start the board's remote_bitbang server\n");
            return false;
        }
        hardware = "remote_bitbang 127.0.0.1:" + std::to_string(server.port());
    } else {
        hardware = "USB-Vextor [USB-0]";
    }
    if (scx_register_hardware(HARDWARE_ID, hardware.c_str(), over_cable ? nullptr : &board) != SCX_OK) {
        std::fprintf(stderr, "cannot use hardware \"%s\": %s\n", hardware.c_str(), scx_get_error_info());
        return false;
    }

    bool ok = false;
    {
        VB_BOARD_CLOCK board_clock(board);
        const GEN_SCOPED_CLOCK on_board_time(board_clock);
        PGM_CHAIN chain{FPGA};
        chain[0]->m_file_path = FIO_PATH(path);
        ok = PGM_CHAIN_ELEMENT::create_chain_element(chain[0], true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                     false, 0);
        DORV_PROGRAMMER programmer;
        ok = ok && programmer.set_hardware(HARDWARE_ID) && programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    }
    // Unregistering ends the connection: everything sent has been carried out.
    scx_unregister_hardware(HARDWARE_ID);
    server.stop();

    bool same = true;
    for (u64 a = 0; a < FLASH_BYTES && same; ++a)
        same = reverse8(flash.peek(a)) == image[a];
    std::printf("%s: engage %s; flash %s the file\n", over_cable ? "remote_bitbang" : "in process",
                ok ? "succeeded" : "failed", same ? "holds" : "does NOT hold");
    return ok && same;
}

}  // namespace

int main()
{
    msg_set_sink([](const MSG_RECORD& m) { std::printf("%s\n", msg_format_record(m).c_str()); });

    std::vector<u8> image(FLASH_BYTES, 0xFF);  // the rest of the flash stays erased
    for (std::size_t k = 0; k < (64u << 10); ++k)
        image[k] = static_cast<u8>(k * 37 + 11);
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = FPGA;
    file.options["sfl"] = 1;
    file.add_flash_section(FLASH_DEVICE, PGM_OP_PROGRAM | PGM_OP_VERIFY, image, FLASH_BYTES * 8);
    const std::string path = (std::filesystem::temp_directory_path() / "flash_host.pgf").string();
    std::string error;
    if (!file.write(FIO_PATH(path), &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }

    const bool in_process = run(path, image, false);
    const bool over_cable = run(path, image, true);
    std::filesystem::remove(path);
    std::printf("dorv %s flash host: %s\n", dorv_version(), in_process && over_cable ? "succeeded" : "failed");
    return in_process && over_cable ? 0 : 1;
}
