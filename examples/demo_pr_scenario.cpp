// Scenario 3: an FPGA is configured from its bitstream file, a region of the running
// design is reconfigured through the PR controller on the device's debug hub, the
// region is read back from the device's configuration memory and compared with the
// PR file, and a volatile design-security key is programmed into the device.
#include "examples/demo_engage.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_pr_bitstream.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_key_store_params.h"
#include "virtual_board/hub/vb_pr_ip_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <string>
#include <vector>

namespace {

// Registers the simulated board and is later passed to set_hardware, so both uses must keep the
// same number for the programmer to find this board.
constexpr u32 DEMO_HARDWARE_ID = 3;
constexpr const char* DEVICE = "BX1A10";
// The region starts at bit 65536 and spans 4096 words of 16 bits, another 65536 bits, so it covers
// bytes 8192 to 16383 of the configuration memory. The PR controller's parameters and both
// comparisons derive from these two constants.
constexpr u64 REGION_OFFSET_BITS = 65536;
constexpr u32 REGION_WORDS = 4096;

// Runs one file on a newly built one-device chain, so no operation mask or path carries over from
// the previous run. With take_file_operations the element is filled from the programming file and
// its own mask decides what is done; otherwise the mask is set here to program only. Returns false
// if the file is refused or the engage fails.
bool engage_one(DORV_PROGRAMMER& programmer, const std::string& file, bool take_file_operations)
{
    PGM_CHAIN chain{DEVICE};
    chain[0]->m_file_path = FIO_PATH(file);
    if (take_file_operations) {
        if (!PGM_CHAIN_ELEMENT::create_chain_element(chain[0], false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                     false, 0))
            return false;
    } else {
        chain[0]->set_operation_mask(PGM_OP_PROGRAM);
    }
    return demo_engage(programmer, PGM_JTAG, chain.get());
}

}  // namespace

