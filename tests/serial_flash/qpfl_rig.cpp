/*
 * Builds a simulated board and runs the real programmer against it. Adding devices fills both the
 * board and the list of names from which the chain is built, so all of them must be added before
 * the first file is set or engage is called. Files are written to temporary paths and read through
 * the host's reader; engage then runs the chain under the board's clock while the recorder
 * collects the messages. The flash contents can be set and read in file order at any time, and the
 * destructor makes a last check on the loader nodes.
 */
#include "qpfl_rig.h"

#include "base_general/gen_clock.h"
#include "debughub_api/sld_api.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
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

std::atomic<u32> g_next_hardware_id{7900};

}  // namespace

QPFL_RIG::QPFL_RIG()
{
    // Neither call takes the rig: both act on state shared by the process, so each rig begins by
    // setting it up afresh.
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
}

QPFL_RIG::~QPFL_RIG()
{
    RIG_PROGRESS<QPFL_RIG>::forget(this);
    // Every board test of the road: the loader saw only well-formed transactions.
    if (expect_no_protocol_errors) {
        // The nodes are members and still exist in the destructor's body. EXPECT records a failure
        // without throwing, so the temporary files below are removed all the same.
        for (const auto& [position, node] : m_node) {
            EXPECT_EQ(node->protocol_errors(), 0u) << "the loader node at position " << position;
        }
    }
    for (const auto& [position, file] : m_files)
        std::remove(file.c_str());
}

u32 QPFL_RIG::add_fpga(std::optional<VB_QPFL_LOADER_PARAMS> loader, const std::vector<std::string>& flash_parts)
{
    std::vector<VB_SPI_NOR_VARIANT> parts;
    for (const std::string& name : flash_parts)
        parts.push_back(spi_nor_variant(name));
    return add_fpga_parts(loader, parts);
}

u32 QPFL_RIG::add_fpga_parts(std::optional<VB_QPFL_LOADER_PARAMS> loader, const std::vector<VB_SPI_NOR_VARIANT>& flashes)
{
    // The position is the index in m_devices, taken before this device is added. A dummy from
    // add_dummy is not in that list and does not shift it.
    const u32 position = static_cast<u32>(m_devices.size());
    VB_FPGA_SRAM_PARAMS params = vb_sram_fpga_params(FPGA);
    params.config_bits = 1024;
    // Models, nodes and flashes are held by unique_ptr so that their addresses stay valid as the
    // vectors grow; the maps and the hook below keep plain pointers and references to them.
    m_fpgas.push_back(std::make_unique<VB_FPGA_SRAM_MODEL>(params));
    VB_FPGA_SRAM_MODEL& model = *m_fpgas.back();
    board.add_device(model);
    m_devices.push_back(FPGA);
    m_fpga[position] = &model;
    // Without a loader the flash list is ignored, and node() and flash() throw for this position.
    if (loader) {
        m_nodes.push_back(std::make_unique<VB_QPFL_LOADER_NODE>(*loader));
        VB_QPFL_LOADER_NODE& node = *m_nodes.back();
        model.hub().add_node(node);
        m_node[position] = &node;
        for (const VB_SPI_NOR_VARIANT& part : flashes) {
            m_flashes.push_back(std::make_unique<VB_SPI_NOR_FLASH>(part));
            node.attach_flash(*m_flashes.back());
            m_flash[position].push_back(m_flashes.back().get());
        }
        // Initiating configuration starts the FPGA from its first flash.
        if (!m_flash[position].empty()) {
            VB_SPI_NOR_FLASH* first = m_flash[position].front();
            // `first` is captured by value because the local pointer is gone by the time the hook
            // runs; the reference to the model stays good as long as m_fpgas owns it.
            node.set_configure_hook([&model, first] {
                model.set_configuration_flash(first);
                model.start_from_flash();
            });
        }
    }
    return position;
}

u32 QPFL_RIG::add_other(const std::string& device_name)
{
    rig_add_basic_device(board, device_name);
    m_devices.push_back(device_name);
    return static_cast<u32>(m_devices.size() - 1);
}

void QPFL_RIG::add_dummy() { board.add_hidden_basic_device("DUMMY", 1, std::nullopt); }

// Takes a place in the chain, unlike add_dummy, so the next device's position is one higher.
void QPFL_RIG::add_described_dummy()
{
    board.add_hidden_basic_device(PGM_DUMMY_PART_NAME, 1, std::nullopt);
    m_devices.push_back(PGM_DUMMY_PART_NAME);
}

// The same seed gives the same bytes, so a test can rebuild what it expects; data that would run
// past the image is cut off.
std::vector<u8> QPFL_RIG::make_image(u64 bytes, u64 used, u8 seed, u64 at)
{
    std::vector<u8> image(bytes, 0xFF);
    // Multiplying repeats the seed in all four bytes (5 gives 0x05050505). The constant's bytes
    // differ from each other, so the result is never 0, a state the shifts below could not leave.
    u32 x = 0x9E3779B9u ^ (seed * 0x01010101u);
    for (u64 i = at; i < at + used && i < bytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<u8>(x);
    }
    return image;
}

