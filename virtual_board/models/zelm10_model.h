#pragma once
// A ZELM 10 flash FPGA: the SRAM FPGA (configuration, hub, key store) with one
// on-chip flash array that both the SRAM path's identification check and in-system
// programming (ISP) work on. The flash behaves as flash does:
//  - flash instructions act only in ISP, entered with the plain or clamped ISP
//    instruction (ready 10 ms later) or the real-time one (350 ms; the user design
//    keeps running); left with the matching exit instruction;
//  - a 23-bit word-address register, most significant bit first; reads and programs
//    advance it by one 32-bit word per DR update;
//  - programming ANDs the word in (320 us busy); the ICB program writes only the ICB
//    area (which holds the identification words) and the two done words after it,
//    the plain program only the UFM/CFM blocks;
//  - sector erase at address b * 0x100000 + 0x7FFFF erases block b (1..5); any other
//    address erases its 2048-byte page; the DSM clear erases the whole array; each
//    takes 350 ms;
//  - an operation while busy or out of ISP is refused; the status bit reads 1 only
//    when the last operation passed and the flash is idle;
//  - the device leaves ISP configured from flash only when both done words hold
//    0xF0A51236 (most significant bit first on TDI).
//  - the boundary-scan register samples the pins and takes a preload; entering ISP
//    with the clamp holds the pins at the preload; after ISP a preload, then one more
//    at least 150 ms later, gives the pins back (the clamp is released);
//  - four key words at their own word address, programmed with the plain program and
//    read like the flash; the DSM clear erases them too;
//  - a design whose configuration payload begins with IP_DESIGN_TAG carries the
//    on-chip flash IP: while that design runs (user mode, not in plain ISP) the debug
//    hub shows node 24 (zelm10_flash_ip_node.h) working on this flash array.
// Word w is bytes 4w..4w+3 of the array, least significant byte first; bit k of the
// word is DR bit k.
#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/zelm10_flash_ip_node.h"

#include <optional>
#include <set>
#include <vector>

struct VB_ZELM10_PARAMS {
    VB_FPGA_SRAM_PARAMS sram;         // the SRAM side (its internal-flash switch stays off)
    u32 flash_width = 64;
    // Byte start and size of the blocks by type: [1] UFM1 .. [5] CFM0, [6] ICB.
    u32 block_start[7] = {};
    u32 block_bytes[7] = {};
    u32 done_address = 0;             // byte address of the first done word
    u32 key_address = 0x70000;        // word address of the four key words
    u32 factory_id = 0;
    u32 isp_entry_us = 10000;
    u32 realtime_entry_us = 350000;
    u32 erase_us = 350000;
    u32 program_us = 320;
    // The on-chip flash IP of the speed-mode design: memory slots and burst depth
    // (1 << exponent words).
    u32 ip_memory_count = 8;
    u32 ip_depth_exponent = 6;

    u32 bsr_cells = 8;                // boundary-scan cells: input, output, enable bits each
    u64 ins_sample = 0x055;
    u64 ins_preload = 0x001;
    u64 ins_isp_enable = 0x2CC;
    u64 ins_isp_clamp = 0x2CD;
    u64 ins_isp_exit = 0x201;
    u64 ins_address = 0x203;
    u64 ins_erase = 0x2F2;
    u64 ins_read_low = 0x2A5;
    u64 ins_read_high = 0x2A6;
    u64 ins_read = 0x2A7;
    u64 ins_realtime_enable = 0x2CE;
    u64 ins_realtime_exit = 0x2CF;
    u64 ins_program = 0x2B3;
    u64 ins_icb_program = 0x2B4;
    u64 ins_dsm_clear = 0x2B2;
    u64 ins_status = 0x2B8;
};

class VB_ZELM10_MODEL : public VB_FPGA_SRAM_MODEL {
public:
    static constexpr u32 DONE_WORD = 0x6C48A50F;  // 0xF0A51236 with its bits reversed
    static constexpr u32 PAGE_BYTES = 2048;
    static constexpr u32 SECTOR_LOW_BITS = 0x7FFFF;
    static constexpr u32 FACTORY_REGION = 0x80000;
    // The first payload word of a design with the on-chip flash IP (share/doc/dorv/pgmio_sram_file_format.md).
    static constexpr u32 IP_DESIGN_TAG = 0x1F0A5C24;

    explicit VB_ZELM10_MODEL(VB_ZELM10_PARAMS params);

