/*
 * Builds a virtual board around one FPGA and its flash models, then drives a programmer against it
 * as a host would. The part functions fill in parameters; `add_flash` turns them into models, and
 * `add_loader` wires the models present at that moment to a node on the FPGA's hub, so flashes
 * come first. `load_file` passes the image through a real file on disk into the FPGA's chain
 * element, which `engage` then works from. Board and chain list the same devices in the same
 * order, with `m_position` marking the FPGA.
 */
#include "pfl_rig.h"

#include "engine/dorv_jtag.h"
#include "engine/dorv_progress.h"
#include "parallel_flash/dorv_drive_pfl.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "support/rig_element_file.h"
#include "support/rig_programmer.h"
#include "support/rig_temp_file.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <stdexcept>

namespace {

// Outlives the single rig, unlike `m_hardware`, so rigs built one after another in a process draw
// on the same counter.
std::atomic<u32> g_next_hardware_id{7300};

// A size that is not listed is not rejected: it gets 0x88B0.
u16 kelvo_device_code(u32 mbit)
{
    switch (mbit) {
    case 16: return 0x0016;
    case 32: return 0x0017;
    case 64: return 0x8818;
    case 128: return 0x8901;
    case 256: return 0x891F;
    case 512: return 0x8961;
    case 1024: return 0x887E;
    default: return 0x88B0;
    }
}

// Every `amd_x16` size starts with device code 0x227E, so this second word is what tells the sizes
// apart. Unlisted sizes, 16 and 32 among them, get 0x2248.
u16 amd_extended_id1(u32 mbit)
{
    switch (mbit) {
    case 64: return 0x2210;
    case 128: return 0x2221;
    case 256: return 0x2222;
    case 512: return 0x2223;
    case 1024: return 0x2228;
    default: return 0x2248;
    }
}

}  // namespace

// One Mbit is 2^17 bytes. For 64, bit_width is 7, so the result is 7 - 1 + 17 = 23, or 8 MiB. A
// size that is no power of two is rounded down.
u32 size_log2_of_mbit(u32 mbit) { return static_cast<u32>(std::bit_width(mbit)) - 1 + 17; }

VB_CFI_FLASH_PARAMS kelvo_x16(u32 mbit)
{
    VB_CFI_FLASH_PARAMS p;
    p.name = "KV-" + std::to_string(mbit);
    p.manufacturer = 0x89;
    p.device = kelvo_device_code(mbit);
    p.command_set = 1;
    p.data_width = 16;
    p.interface_code = 1;
    p.size_log2 = size_log2_of_mbit(mbit);
    p.buffer_log2 = mbit >= 1024 ? 10 : 6;
    // 64 Mbit is 8 MiB, which makes 64 blocks of 128 KiB. Functions that start from this part and
    // change the regions must keep the same total.
    p.regions = {{static_cast<u32>((u64(mbit) << 17) / (128 * 1024)), 128 * 1024}};
    p.word_program_log2_us = 5;
    p.buffer_program_log2_us = 8;
    p.block_erase_log2_ms = 7;
    // CFI region descriptors start at 0x2D and take four bytes each, so 0x31 is the first address
    // after a single one. A part whose query lists more regions has to move its table.
    p.pri_address = 0x31;
    p.pri_major = '1';
    p.pri_minor = '3';
    return p;
}

VB_CFI_FLASH_PARAMS amd_x16(u32 mbit)
{
    VB_CFI_FLASH_PARAMS p;
    p.name = "AM-" + std::to_string(mbit);
    p.manufacturer = 0x01;
    p.device = 0x227E;
    p.extended_id1 = amd_extended_id1(mbit);
    p.extended_id2 = 0x0001;
    p.command_set = 2;
    p.data_width = 16;
    p.interface_code = 2;
    p.size_log2 = size_log2_of_mbit(mbit);
    // As a power of two in bytes: 32 at 64 Mbit, 64 at the other sizes. The parts derived from
    // `amd_x16(64)` inherit the 32.
    p.buffer_log2 = mbit == 64 ? 5 : 6;
    p.regions = {{static_cast<u32>((u64(mbit) << 17) / (64 * 1024)), 64 * 1024}};
    p.word_program_log2_us = 4;
    p.buffer_program_log2_us = 7;
    p.block_erase_log2_ms = 7;
    p.pri_address = 0x40;
    p.pri_major = '1';
    p.pri_minor = '3';
    p.pri_bytes[10] = 2;  // bottom boot
    return p;
}

