#pragma once
// A board with FPGA models whose debug hubs hold a PR controller node (and a loader
// node beside it), PR files written in our programming-file format, and what the host
// sees of one engage call.
#include "base_general/gen_clock.h"
#include "engine/dorv_family_drive.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_builder.h"
#include "prog_fileio/pgmio_pr_bitstream.h"
#include "scan_client/scan_client.h"
#include "support/message_recorder.h"
#include "virtual_board/hub/vb_pr_ip_node.h"
#include "virtual_board/hub/vb_register_node.h"
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/vb_board.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class PR_RIG {
public:
    PR_RIG();
    ~PR_RIG();

    // An FPGA of the device table; with_pr puts a PR controller on its hub (its region
    // REGION_WORDS long unless `pr` gives its size).
    VB_FPGA_SRAM_MODEL& add_fpga(const std::string& device_name, bool with_pr = true, VB_PR_IP_PARAMS pr = {});
    VB_PR_IP_NODE& pr_node(u32 position) { return *m_pr_nodes.at(position); }
    // Devices beside the FPGAs: `add` puts them on the board and names the ones the
    // host describes.
    void add_neighbour(const std::function<void(VB_BOARD&, std::vector<std::string>&)>& add);
    // Devices the host describes so far.
    u32 n_devices() const { return static_cast<u32>(m_devices.size()); }

    // The region a controller serves: bits [offset, offset + bits) of the memory.
    static constexpr u64 REGION_OFFSET = 4096;
    static constexpr u32 REGION_WORDS = 256;
    // A payload for the region (pseudo-random, seeded).
    static std::vector<u16> payload(u8 seed, u32 words = REGION_WORDS);

    // Writes a PR file holding these bits for the FPGA at a position and gives the
    // element its PR request; returns the path.
    std::string write_pr_file(u32 position, const std::vector<u8>& bytes, u64 n_bits);
    std::string write_pr_file(u32 position, const std::vector<u16>& words);
    // Writes raw bytes as the element's file (for refusals); no PR request is set by it.
    std::string write_raw_file(u32 position, const std::vector<u8>& bytes, u32 pr_mask);

    PGM_CHAIN& chain();
    bool engage();
    // Registers the board as the programmer's hardware (engage does it first).
    void attach_hardware();
    // The hardware's features (before the first engage), e.g. no debug-hub support.
    u32 hardware_features = 0;

    VB_BOARD board;
    DORV_PROGRAMMER programmer;
    MESSAGE_RECORDER recorder{true};
    GEN_MANUAL_CLOCK clock;

    std::vector<std::string> texts_between() const;
    // Handles of the hub library still open.
    bool nothing_open() const;

private:
    std::vector<std::string> m_devices;
    std::vector<std::unique_ptr<VB_FPGA_SRAM_MODEL>> m_models;
    std::vector<VB_PR_IP_NODE*> m_pr_nodes;
    std::vector<std::unique_ptr<VB_REGISTER_NODE>> m_other_nodes;
    std::vector<std::string> m_files;
    std::unique_ptr<PGM_CHAIN> m_chain;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> m_hardware;
    GEN_SCOPED_CLOCK m_scoped_clock{clock};
};
