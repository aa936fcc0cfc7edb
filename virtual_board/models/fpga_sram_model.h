#pragma once
// An SRAM-based FPGA on a TAP, as its configuration interface behaves:
//  - PROGRAM clears the configuration memory and drops CONF_DONE; configuration data
//    sent before the clearing time has passed is lost.
//  - While PROGRAM is the instruction, every DR scan feeds the configuration stream:
//    zeros until the sync word, then length, options, payload and CRC words
//    (share/doc/dorv/pgmio_sram_file_format.md). CONF_DONE rises only when the length
//    is the memory's size and the CRC of the payload received is the CRC word.
//  - A two-pass device is configured by a first-pass image; its column bits are
//    updated only by a second-pass image (options bit 0) that follows a start-up of
//    the first. A second-pass image without that start-up leaves CONF_DONE low.
//  - A device with a sync alignment finds the sync word only at stream offsets that
//    are multiples of it, counted over the bits entering its TDI under PROGRAM
//    (the delay bits of bypassed TAPs ahead of it included), as the device sees them.
//  - STARTUP with enough Run-Test/Idle clocks takes a configured device to user mode.
//  - STATUS reads a status register with CONF_DONE at its bit; every other bit reads 1.
//  - Devices with a preamble refuse PROGRAM until the preamble instruction was loaded;
//    devices with an active flash port refuse it while the port is engaged.
//  - The halt instruction stops the on-chip check and selects the IOCSR register.
//  - Two raw IR codes turn the internal-oscillator bypass on and off.
//  - A flash FPGA has a small internal flash whose identification words the device
//    checks: an address register (23 bits, most significant bit first), read, write
//    and erase instructions with busy times, a one-bit ready status, and bit 2 of
//    every IR capture set while the identification words are in place.
#include "virtual_board/hub/vb_debug_hub.h"
#include "virtual_board/models/vb_key_store.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_record.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

struct VB_FPGA_SRAM_PARAMS {
    std::string part_name = "FPGA";
    u32 idcode = 0;
    u32 ir_length = 10;
    u64 config_bits = 1024;          // configuration memory size
    u32 status_length = 32;
    u32 conf_done_bit = 0;
    u32 startup_tck = 128;           // Run-Test/Idle clocks under STARTUP that enter user mode
    u32 initialize_us = 1000;        // clearing time after PROGRAM
    bool needs_preamble = false;
    bool two_pass = false;
    u32 sync_alignment = 1;          // bits; the sync word must start at a multiple of it
    bool apf_port = false;           // an active flash port, engaged at power-up
    u32 iocsr_bits = 0;              // 0: no IOCSR register

    // Internal flash of a flash FPGA.
    bool internal_flash = false;
    u32 flash_width = 64;            // bits per flash row
    u32 flash_block_bytes = 4096;
    u32 factory_id = 0;              // the word at the factory-ID location
    u32 flash_erase_us = 300000;
    u32 flash_write_us = 200;

    // Instruction codes (those of our SRAM FPGAs in the device table).
    u64 ins_idcode = 0x059;
    u64 ins_program = 0x0C2;
    u64 ins_status = 0x0D4;
    u64 ins_startup = 0x0E3;
    u64 ins_halt_cc = 0x0A6;
    u64 ins_apf_engage = 0x1C8;
    u64 ins_apf_disengage = 0x1C9;
    u64 ins_preamble = 0x1D0;
    u64 ins_intosc_bypass_on = 0x1EE;
    u64 ins_intosc_bypass_off = 0x2EE;
    u64 ins_flash_enable = 0x2CC;
    u64 ins_flash_exit = 0x201;
    u64 ins_flash_address = 0x203;
    u64 ins_flash_read = 0x2A7;
    u64 ins_flash_write = 0x2B4;
    u64 ins_flash_erase = 0x2B2;
    u64 ins_flash_status = 0x2B8;
    u64 ins_hub_data = 0x0E8;
    u64 ins_hub_instruction = 0x0E9;
    u64 ins_leave_configuration = 0x0B1;  // with a configuration flash: configure from it
};