VB_CFI_FLASH_PARAMS amd_top_boot_x16()
{
    VB_CFI_FLASH_PARAMS p = amd_x16(64);
    // 127 * 64 KiB + 8 * 8 KiB is 8 MiB again: the last 64-KiB sector is split into eight.
    p.regions = {{127, 64 * 1024}, {8, 8 * 1024}};
    p.pri_bytes[10] = 3;
    return p;
}

VB_CFI_FLASH_PARAMS area_x16()
{
    VB_CFI_FLASH_PARAMS p = kelvo_x16(512);
    p.device = 0x887E;
    p.command_set = 0x0200;
    p.buffer_log2 = 10;
    p.buffer_program_log2_us = 5;  // fast enough for the state machine's shortened pulse
    return p;
}

VB_CFI_FLASH_PARAMS maker20_x16()
{
    VB_CFI_FLASH_PARAMS p = kelvo_x16(128);
    p.manufacturer = 0x20;
    p.device = 0x8838;
    p.command_set = 3;
    // 127 * 128 KiB + 4 * 32 KiB gives the 16 MiB of a 128-Mbit part.
    p.regions = {{127, 128 * 1024}, {4, 32 * 1024}};
    p.regions_from_top = true;
    p.pri_address = 0x35;  // after the two region descriptors
    return p;
}

VB_CFI_FLASH_PARAMS maker20_x32(u16 device)
{
    const bool small = device == 0x8839 || device == 0x883A;
    const bool top = device == 0x8838 || device == 0x883A;
    VB_CFI_FLASH_PARAMS p = kelvo_x16(small ? 16 : 32);
    p.manufacturer = 0x20;
    p.device = device;
    p.command_set = 3;
    p.data_width = 32;
    p.interface_code = 3;
    p.buffer_log2 = 6;
    p.word_program_log2_us = 6;
    p.buffer_program_log2_us = 8;  // within the database's 320-us buffer pulse
    // The lists run from the bottom up and fill the part exactly: 64 + 1984 KiB is 2 MiB for the
    // small one, 64 + 64 + 3968 KiB is 4 MiB for the other.
    if (small)
        p.regions = {{8, 8 * 1024}, {31, 64 * 1024}};
    else
        p.regions = {{4, 16 * 1024}, {8, 8 * 1024}, {62, 64 * 1024}};
    // Top parts have the same blocks in mirrored order, with the small ones at the high addresses.
    if (top)
        std::reverse(p.regions.begin(), p.regions.end());
    // The query reports a single region, unlike the real layout above, so the table address 0x31
    // taken over from `kelvo_x16` still fits.
    p.query_regions = {{small ? 32u : 64u, 64 * 1024}};
    return p;
}

VB_CFI_FLASH_PARAMS amd_maker89_x16()
{
    VB_CFI_FLASH_PARAMS p = amd_x16(64);
    p.manufacturer = 0x89;
    p.extended_id1 = 0;
    p.extended_id2 = 0;
    p.regions = {{1024, 8 * 1024}};  // small sectors keep the tests short
    return p;
}

VB_CFI_FLASH_PARAMS amd_old_top_boot_x16()
{
    VB_CFI_FLASH_PARAMS p = amd_x16(64);
    p.device = 0x22C4;
    p.extended_id1 = 0;
    p.extended_id2 = 0;
    p.regions = {{127, 64 * 1024}, {8, 8 * 1024}};
    p.regions_from_top = true;
    p.pri_minor = '0';
    // Replacing the whole vector also clears the boot type 2 that `amd_x16` stored in byte 10.
    p.pri_bytes = std::vector<u8>(14, 0);  // version 1.0: no boot-type byte
    return p;
}

