#pragma once
// Boards with debug hubs for the hub tests: devices taken from the device table (so
// the hub library finds their hub instructions the way it does for the engine),
// registered as hardware for the duration of one test.
#include "debughub_api/sld_api.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_device_index.h"
#include "scan_client/scan_client.h"
#include "virtual_board/hub/vb_hub_host_device.h"
#include "virtual_board/hub/vb_register_node.h"
#include "virtual_board/vb_bits.h"
#include "virtual_board/vb_board.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

inline constexpr u32 HUB_SYMBOL_DATA = 23;
inline constexpr u32 HUB_SYMBOL_INSTRUCTION = 24;

// Parameters of a hub-hosting model (`VB_HUB_HOST_PARAMS`, `VB_FPGA_SRAM_PARAMS`)
// answering like the table's device `part`: its IR length, ID code and the codes of
// IDCODE (symbol 3) and the two hub instructions.
template <class PARAMS>
PARAMS hub_params_from_table(const char* part)
{
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(part);
    EXPECT_NE(d, nullptr) << part;
    PARAMS p;
    if (!d) return p;
    p.part_name = part;
    p.ir_length = d->ir_length();
    p.idcode = d->jtag_info().first_idcode();
    p.ins_idcode = d->instr_code(3);
    p.ins_hub_data = d->instr_code(HUB_SYMBOL_DATA);
    p.ins_hub_instruction = d->instr_code(HUB_SYMBOL_INSTRUCTION);
    return p;
}

// A hub host answering like the table's device `part`.
inline VB_HUB_HOST_PARAMS hub_host_params(const char* part) { return hub_params_from_table<VB_HUB_HOST_PARAMS>(part); }

// A plain device of the table (no hub instructions).
inline VB_BASIC_DEVICE& add_table_device(VB_BOARD& board, const char* part)
{
    const PGM_DEVICE* d = PGM_DEVICE_INDEX::lookup_device(part);
    EXPECT_NE(d, nullptr) << part;
    const u32 id = d ? d->jtag_info().first_idcode() : 0;
    return board.add_basic_device(part, d ? d->ir_length() : 4, id ? std::optional<u32>(id) : std::nullopt);
}

struct HUB_NODE_SPEC {
    u32 node_id;
    u32 version;
    u32 instance;
    u32 instruction_width;
    u32 maker_id = VB_HUB_NODE::LOADER_MAKER_ID;
};

// Register nodes made from specs, each with loop-back registers under instructions
// 1 (16 bits) and 2 (40 bits).
inline std::vector<std::unique_ptr<VB_REGISTER_NODE>> make_nodes(const std::vector<HUB_NODE_SPEC>& specs)
{
    std::vector<std::unique_ptr<VB_REGISTER_NODE>> nodes;
    for (const HUB_NODE_SPEC& s : specs) {
        VB_REGISTER_NODE_PARAMS p;
        p.node_id = s.node_id;
        p.version = s.version;
        p.instance = s.instance;
        p.instruction_width = s.instruction_width;
        p.maker_id = s.maker_id;
        auto n = std::make_unique<VB_REGISTER_NODE>(p);
        n->add_register(1, 16);
        n->add_register(2, 40);
        nodes.push_back(std::move(n));
    }
    return nodes;
}

// The test's own reading of the hub words.
inline u32 expected_hub_word(u32 width, u32 node_count, u32 version)
{
    return width | (0x6Eu << 8) | (node_count << 19) | (version << 27);
}
inline u32 expected_node_word(const HUB_NODE_SPEC& s)
{
    return s.instance | (s.maker_id << 8) | (s.node_id << 19) | (s.version << 27);
}

// A registered board: GEN-X8, a hidden 2-bit dummy TAP, an HV5F30 with a hub of the
// given nodes, and NID-B4 (no ID code). Device positions: 0 GEN-X8, 1 HV5F30, 2 NID-B4.
class HUB_TEST_BOARD {
public:
    static constexpr u32 FPGA_POSITION = 1;
    static constexpr u32 FPGA_TAP = 2;

    explicit HUB_TEST_BOARD(const std::vector<HUB_NODE_SPEC>& specs = {{4, 2, 0, 12}, {11, 1, 3, 8}, {113, 3, 1, 5}},
                            u32 hardware_id = 4711, u32 features = 0)
        : nodes(make_nodes(specs)), fpga(hub_host_params("HV5F30"))
    {
        add_table_device(board, "GEN-X8");
        board.add_hidden_basic_device("DUMMY", 2, std::nullopt);
        for (auto& n : nodes) fpga.hub().add_node(*n);
        board.add_device(fpga);
        add_table_device(board, "NID-B4");
        m_name = "USB-Vextor [HUB-" + std::to_string(hardware_id) + "]";
        registration = std::make_unique<SCX_HARDWARE_REGISTRATION>(hardware_id, m_name.c_str(), board, features);
        EXPECT_EQ(scx_find_hardware(hardware_id, &record, 0), SCX_OK);
        // The engine tells the server the IR length of the device without ID code.
        SCX_DEVICE nid{0, 0, 4, 0, "NID-B4"};
        EXPECT_EQ(scx_define_device(record.chain, 2, &nid), SCX_OK);
    }

    const char* name() const { return m_name.c_str(); }
    u32 id() const { return registration->id(); }
    VB_REGISTER_NODE& node(u32 i) { return *nodes.at(i); }

    // Opens the FPGA's hub through the sld_ calls as the engine does.
    u32 open_hub()
    {
        std::string hw;
        EXPECT_EQ(sld_get_hardware_name(id(), &hw), SLD_OK);
        u32 count = 0;
        std::vector<u32> ids;
        EXPECT_EQ(sld_get_device(hw.c_str(), &count, &ids), SLD_OK);
        u32 hub = 0;
        EXPECT_EQ(sld_hub_open(hw.c_str(), ids.at(FPGA_POSITION), &hub), SLD_OK);
        return hub;
    }

    VB_BOARD board;
    std::vector<std::unique_ptr<VB_REGISTER_NODE>> nodes;
    VB_HUB_HOST_DEVICE fpga;
    std::unique_ptr<SCX_HARDWARE_REGISTRATION> registration;
    SCX_HARDWARE record{};

private:
    std::string m_name;
};

// Bit buffers of the sld_ calls (LSB first) from and to numbers of up to 64 bits.
inline std::vector<u8> bytes_of(u64 value, u32 n_bits) { return vb_bits_of(value, n_bits); }
inline u64 value_of(const std::vector<u8>& bits, u32 n_bits) { return vb_get_bits(bits.data(), 0, n_bits); }

// After every test: no client handle or lock on the board, no sld_ handle or node lock.
inline void expect_nothing_left_open(const VB_BOARD& board)
{
    EXPECT_TRUE(board.sessions().idle()) << board.sessions().describe();
    const SLD_HANDLE_COUNTS c = sld_get_handle_counts();
    EXPECT_EQ(c.hubs, 0u);
    EXPECT_EQ(c.nodes, 0u);
    EXPECT_EQ(c.locked_nodes, 0u);
}
inline void expect_nothing_left_open(const HUB_TEST_BOARD& t) { expect_nothing_left_open(t.board); }
