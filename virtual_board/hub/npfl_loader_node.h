#pragma once
// The NAND flash loader as a debug-hub node (maker 110, node id 12; an older variant
// answers node id 7): logic inside the FPGA that drives the command, address and data
// cycles of one NAND flash (VB_NAND_FLASH). The host loads node instruction 16 + mode:
//   0  neutral;
//   1  information word, 17 bits read: bits 0..13 the reserved block area start in
//      128-KiB units, bit 14 set on a large-page part, bit 15 set on a 16-bit bus,
//      bit 16 flash access granted (after `grant_after` reads of the word);
//   2  data word to the NAND (bus-width register, taken at Update-DR);
//   3  data word from the NAND: every scan, whatever its length, takes the next word
//      at Capture-DR (the NAND's read pointer moves on);
//   4  command byte; 5  address byte (one scan per cycle);
//   6  page header: four 8-bit scans, h0 first, each valid only after 133 idle clocks
//      since the instruction or the previous header scan (else the node answers 0xF0).
//      Header byte i covers the 32-word groups 4i..4i+3 of a 512-word part: bits 7..4
//      flag them uniform, bits 3..0 give their value (1 = all ones, 0 = all zeros). A
//      group is uniform only when it holds that value in every 512-word part of the
//      page register's data.
// Data words on a 16-bit bus carry two bytes; commands and addresses use the low byte.
#include "base_types/base_types.h"
#include "virtual_board/hub/vb_hub_node.h"
#include "virtual_board/models/nand_flash_model.h"

struct VB_NPFL_NODE_PARAMS {
    u32 node_id = 12;          // 12, or 7 for the older loader
    u32 version = 1;
    u32 rba_start_units = 0x3C;  // reserved block area start, 128-KiB units (14 bits)
    u32 grant_after = 0;       // information-word reads before access is granted
    // The page kind and bus width the loader was built for (default: the NAND's).
    int small_page = -1;
    u32 bus_width = 0;
};

class VB_NPFL_NODE : public VB_HUB_NODE {
public:
    static constexpr u32 INSTRUCTION_WIDTH = 5;
    static constexpr u32 INFO_BITS = 17;
    static constexpr u32 HEADER_IDLE_CLOCKS = 133;
    static constexpr u32 HEADER_NOT_READY = 0xF0;

    VB_NPFL_NODE(VB_NPFL_NODE_PARAMS params, VB_NAND_FLASH& nand);

    const VB_NPFL_NODE_PARAMS& params() const { return m_p; }
    void set_rba_start_units(u32 units) { m_p.rba_start_units = units & 0x3FFF; }
    VB_NAND_FLASH& nand() { return m_nand; }
    u32 info_word() const;
    u32 mode() const { return m_mode; }
    u64 info_reads() const { return m_info_reads; }
    u64 header_reads() const { return m_header_reads; }
    u64 early_header_reads() const { return m_early_header_reads; }

    // ---- VB_HUB_NODE ----
    u32 node_id() const override { return m_p.node_id; }
    u32 version() const override { return m_p.version; }
    u32 instruction_width() const override { return INSTRUCTION_WIDTH; }
    void update_instruction(u32 instruction) override;
    VB_DR_SELECTION data_register(u32 instruction) const override;
    void capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length) override;
    // Idle time (header readiness) is measured on idle_clocks().
    bool takes_idle() const override { return false; }
    void run_test_idle(u64 clocks) override { count_idle(clocks); }
    void test_logic_reset() override;

private:
    u32 bus_width() const { return m_p.bus_width != 0 ? m_p.bus_width : m_nand.params().bus_width; }
    u8 header_byte(u32 index) const;
    [[gnu::noinline]] void capture_read(u8* bits, u32 length);
    [[gnu::noinline]] void capture_other(u32 instruction, u32 register_id, u8* bits, u32 length);

    VB_NPFL_NODE_PARAMS m_p;
    VB_NAND_FLASH& m_nand;
    u32 m_mode = 0;
    u64 m_info_reads = 0;
    u64 m_idle_mark = 0;  // idle_clocks() at the instruction or the last header scan
    u32 m_header_index = 0;
    u64 m_header_reads = 0;
    u64 m_early_header_reads = 0;
};
