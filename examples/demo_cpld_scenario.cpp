// Scenario: a host writes programming files for two VANQ2 configuration devices and a
// ZELMAE CPLD and a chain-description file for a four-device chain (those three and
// an FPGA that stays in BYPASS), reads the chain back, programs and verifies the
// devices in the file's mode, then examines them: the images read back are the files'
// (a VANQ2 reports its completion bit set).
#include "examples/demo_engage.h"
#include "examples/demo_chain_file.h"
#include "examples/demo_hardware.h"
#include "examples/demo_output.h"
#include "examples/demo_programming_file.h"
#include "examples/demo_scenarios.h"
#include "examples/demo_temp_folder.h"

#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_vanq2_silicon_ids.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "prog_fileio/pgmio_zelmae_info.h"
#include "scan_client/scan_client.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/vanq2_model.h"
#include "virtual_board/models/zelmae_model.h"
#include "virtual_board/vb_board.h"

#include <string>
#include <vector>

namespace {

constexpr u32 DEMO_HARDWARE_ID = 2;
constexpr u32 VANQ2_WORDS = VB_VANQ2_MODEL::WORDS;
const char* const ZELMAE = "ZLE-C28";

std::vector<u8> pattern(size_t n, u8 seed)
{
    std::vector<u8> bytes(n);
    for (size_t k = 0; k < n; ++k)
        bytes[k] = static_cast<u8>(k * 167 + seed + (k >> 9));
    return bytes;
}

bool write_file(DEMO_TEMP_FOLDER& folder, const std::string& path, const char* device, std::vector<u8> bytes,
                u64 bits)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = device;
    file.operation_mask = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    file.set_device_data(std::move(bytes), bits);
    if (!demo_write_programming_file(folder, file, path))
        return false;
    return true;
}

VB_VANQ2_MODEL make_vanq2(const char* name)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
    const std::string id = pgm_vanq2_silicon_ids(*device).back();
    VB_VANQ2_PARAMS p;
    p.part_name = name;
    p.idcode = device->jtag_info().first_idcode();
    p.silicon_id = (u32{static_cast<u8>(id[0])} << 24) | (u32{static_cast<u8>(id[1])} << 16) |
                   (u32{static_cast<u8>(id[2])} << 8) | static_cast<u32>(std::stoul(id.substr(3), nullptr, 16));
    p.erase_us = 200000;
    return VB_VANQ2_MODEL(p);
}

// The device's factory row: its silicon ID as information words 0..11 (8 characters
// and a 32-bit number whose low bytes are the timing codes), for the plain row order:
// word k at bit (k >> 1) mod R of row words s, s + 5, ..., s + 35 with
// s = (k odd ? 40 : 0) + k / 2R; bit b of row word w at (R - b - 1)·80 + 79 - w for
// the upper half of the rows, H·80 + G + b·80 + 79 - w for the lower half.
std::vector<u8> factory_row(const PGMIO_ZELMAE_INFO& info, const std::string& text, u32 number)
{
    std::vector<u32> id;
    for (char c : text)
        id.push_back(static_cast<u8>(c));
    for (u32 i = 0; i < 4; ++i)
        id.push_back((number >> (8 * i)) & 0xFF);
    std::vector<u32> words(info.words_per_address(), 0);
    for (u32 k = 0; k < id.size(); ++k)
        for (u32 m = 0; m < 8; ++m)
            if ((id[k] >> (7 - m)) & 1u)
                words[((k & 1) ? 40 : 0) + k / (2 * info.rows) + 5 * m] |= 1u << ((k >> 1) % info.rows);
    const u32 r = info.rows, h = r / 2, g = info.gia;
    std::vector<u8> reg((info.register_bits() + 7) / 8, 0);
    for (u32 w = 0; w < 80; ++w)
        for (u32 b = 0; b < r; ++b)
            if ((words[w] >> b) & 1u) {
                const u32 bit = b >= h ? (r - b - 1) * 80 + 79 - w : h * 80 + g + b * 80 + 79 - w;
                reg[bit / 8] |= static_cast<u8>(1u << (bit % 8));
            }
    return reg;
}

VB_ZELMAE_MODEL make_zelmae(const PGMIO_ZELMAE_INFO& info)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(ZELMAE);
    VB_ZELMAE_PARAMS p;
    p.part_name = ZELMAE;
    p.idcode = device->jtag_info().first_idcode();
    p.address_bits = info.address_bits;
    p.data_bits = info.register_bits();
    p.addresses = info.addresses;
    p.tprogram_us = 14000;  // the pulse times its timing codes (0x46) give
    p.terase_us = 30000;
    VB_ZELMAE_MODEL model(p);
    model.set_raw(info.addresses, factory_row(info, "ZLE-C28 ", 0x00C28046));
    return model;
}

