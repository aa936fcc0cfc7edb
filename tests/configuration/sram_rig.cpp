/*
 * Builds a simulated JTAG chain with SRAM-configured FPGAs, writes bitstream files for them and
 * runs a programmer over it. Each method that adds a device appends to the names, the FPGA
 * pointers and the payloads together, so one chain position indexes all three. The host's chain
 * and the hardware registration are made on first use and then kept, so the devices have to be
 * added before the first file is written. During an engage a file-level pointer names the running
 * rig, and the plain progress function reaches the rig's members through it.
 */
#include "sram_rig.h"

#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_sram_file_writer.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace {

SRAM_RIG* g_running = nullptr;
std::atomic<u32> g_next_hardware_id{7100};

const PGM_DEVICE& device_of(const std::string& name)
{
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
    if (device == nullptr)
        throw std::runtime_error("unknown device " + name);
    return *device;
}

}  // namespace

VB_FPGA_SRAM_PARAMS sram_fpga_params(const std::string& device_name)
{
    return vb_sram_fpga_params(device_name);
}

SRAM_USER_DEVICE::SRAM_USER_DEVICE(const std::string& table_device, std::string name, u32 configuration_bits)
    : m_name(std::move(name))
{
    PGM_DEVICE_DESCRIPTION description = device_of(table_device).description();
    description.name = m_name;
    description.configuration_bits = configuration_bits;
    m_device = PGM_DEVICE_INDEX::add_user_device(std::move(description));
    // Throwing on null means a constructed object holds a device for the destructor to remove; the
    // destructor does not run when the constructor throws.
    if (m_device == nullptr)
        throw std::runtime_error("device name taken: " + m_name);
}

SRAM_USER_DEVICE::~SRAM_USER_DEVICE() { PGM_DEVICE_INDEX::remove_user_device(m_device); }

void sram_rig_progress(unsigned int percent)
{
    if (g_running == nullptr)
        return;
    // Recorded before the callback runs, so a callback that looks at progress finds the current
    // percentage as the last entry.
    g_running->progress.push_back(percent);
    if (g_running->on_progress)
        g_running->on_progress(percent);
}

SRAM_RIG::SRAM_RIG(std::string hardware_name) : m_hardware_name(std::move(hardware_name))
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    m_families = DORV_DRIVE_FAMILIES::builtin();
    m_families.set<DORV_SRAM_PORT>(&dorv_make_sram_port, &dorv_sram_serves);
}

SRAM_RIG::~SRAM_RIG()
{
    // Still set only if an exception left engage() before its own reset; clearing it keeps later
    // progress calls away from a destroyed rig.
    if (g_running == this)
        g_running = nullptr;
    for (const std::string& file : m_files)
        std::remove(file.c_str());
}

VB_FPGA_SRAM_MODEL& SRAM_RIG::add_fpga(const std::string& device_name)
{
    return add_fpga(sram_fpga_params(device_name), device_name);
}

VB_FPGA_SRAM_MODEL& SRAM_RIG::add_fpga(VB_FPGA_SRAM_PARAMS params, const std::string& device_name)
{
    // Held through a unique_ptr, so the address given to the board and to m_fpgas stays valid when
    // the vector grows.
    m_models.push_back(std::make_unique<VB_FPGA_SRAM_MODEL>(std::move(params)));
    board.add_device(*m_models.back());
    m_devices.push_back(device_name);
    m_fpgas.push_back(m_models.back().get());
    m_payloads.emplace_back();
    return *m_models.back();
}

VB_BASIC_DEVICE& SRAM_RIG::add_other(const std::string& device_name)
{
    const PGM_DEVICE& device = device_of(device_name);
    VB_BASIC_DEVICE& basic = board.add_basic_device(device_name, device.ir_length(), device.jtag_info().first_idcode());
    m_devices.push_back(device_name);
    m_fpgas.push_back(nullptr);
    m_payloads.emplace_back();
    return basic;
}

