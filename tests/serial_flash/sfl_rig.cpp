/*
 * Builds a virtual board and the host's matching device list side by side, then runs the
 * programmer against them. Devices are added first; the first use of the chain freezes the list,
 * and naming a file already uses it. A position is an index into the host's list and is the key
 * that ties together the FPGA, loader node, flashes, image and file. Images are kept in file byte
 * order and reversed bit by bit when flash contents are read back. Engage and the name queries
 * register the hardware first and may run on the board's virtual clock.
 */
#include "sfl_rig.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "serial_flash/dorv_sfl_algorithm.h"
#include "support/bit_reversed.h"
#include "support/posted_messages.h"
#include "support/rig_board_device.h"
#include "support/rig_element_file.h"
#include "support/rig_programmer.h"
#include "support/rig_temp_file.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/vb_board_clock.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace {

// Shared by all rigs of the process and handed to the registration helper, so it is not reset with
// a rig.
std::atomic<u32> g_next_hardware_id{7600};

}  // namespace

SFL_RIG::SFL_RIG()
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
}

SFL_RIG::~SFL_RIG()
{
    // Progress reporting refers to the rig by its address, so the link is dropped before the
    // members go.
    RIG_PROGRESS<SFL_RIG>::forget(this);
    // Every board test of the road: the loader saw only well-formed transactions.
    if (expect_no_protocol_errors) {
        // The map holds plain pointers into m_nodes, which is still alive while the destructor's
        // body runs.
        for (const auto& [position, node] : m_node) {
            EXPECT_EQ(node->protocol_errors(), 0u) << "the loader node at position " << position;
        }
    }
    for (const auto& [position, file] : m_files)
        std::remove(file.c_str());
}

// Returns the index in the host's chain, not on the board: with an undescribed dummy between two
// FPGAs, they are still positions 0 and 1. Without a loader the flash parts are ignored and the
// position gets no flash entry.
u32 SFL_RIG::add_fpga(std::optional<VB_SFL_LOADER_PARAMS> loader, const std::vector<std::string>& flash_parts)
{
    const u32 position = static_cast<u32>(m_devices.size());
    VB_FPGA_SRAM_PARAMS params = vb_sram_fpga_params(FPGA);
    if (!m_full_configuration)
        params.config_bits = 1024;
    // Models, nodes and flashes are held by unique_ptr, so the references and plain pointers taken
    // here stay valid when the vectors grow.
    m_fpgas.push_back(std::make_unique<VB_FPGA_SRAM_MODEL>(params));
    VB_FPGA_SRAM_MODEL& model = *m_fpgas.back();
    board.add_device(model);
    m_devices.push_back(FPGA);
    m_fpga[position] = &model;
    if (loader) {
        m_nodes.push_back(std::make_unique<VB_SFL_LOADER_NODE>(*loader));
        VB_SFL_LOADER_NODE& node = *m_nodes.back();
        model.hub().add_node(node);
        m_node[position] = &node;
        for (u32 cs = 0; cs < flash_parts.size(); ++cs) {
            if (flash_parts[cs].empty()) {
                // The null entry keeps the index equal to the chip select: {"", "VANQS4"} puts the
                // flash at index 1. Asking flash() for the empty one would dereference null.
                m_flash[position].push_back(nullptr);
                continue;
            }
            m_flashes.push_back(std::make_unique<VB_SPI_NOR_FLASH>(spi_nor_variant(flash_parts[cs])));
            m_flashes.back()->set_time_scale_percent(m_time_percent);
            node.attach_flash(cs, *m_flashes.back());
            m_flash[position].push_back(m_flashes.back().get());
        }
    }
    return position;
}

u32 SFL_RIG::add_other(const std::string& device_name)
{
    rig_add_basic_device(board, device_name);
    m_devices.push_back(device_name);
    return static_cast<u32>(m_devices.size() - 1);
}

void SFL_RIG::add_dummy() { board.add_hidden_basic_device("DUMMY", 1, std::nullopt); }

void SFL_RIG::add_described_dummy()
{
    board.add_hidden_basic_device(PGM_DUMMY_PART_NAME, 1, std::nullopt);
    m_devices.push_back(PGM_DUMMY_PART_NAME);
}

// The bytes are the low eight bits of a 32-bit xorshift sequence, so the same arguments give the
// same image. Data that would run past the end is cut off at `bytes`.
std::vector<u8> SFL_RIG::make_image(u64 bytes, u64 used, u8 seed, u64 at)
{
    std::vector<u8> image(bytes, 0xFF);
    // The seed is repeated in all four bytes: 3 gives 0x03030303 and a start of 0x9D347ABA. The
    // constant's bytes differ from one another, so no seed can make x zero, a state that xorshift
    // would never leave.
    u32 x = 0x9E3779B9u ^ (seed * 0x01010101u);
    for (u64 i = at; i < at + used && i < bytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<u8>(x);
    }
    return image;
}