std::vector<u8> QPFL_RIG::file_bytes(const std::string& flash_device, u32 operations, const std::vector<u8>& image,
                                     const std::vector<QPFL_PARTITION>& partitions, std::map<std::string, u32> options)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = FPGA;
    file.options["qpfl"] = 1;
    // Applied after the "qpfl" default, so a caller's options can override it.
    for (const auto& [key, value] : options)
        file.options[key] = value;
    file.add_flash_section(flash_device, operations, image, static_cast<u64>(image.size()) * 8);
    for (const QPFL_PARTITION& p : partitions)
        file.add_device_partition(p.start, p.bytes, p.operations, p.name);
    return file.to_bytes();
}

void QPFL_RIG::set_file(u32 position, const std::string& flash_device, u32 operations, const std::vector<u8>& image,
                        const std::vector<QPFL_PARTITION>& partitions, std::map<std::string, u32> options)
{
    // A refused file throws, so a mistake in a test's setup cannot pass for the engage failure
    // that the test expects.
    m_images[position] = image;
    if (!set_raw_file(position, file_bytes(flash_device, operations, image, partitions, std::move(options))))
        throw std::runtime_error("the host could not read the file");
}

bool QPFL_RIG::set_raw_file(u32 position, const std::vector<u8>& bytes)
{
    const std::string path = rig_temp_file("qpfl_rig");
    rig_write_bytes(path, bytes);
    // The map holds one path per position, so the file it replaces is removed here; the destructor
    // would no longer know it. The new path is recorded before the read, so a refused file is
    // cleaned up too.
    if (m_files.count(position) != 0)
        std::remove(m_files[position].c_str());
    m_files[position] = path;
    return rig_host_reads_file(*chain()[position], path, true);
}

std::vector<u8> QPFL_RIG::read_back(u32 position, u64 first, u64 bytes)
{
    const std::vector<VB_SPI_NOR_FLASH*>& flashes = m_flash.at(position);
    const u64 n = flashes.size();
    std::vector<u8> out;
    out.reserve(bytes);
    // With two flashes, file byte 5 comes from flash 1 at address 2. At least one flash is needed,
    // since n is the divisor.
    for (u64 i = first; i < first + bytes; ++i)
        out.push_back(reverse8(flashes[i % n]->peek(i / n)));
    return out;
}

void QPFL_RIG::preload(u32 position, const std::vector<u8>& bytes, u64 first, u64 n_bytes)
{
    const std::vector<VB_SPI_NOR_FLASH*>& flashes = m_flash.at(position);
    const u64 n = flashes.size();
    // `bytes` is indexed by file offset, not from `first`: writing 0x1800 bytes from 0x1800 needs
    // a vector of at least 0x3000.
    for (u64 i = first; i < first + n_bytes; ++i)
        flashes[i % n]->poke(i / n, reverse8(bytes[i]));
}

PGM_CHAIN& QPFL_RIG::chain()
{
    // Built once, on first use, from the devices known then; one added later would be missing from
    // it.
    if (!m_chain)
        m_chain = std::make_unique<PGM_CHAIN>(m_devices);
    return *m_chain;
}

void QPFL_RIG::register_hardware()
{
    rig_register_hardware<QPFL_RIG>(m_hardware, g_next_hardware_id, board, programmer);
}

std::string QPFL_RIG::flash_name(u32 position)
{
    register_hardware();
    // The scoped clock is declared after the clock it uses, so it is destroyed first.
    VB_BOARD_CLOCK clock(board);
    GEN_SCOPED_CLOCK scoped(clock);
    return programmer.get_qpfl_device_name(*chain().get(), position);
}

bool QPFL_RIG::engage()
{
    register_hardware();
    VB_BOARD_CLOCK clock(board);
    GEN_SCOPED_CLOCK scoped(clock);
    // Ties progress to this rig only while engage runs.
    const RIG_PROGRESS<QPFL_RIG>::RUNNING running(this);
    return programmer.engage(PGM_JTAG, chain().get(), false, nullptr);
}

std::vector<std::string> QPFL_RIG::texts() const
{
    // With the time lines dropped, tests can compare the last message exactly.
    return texts_without_time_lines(recorder);
}

std::vector<u32> QPFL_RIG::ids() const { return recorder.ids(); }

bool QPFL_RIG::has_debug(const std::string& prefix) const
{
    for (const std::string& line : recorder.debug_lines())
        if (line.find(prefix) != std::string::npos)
            return true;
    return false;
}

bool QPFL_RIG::handles_released() const
{
    return rig_board_released(board);
}