// Examine: every element of the chain asked to examine, nothing else.
bool examine(DORV_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (PGM_CHAIN_ELEMENT* element : chain)
        if (element->get_operation_mask() != 0)
            element->set_operation_mask(PGM_OP_EXAMINE);
    return demo_engage(programmer, mode, &chain);
}

bool same_as_file(const PGM_CHAIN_ELEMENT& element, const std::vector<u8>& file)
{
    const PGMIO_BITFIELD* read = element.get_bitfield();
    return read != nullptr && read->name() == "Programmer" && read->get_byte_size() == file.size() &&
           std::equal(file.begin(), file.end(), read->get_base_address());
}

}  // namespace

bool demo_run_cpld_scenario(DEMO_TEMP_FOLDER& folder)
{
    demo_line("== EEPROM configuration devices and a CPLD: VQ2-C64, VQ2-C64L, HV5F30 (bypassed), ZLE-C28");
    const PGMIO_ZELMAE_INFO& zinfo = pgmio_zelmae_records(ZELMAE).front();
    VB_BOARD board;
    VB_VANQ2_MODEL first = make_vanq2("VQ2-C64");
    VB_VANQ2_MODEL second = make_vanq2("VQ2-C64L");
    VB_FPGA_SRAM_MODEL fpga(vb_sram_fpga_params("HV5F30"));
    VB_ZELMAE_MODEL cpld = make_zelmae(zinfo);
    board.add_device(first);
    board.add_device(second);
    board.add_device(fpga);
    board.add_device(cpld);
    DEMO_HARDWARE hardware(DEMO_HARDWARE_ID, board);
    if (!hardware.ok()) {
        demo_error("demo: " + hardware.error());
        return false;
    }

    const std::string file_a = (folder.path() / "vq2_c64.dpf").string();
    const std::string file_b = (folder.path() / "vq2_c64l.dpf").string();
    const std::string file_z = (folder.path() / "zle_c28.dpf").string();
    const std::string chain_file = (folder.path() / "cpld_board.cdf").string();
    std::vector<u8> image_a = pattern(VANQ2_WORDS * 8, 1);
    std::vector<u8> image_b = pattern(VANQ2_WORDS * 8, 2);
    // A VANQ2 image leaves its tool with the completion bit (bit 30 of word 0) set.
    image_a[3] |= 0x40;
    image_b[3] |= 0x40;
    // A ZELMAE image holds only the bits its words can take.
    std::vector<u8> image_z = pattern(zinfo.image_bits() / 8, 3);
    for (size_t at = 0; at + 4 <= image_z.size(); at += 4)
        for (u32 b = 0; b < 4; ++b)
            image_z[at + b] &=
                static_cast<u8>(zinfo.word_mask(static_cast<u32>((at / 4) % zinfo.words_per_address())) >> (8 * b));
    if (!write_file(folder, file_a, "VQ2-C64", image_a, u64{VANQ2_WORDS} * 64) ||
        !write_file(folder, file_b, "VQ2-C64L", image_b, u64{VANQ2_WORDS} * 64) ||
        !write_file(folder, file_z, ZELMAE, image_z, zinfo.image_bits()))
        return false;

    DORV_PROGRAMMER programmer;
    {
        PGM_CHAIN described{"VQ2-C64", "VQ2-C64L", "HV5F30", ZELMAE};
        const std::string files[] = {file_a, file_b, "", file_z};
        for (u32 i = 0; i < described.size(); ++i) {
            if (files[i].empty())
                continue;
            described[i]->set_operation_mask(PGM_OP_PROGRAM | PGM_OP_VERIFY);
            described[i]->m_file_path = FIO_PATH(files[i]);
        }
        if (!demo_write_chain_file(folder, programmer, chain_file, PGM_JTAG, described.elements()))
            return false;
    }
    demo_line("demo: chain read from " + chain_file);

    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGM_PROGRAMMING_MODE mode = PGM_JTAG;
    unsigned long value = 0;
    bool ok = programmer.read_cdf(FIO_PATH(chain_file), mode, chain, value, nullptr, true);
    if (ok) {
        programmer.set_hardware(DEMO_HARDWARE_ID);
        programmer.set_progress_func(&demo_on_percent);
        ok = demo_engage(programmer, mode, &chain);
    }
    if (ok) {
        demo_line("demo: examining the devices");
        ok = examine(programmer, mode, chain);
    }
    const bool examined = ok && chain.size() == 4 && same_as_file(*chain[0], image_a) &&
                          same_as_file(*chain[1], image_b) && same_as_file(*chain[3], image_z);
    for (PGM_CHAIN_ELEMENT* element : chain)
        delete element;

    demo_line(std::string("demo: the images read back are the files': ") + (examined ? "yes" : "no"));
    ok = ok && examined;
    demo_print_summary("EEPROM devices and CPLD", hardware, ok);
    return ok;
}
