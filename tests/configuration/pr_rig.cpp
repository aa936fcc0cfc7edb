/*
 * Puts FPGA models on a virtual board, gives their chain elements PR files, runs the programmer on
 * them and filters the messages it posted. Devices are added first; the chain is made from their
 * names at its first use and then kept, and the hardware is registered at the first engage or
 * attach_hardware. Device names and controller-node pointers run in parallel, so one position
 * serves both the host's chain and pr_node. The files written on the way are removed with the rig.
 */
#include "pr_rig.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_progress.h"
#include "prog_devices/pgmdev_dev_info_manager.h"
#include "prog_fileio/pgmio_programming_file.h"
#include "virtual_board/fixtures/vb_sram_fpga_params.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace {

std::atomic<u32> g_next_hardware_id{7300};

// Gives a new path in the temporary directory without creating the file. The process id keeps test
// processes running side by side apart, the serial keeps calls apart: pr_rig_1234_0.pgf, then
// pr_rig_1234_1.pgf.
std::string temp_path(const char* ext)
{
    static std::atomic<u32> serial{0};
    return (std::filesystem::temp_directory_path() /
            ("pr_rig_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ext))
        .string();
}

}  // namespace

PR_RIG::PR_RIG()
{
    PGMDEV_DEV_INFO_MANAGER::install();
    dorv_progress_reset_for_tests();
}

PR_RIG::~PR_RIG()
{
    for (const std::string& file : m_files)
        std::remove(file.c_str());
}

VB_FPGA_SRAM_MODEL& PR_RIG::add_fpga(const std::string& device_name, bool with_pr, VB_PR_IP_PARAMS pr)
{
    m_models.push_back(std::make_unique<VB_FPGA_SRAM_MODEL>(vb_sram_fpga_params(device_name)));
    VB_FPGA_SRAM_MODEL& fpga = *m_models.back();
    // A loader node first, so that the controller is not the hub's first node.
    m_other_nodes.push_back(std::make_unique<VB_REGISTER_NODE>());
    fpga.hub().add_node(*m_other_nodes.back());
    VB_PR_IP_NODE* node = nullptr;
    if (with_pr) {
        pr.region_offset_bits = REGION_OFFSET;
        // A size of zero means the default of 256 words of 16 bits, so the region covers bits 4096
        // to 8191. The offset is the rig's own, whatever the caller passed.
        if (pr.region_bits == 0)
            pr.region_bits = static_cast<u64>(REGION_WORDS) * 16;
        // The callback holds a reference to the model. It stays valid as m_models grows, because
        // the vector holds pointers and the models themselves don't move.
        node = &fpga.hub().emplace_node<VB_PR_IP_NODE>(
            pr, [&fpga](u64 offset, const u8* bits, u64 n) { fpga.write_configuration_bits(offset, bits, n); });
    }
    board.add_device(fpga);
    m_devices.push_back(device_name);
    // Null for an FPGA without a controller, so that positions still match m_devices.
    m_pr_nodes.push_back(node);
    return fpga;
}

void PR_RIG::add_neighbour(const std::function<void(VB_BOARD&, std::vector<std::string>&)>& add)
{
    add(board, m_devices);
    // The callback may name several devices; each gets a null node, which keeps the position of
    // the next FPGA right.
    m_pr_nodes.resize(m_devices.size(), nullptr);
}

std::vector<u16> PR_RIG::payload(u8 seed, u32 words)
{
    std::vector<u16> out(words);
    // Xorshift steps on a 32-bit state, of which the low half is kept: a seed gives the same words
    // each time, and a shorter payload is the start of a longer one.
    u32 x = 0x2545F491u ^ (static_cast<u32>(seed) * 0x9E3779B9u);
    for (u16& w : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        w = static_cast<u16>(x);
    }
    return out;
}

std::string PR_RIG::write_pr_file(u32 position, const std::vector<u8>& bytes, u64 n_bits)
{
    PGMIO_PROGRAMMING_FILE file;
    file.device_name = m_devices.at(position);
    file.operation_mask = PGM_OP_PROGRAM;
    file.add_bits_section(PGMIO_PROGRAMMING_FILE::SECTION_PR, bytes, n_bits);
    const std::string path = temp_path(".pgf");
    if (!file.write(FIO_PATH(path)))
        throw std::runtime_error("can't write " + path);
    m_files.push_back(path);
    PGM_CHAIN_ELEMENT* element = chain()[position];
    element->m_file_path = FIO_PATH(path);
    if (!PGM_CHAIN_ELEMENT::create_chain_element(element, false, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT, 0, false,
                                                 0))
        throw std::runtime_error("PR file refused");
    return path;
}

std::string PR_RIG::write_pr_file(u32 position, const std::vector<u16>& words)
{
    return write_pr_file(position, PGMIO_PR_BITSTREAM::to_bytes(words), static_cast<u64>(words.size()) * 16);
}

std::string PR_RIG::write_raw_file(u32 position, const std::vector<u8>& bytes, u32 pr_mask)
{
    const std::string path = temp_path(".pgf");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    m_files.push_back(path);
    PGM_CHAIN_ELEMENT* element = chain()[position];
    // Path and mask are set directly, without create_chain_element, so a malformed file is not
    // refused here but reaches the code under test.
    element->m_file_path = FIO_PATH(path);
    element->set_pr_operation_mask(pr_mask);
    return path;
}

PGM_CHAIN& PR_RIG::chain()
{
    // Made once from the names known at this moment. Both write_pr_file and write_raw_file come
    // through here, so add the devices before writing files.
    if (!m_chain)
        m_chain = std::make_unique<PGM_CHAIN>(m_devices);
    return *m_chain;
}

bool PR_RIG::engage()
{
    attach_hardware();
    return programmer.engage(PGM_JTAG, chain().get(), false, nullptr);
}

void PR_RIG::attach_hardware()
{
    // Later calls do nothing, so a change to hardware_features after the first one is not passed
    // on.
    if (!m_hardware) {
        m_hardware = std::make_unique<SCX_HARDWARE_REGISTRATION>(g_next_hardware_id++, "USB-Vextor [PR]", board,
                                                                 hardware_features);
        if (!programmer.set_hardware(m_hardware->id()))
            throw std::runtime_error("set_hardware failed");
    }
}

std::vector<std::string> PR_RIG::texts_between() const
{
    std::vector<std::string> t = recorder.texts();
    // Each of the two framing lines is dropped just where it is present, so an operation that
    // posted no start or end line keeps its other messages.
    if (!t.empty() && t.front().rfind("Started Programmer operation at ", 0) == 0)
        t.erase(t.begin());
    if (!t.empty() && t.back().rfind("Ended Programmer operation at ", 0) == 0)
        t.pop_back();
    return t;
}

bool PR_RIG::nothing_open() const
{
    const SLD_HANDLE_COUNTS counts = sld_get_handle_counts();
    return counts.hubs == 0 && counts.nodes == 0 && counts.locked_nodes == 0;
}