class VB_FPGA_SRAM_MODEL : public VB_DEVICE_MODEL {
public:
    static constexpr u32 SYNC_WORD = 0x5A3CC3A5;
    static constexpr u32 OPTION_SECOND_PASS = 0x1;
    static constexpr u32 FLASH_ID_WORD_A = 0x6C48A50F;
    static constexpr u32 FLASH_ID_WORD_B = 0xFFF7E7FF;
    static constexpr u32 FLASH_FACTORY_REGION = 0x80000;
    static constexpr u32 ADDRESS_BITS = 23;

    explicit VB_FPGA_SRAM_MODEL(VB_FPGA_SRAM_PARAMS params);

    // ---- what tests read back ----
    const VB_FPGA_SRAM_PARAMS& params() const { return m_p; }
    const std::vector<u8>& configuration_memory() const { return m_memory; }
    bool conf_done() const { return m_conf_done; }
    bool user_mode() const { return m_user_mode; }
    // As if a design had been configured and started before (tests of its user logic).
    void set_user_mode(bool on) { m_user_mode = on; }
    // Two-pass device: the second pass after a start-up of the first has been loaded.
    bool columns_updated() const { return m_columns_updated; }
    // Complete images received (valid or not) since the model was made.
    u32 images_received() const { return m_images; }
    u32 valid_images() const { return m_valid_images; }
    // Stream bit offset of the sync word of the last image (the zero pad ahead of it).
    std::optional<u64> last_sync_offset() const { return m_last_sync_offset; }
    // Configuration bits received under PROGRAM since it was last loaded.
    u64 stream_bits() const { return m_stream_bits; }
    // PROGRAM instructions that cleared the memory, and those refused.
    u32 program_count() const { return m_programs; }
    u32 refused_programs() const { return m_refused_programs; }
    bool apf_engaged() const { return m_apf_engaged; }
    bool cc_halted() const { return m_cc_halted; }
    bool intosc_bypassed() const { return m_intosc_bypassed; }
    const std::vector<u8>& iocsr() const { return m_iocsr; }
    u32 iocsr_loads() const { return m_iocsr_loads; }
    // The instructions loaded, in order (the first 16384).
    const std::vector<u64>& instruction_history() const { return m_history.events(); }
    // Internal flash: a word (erased words read all ones), whether the identification
    // words are in place, and how often the identification block was erased.
    u32 flash_word(u32 address) const;
    void set_flash_word(u32 address, u32 value) { m_flash[address] = value; }
    bool flash_id_valid() const;
    u32 flash_erases() const { return m_flash_erases; }
    // The four addresses of the identification words.
    std::vector<u32> flash_id_addresses() const;

    // The debug hub inside the device (no nodes until a test attaches them).
    VB_DEBUG_HUB& hub() { return m_hub; }
    // A partial reconfiguration of the running design: n bits at a bit offset of the
    // configuration memory (bits past its end are dropped).
    void write_configuration_bits(u64 offset, const u8* bits, u64 n);
    // The device's key store (kept alive by the caller; null: none). Its instructions
    // and registers are answered by it.
    void attach_key_store(VB_KEY_STORE* store)
    {
        m_key_store = store;
        hear_idle();
    }
    // The flash on the active-serial pins (the caller keeps it alive): leaving the
    // configuration mode reads the configuration stream from it over its wires
    // (READ 0x03 from address 0, each byte most significant bit first).
    void set_configuration_flash(VB_SPI_NOR_FLASH* flash) { m_configuration_flash = flash; }
    // The cable gave the active-serial pins back: the device configures from its flash.
    void start_from_flash()
    {
        if (m_configuration_flash != nullptr)
            configure_from_flash();
    }
    u32 flash_configurations() const { return m_flash_configurations; }

    // ---- faults ----
    // Flips one payload bit as it is received (a transmission error the CRC must catch).
    void inject_payload_bit_error(u64 payload_bit) { m_bit_error = payload_bit; }

