/*
 * Builds a simulated board whose FPGA carries a soft processor with two flashes behind it, and
 * runs a programmer against it. The constructor wires the models from the inside out: flashes to
 * the processor, the processor to the FPGA's hub, the FPGA to the board, with a chain of matching
 * names beside it. A test then writes images, adds them as children of the FPGA's chain element
 * and calls engage, which registers the hardware if that is still to do. Messages, debug lines and
 * handle counts are read after the run.
 */
#include "softcpu_rig.h"

#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "support/rig_programmer.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/models/spi_nor_variant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace {

std::atomic<u32> g_next_hardware_id{7700};
std::atomic<u32> g_next_folder{0};

}  // namespace

VB_CFI_FLASH_PARAMS softcpu_cfi_part(u32 size_log2)
{
    VB_CFI_FLASH_PARAMS p;
    p.name = "KV";
    p.manufacturer = 0x89;
    p.device = 0x8901;
    p.command_set = 1;
    p.data_width = 16;
    p.interface_code = 1;
    p.size_log2 = size_log2;
    p.buffer_log2 = 6;
    // One region holds the whole part: the default 21 gives 2 MiB / 128 KiB = 16 blocks, and 17
    // gives a single block. Anything smaller would come out as zero blocks.
    p.regions = {{static_cast<u32>((1u << size_log2) / (128 * 1024)), 128 * 1024}};
    p.word_program_log2_us = 5;
    p.buffer_program_log2_us = 8;
    p.block_erase_log2_ms = 7;
    return p;
}

std::vector<u8> softcpu_bytes(u64 n, u32 seed)
{
    std::vector<u8> v(n);
    // The xorshift state must not be zero, or every byte would be zero; only the seed 0x9E3779B9
    // does that. Equal seeds give equal bytes, so a test can rebuild the data it expects.
    u32 x = 0x9E3779B9u ^ seed;
    for (u8& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<u8>(x);
    }
    return v;
}

SOFTCPU_RIG::SOFTCPU_RIG(VB_SOFT_CPU_PARAMS cpu_params, VB_CFI_FLASH_PARAMS cfi_params, const char* spi_part,
                         bool neighbours)
    : SOFTCPU_RIG(neighbours ? ROAD_PLACEMENT{ROAD_NEIGHBOUR::TAP, ROAD_NEIGHBOUR::TAP} : ROAD_PLACEMENT{},
                  std::move(cpu_params), std::move(cfi_params), spi_part)
{
}

SOFTCPU_RIG::SOFTCPU_RIG(const ROAD_PLACEMENT& placement, VB_SOFT_CPU_PARAMS cpu_params,
                         VB_CFI_FLASH_PARAMS cfi_params, const char* spi_part)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    m_families = DORV_DRIVE_FAMILIES::builtin();
    fpga = std::make_unique<VB_FPGA_SRAM_MODEL>(vb_sram_fpga_params("HV5F30"));
    fpga->set_user_mode(true);
    cfi = std::make_unique<VB_CFI_FLASH>(std::move(cfi_params));
    spi = std::make_unique<VB_SPI_NOR_FLASH>(spi_nor_variant(spi_part));
    m_cpu = std::make_unique<VB_SOFT_CPU_NODE>(cpu_params);
    cpu = m_cpu.get();
    cpu->attach_cfi_flash(cfi.get());
    cpu->attach_spi_flash(spi.get());
    VB_FPGA_SRAM_MODEL* f = fpga.get();
    cpu->set_user_mode_probe([f] { return f->user_mode(); });
    fpga->hub().add_node(*m_cpu);
    std::vector<std::string> names;
    road_add_neighbour(board, placement.before, names);
    // Taken after the leading neighbour and before the FPGA's own name, so it is the FPGA's index
    // in the chain. Names and board devices must be added in the same order.
    m_position = static_cast<u32>(names.size());
    names.push_back("HV5F30");
    board.add_device(*fpga);
    road_add_neighbour(board, placement.after, names);
    m_chain = std::make_unique<PGM_CHAIN>(names);
    // element() goes through m_chain, so the flags can only be set once the chain exists.
    element().set_flag(PGM_FLAG_UFP_CHILD);
    element().set_flag(PGM_FLAG_CHILDREN_SEPARATE);  // the flash children are devices of their own
    // The process ID separates test processes running at once, the counter separates rigs within
    // one process.
    folder = (std::filesystem::temp_directory_path() /
              ("softcpu_" + std::to_string(::getpid()) + "_" + std::to_string(g_next_folder++)))
                 .string();
    std::filesystem::create_directories(folder);
}

SOFTCPU_RIG::~SOFTCPU_RIG()
{
    RIG_PROGRESS<SOFTCPU_RIG>::forget(this);
    std::error_code ec;
    // Gives back rights a test may have taken from the folder, since removal needs them. The error
    // code keeps both calls from throwing out of the destructor.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(folder, ec);
}

std::string SOFTCPU_RIG::path(const std::string& name) const { return folder + "/" + name; }

std::string SOFTCPU_RIG::write_image(const std::string& name, const LUMO2_FLASH_IMAGE& image, const std::string& sub)
{
    const std::string dir = sub.empty() ? folder : path(sub);
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/" + name;
    std::string error;
    if (!lumo2_write_flash_image(file, image, &error))
        throw std::runtime_error(error);
    return file;
}

void SOFTCPU_RIG::add_child(const std::string& file, u32 mask, const std::string& display_name)
{
    PGM_CHILD_ELEMENT child;
    child.block_kind = PGM_CHILD_BLOCK_FLASH;
    child.operation_mask = mask;
    child.file_name = file;
    child.user_display_name = display_name;
    element().add_child(std::move(child));
}

void SOFTCPU_RIG::register_hardware()
{
    // Lets a test register early: engage then finds the registration and goes straight on.
    if (m_hardware)
        return;
    rig_register_hardware<SOFTCPU_RIG>(m_hardware, g_next_hardware_id, board, programmer);
    programmer.set_drive_families(&m_families);
}

bool SOFTCPU_RIG::engage()
{
    register_hardware();
    // A named object, so that it lasts until engage has returned.
    const RIG_PROGRESS<SOFTCPU_RIG>::RUNNING running(this);
    return programmer.engage(PGM_JTAG, m_chain->get(), false, nullptr);
}

std::vector<POSTED> SOFTCPU_RIG::messages() const
{
    return posted_without_time_lines(recorder);
}

bool SOFTCPU_RIG::has_debug(const std::string& line) const
{
    for (const std::string& l : recorder.debug_lines())
        if (l == line)
            return true;
    return false;
}

void SOFTCPU_RIG::expect_released() const
{
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    const SLD_HANDLE_COUNTS counts = sld_get_handle_counts();
    EXPECT_EQ(counts.hubs, 0u);
    EXPECT_EQ(counts.nodes, 0u);
    EXPECT_EQ(counts.locked_nodes, 0u);
}
