/*
 * Sets up a simulated board whose loader FPGA has a NAND model behind its debug hub, runs the real
 * programmer against it and hands back what the host and the NAND saw. A test constructs the rig,
 * calls load_file() to fill the loader FPGA's chain element, then engage() to run it, and may
 * repeat that pair on the same rig. Board devices and chain names are built in the same order, and
 * m_position picks the loader's element out of that chain. Recorded messages and debug lines pile
 * up over the runs until a test clears them.
 */
#include "nand_rig.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "support/rig_element_file.h"
#include "support/rig_programmer.h"
#include "support/rig_temp_file.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

constexpr const char* FPGA = "HV5F30";
std::atomic<u32> g_next_hardware_id{7600};

}  // namespace

// A xorshift generator, so the same seed repeats the same bytes and a shorter request is a prefix
// of a longer one. Xorshift would stay at zero forever from a zero state; no u8 seed produces that
// start value.
std::vector<u8> nand_data(u64 n, u8 seed)
{
    std::vector<u8> out(n);
    u32 x = 0x2545F491u ^ (u32(seed) * 0x9E3779B9u);
    for (u64 i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<u8>(x);
    }
    return out;
}

std::string nand_device_name(u32 mbit)
{
    return mbit >= 1024 ? "NAND_" + std::to_string(mbit / 1024) + "Gb" : "NAND_" + std::to_string(mbit) + "Mb";
}

std::string nand_hex8(u64 value)
{
    char text[16];
    // Eight digits is a minimum width: 0x8620 gives 00008620, while a value of 2^32 or more comes
    // out longer.
    std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(value));
    return text;
}

void expect_nothing_left_open(NAND_RIG& rig)
{
    const SLD_HANDLE_COUNTS counts = sld_get_handle_counts();
    EXPECT_EQ(counts.hubs, 0u);
    EXPECT_EQ(counts.nodes, 0u);
    EXPECT_EQ(counts.locked_nodes, 0u);
    EXPECT_EQ(rig.board.sessions().open_handle_count(), 0u);
    EXPECT_EQ(rig.board.sessions().chain_lock_client(), 0u);
}

// fpga_count must be at least 1, since the position is fpga_count - 1 and would wrap at zero.
NAND_RIG::NAND_RIG(VB_NAND_PARAMS nand_params, VB_NPFL_NODE_PARAMS node_params, u32 fpga_count)
    : m_position(fpga_count - 1), m_chain(std::vector<std::string>(fpga_count, FPGA))
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    m_families = DORV_DRIVE_FAMILIES::builtin();
    nand = std::make_unique<VB_NAND_FLASH>(std::move(nand_params));
    node = std::make_unique<VB_NPFL_NODE>(node_params, *nand);
    for (u32 i = 0; i < fpga_count; ++i) {
        m_fpgas.push_back(std::make_unique<VB_FPGA_SRAM_MODEL>(vb_sram_fpga_params(FPGA)));
        board.add_device(*m_fpgas.back());
    }
    m_fpgas.back()->hub().add_node(*node);
    capture_debug_lines();
}

NAND_RIG::NAND_RIG(VB_NAND_PARAMS nand_params, const ROAD_PLACEMENT& placement) : m_chain(std::vector<std::string>{})
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
    m_families = DORV_DRIVE_FAMILIES::builtin();
    nand = std::make_unique<VB_NAND_FLASH>(std::move(nand_params));
    node = std::make_unique<VB_NPFL_NODE>(VB_NPFL_NODE_PARAMS{}, *nand);
    std::vector<std::string> names;
    road_add_neighbour(board, placement.before, names);
    // Taken after the devices before the loader are named and before the loader is, so two devices
    // ahead give position 2.
    m_position = static_cast<u32>(names.size());
    names.push_back(FPGA);
    m_fpgas.push_back(std::make_unique<VB_FPGA_SRAM_MODEL>(vb_sram_fpga_params(FPGA)));
    board.add_device(*m_fpgas.back());
    m_fpgas.back()->hub().add_node(*node);
    road_add_neighbour(board, placement.after, names);
    // The chain starts empty because its names are known only once both neighbours have been
    // added.
    m_chain = PGM_CHAIN(names);
    capture_debug_lines();
}