VB_CFI_FLASH_PARAMS kelvo_x8_late_pri()
{
    VB_CFI_FLASH_PARAMS p = kelvo_x16(16);
    p.data_width = 8;
    p.interface_code = 0;
    p.buffer_log2 = 0;
    p.query_packed = true;
    p.pri_address = 0x90;
    return p;
}

VB_CFI_FLASH_PARAMS kelvo_x8(u32 mbit, bool packed)
{
    // The base is the AMD-style part, so command set 2 and the 64-KiB sectors stay in force; only
    // the IDs, bus, buffer, timing and query form change.
    VB_CFI_FLASH_PARAMS p = amd_x16(mbit);
    p.name = "AM8-" + std::to_string(mbit);
    p.device = 0x00DA;
    p.extended_id1 = 0;
    p.extended_id2 = 0;
    p.data_width = 8;
    p.interface_code = 0;
    p.buffer_log2 = 0;
    p.word_program_log2_us = 3;  // within the database's 9 µs pulse
    p.query_packed = packed;
    return p;
}

std::vector<u8> flash_image(u32 mbit, u64 data_bytes, u8 seed)
{
    std::vector<u8> image(u64(mbit) << 17, 0xFF);
    // A xorshift generator would stay at zero forever. An 8-bit seed cannot cancel this constant,
    // so the state never starts there. Equal seeds give equal bytes whatever the image size.
    u32 x = 0x9E3779B9u ^ seed;
    for (u64 i = 0; i < data_bytes && i < image.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<u8>(x);
    }
    return image;
}

PFL_RIG::PFL_RIG(std::string fpga_name, bool leading_device)
    : m_position(leading_device ? 1 : 0),
      m_chain(leading_device ? std::vector<std::string>{"GEN-X8", fpga_name} : std::vector<std::string>{fpga_name})
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    m_families = DORV_DRIVE_FAMILIES::builtin();
    m_fpga = std::make_unique<VB_FPGA_SRAM_MODEL>(vb_sram_fpga_params(fpga_name));
    fpga = m_fpga.get();
    // The FPGA must join the board second here, because the chain already names GEN-X8 first and
    // `m_position` is 1.
    if (leading_device)
        board.add_basic_device("GEN-X8", 8, PGM_DEVICE_INDEX::lookup_device("GEN-X8")->jtag_info().first_idcode());
    board.add_device(*m_fpga);
}

namespace {

// Adds each device to the board and its name to the list in step. The position is the number of
// names before the FPGA, so two neighbours in front give 2.
PGM_CHAIN placed_chain(VB_BOARD& board, VB_FPGA_SRAM_MODEL& fpga, const ROAD_PLACEMENT& placement,
                       const std::string& fpga_name, u32* position)
{
    std::vector<std::string> names;
    road_add_neighbour(board, placement.before, names);
    *position = static_cast<u32>(names.size());
    names.push_back(fpga_name);
    board.add_device(fpga);
    road_add_neighbour(board, placement.after, names);
    return PGM_CHAIN(names);
}

}  // namespace

// `m_chain` is initialised through a call that uses `board` and `m_fpga` and writes `m_position`.
// This relies on all three being declared before `m_chain`: a later `m_position` would be reset to
// 0 by its own initialiser.
PFL_RIG::PFL_RIG(const ROAD_PLACEMENT& placement, std::string fpga_name)
    : m_fpga(std::make_unique<VB_FPGA_SRAM_MODEL>(vb_sram_fpga_params(fpga_name))),
      m_chain(placed_chain(board, *m_fpga, placement, fpga_name, &m_position))
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    m_families = DORV_DRIVE_FAMILIES::builtin();
    fpga = m_fpga.get();
}

PFL_RIG::~PFL_RIG()
{
    RIG_PROGRESS<PFL_RIG>::forget(this);
    if (!m_file.empty())
        std::remove(m_file.c_str());
}

