// Scenario: an FPGA configured through its secure device manager (SDM), with a quad-SPI
// flash behind the SDM, in a chain with a classic FPGA and a bypassed device. The
// design switches a companion TAP in front of the SDM device; the chain follows. Then
// the flash behind the SDM is programmed and verified through the SDM's mailbox, and
// the device's fuses are read back and its attestation certificates written to files.
#include "examples/demo_engage.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "engine/dorv_programmer.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "prog_fileio/pgmio_fuse.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sdm_bitstream.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "prog_fileio/pgmio_sram_image.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/sdm_fpga_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_basic_device.h"
#include "virtual_board/vb_board.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The board's hardware registers under this number and the programmer selects it by the same one,
// so both uses must stay equal.
constexpr u32 HARDWARE_ID = 9;
constexpr const char* SDM_FPGA = "SA7M40";
constexpr const char* COMPANION = "SA7-HPS";
constexpr const char* CLASSIC_FPGA = "HL1P25";
constexpr const char* BYPASSED = "GEN-X8";
constexpr const char* FLASH_NAME = "QSPI64MB";
constexpr const char* FLASH_PART = "GENQ64";
constexpr u32 SUBDEVICE_ID = 0x51A0;
// Sizes both the SDM model's configuration memory (times 8, 2,097,152 bits) and the fabric part of
// the stream built for it.
constexpr u64 FABRIC_BYTES = 256 * 1024;
constexpr u64 FLASH_IMAGE_BYTES = 1u << 20;

// Mirrors the bits of one byte: bit i moves to bit 7 - i, so 0xD0 becomes 0x0B. Applying it twice
// gives the byte back.
u8 reverse8(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<u8>(r | (((b >> i) & 1u) << (7 - i)));
    return r;
}

// The callers use the result without a null test, so a name passed here must exist in the device
// index.
const PGM_DEVICE* device(const char* name) { return PGM_DEVICE_INDEX::lookup_device(std::string(name)); }

// The attestation certificates the SDM holds, one file each beside `base_path`, read
// over a chain like the host's (same devices, only this request); prints where they went.
bool write_attestation_files(DORV_PROGRAMMER& programmer, const std::vector<PGM_CHAIN_ELEMENT*>& like,
                             const std::string& base_path)
{
    // These elements are owned here and deleted after the run. They are built afresh so that no
    // file or operation of the host's chain is carried over and repeated.
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    for (const PGM_CHAIN_ELEMENT* element : like) {
        chain.push_back(new PGM_CHAIN_ELEMENT(element->get_device()));
        chain.back()->m_chain_position = static_cast<u32>(chain.size() - 1);
        // The SDM device is found by name because its index is not fixed: once the companion has
        // joined, it sits at 1 instead of 0.
        if (element->get_name() != SDM_FPGA)
            continue;
        PGM_SDM_ELEMENT_INFO& sdm = chain.back()->sdm();
        sdm.fuse_paths = {base_path};
        sdm.fuse_operation_mask = PGM_OP_EXAMINE;
        sdm.run_attestation = true;
        sdm.attestation_flow = 1;
        sdm.attestation_cert_types = 0;  // every certificate it holds
    }
    // The chain goes in by address because the engine may add to it. The delete loop below
    // therefore walks whatever the vector holds afterwards.
    const bool ok = demo_engage(programmer, PGM_JTAG, &chain);
    for (PGM_CHAIN_ELEMENT* element : chain)
        delete element;
    const FIO_PATH base(base_path);
    for (const char* name : {"firmware", "alias"}) {
        // Puts "_firmware" or "_alias" between the base file's name and its extension, which is
        // where the certificates are looked for.
        const FIO_PATH written(FIO_PATH(base.full_directory()), base.filename() + "_" + name + "." + base.extension());
        std::FILE* file = std::fopen(written.text().c_str(), "rb");
        // -1 stands for a file that could not be opened or measured, so an empty file still counts
        // as written, with 0 bytes.
        long bytes = -1;
        if (file != nullptr && std::fseek(file, 0, SEEK_END) == 0)
            bytes = std::ftell(file);
        if (file != nullptr)
            std::fclose(file);
        demo_line(bytes >= 0 ? fmt::format("attestation certificate written: {} ({} bytes)", written.text(), bytes)
                             : fmt::format("attestation certificate missing: {}", written.text()));
    }
    // The result is the engine's own. The file check above only prints what it found.
    return ok;
}

}  // namespace