void SFL_RIG::set_file(u32 position, const std::string& flash_device, u32 operations, const std::vector<u8>& image,
                       std::map<std::string, u32> options)
{
    // Kept for image(), which tests compare with the flash; set_raw_file stores nothing here.
    m_images[position] = image;
    const std::string path = rig_temp_file("sfl_rig");
    const std::vector<u8> bytes = file_bytes(flash_device, operations, image, std::move(options));
    rig_write_bytes(path, bytes);
    // A second file at a position replaces the first, which goes.
    if (const auto old = m_files.find(position); old != m_files.end())
        std::remove(old->second.c_str());
    m_files[position] = path;
    // The file must exist before the host reads it. This call also builds the chain if nothing has
    // yet, so devices have to be added earlier. A refusal here throws, whereas set_raw_file
    // reports it as false.
    if (!rig_host_reads_file(*chain()[position], path, true))
        throw std::runtime_error("the host could not read " + path);
}

bool SFL_RIG::set_raw_file(u32 position, const std::vector<u8>& bytes)
{
    const std::string path = rig_temp_file("sfl_rig");
    rig_write_bytes(path, bytes);
    // A second file at a position replaces the first, which goes.
    if (const auto old = m_files.find(position); old != m_files.end())
        std::remove(old->second.c_str());
    m_files[position] = path;
    return rig_host_reads_file(*chain()[position], path, true);
}

std::vector<u8> SFL_RIG::file_bytes(const std::string& flash_device, u32 operations, const std::vector<u8>& image,
                                    std::map<std::string, u32> options)
{
    // The "sfl" option is set before the caller's options are applied, so a caller can override
    // it.
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = FPGA;
    file.options["sfl"] = 1;
    PGMIO_PROGRAMMING_FILE::SECTION& section =
        file.add_flash_section(flash_device, operations, image, static_cast<u64>(image.size()) * 8);
    // The image's own settings go with its flash section, the element's with the file.
    for (const auto& [key, value] : options)
        if (key.rfind("sfl_", 0) == 0)
            section.options[key] = value;
        else
            file.options[key] = value;
    return file.to_bytes();
}

// Takes up to a whole flash before moving to the next chip select. An empty chip select or the
// last flash ends the reading, so the result can be shorter than asked, and empty for a position
// without flashes.
std::vector<u8> SFL_RIG::read_back(u32 position, u64 bytes)
{
    std::vector<u8> out;
    out.reserve(bytes);
    if (m_flash.count(position) == 0)
        return out;
    for (VB_SPI_NOR_FLASH* f : m_flash.at(position)) {
        if (out.size() >= bytes || f == nullptr)
            break;
        const u64 n = std::min<u64>(bytes - out.size(), f->variant().size_bytes);
        // A flash byte of 0x80 comes back as 0x01, the order used in the images.
        for (u8 b : f->read_range(0, n))
            out.push_back(reverse8(b));
    }
    return out;
}

PGM_CHAIN& SFL_RIG::chain()
{
    // Built once from the devices known at that moment; one added later is on the board but not in
    // this chain.
    if (!m_chain)
        m_chain = std::make_unique<PGM_CHAIN>(m_devices);
    return *m_chain;
}

void SFL_RIG::register_hardware()
{
    rig_register_hardware<SFL_RIG>(m_hardware, g_next_hardware_id, board, programmer);
}

std::string SFL_RIG::flash_name(u32 position, u32* code, u32* memory_info)
{
    // Must come first, because m_hardware is dereferenced below.
    register_hardware();
    VB_BOARD_CLOCK clock(board);
    // Declared after the clock it refers to, so it is destroyed first and never outlives it. When
    // board_clock is off it stays empty.
    std::optional<GEN_SCOPED_CLOCK> scoped;
    if (board_clock)
        scoped.emplace(clock);
    DORV_SFL_ALGORITHM algorithm(&programmer, chain().get(), m_hardware->chain(), m_hardware->id());
    return algorithm.read_flash_name(position, code, memory_info);
}

std::string SFL_RIG::jic_name(u32 position)
{
    register_hardware();
    VB_BOARD_CLOCK clock(board);
    std::optional<GEN_SCOPED_CLOCK> scoped;
    if (board_clock)
        scoped.emplace(clock);
    return programmer.get_jic_device_name_from_id(*chain().get(), position);
}

bool SFL_RIG::engage()
{
    register_hardware();
    VB_BOARD_CLOCK clock(board);
    std::optional<GEN_SCOPED_CLOCK> scoped;
    if (board_clock)
        scoped.emplace(clock);
    // Lives until engage returns, tying progress reports to this rig for just that run.
    const RIG_PROGRESS<SFL_RIG>::RUNNING running(this);
    return programmer.engage(PGM_JTAG, chain().get(), false, nullptr);
}

std::vector<std::string> SFL_RIG::texts() const
{
    return texts_without_time_lines(recorder);
}

std::vector<u32> SFL_RIG::ids() const { return recorder.ids(); }

bool SFL_RIG::handles_released() const
{
    return rig_board_released(board);
}
