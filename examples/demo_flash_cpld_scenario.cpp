// Scenario 3: a host writes programming files (CFM and UFM images) for three flash
// CPLDs of two families and two sizes and for two flash configuration devices (one on
// its own TAP, one behind its GRENDAL silicon's debug hub), and a chain-description
// file with a device of another family between them that stays in BYPASS; it reads the
// chain back and programs and verifies all five in one engage call.
#include "examples/demo_engage.h"
#include "examples/demo_chain_file.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_ashcombe_info.h"
#include "prog_fileio/pgmio_zelmii_info.h"
#include "scan_client/scan_client.h"
#include "virtual_board/models/ashcombe_model.h"
#include "virtual_board/models/vanqe_model.h"
#include "virtual_board/models/zelmii_model.h"
#include "virtual_board/vb_board.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 3;

struct CPLD {
    const char* device;
    const char* silicon_id;  // eight characters
    u8 revision;
};

// The index here is also the index into models, cfm, ufm and the first three entries of files; the
// loops and chain positions below rely on this order.
const CPLD CPLDS[] = {{"GRD-M02", "GRDM02AA", 1}, {"ZLV-V24", "ZLVV24AA", 0x24}, {"GRD-M11", "GRDM11AA", 1}};

// Byte k is k * 167 + seed modulo 256: seed 1 gives 1, 168, 79 and so on. Two seeds that differ
// modulo 256 give images that differ at every byte, so contents swapped between devices show up in
// the comparison.
std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> bytes(n);
    for (size_t k = 0; k < n; ++k)
        bytes[k] = static_cast<u8>(k * 167 + seed);
    return bytes;
}

// The configuration devices: one on its own TAP, one on GRENDAL silicon (a VANQE).
const char* const CONFIG_DEVICES[] = {"ASH-F04", "ASH-E04"};
// A word index, so the byte offset in an image is twice this, 0x10000.
constexpr u32 CONFIGURATION_WORD = 0x8000;
// Their images hold a configuration stream in the first 6,000 words and the word at
// 0x8000 (whose bit 13 the end step clears); the rest of the device stays blank.
constexpr u32 STREAM_WORDS = 6000;

// Packs bytes low byte first, the layout in which the models' words are compared: 0x5A, 0xFF
// becomes 0xFF5A. An odd last byte would be dropped.
std::vector<u16> words_of(const std::vector<u8>& bytes)
{
    std::vector<u16> words(bytes.size() / 2);
    for (size_t w = 0; w < words.size(); ++w)
        words[w] = static_cast<u16>(bytes[2 * w] | bytes[2 * w + 1] << 8);
    return words;
}

}  // namespace

