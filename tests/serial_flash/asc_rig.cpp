#include "asc_rig.h"

#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_devices/pgmdev_flash_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace {

ASC_RIG* g_running = nullptr;
std::atomic<u32> g_next_hardware_id{7700};

void rig_progress(unsigned int percent)
{
    if (g_running == nullptr)
        return;
    g_running->progress.push_back(percent);
    if (g_running->on_progress)
        g_running->on_progress(percent);
}

std::string temp_file_name()
{
    static std::atomic<u32> serial{0};
    return (std::filesystem::temp_directory_path() /
            ("asc_rig_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".pgf"))
        .string();
}

}  // namespace

ASC_RIG::ASC_RIG(const std::string& flash_part, const std::string& device, u32 features)
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    VB_FPGA_SRAM_PARAMS params = vb_sram_fpga_params(FPGA);
    params.config_bits = FPGA_CONFIG_BITS;  // a short stream at the start of the flash
    fpga = std::make_unique<VB_FPGA_SRAM_MODEL>(params);
    board.add_device(*fpga);
    flash = std::make_unique<VB_SPI_NOR_FLASH>(spi_nor_variant(flash_part));
    // A part the flash manager knows by its JEDEC ID is asked for it: its electronic
    // signature (when the model gives it one) would match a signature-only row.
    const PGMDEV_FLASH_RECORD* row = PGMDEV_FLASH_MANAGER(true, 1, false, false).get_record(
        PGMDEV_FLASH_MANAGER::find_by_name(flash_part));
    if (row != nullptr && !row->signature_capable)
        flash->set_signature_override(std::optional<u8>{});
    port = std::make_unique<VB_AS_FLASH_PORT>(board, *flash);
    port->set_fpga(fpga.get());
    m_chain = std::make_unique<PGM_CHAIN>(std::vector<std::string>{device});
    m_hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(g_next_hardware_id++, "USB-Vextor [USB-0]", board, features);
    if (!programmer.set_hardware(m_hardware->id()))
        throw std::runtime_error("set_hardware failed");
    programmer.set_progress_func(&rig_progress);
}

ASC_RIG::~ASC_RIG()
{
    if (g_running == this)
        g_running = nullptr;
    if (!m_file.empty())
        std::remove(m_file.c_str());
}

u8 ASC_RIG::reverse8(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<u8>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

std::vector<u8> ASC_RIG::make_image(u64 bytes, u64 used, u8 seed, u64 at)
{
    std::vector<u8> image(bytes, 0xFF);
    std::mt19937 random(seed);
    for (u64 i = at; i < at + used && i < bytes; ++i)
        image[i] = static_cast<u8>(random());
    return image;
}

PGMIO_PROGRAMMING_FILE ASC_RIG::make_file(const std::string& device, u32 operations, const std::vector<u8>& image,
                                          const std::vector<PARTITION>& partitions, std::map<std::string, u32> options)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = device;
    file.operation_mask = operations;
    file.options = std::move(options);
    file.set_device_data(image, static_cast<u64>(image.size()) * 8);
    for (const PARTITION& p : partitions)
        file.add_device_partition(p.start, p.bytes, p.operations);
    return file;
}

bool ASC_RIG::set_raw_file(const std::vector<u8>& bytes)
{
    if (m_file.empty())
        m_file = temp_file_name();
    std::ofstream(m_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    chain()[0]->m_file_path = FIO_PATH(m_file);
    return PGM_CHAIN_ELEMENT::create_chain_element(chain()[0], true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                   false, 0);
}

bool ASC_RIG::set_file(const PGMIO_PROGRAMMING_FILE& file) { return set_raw_file(file.to_bytes()); }

void ASC_RIG::set_operations(u32 operations) { chain()[0]->set_operation_mask(operations); }

std::vector<u8> ASC_RIG::read_back(u64 bytes) const
{
    std::vector<u8> out = flash->read_range(0, bytes);
    for (u8& b : out)
        b = reverse8(b);
    return out;
}

bool ASC_RIG::engage(PGM_PROGRAMMING_MODE mode)
{
    g_running = this;
    const bool result = programmer.engage(mode, chain().get(), false, nullptr);
    g_running = nullptr;
    return result;
}

std::vector<std::string> ASC_RIG::texts() const
{
    std::vector<std::string> t;
    for (const std::string& s : recorder.texts())
        if (s.rfind("Started Programmer operation at ", 0) != 0 && s.rfind("Ended Programmer operation at ", 0) != 0)
            t.push_back(s);
    return t;
}

bool ASC_RIG::cable_released() const
{
    return !port->taken() && board.sessions().open_handle_count() == 0 && board.sessions().chain_lock_client() == 0 &&
           board.sessions().unbalanced_unlocks() == 0;
}