// Runs three engages in a fixed order: full design, region, key. Each later one starts only if
// everything before it succeeded, while the comparisons and the summary still run after a failed
// engage. A failure to open the hardware or write a file returns early, without a summary.
bool demo_run_pr_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== Partial reconfiguration and a volatile key: BX1A10 with a PR controller and a key store");
    VB_BOARD board;
    VB_FPGA_SRAM_MODEL fpga(vb_key_fpga_params(DEVICE));
    VB_KEY_STORE keys(vb_key_store_params(DEVICE));
    fpga.attach_key_store(&keys);
    board.set_pin_listener(&keys);
    VB_PR_IP_PARAMS pr;
    pr.region_offset_bits = REGION_OFFSET_BITS;
    // The cast comes before the multiplication, so the product is formed in 64 bits.
    pr.region_bits = static_cast<u64>(REGION_WORDS) * 16;
    // The node hands its region bits to this callback, which puts them in the FPGA model's
    // configuration memory. The callback holds fpga by reference, so the model has to outlive
    // every use of the node.
    fpga.hub().emplace_node<VB_PR_IP_NODE>(
        pr, [&fpga](u64 offset, const u8* bits, u64 n) { fpga.write_configuration_bits(offset, bits, n); });
    board.add_device(fpga);
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(DEVICE);

    // The files: the full design, the region's new contents, the key.
    const std::string design = (folder.path() / "design.dsb").string();
    const std::string region = (folder.path() / "region.pgf").string();
    const std::string key = (folder.path() / "key.pgf").string();
    // Rounds up to whole bytes, so 9 configuration bits would take 2 bytes.
    std::vector<u8> payload((fpga.params().config_bits + 7) / 8);
    for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<u8>(k * 29 + 7);
    PGMIO_PR_BITSTREAM::FRAME frame;
    frame.payload.resize(REGION_WORDS);
    // The words run from 0xC000 in steps of 3 up to 0xEFFD at i = 4095, so the cast loses nothing
    // and no two words are equal.
    for (u32 i = 0; i < REGION_WORDS; ++i)
        frame.payload[i] = static_cast<u16>(0xC000 + i * 3);
    std::vector<u8> key_bits(32);
    // The product is cut to its low byte: i = 0 gives 0x3D, and i = 4 gives 0x131, stored as 0x31.
    for (u32 i = 0; i < key_bits.size(); ++i)
        key_bits[i] = static_cast<u8>(0x3D * (i + 1));
    {
        // The hold lasts to the end of this block, covering all three writes but not the engages.
        const auto hold = folder.hold();
        std::string error;
        if (!PGMIO_SRAM_FILE_WRITER::write(design,
                                           PGMIO_SRAM_IMAGE::make(DEVICE, device->family(),
                                                                  device->jtag_info().first_idcode(), payload,
                                                                  static_cast<u32>(fpga.params().config_bits)),
                                           error)) {
            demo_error("demo: cannot write " + design + ": " + error);
            return false;
        }
        PGMIO_PROGRAMMING_FILE pr_file;
        pr_file.device_name = DEVICE;
        pr_file.operation_mask = PGM_OP_PROGRAM;
        const std::vector<u16> words = PGMIO_PR_BITSTREAM::build({frame});
        // The section's length is taken from the built stream, not from REGION_WORDS, so it stays
        // right whatever build adds around the frame.
        pr_file.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_PR, PGMIO_PR_BITSTREAM::to_bytes(words),
                                 static_cast<u64>(words.size()) * 16);
        PGMIO_PROGRAMMING_FILE key_file;
        key_file.device_name = DEVICE;
        key_file.operation_mask = PGM_OP_PROGRAM;
        key_file.options["key_programming"] = 1;
        key_file.options["key_flags"] = 1;  // the volatile key
        key_file.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_KEY, key_bits, 256);
        // The key file is tried only after the region file was written, so error describes the
        // write that failed.
        if (!pr_file.write(FIO_PATH(region), &error) || !key_file.write(FIO_PATH(key), &error)) {
            demo_error("demo: " + error);
            return false;
        }
    }

    DORV_PROGRAMMER programmer;
    programmer.set_hardware(DEMO_HARDWARE_ID);
    programmer.set_progress_func(&demo_on_percent);
    bool ok = engage_one(programmer, design, false);
    demo_line(std::string("demo: configured: ") + (ok && fpga.user_mode() ? "yes" : "no"));

    ok = ok && engage_one(programmer, region, true);
    // Read the region back from the device and compare it with the PR file's frame.
    bool region_ok = true;
    // Word i sits at bit 65536 + 16 * i; word 1, at bit 65552, must read 0xC003. The words come
    // straight from the model's memory, without JTAG traffic.
    for (u32 i = 0; i < REGION_WORDS; ++i)
        region_ok = region_ok && vb_get_bits(fpga.configuration_memory().data(), REGION_OFFSET_BITS + 16ull * i, 16) ==
                                     frame.payload[i];
    std::vector<u8> outside = fpga.configuration_memory();
    // Puts the original design back over the region in a copy, so the whole-vector comparison
    // below can differ only outside the region.
    vb_copy_bits(outside.data(), REGION_OFFSET_BITS, payload.data(), REGION_OFFSET_BITS, pr.region_bits);
    const bool rest_ok = outside == payload;
    demo_line(std::string("demo: region read back equals the PR file: ") + (region_ok ? "yes" : "no") +
              "; the rest of the design unchanged: " + (rest_ok ? "yes" : "no"));
    ok = ok && region_ok && rest_ok;

    ok = ok && engage_one(programmer, key, true);
    // has_value is tested first because the optional may be empty, for instance when the key
    // engage was skipped.
    const bool key_ok = keys.volatile_key().has_value() && *keys.volatile_key() == key_bits;
    demo_line(std::string("demo: the device holds the file's volatile key: ") + (key_ok ? "yes" : "no"));
    ok = ok && key_ok;
    demo_print_summary("Partial reconfiguration and key programming", hardware, ok);
    return ok;
}