VB_CFI_FLASH& PFL_RIG::add_flash(VB_CFI_FLASH_PARAMS params)
{
    // The models are held by pointer, so references returned earlier stay valid when the vector
    // grows.
    flashes.push_back(std::make_unique<VB_CFI_FLASH>(std::move(params)));
    return *flashes.back();
}

VB_PFL_NODE& PFL_RIG::add_loader(VB_PFL_NODE_PARAMS params, bool pairs)
{
    std::vector<VB_PFL_FLASH_SLOT> slots;
    // With `pairs`, flashes 0 and 1 share a slot, and an odd last one gets a slot with a null
    // partner. Without it, each flash has a slot of its own.
    for (u32 i = 0; i < flashes.size(); i += pairs ? 2 : 1)
        slots.push_back({flashes[i].get(), pairs && i + 1 < flashes.size() ? flashes[i + 1].get() : nullptr});
    m_node = std::make_unique<VB_PFL_NODE>(params, std::move(slots));
    node = m_node.get();
    m_fpga->hub().add_node(*m_node);
    return *m_node;
}

bool PFL_RIG::load_file(const std::vector<PFL_FLASH_SECTION>& sections, bool initiate_configuration)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = element().get_name();
    file.options["pfl"] = 1;
    file.options["cfi_page"] = 0;
    if (initiate_configuration)
        file.options["initiate_configuration"] = 1;
    for (const PFL_FLASH_SECTION& s : sections) {
        auto& section = file.add_flash_section(s.device, s.operations, s.data, u64(s.data.size()) * 8, 0, s.flash_index);
        if (s.pfl_ip_version != 0)
            section.options["pfl_ip_version"] = s.pfl_ip_version;
        for (const auto& p : s.partitions)
            section.partitions.push_back(p);
    }
    // A rig that writes a second file removes its first.
    if (!m_file.empty())
        std::remove(m_file.c_str());
    // Stored before the write, so the destructor also removes a file left behind when writing
    // throws.
    m_file = rig_temp_file("pfl_rig");
    std::string error;
    // A failed write throws, while the outcome of reading the file back is the return value that
    // tests assert on.
    if (!file.write(FIO_PATH(m_file), &error))
        throw std::runtime_error(error);
    return rig_host_reads_file(element(), m_file, false);
}

void PFL_RIG::register_hardware()
{
    // `engage` and the name queries all call this first, so repeated calls must leave the existing
    // registration alone.
    if (m_hardware)
        return;
    rig_register_hardware<PFL_RIG>(m_hardware, g_next_hardware_id, board, programmer);
    programmer.set_drive_families(&m_families);
}

bool PFL_RIG::engage()
{
    register_hardware();
    // Needs a name: it has to live until `engage` returns, and an unnamed temporary would end
    // before the programmer runs.
    const RIG_PROGRESS<PFL_RIG>::RUNNING running(this);
    return programmer.engage(PGM_JTAG, m_chain.get(), false, nullptr);
}

std::string PFL_RIG::cfi_name()
{
    // The name queries work without a loaded file, since they need only the hardware and the
    // chain.
    register_hardware();
    return programmer.get_cfi_name(m_chain.elements(), m_position);
}

std::vector<std::string> PFL_RIG::cfi_names(u32 n)
{
    register_hardware();
    std::vector<std::string> names;
    programmer.get_cfi_name_list(&names, m_chain.elements(), m_position, n);
    return names;
}

u32 PFL_RIG::n_cfi_flash()
{
    register_hardware();
    return programmer.get_n_cfi_flash(m_chain.elements(), m_position);
}

std::vector<POSTED> PFL_RIG::messages() const
{
    // `texts` and `has_text` build on this filtered list, so the last text is the closing result
    // and not a time line.
    return posted_without_time_lines(recorder);
}

std::vector<std::string> PFL_RIG::texts() const
{
    std::vector<std::string> out;
    for (const POSTED& p : messages())
        out.push_back(p.text);
    return out;
}

bool PFL_RIG::has_text(const std::string& text) const
{
    for (const POSTED& p : messages())
        if (p.text == text)
            return true;
    return false;
}