void NAND_RIG::capture_debug_lines()
{
    const bool print = std::getenv("NAND_RIG_DEBUG") != nullptr;
    // The sink captures this, so it must not outlive the rig; the destructor puts the previous one
    // back while debug_lines still exists.
    m_previous_sink = msg_set_debug_sink([this, print](const char*, int, const std::string& line) {
        debug_lines.push_back(line);
        if (print)
            std::fprintf(stderr, "debug: %s\n", line.c_str());
    });
}

bool NAND_RIG::has_debug(const std::string& line) const
{
    for (const std::string& l : debug_lines)
        if (l == line)
            return true;
    return false;
}

NAND_RIG::~NAND_RIG()
{
    msg_set_debug_sink(std::move(m_previous_sink));
    RIG_PROGRESS<NAND_RIG>::forget(this);
    if (!m_file.empty())
        std::remove(m_file.c_str());
}

bool NAND_RIG::load_file(const std::vector<NAND_PARTITION>& partitions, std::optional<u64> rba_start,
                         u32 file_operations)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = element().get_name();
    file.operation_mask = file_operations;
    file.options["npfl"] = 1;
    // Without a start the option is left out altogether, which leaves the loader to find the
    // reserved area itself.
    if (rba_start)
        file.options["npfl_rba_start"] = static_cast<u32>(*rba_start);
    for (const NAND_PARTITION& p : partitions) {
        const std::string device = p.device.empty() ? nand_device_name(nand->params().size_mbit) : p.device;
        // The section length is in bits: 700 bytes are passed as 5600.
        file.add_flash_section(device, p.operations, p.data, u64(p.data.size()) * 8, p.start, 0);
    }
    // A new file each time: the last one goes, so a run leaves none behind.
    if (!m_file.empty())
        std::remove(m_file.c_str());
    m_file = rig_temp_file("nand_rig");
    std::string error;
    // A failed write throws, so a false return comes only from the host's reading of the file.
    if (!file.write(FIO_PATH(m_file), &error))
        throw std::runtime_error(error);
    return rig_host_reads_file(element(), m_file, false);
}

void NAND_RIG::register_hardware()
{
    if (m_hardware)
        return;
    rig_register_hardware<NAND_RIG>(m_hardware, g_next_hardware_id, board, programmer);
    programmer.set_drive_families(&m_families);
}

bool NAND_RIG::engage()
{
    register_hardware();
    // Scoped to the call, so it also ends if engage() throws.
    const RIG_PROGRESS<NAND_RIG>::RUNNING running(this);
    return programmer.engage(PGM_JTAG, m_chain.get(), false, nullptr);
}

std::string NAND_RIG::nand_name()
{
    // The name can be asked for before any engage(), so the hardware may still need registering.
    register_hardware();
    return programmer.get_npfl_device_name(m_chain.elements(), m_position);
}

std::vector<POSTED> NAND_RIG::messages() const
{
    return posted_without_time_lines(recorder);
}

std::vector<std::string> NAND_RIG::texts() const
{
    std::vector<std::string> out;
    for (const POSTED& p : messages())
        out.push_back(p.text);
    return out;
}

bool NAND_RIG::has_text(const std::string& text) const
{
    // Compares the whole text; a longer message that merely contains it does not count.
    for (const POSTED& p : messages())
        if (p.text == text)
            return true;
    return false;
}

std::vector<u8> NAND_RIG::logical_bytes(u64 address, u64 n, const std::vector<std::pair<u32, u32>>& remap) const
{
    std::vector<u8> out;
    out.reserve(n);
    const u64 bb = nand->block_data_bytes();
    for (u64 a = address; a < address + n;) {
        u32 block = static_cast<u32>(a / bb);
        // With 16 KiB blocks and remap {2, 480}, address 0x8010 lies in block 2 and is read at
        // 0x780010.
        for (const auto& [bad, replacement] : remap)
            if (bad == block)
                block = replacement;
        // Stops at the block's end, since the next block may be mapped elsewhere: 32 bytes at
        // 0xBFF0 are read as 16 from block 2 and 16 from block 3.
        const u64 take = std::min<u64>(bb - a % bb, address + n - a);
        const std::vector<u8> bytes = nand->read_bytes(u64(block) * bb + a % bb, take);
        out.insert(out.end(), bytes.begin(), bytes.end());
        a += take;
    }
    return out;
}
