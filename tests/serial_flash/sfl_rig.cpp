#include "sfl_rig.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_progress.h"
#include "serial_flash/dorv_sfl_algorithm.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"
#include "virtual_board/vb_board_clock.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace {

SFL_RIG* g_running = nullptr;
std::atomic<u32> g_next_hardware_id{7600};

void rig_progress(unsigned int percent)
{
    if (g_running == nullptr)
        return;
    g_running->progress.push_back(percent);
    if (g_running->on_progress)
        g_running->on_progress(percent);
}

u8 reverse8(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<u8>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

std::string temp_file_name()
{
    static std::atomic<u32> serial{0};
    return (std::filesystem::temp_directory_path() /
            ("sfl_rig_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".pgf"))
        .string();
}

}  // namespace

SFL_RIG::SFL_RIG()
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
}

SFL_RIG::~SFL_RIG()
{
    if (g_running == this)
        g_running = nullptr;
    for (const auto& [position, file] : m_files)
        std::remove(file.c_str());
}

u32 SFL_RIG::add_fpga(std::optional<VB_SFL_LOADER_PARAMS> loader, const std::vector<std::string>& flash_parts)
{
    const u32 position = static_cast<u32>(m_devices.size());
    VB_FPGA_SRAM_PARAMS params = vb_sram_fpga_params(FPGA);
    params.config_bits = 1024;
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
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(device_name);
    if (device == nullptr)
        throw std::runtime_error("unknown device " + device_name);
    board.add_basic_device(device_name, device->ir_length(), device->jtag_info().first_idcode());
    m_devices.push_back(device_name);
    return static_cast<u32>(m_devices.size() - 1);
}

void SFL_RIG::add_dummy() { board.add_hidden_basic_device("DUMMY", 1, std::nullopt); }

std::vector<u8> SFL_RIG::make_image(u64 bytes, u64 used, u8 seed, u64 at)
{
    std::vector<u8> image(bytes, 0xFF);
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
    m_images[position] = image;
    const std::string path = temp_file_name();
    const std::vector<u8> bytes = file_bytes(flash_device, operations, image, std::move(options));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    m_files[position] = path;
    chain()[position]->m_file_path = FIO_PATH(path);
    // The host fills the element from its file before engage.
    if (!PGM_CHAIN_ELEMENT::create_chain_element(chain()[position], true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                 false, 0))
        throw std::runtime_error("the host could not read " + path);
}

bool SFL_RIG::set_raw_file(u32 position, const std::vector<u8>& bytes)
{
    const std::string path = temp_file_name();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    m_files[position] = path;
    chain()[position]->m_file_path = FIO_PATH(path);
    return PGM_CHAIN_ELEMENT::create_chain_element(chain()[position], true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT,
                                                   0, false, 0);
}

std::vector<u8> SFL_RIG::file_bytes(const std::string& flash_device, u32 operations, const std::vector<u8>& image,
                                    std::map<std::string, u32> options)
{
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
        for (u8 b : f->read_range(0, n))
            out.push_back(reverse8(b));
    }
    return out;
}

PGM_CHAIN& SFL_RIG::chain()
{
    if (!m_chain)
        m_chain = std::make_unique<PGM_CHAIN>(m_devices);
    return *m_chain;
}

void SFL_RIG::register_hardware()
{
    if (!m_hardware) {
        m_hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(g_next_hardware_id++, "USB-Vextor [USB-0]", board);
        if (!programmer.set_hardware(m_hardware->id()))
            throw std::runtime_error("set_hardware failed");
        programmer.set_progress_func(&rig_progress);
    }
}

std::string SFL_RIG::flash_name(u32 position, u32* code, u32* memory_info)
{
    register_hardware();
    VB_BOARD_CLOCK clock(board);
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
    g_running = this;
    const bool result = programmer.engage(PGM_JTAG, chain().get(), false, nullptr);
    g_running = nullptr;
    return result;
}

std::vector<std::string> SFL_RIG::texts() const
{
    std::vector<std::string> t;
    for (const std::string& s : recorder.texts())
        if (s.rfind("Started Programmer operation at ", 0) != 0 && s.rfind("Ended Programmer operation at ", 0) != 0)
            t.push_back(s);
    return t;
}

std::vector<u32> SFL_RIG::ids() const { return recorder.ids(); }

bool SFL_RIG::handles_released() const
{
    const SLD_HANDLE_COUNTS hub = sld_get_handle_counts();
    return board.sessions().open_handle_count() == 0 && board.sessions().chain_lock_client() == 0 && hub.hubs == 0 &&
           hub.nodes == 0;
}
