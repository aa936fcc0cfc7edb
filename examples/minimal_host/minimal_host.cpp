// A host in about forty lines: a virtual board with two FPGAs and a device that
// stays in BYPASS, a bitstream file for each FPGA, one engage, every message printed.
#include <dorv/dorv.h>
#include <dorv/virtual_board/fixtures/vb_sram_fpga_params.h>
#include <dorv/virtual_board/vb_board.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main()
{
    msg_set_sink([](const MSG_RECORD& m) { std::printf("%s\n", msg_format_record(m).c_str()); });

    VB_BOARD board;
    VB_FPGA_SRAM_MODEL first(vb_sram_fpga_params("HV5F30")), second(vb_sram_fpga_params("HV5F60"));
    // The devices join the board in the order the chain below names them: HV5F30 at position 0,
    // GEN-X8 at 1, HV5F60 at 2.
    board.add_device(first);
    board.add_basic_device("GEN-X8", 8, PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode());
    board.add_device(second);
    // Declared after the board and the models, so it is destroyed before the objects it was given.
    SCX_HARDWARE_REGISTRATION hardware(1, "USB-Vextor [USB-0]", board);

    PGM_CHAIN chain{"HV5F30", "GEN-X8", "HV5F60"};
    std::vector<std::string> files;
    for (u32 position : {0u, 2u}) {
        const PGM_DEVICE* device = chain[position]->get_device();
        // emplace_back returns a reference into the vector. It is used only within this round,
        // before the next emplace_back can move the strings.
        const std::string& path = files.emplace_back(std::filesystem::temp_directory_path() / (device->name() + ".dsb"));
        std::string error;
        const u32 bits = static_cast<u32>(device->configuration_bits());  // the image the device takes
        // Position 0 is filled with 0x5A and position 2 with 0x5C, so the two files differ.
        const std::vector<u8> payload(bits / 8, static_cast<u8>(0x5A + position));
        if (!PGMIO_SRAM_FILE_WRITER::write(path, PGMIO_SRAM_IMAGE::make(device->name(), device->family(),
                                                                        device->jtag_info().first_idcode(), payload, bits),
                                           error)) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        chain[position]->m_file_path = FIO_PATH(path);
        chain[position]->set_operation_mask(PGM_OP_PROGRAM);
    }

    DORV_PROGRAMMER programmer;
    // engage runs only when set_hardware succeeded. The files are removed after it, since it reads
    // them while it runs.
    const bool ok = programmer.set_hardware(hardware.id()) && programmer.engage(PGM_JTAG, chain.get(), false, nullptr);
    for (const std::string& file : files)
        std::filesystem::remove(file);
    std::printf("dorv %s: %s; FPGAs in user mode: %s\n", dorv_version(), ok ? "succeeded" : "failed",
                first.user_mode() && second.user_mode() ? "yes" : "no");
    // The exit code follows the engage result alone; the user mode of the FPGAs is only printed.
    return ok ? 0 : 1;
}