void SRAM_RIG::add_described_dummy()
{
    board.add_hidden_basic_device(PGM_DUMMY_PART_NAME, 1, std::nullopt);
    m_devices.push_back(PGM_DUMMY_PART_NAME);
    m_fpgas.push_back(nullptr);
    m_payloads.emplace_back();
}

std::string SRAM_RIG::write_file(u32 position, u8 seed, bool bad_crc)
{
    VB_FPGA_SRAM_MODEL* fpga = m_fpgas.at(position);
    if (fpga == nullptr)
        throw std::runtime_error("no FPGA at that position");
    return write_image(position, seed, m_devices[position], fpga->params().config_bits, bad_crc);
}

std::string SRAM_RIG::write_file_for(u32 position, u8 seed, const std::string& file_device, u64 image_bits)
{
    return write_image(position, seed, file_device, image_bits, false);
}

std::string SRAM_RIG::write_image(u32 position, u8 seed, const std::string& file_device, u64 bits, bool bad_crc)
{
    std::vector<u8> payload((bits + 7) / 8);
    // The seed changes only the low byte, so the xorshift state starts nonzero and stays so; a
    // zero state would give zero bytes throughout. Seed 0x5A starts at 0x9E3779E3, and the same
    // seed repeats the same payload.
    u32 x = 0x9E3779B9u ^ seed;
    for (u8& b : payload) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<u8>(x);
    }
    const PGM_DEVICE& device = device_of(file_device);
    PGMIO_SRAM_IMAGE image = PGMIO_SRAM_IMAGE::make(file_device, device.family(), device.jtag_info().first_idcode(),
                                                    payload, static_cast<u32>(bits));
    if (bad_crc)
        image.image_crc ^= 0x00010000u;
    m_payloads[position] = image.payload;
    // The process id keeps test processes running side by side apart, the serial number the files
    // within one process.
    static std::atomic<u32> serial{0};
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("sram_rig_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".dsb"))
                                 .string();
    std::string error;
    if (!PGMIO_SRAM_FILE_WRITER::write(path, image, error))
        throw std::runtime_error(error);
    m_files.push_back(path);
    chain()[position]->m_file_path = FIO_PATH(path);
    chain()[position]->set_operation_mask(PGM_OP_PROGRAM);
    return path;
}

PGM_CHAIN& SRAM_RIG::chain()
{
    // Built from the names collected so far: a device added later is on the board but not in this
    // chain.
    if (!m_chain) {
        m_chain = std::make_unique<PGM_CHAIN>(m_devices);
        for (u32 i = 0; i < m_chain->size(); ++i)
            if (m_devices[i].rfind("MG", 0) == 0)
                (*m_chain)[i]->set_flag(PGM_FLAG_SRAM_MOSSGRAVE);
    }
    return *m_chain;
}

void SRAM_RIG::attach()
{
    if (!m_hardware) {
        m_hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(g_next_hardware_id++, m_hardware_name.c_str(), board);
        if (!programmer.set_hardware(m_hardware->id()))
            throw std::runtime_error("set_hardware failed");
        programmer.set_progress_func(&sram_rig_progress);
        programmer.set_drive_families(&m_families);
    }
}

bool SRAM_RIG::engage(bool two_pass_flag, unsigned long* out)
{
    attach();
    // Set only around this call. A direct programmer.engage(), as in the two-client test,
    // therefore records no progress in the rig.
    g_running = this;
    const bool result = programmer.engage(PGM_JTAG, chain().get(), two_pass_flag, out);
    g_running = nullptr;
    return result;
}

std::vector<u64> SRAM_RIG::first_arguments(const char* call)
{
    std::vector<u64> values;
    for (const VB_LOG_ENTRY* e : board.log().calls(call))
        values.push_back(e->args.at(0));
    return values;
}

std::vector<std::string> SRAM_RIG::texts_between() const
{
    std::vector<std::string> t = texts();
    if (!t.empty() && t.front().rfind("Started Programmer operation at ", 0) == 0)
        t.erase(t.begin());
    // Tested for empty again, because the erase above may have taken the only text.
    if (!t.empty() && t.back().rfind("Ended Programmer operation at ", 0) == 0)
        t.pop_back();
    return t;
}