    const VB_ZELM10_PARAMS& zelm10_params() const { return m_z; }
    // ---- what tests read back ----
    const std::vector<u8>& flash() const { return m_flash; }
    u32 word_at(u32 byte_address) const;
    u32 key_word(u32 k) const { return k < 4 ? m_key[k] : 0; }
    void set_flash(u32 byte_address, const std::vector<u8>& bytes);
    bool in_isp() const { return m_isp != ISP::NONE; }
    bool done_words_valid() const;
    // Configured from flash at the last ISP exit.
    bool booted_from_flash() const { return m_booted; }
    u32 isp_entries() const { return m_isp_entries; }
    u32 realtime_entries() const { return m_realtime_entries; }
    u32 clamped_entries() const { return m_clamped_entries; }
    // The pins are held (from the clamped ISP entry until the release).
    bool clamp_held() const { return m_clamp_held; }
    bool clamp_released() const { return m_clamp_released; }
    // What the pins were held at (the preload at the clamped entry).
    const std::vector<u8>& clamp_vector() const { return m_clamp_vector; }
    const std::vector<u8>& preload() const { return m_preload; }
    // The pins as sampled (input bits of the cells).
    void set_pins(std::vector<u8> bits) { m_pins = std::move(bits); }
    u64 last_exit_instruction() const { return m_last_exit; }
    u32 dsm_clears() const { return m_dsm_clears; }
    u32 sector_erases(u32 block) const { return block < 7 ? m_sector_erases[block] : 0; }
    u32 page_erases() const { return m_page_erases; }
    u32 words_programmed() const { return m_words_programmed; }
    // Operations refused (busy, out of ISP, wrong area).
    u32 refused() const { return m_refused; }
    // The modelled busy time of every erase and program accepted, in ns.
    u64 busy_ns() const { return m_busy_ns; }

    // The on-chip flash IP node (on the hub while a design carrying it runs).
    VB_ZELM10_FLASH_IP_NODE& flash_ip() { return *m_ip; }
    bool flash_ip_present() const;

    // ---- faults ----
    // Status always 0 (JTAG secure mode).
    void fail_status(bool on) { m_fail_status = on; }
    // A bit (byte address, bit) that stays 0 whatever is done.
    void stick_bit_at_zero(u32 byte_address, u32 bit) { m_stuck.insert(byte_address * 8 + bit); }
    // A bit that reads inverted under the margin reads.
    void weaken_bit(u32 byte_address, u32 bit) { m_weak.insert(byte_address * 8 + bit); }
    void set_factory_id(u32 id) { m_z.factory_id = id; }

    // ---- VB_DEVICE_MODEL ----
    VB_DR_SELECTION decode(u64 instruction) const override;
    void update_ir(u64 instruction) override;
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;
    u64 capture_ir() override;
    void run_test_idle(u64 clocks) override;

private:
    enum class ISP { NONE, PLAIN, REALTIME };
    enum REGISTER : u32 {
        TAG = 0x5A000000u,
        ADDRESS = TAG | 1,
        READ = TAG | 2,
        READ_LOW = TAG | 3,
        READ_HIGH = TAG | 4,
        PROGRAM = TAG | 5,
        ICB_PROGRAM = TAG | 6,
        STATUS = TAG | 7,
        BSR = TAG | 8,
    };

    bool ready();  // in ISP, entry time passed, not busy; a failed check is counted
    void busy_for(u32 us);
    u32 read_word(u32 word_address, bool margin) const;
    void program_word(u32 word_address, u32 value);
    void erase_range(u32 start, u32 bytes);
    bool in_block(u32 byte_address, u32 first_type, u32 last_type) const;
    bool in_key(u32 word_address) const { return word_address >= m_z.key_address && word_address < m_z.key_address + 4; }
    bool identification_valid() const;
    bool erase_block_of(u32 word_address);
    void update_flash_ir(u64 instruction);
    void refresh_hub() { hub().set_present(flash_ip_present()); }

    VB_ZELM10_PARAMS m_z;
    std::vector<u8> m_flash;
    std::vector<u8> m_pins, m_preload, m_clamp_vector;
    bool m_clamp_held = false;
    bool m_clamp_released = false;
    std::optional<u64> m_release_preload_ns;
    u32 m_key[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    ISP m_isp = ISP::NONE;
    u64 m_ready_at_ns = 0;
    u64 m_busy_until_ns = 0;
    u64 m_ready_ns = 0;  // the time the last ready() read
    bool m_last_ok = true;
    u32 m_address = 0;
    bool m_booted = false;
    bool m_fail_status = false;
    std::set<u64> m_stuck, m_weak;
    u32 m_isp_entries = 0, m_realtime_entries = 0, m_clamped_entries = 0;
    u64 m_last_exit = 0;
    u32 m_dsm_clears = 0;
    u32 m_sector_erases[7] = {};
    u32 m_page_erases = 0;
    u32 m_words_programmed = 0;
    u32 m_refused = 0;
    u64 m_busy_ns = 0;
    VB_ZELM10_FLASH_IP_NODE* m_ip = nullptr;
};