// The result is judged by the models' own contents as well as by what engage returns. A device the
// data do not know or a file that cannot be written ends the scenario early, without a summary.
bool demo_run_flash_cpld_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== Flash CPLDs and configuration devices over JTAG: GRD-M02, ZLV-V24, GEN-X8 (bypassed), GRD-M11, "
              "ASH-F04, ASH-E04 (behind its silicon's debug hub)");
    VB_BOARD board;
    std::vector<VB_ZELMII_MODEL*> models;
    std::vector<std::vector<u8>> cfm, ufm;
    // Paths of the CPLDs' files first (0 to 2), then the configuration devices' (3 and 4); the
    // bypassed device has none, so this index is not the chain position.
    std::vector<std::string> files;
    for (u32 i = 0; i < 3; ++i) {
        const CPLD& c = CPLDS[i];
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(c.device);
        const PGMIO_ZELMII_INFO* info = device != nullptr ? pgmio_zelmii_info(*device) : nullptr;
        if (info == nullptr) {
            demo_error(std::string("demo: the device data do not know ") + c.device);
            return false;
        }
        VB_ZELMII_PARAMS p;
        p.part_name = c.device;
        p.idcode = device->jtag_info().first_idcode();
        p.cfm_words = info->cfm_words();
        p.ufm_words = info->ufm_words();
        p.ufm_base = info->ufm_base;
        p.address_bits = info->address_bits;
        p.security_bit_1 = info->security_bit_1;
        p.security_bit_2 = info->security_bit_2;
        for (u32 k = 0; k < 8; ++k)
            p.silicon_id[k] = static_cast<u8>(c.silicon_id[k]);
        // The characters fill bytes 0 to 7 and the revision goes to byte 9; byte 8 keeps what the
        // parameter type gives it.
        p.silicon_id[9] = c.revision;
        // Added just before the third CPLD, which puts it at chain position 2; the order of
        // devices on the board has to match the one described in the chain file.
        if (i == 2)
            board.add_basic_device("GEN-X8", 8, PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode());
        models.push_back(&board.emplace_device<VB_ZELMII_MODEL>(p));

        // Seeds 1 to 3 here, 101 to 103 for the UFM and 201 and 202 for the configuration devices
        // keep all the images apart.
        cfm.push_back(pattern(info->cfm_bits / 8, static_cast<u8>(i + 1)));
        ufm.push_back(pattern(info->ufm_bits / 8, static_cast<u8>(i + 101)));
        // The security bits and the programmed marker set, as the tool writes them.
        for (u32 bit : {u32{info->security_bit_1}, u32{info->security_bit_2}, u32{info->marker_bit}})
            cfm.back()[bit / 8] |= static_cast<u8>(1u << (bit % 8));
        PGMIO_PROGRAMMING_FILE file;
        file.device_name = c.device;
        file.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        file.set_device_data(cfm.back(), info->cfm_bits);
        file.set_ufm_data(ufm.back(), info->ufm_bits);
        files.push_back((folder.path() / (std::string(c.device) + ".dpf")).string());
        std::string error;
        const auto hold = folder.hold();
        if (!file.write(FIO_PATH(files.back()), &error)) {
            demo_error("demo: cannot write " + files.back() + ": " + error);
            return false;
        }
    }
    std::vector<VB_ASHCOMBE_CORE*> config_models;
    std::vector<std::vector<u8>> config_images;
    for (u32 i = 0; i < 2; ++i) {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(CONFIG_DEVICES[i]);
        const std::vector<u16> ids = device != nullptr ? pgmio_ashcombe_silicon_ids(*device) : std::vector<u16>{};
        PGMIO_ASHCOMBE_CONSTANTS constants;
        // ids is empty for a null device, so this test also guards the dereference after it.
        if (ids.empty() || !pgmio_get_ashcombe_constants(*device, ids.front(), constants)) {
            demo_error(std::string("demo: the device data do not know ") + CONFIG_DEVICES[i]);
            return false;
        }
        VB_ASHCOMBE_PARAMS p;
        p.part_name = CONFIG_DEVICES[i];
        p.words = static_cast<u32>(pgmio_ashcombe_bit_count(*device) / 16);
        p.silicon_id = ids.front();
        p.block_starts = constants.starts;
        p.ins_isp_mode = device->instr_code(5);
        p.ins_exit = device->instr_code(7);
        p.ins_address = device->instr_code(10);
        p.ins_erase = device->instr_code(11);
        p.ins_program = device->instr_code(12);
        p.ins_read = device->instr_code(15);
        p.ins_start = device->instr_code(18);
        p.ins_silicon_id = device->instr_code(21);
        p.ins_arm_erase = device->instr_code(43);
        // Both branches use the same core parameters and store a pointer to the core, so the check
        // at the end need not know which device sits behind the debug hub.
        if (PGM_DEVICE_INDEX::is_grd_ashcombe_device(device)) {
            VB_VANQE_PARAMS v;
            v.part_name = CONFIG_DEVICES[i];
            v.core = p;
            config_models.push_back(&board.emplace_device<VB_VANQE_MODEL>(v).core());
        } else {
            config_models.push_back(&board.emplace_device<VB_ASHCOMBE_MODEL>(p).core());
        }
        // The stream covers bytes 0 to 11,999, well short of byte 0x10000 where word 0x8000
        // starts; 0xFF is the blank value for all the rest.
        std::vector<u8> image(size_t{p.words} * 2, 0xFF);
        const std::vector<u8> stream = pattern(2 * size_t{STREAM_WORDS}, static_cast<u8>(i + 201));
        std::copy(stream.begin(), stream.end(), image.begin());
        // Only the low byte changes, so the word is 0xFF5A with bit 13 set; were that bit already
        // 0, the end step's clearing of it would not be visible.
        image[2 * CONFIGURATION_WORD] = 0x5A;
        config_images.push_back(image);
        PGMIO_PROGRAMMING_FILE file;
        file.device_name = CONFIG_DEVICES[i];
        file.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
        file.set_device_data(image, pgmio_ashcombe_bit_count(*device));
        files.push_back((folder.path() / (std::string(CONFIG_DEVICES[i]) + ".dpf")).string());
        std::string error;
        const auto hold = folder.hold();
        if (!file.write(FIO_PATH(files.back()), &error)) {
            demo_error("demo: cannot write " + files.back() + ": " + error);
            return false;
        }
    }
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }

    const std::string chain_file = (folder.path() / "flash_cplds.cdf").string();
    DORV_PROGRAMMER programmer;
    {
        PGM_CHAIN described{"GRD-M02", "ZLV-V24", "GEN-X8", "GRD-M11", "ASH-F04", "ASH-E04"};
        // Chain positions of files[0] to files[4]; position 2, GEN-X8, is left out and so is given
        // neither an operation nor a file.
        const u32 positions[] = {0, 1, 3, 4, 5};
        for (u32 i = 0; i < 5; ++i) {
            described[positions[i]]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
            described[positions[i]]->m_file_path = FIO_PATH(files[i]);
        }
        if (!demo_write_chain_file(folder, programmer, chain_file, PGM_JTAG, described.elements()))
            return false;
    }
    demo_line("demo: chain read from " + chain_file);

    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGM_PROGRAMMING_MODE mode = PGM_JTAG;
    unsigned long value = 0;
    // From here on the run depends on the file: both the elements and the mode passed to engage
    // come from this read.
    bool ok = programmer.read_cdf(FIO_PATH(chain_file), mode, chain, value, nullptr, true);
    if (ok) {
        programmer.set_hardware(DEMO_HARDWARE_ID);
        programmer.set_progress_func(&demo_on_percent);
        ok = demo_engage(programmer, mode, &chain);
    }
    // Deleted whether or not the engage succeeded; the comparison below uses the models and the
    // images, not the elements.
    for (PGM_CHAIN_ELEMENT* element : chain)
        delete element;

    // What a programmed device holds: the file with the programmed marker cleared by
    // the end step, in user mode.
    bool matches = true;
    for (u32 i = 0; i < 3; ++i) {
        // No null check is needed: the first loop has already returned if a device was unknown.
        const PGMIO_ZELMII_INFO& info = *pgmio_zelmii_info(*PGM_DEVICE_INDEX::lookup_device(CPLDS[i].device));
        std::vector<u16> expected = words_of(cfm[i]);
        // Bit n of the file is bit n mod 8 of byte n / 8 and, low byte first, bit n mod 16 of word
        // n / 16: bit 20 is byte 2 bit 4 and word 1 bit 4. So this clears the very bit set when
        // the image was made.
        expected[info.marker_bit / 16] = static_cast<u16>(expected[info.marker_bit / 16] & ~(1u << (info.marker_bit % 16)));
        matches = matches && !models[i]->in_isp() && models[i]->cfm() == expected &&
                  models[i]->ufm() == words_of(ufm[i]);
    }
    // A configuration device holds its file with bit 13 of word 0x8000 cleared by the end step.
    for (u32 i = 0; i < 2; ++i) {
        std::vector<u16> expected = words_of(config_images[i]);
        // The file's 0xFF5A becomes 0xDF5A.
        expected[CONFIGURATION_WORD] = static_cast<u16>(expected[CONFIGURATION_WORD] & ~(1u << 13));
        matches = matches && !config_models[i]->in_isp() && config_models[i]->words() == expected;
    }
    demo_line(std::string("demo: image matches file (CFM and UFM of the three CPLDs, both configuration devices): ") +
              (matches ? "yes" : "no"));
    ok = ok && matches;
    demo_print_summary("Flash CPLDs", hardware, ok);
    return ok;
}
