// Scenario: a host surveys a chain before it builds its work (the flash loader on the
// FPGA's hub, the name of the flash behind it and its generic quad-SPI form, the maker
// signature of a flash CPLD), then a CFI flash on the bus of a soft processor in the
// FPGA's design is programmed and verified, and examined into tmp/untitled.flash.
#include "examples/demo_engage.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_zelmii_info.h"
#include "prog_softcpu/lumo2_flash_image.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/hub/pfl_loader_node.h"
#include "virtual_board/hub/vb_soft_cpu_node.h"
#include "virtual_board/models/cfi_flash_model.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/zelmii_model.h"
#include "virtual_board/vb_board.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 9;
// 256 KiB fills exactly two of the flash's 128-KiB blocks.
constexpr u64 DATA_BYTES = 256 * 1024;

// Describes the loader's flash and also serves as the base for the soft processor's smaller one.
// The size and the regions must agree: 2^24 bytes is 16 MiB, the same as 128 blocks of 128 KiB.
VB_CFI_FLASH_PARAMS flash_128mbit()
{
    VB_CFI_FLASH_PARAMS p;
    p.name = "128-Mbit x16 flash";
    // These two identifiers return in the flash image's flash_id, 0x00898901, and must be changed
    // together with it.
    p.manufacturer = 0x89;
    p.device = 0x8901;  // a part of the flash database
    p.command_set = 1;
    p.size_log2 = 24;
    p.buffer_log2 = 6;
    p.regions = {{128, 128 * 1024}};
    return p;
}

// Sizes, addresses and instruction codes come from the device index and the family's info, so the
// model answers to the same values the host side looks up. Only the signature and the hub words
// are set by hand.
VB_ZELMII_PARAMS signed_cpld()
{
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device("GRD-M02");
    const PGMIO_ZELMII_INFO* info = pgmio_zelmii_info(*d);
    VB_ZELMII_PARAMS p;
    p.part_name = "GRD-M02";
    p.idcode = d->jtag_info().first_idcode();
    p.cfm_words = info->cfm_words();
    p.ufm_words = info->ufm_words();
    p.ufm_base = info->ufm_base;
    p.address_bits = info->address_bits;
    // The array has nine bytes with its terminating zero; the loop copies just the eight
    // characters.
    const char signature[] = "SORVIK04";
    for (u32 i = 0; i < 8; ++i)
        p.silicon_id[i] = static_cast<u8>(signature[i]);
    p.hub_info = 0x03806E0008086E0Aull;  // a hub of one node
    p.hub_node_word = 0x0100A0DD;
    p.ins_idcode = d->instr_code(3);
    p.ins_isp_enable_background = d->instr_code(25);
    p.ins_isp_exit_background = d->instr_code(26);
    p.ins_address = d->instr_code(10);
    p.ins_read = d->instr_code(15);
    p.ins_hub_data = d->instr_code(23);
    p.ins_hub_select = d->instr_code(24);
    return p;
}

}  // namespace

