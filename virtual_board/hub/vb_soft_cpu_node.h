#pragma once
// A soft processor inside the FPGA's user design, reached through its debug node on
// the debug hub (maker 110, node 36, version 1; the instance tells processors apart).
// The node is there only while the FPGA is in user mode (`set_user_mode_probe`).
//
// Debug node, 4-bit node instructions:
//  - 1 STATUS: a 32-bit register captured as bit 0 HALTED, bit 1 RUNNING (its own
//    program or a loaded one), bit 2 LOADED (a loaded image runs), bit 3 REJECTED (the
//    last run request found no valid image);
//  - 2 HALT: the processor stops (unless it never stops, a fault);
//  - 3 RUN: a halted processor runs the image at RAM address 0, when the image's tag
//    and CRC hold (below); otherwise it stays halted and REJECTED is set;
//  - 4 RESET: the processor runs its own program again (a loaded image is dropped);
//  - 5 ADDRESS: a 32-bit register: the byte address of the next memory burst;
//  - 6 WRITE: a start bit 1, then the bits go to RAM from the address on (the first
//    bit after the start bit is bit 0 of the byte at the address); zeros before the
//    start bit (the bypass bits of the devices the scan passes first) are dropped; the
//    address moves on by the whole 32-bit words written (auto-increment);
//  - 7 READ: the same, out of RAM; the address moves on by the words read.
// Memory bursts reach the on-chip RAM only (from address 0; other addresses read 0
// and ignore writes). They work whether the processor runs or not.
//
// A loaded image (what "our" flash programmer is, as this processor sees it):
//   +0 "LUMOFLSH", +8 version 1, +12 image bytes n (header, code and CRC), +16 mailbox
//   address, +20/+24 addresses of the two data buffers, +28 buffer bytes, code ...,
//   +n-4 CRC-32 (IEEE, reflected) of bytes 0 .. n-5.
// Its behaviour, the mailbox commands and the flash bus, are in
// vb_soft_cpu_flash_program.h.
#include "virtual_board/hub/vb_hub_node.h"
#include "virtual_board/models/vb_soft_cpu_flash_program.h"

#include <functional>
#include <memory>
#include <vector>

struct VB_SOFT_CPU_PARAMS {
    u32 instance = 0;
    u32 ram_bytes = 0x30000;
    u64 bus_cycle_ns = 20;  // one bus access of the program
};

class VB_SOFT_CPU_NODE : public VB_HUB_NODE {
public:
    static constexpr u32 NODE_ID = 36;
    static constexpr u32 STATUS_HALTED = 0x1, STATUS_RUNNING = 0x2, STATUS_LOADED = 0x4, STATUS_REJECTED = 0x8;

    explicit VB_SOFT_CPU_NODE(VB_SOFT_CPU_PARAMS params = {});
    ~VB_SOFT_CPU_NODE() override;

    // The flashes on the processor's bus (the caller keeps them alive; null: none).
    void attach_cfi_flash(VB_CFI_FLASH* flash);
    void attach_spi_flash(VB_SPI_NOR_FLASH* flash);
    // Whether the node answers (the FPGA is in user mode); default: always.
    void set_user_mode_probe(std::function<bool()> probe) { m_user_mode = std::move(probe); }

    // ---- what tests read back ----
    bool halted() const { return m_state == STATE::HALTED; }
    bool runs_loaded_image() const { return m_state == STATE::LOADED; }
    bool runs_own_program() const { return m_state == STATE::OWN; }
    u32 halts() const { return m_halts; }
    u32 resets() const { return m_resets; }
    u32 rejected_images() const { return m_rejected; }
    const std::vector<u8>& ram() const { return m_ram; }
    const VB_SOFT_CPU_FLASH_PROGRAM* program() const { return m_program.get(); }

    // ---- faults ----
    void set_never_stops(bool on) { m_never_stops = on; }

    // ---- VB_HUB_NODE ----
    u32 node_id() const override { return NODE_ID; }
    u32 version() const override { return 1; }
    u32 instance() const override { return m_p.instance; }
    u32 instruction_width() const override { return 4; }
    void update_instruction(u32 instruction) override;
    VB_DR_SELECTION data_register(u32 instruction) const override;
    void capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length) override;
    void stream_capture(u32 instruction, u32 register_id) override;
    void stream_write(u32 instruction, u32 register_id, const u8* tdi, u64 offset, u64 n) override;
    void stream_read(u32 instruction, u32 register_id, u8* tdo, u64 offset, u64 n) override;
    void stream_update(u32 instruction, u32 register_id) override;
    void run_test_idle(u64 clocks) override;

private:
    enum class STATE { OWN, HALTED, LOADED };
    enum : u32 { INS_STATUS = 1, INS_HALT = 2, INS_RUN = 3, INS_RESET = 4, INS_ADDRESS = 5, INS_WRITE = 6, INS_READ = 7 };

    bool answers() const { return !m_user_mode || m_user_mode(); }
    void advance();
    bool image_valid() const;
    u32 ram_word(u32 address) const;

    VB_SOFT_CPU_PARAMS m_p;
    std::vector<u8> m_ram;
    STATE m_state = STATE::OWN;
    bool m_rejected_flag = false;
    bool m_never_stops = false;
    u32 m_address = 0;
    u64 m_stream_bits = 0;
    bool m_synced = false;  // WRITE: the start bit has passed
    u32 m_halts = 0, m_resets = 0, m_rejected = 0;
    std::function<bool()> m_user_mode;
    VB_CFI_FLASH* m_cfi = nullptr;
    VB_SPI_NOR_FLASH* m_spi = nullptr;
    std::unique_ptr<VB_SOFT_CPU_FLASH_PROGRAM> m_program;
};