    // ---- VB_DEVICE_MODEL ----
    u32 ir_length() const override { return m_p.ir_length; }
    std::optional<u32> idcode() const override { return m_p.idcode; }
    u64 idcode_instruction() const override { return m_p.ins_idcode; }
    const char* part_name() const override { return m_p.part_name.c_str(); }
    VB_DR_SELECTION decode(u64 instruction) const override;
    void update_ir(u64 instruction) override;
    void capture_dr(u32 register_id, u8* bits, u32 length) override;
    void update_dr(u32 register_id, const u8* bits, u32 length) override;
    void stream_capture(u32 register_id) override;
    void stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n) override;
    void stream_read(u32 register_id, u8* tdo, u64 offset, u64 n) override;
    void stream_update(u32 register_id) override;
    void run_test_idle(u64 clocks) override;
    void test_logic_reset() override { m_hub.test_logic_reset(); }
    u64 capture_ir() override;

protected:
    // For devices that configure through their own manager rather than PROGRAM: the
    // memory cleared (CONF_DONE and user mode low), or CONF_DONE and user mode set.
    void clear_configuration();
    void set_configured() { m_conf_done = true; m_user_mode = true; }

private:
    enum REGISTER_ID : u32 { CONFIG = 1, STATUS, IOCSR, FLASH_ADDRESS, FLASH_READ, FLASH_WRITE, FLASH_STATUS };
    enum class PHASE { HUNT, LENGTH, OPTIONS, PAYLOAD, CRC, DONE, REFUSED };

    // The hooks for the device's own registers (and the key store's).
    [[gnu::noinline]] void capture_device(u32 register_id, u8* bits, u32 length);
    [[gnu::noinline]] void update_device(u32 register_id, const u8* bits, u32 length);
    [[gnu::noinline]] void stream_write_device(u32 register_id, const u8* tdi, u64 offset, u64 n);
    // An idle batch with someone to hear it: the key store, the hub's nodes, STARTUP.
    [[gnu::noinline]] void idle_hooks(u64 clocks);
    // Tells the hub whether the device's own hooks hear idle batches: the key store's, or
    // STARTUP's count. Called wherever either changes.
    void hear_idle() { m_hub.set_host_hears_idle(m_key_store != nullptr || m_current == m_p.ins_startup); }
    void take_word_bit(bool bit);
    void configure_from_flash();
    void finish_image(u32 crc_word);

    VB_FPGA_SRAM_PARAMS m_p;
    VB_DEBUG_HUB m_hub;
    VB_KEY_STORE* m_key_store = nullptr;
    bool m_tally_asked = false;  // whether the hub was asked to keep the TAP's idle tally
    std::vector<u8> m_memory;
    u64 m_current = ~0ull;
    bool m_conf_done = false;
    bool m_user_mode = false;
    bool m_first_pass_loaded = false;
    bool m_columns_latched = false;
    bool m_columns_updated = false;
    bool m_preamble_seen = false;
    bool m_apf_engaged = false;
    bool m_cc_halted = false;
    bool m_intosc_bypassed = false;
    std::vector<u8> m_iocsr;
    u32 m_iocsr_loads = 0;
    VB_RECORD<u64> m_history;

    // Configuration stream state.
    PHASE m_phase = PHASE::REFUSED;
    u64 m_program_time_ns = 0;
    bool m_accepting = false;        // set per scan: the clearing time has passed
    u64 m_stream_bits = 0;
    u32 m_window = 0;                // last 32 bits, newest in bit 31
    u32 m_word_bits = 0;
    u64 m_sync_offset = 0;
    u64 m_length = 0;
    u32 m_options = 0;
    u64 m_payload_done = 0;
    u32 m_images = 0;
    u32 m_valid_images = 0;
    std::optional<u64> m_last_sync_offset;
    u32 m_programs = 0;
    u32 m_refused_programs = 0;
    u64 m_startup_clocks = 0;
    std::optional<u64> m_bit_error;

    VB_SPI_NOR_FLASH* m_configuration_flash = nullptr;
    u32 m_flash_configurations = 0;

    // Internal flash.
    std::map<u32, u32> m_flash;
    bool m_flash_enabled = false;
    u32 m_flash_address = 0;
    u64 m_flash_busy_until_ns = 0;
    bool m_flash_last_ok = true;
    u32 m_flash_erases = 0;
};