// The survey's result is kept in ok but does not stop the run: the flash is still programmed and
// examined after a failed survey, and the scenario then reports failure. Only a hardware or
// file-writing error returns early.
bool demo_run_softcpu_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== Host survey and soft-processor flash: GRD-M02 and HV5F30 with a loader, a soft processor and its 32-Mbit CFI flash");
    CFG_SCOPED_RESET settings;
    VB_BOARD board;
    // Added first, so it is device 1 in the messages and index 0 in the chain lists.
    VB_ZELMII_MODEL& cpld = board.emplace_device<VB_ZELMII_MODEL>(signed_cpld());
    (void)cpld;
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params("HV5F30"));
    // The loader and the soft processor belong to the FPGA's design, so the model starts out as
    // already configured.
    fpga.set_user_mode(true);
    VB_CFI_FLASH loader_flash(flash_128mbit());
    VB_PFL_NODE_PARAMS loader_params;
    loader_params.version = 6;
    // 23 bits address 16-bit words: 2^23 words are the 2^24 bytes of the loader's flash.
    loader_params.address_bits = 23;
    VB_PFL_NODE loader(loader_params, {{&loader_flash, nullptr}});
    // The copy keeps the identifiers and command set and changes only name and size: 2^22 bytes is
    // 4 MiB, or 32 blocks of 128 KiB. It sits on the processor's bus, apart from the loader's
    // flash.
    VB_CFI_FLASH_PARAMS small = flash_128mbit();
    small.name = "32-Mbit x16 flash";
    small.size_log2 = 22;
    small.regions = {{32, 128 * 1024}};
    VB_CFI_FLASH flash(small);
    VB_SOFT_CPU_NODE cpu;
    cpu.attach_cfi_flash(&flash);
    fpga.hub().add_node(loader);
    fpga.hub().add_node(cpu);
    board.add_device(fpga);
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }

    DORV_PROGRAMMER programmer;
    programmer.set_hardware(DEMO_HARDWARE_ID);
    programmer.set_progress_func(&demo_on_percent);
    PGM_CHAIN chain{"GRD-M02", "HV5F30"};
    unsigned long count = 0;
    char** list = nullptr;
    const unsigned loader_id = programmer.check_for_jic_ip(chain[1], hardware.name().c_str(), &count, &list);
    demo_line("demo: flash loader on device 2's hub: node " + std::to_string(loader_id));
    // Index 1 counts from zero and is the FPGA, called device 2 in the messages.
    const std::string name = programmer.get_cfi_name(chain.elements(), 1);
    demo_line("demo: the flash behind it: " + (name.empty() ? std::string("(nothing)") : name));
    // These names are only printed; they do not affect the result.
    for (const char* part : {"MT25QU01G", "S25FL256S*2"})
        demo_line(std::string("demo: generic name of ") + part + ": " + programmer.get_generic_qspi_name(part));
    char signature[11] = {};
    char* out = signature;
    // Kept apart from the call's return value: a signature can be read without being recognised,
    // and the survey needs both.
    bool found = false;
    const bool read = programmer.get_max_siid(const_cast<SCX_HARDWARE*>(programmer.get_hardware()), "GRD-M02", &out,
                                              nullptr, 0, 0, found);
    demo_line(std::string("demo: maker signature of device 1: ") + (read ? std::string(signature, 8) : "(none)") +
              (found ? ", recognised" : ", not recognised"));
    bool ok = loader_id != 0 && !name.empty() && read && found;

    // The soft processor's flash: program and verify a file, then examine the flash.
    LUMO2_FLASH_IMAGE image;
    image.kind = LUMO2_FLASH_KIND::CFI;
    image.flash_id = 0x00898901;  // the part's manufacturer and device words
    image.data.resize(DATA_BYTES);
    // 131 * k repeats every 256 bytes, so k >> 11 is added to shift each 2-KiB stretch: byte 0 is
    // 0 and byte 2048 is 1. Misplaced data then differs from the file.
    for (u64 k = 0; k < DATA_BYTES; ++k)
        image.data[k] = static_cast<u8>(k * 131 + (k >> 11));
    const std::string file = (folder.path() / "app.flash").string();
    {
        const auto hold = folder.hold();
        std::string error;
        if (!lumo2_write_flash_image(file, image, &error)) {
            demo_error("demo: cannot write " + file + ": " + error);
            return false;
        }
    }
    // The survey's name query set the loader's flash up on its chain: the work gets its own.
    PGM_CHAIN work{"GRD-M02", "HV5F30"};
    work[1]->set_flag(PGM_FLAG_UFP_CHILD);
    work[1]->set_flag(PGM_FLAG_CHILDREN_SEPARATE);
    PGM_CHILD_ELEMENT child;
    // Erase is included because programming NOR flash can only clear bits; setting them back takes
    // an erase.
    child.operation_mask = PGM_OP_ERASE | PGM_OP_PROGRAM | PGM_OP_VERIFY;
    child.file_name = file;
    child.user_display_name = "CFI_128Mb";
    work[1]->add_child(child);
    // The engine call stands on the left so that it runs even if the survey failed, while the
    // earlier failure still carries into ok.
    ok = demo_engage(programmer, PGM_JTAG, work.get()) && ok;
    const bool equal = flash.bytes(0, DATA_BYTES) == image.data;
    demo_line(std::string("demo: the soft processor's flash holds the file: ") + (equal ? "yes" : "no"));

    // Replaces the child's program and verify request with a read, so the same chain serves the
    // second run.
    work[1]->set_child_operation_mask(PGM_OP_EXAMINE, 0);
    ok = demo_engage(programmer, PGM_JTAG, work.get()) && ok && equal;
    LUMO2_FLASH_IMAGE examined;
    std::string error;
    const std::string examined_path = (folder.path() / "tmp" / "untitled.flash").string();
    // The examined file must cover the whole 4-MiB flash, while only its first 256 KiB are
    // compared with the image. The size test comes first, which keeps the comparison within the
    // data read.
    const bool same = lumo2_read_flash_image(examined_path, &examined, &error) &&
                      examined.data.size() == flash.size_bytes() &&
                      std::equal(image.data.begin(), image.data.end(), examined.data.begin());
    demo_line(std::string("demo: tmp/untitled.flash holds the flash: ") + (same ? "yes" : "no"));
    ok = ok && same;
    demo_print_summary("Host survey and soft-processor flash", hardware, ok);
    return ok;
}