// Success takes more than the engine's word: the flash contents, both FPGAs' user mode, two blown
// fuse rows and the final chain length must all match what is set up here. The models stay alive
// to the end so they can be inspected after the run.
bool demo_run_sdm_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== SDM: configure an FPGA through its secure device manager, program and verify its flash ==");
    PGMDEV_DEV_INFO_MANAGER::install();

    VB_BOARD board;
    VB_SDM_FPGA_PARAMS params;
    params.fpga.part_name = SDM_FPGA;
    params.fpga.idcode = device(SDM_FPGA)->jtag_info().first_idcode();
    params.fpga.config_bits = FABRIC_BYTES * 8;
    params.subdevice_id = SUBDEVICE_ID;
    // Its fuses as the family's fuse map has them: security rows 0..7 (row 7 hidden),
    // user rows 8..15, counters 16..19; two user rows blown at the factory.
    for (u32 row = 0; row < 20; ++row) {
        VB_SDM_FUSE_ROW fuse;
        if (row < 8) {
            // Security rows accept writes only in their low 16 bits. Rows 8 and up skip this
            // branch and keep the masks the structure starts with.
            fuse.write_mask = 0x0000FFFF;
            fuse.read_mask = row == 7 ? 0 : 0x0000FFFF;
        }
        fuse.counter = row >= 16;
        params.fuses.push_back(fuse);
    }
    VB_SDM_FPGA_MODEL sdm(params);
    // Rows 8 and 17 are the ones the final check looks for: the first user row and the second
    // counter row. Changing a value here means changing it there too.
    sdm.blow_fuse_row(8, 0x0000D0E1);
    // 0x3 sets two bits, but the check at the end expects the row's value, 3, and not a count of
    // blown bits.
    sdm.blow_fuse_row(17, 0x3);
    // The certificates the SDM made for itself.
    sdm.attestation().attestation_certs[0x1] = std::vector<u8>(600, 0x30);
    // The two certificates differ in length, 600 and 420 bytes, so the sizes printed later tell
    // them apart.
    sdm.attestation().attestation_certs[0x10] = std::vector<u8>(420, 0x31);
    VB_SPI_NOR_FLASH flash(spi_nor_variant(FLASH_PART));
    sdm.attach_flash(0, &flash);
    VB_BASIC_DEVICE companion(COMPANION, device(COMPANION)->ir_length(), device(COMPANION)->jtag_info().first_idcode());
    // Detached means known to the board but not yet in the scan chain, so the chain starts with
    // three TAPs. The SDM model gets the board and the companion below so that it can join the two
    // when the design asks for it.
    board.add_detached_device(companion);
    sdm.set_companion(&board, &companion);
    // The order of these additions is the order of the scan chain, and the host's list further
    // down must name the devices in the same order.
    board.add_device(sdm);
    VB_FPGA_SRAM_MODEL classic(vb_sram_fpga_params(CLASSIC_FPGA));
    board.add_device(classic);
    board.add_basic_device(BYPASSED, device(BYPASSED)->ir_length(), device(BYPASSED)->jtag_info().first_idcode());
    board.set_round_trip_latency_ns(125'000);

    DEMO_HARDWARE hardware(HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }
    // Searching backwards from position 0 can only match at the start, so this is a prefix test on
    // the cable's name.
    if (hardware.name().rfind("remote_bitbang ", 0) == 0) {
        demo_error("demo: a TAP that joins the chain is seen only by the board's own cable; run this scenario on "
                   "the board in process");
        demo_print_summary("SDM", hardware, false);
        return false;
    }

    // The SDM device's file: its stream (firmware, fabric; the design switches the
    // companion TAP in) and the flash image, each flash byte bit-reversed in the file.
    const PGMIO_SDM_BITSTREAM stream = PGMIO_SDM_BITSTREAM::make(
        params.fpga.idcode, SUBDEVICE_ID, 16 * 1024, FABRIC_BYTES, 3, PGMIO_SDM_BITSTREAM::DESIGN_COMPANION_JOIN);
    std::vector<u8> image(FLASH_IMAGE_BYTES);
    // 131 * k alone repeats every 256 bytes. The added k >> 9 shifts the pattern from one 512-byte
    // block to the next: byte 0 is 0 but byte 512 is 1, so data landing in the wrong block shows
    // up in the comparison.
    for (std::size_t k = 0; k < image.size(); ++k)
        image[k] = static_cast<u8>(k * 131 + (k >> 9));
    // The file holds the mirrored form while the plain image is kept for the comparison; byte 1,
    // for example, is 0x83 in the image and 0xC1 in the file.
    std::vector<u8> in_file(image.size());
    for (std::size_t k = 0; k < image.size(); ++k)
        in_file[k] = reverse8(image[k]);
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = SDM_FPGA;
    file.operation_mask = PGM_OP_PROGRAM;
    const std::vector<u8> stream_bytes = stream.to_bytes();
    // Lengths are given in bits here and for the flash section below, hence the factor 8.
    file.set_device_data(stream_bytes, stream_bytes.size() * 8);
    file.add_flash_section(FLASH_NAME, PGM_OP_PROGRAM | PGM_OP_VERIFY, in_file, in_file.size() * 8);
    const std::string sdm_path = (folder.path() / "sdm_design.sci").string();

    std::vector<u8> payload(vb_sram_fpga_params(CLASSIC_FPGA).config_bits / 8);
    for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<u8>(k * 29 + 7);
    const PGMIO_SRAM_IMAGE classic_image =
        PGMIO_SRAM_IMAGE::make(CLASSIC_FPGA, device(CLASSIC_FPGA)->family(), device(CLASSIC_FPGA)->jtag_info().first_idcode(),
                               payload, static_cast<u32>(payload.size() * 8));
    const std::string classic_path = (folder.path() / "classic.dsb").string();
    // The fuse file names the rows to read (a read takes every bank).
    const std::string fuse_path = (folder.path() / "read.fuse").string();

    // Stays false unless the files are written, the hardware is selected and both engine runs
    // succeed.
    bool ok = false;
    std::vector<PGM_CHAIN_ELEMENT*> chain;  // the host's; the engine may add an element to it
    {
        std::string error;
        bool written = false;
        {
            const auto hold = folder.hold();
            // The second file is tried only if the first was written, so the error text belongs to
            // the write that failed.
            written = file.write(FIO_PATH(sdm_path), &error) &&
                      PGMIO_SRAM_FILE_WRITER::write(classic_path, classic_image, error);
            std::FILE* fuse_file = written ? std::fopen(fuse_path.c_str(), "wb") : nullptr;
            const std::string fuse_text = PGMIO_FUSE::format_fuse_text({{8, 0}});
            // A null file, from a failed open or an earlier failed write, and a short write all
            // end as not written.
            written = fuse_file != nullptr && std::fwrite(fuse_text.data(), 1, fuse_text.size(), fuse_file) == fuse_text.size();
            // Closing flushes buffered data, so its failure counts as a failed write. It stands
            // first in the expression so that the file is closed even when the write has already
            // failed.
            if (fuse_file != nullptr)
                written = std::fclose(fuse_file) == 0 && written;
        }
        if (!written) {
            demo_error("demo: cannot write the files: " + error);
        } else {
            demo_line(fmt::format("programming files: {} (SDM stream of {} bytes, flash image of {} bytes for {}), {}",
                                  sdm_path, stream_bytes.size(), image.size(), FLASH_NAME, classic_path));
            // Only the three TAPs present at the start are listed. The companion is left out
            // because it joins during the run.
            for (const char* name : {SDM_FPGA, CLASSIC_FPGA, BYPASSED}) {
                chain.push_back(new PGM_CHAIN_ELEMENT(device(name)));
                chain.back()->m_chain_position = static_cast<u32>(chain.size() - 1);
            }
            // Fixed indexes hold only until the engine runs. The third element gets neither file
            // nor operation.
            chain[0]->m_file_path = FIO_PATH(sdm_path);
            chain[0]->set_operation_mask(PGM_OP_PROGRAM);
            chain[0]->sdm().fuse_paths = {fuse_path};
            chain[0]->sdm().fuse_operation_mask = PGM_OP_EXAMINE;
            chain[1]->m_file_path = FIO_PATH(classic_path);
            chain[1]->set_operation_mask(PGM_OP_PROGRAM);
            DORV_PROGRAMMER programmer;
            if (programmer.set_hardware(HARDWARE_ID)) {
                programmer.set_progress_func(&demo_on_percent);
                ok = demo_engage(programmer, PGM_JTAG, &chain);
                // Runs only after a successful configuration, and on the chain as the engine left
                // it, so the second run's list includes the joined companion.
                ok = ok && write_attestation_files(programmer, chain, (folder.path() / "attest.der").string());
            }
        }
    }

    hardware.finish();
    std::string names;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        names += (names.empty() ? "" : ", ") + element->get_name();
    // The comparison is with the plain image, not the mirrored file data, so it also shows that
    // the bit order was turned back on the way to the flash.
    const bool same = flash.read_range(0, image.size()) == image;
    const bool configured = sdm.user_mode() && classic.user_mode();
    demo_line(fmt::format("chain now: {}; both FPGAs in user mode: {}; flash read back: {}", names,
                          configured ? "yes" : "no", same ? "equal to the file" : "DIFFERENT"));
    demo_line(fmt::format("SDM commands {}; flash busy {:.3f} s (erase {:.3f} s, program {:.3f} s); board time {:.3f} s",
                          sdm.commands_received(), flash.counters().busy_ns / 1e9, flash.counters().erase_busy_ns / 1e9,
                          flash.counters().program_busy_ns / 1e9, board.now_ns() / 1e9));
    // The SDM device's element is the second one now (the companion joined in front).
    std::vector<u32> user_rows, counters;
    // When the files could not be written the chain is empty, both lists stay empty and the fuse
    // check fails.
    for (PGM_CHAIN_ELEMENT* element : chain)
        if (element->get_name() == SDM_FPGA) {
            // Bank 1 begins at row 8 and bank 2 at row 16, so user row 8 is entry 0 and counter
            // row 17 is entry 1.
            user_rows = element->get_fuse_info()->get_readback(1);
            counters = element->get_fuse_info()->get_readback(2);
        }
    // The size tests come before the indexing, so a missing readback gives false instead of
    // reading past the end.
    const bool fuses_read = !user_rows.empty() && user_rows[0] == 0x0000D0E1 && counters.size() == 4 && counters[1] == 3;
    demo_line(fmt::format("fuses read back: user row 8 = 0x{:08X}, counter row 17 = {}",
                          user_rows.empty() ? 0u : user_rows[0], counters.size() > 1 ? counters[1] : 0u));
    // Frees the engine's added element along with the three made here, once the names and fuse
    // values have been taken.
    for (PGM_CHAIN_ELEMENT* element : chain)
        delete element;
    // Four elements are the three listed plus the companion, which proves that the host's chain
    // followed the board's.
    ok = ok && same && configured && fuses_read && chain.size() == 4;
    demo_print_summary("SDM", hardware, ok);
    return ok;
}
