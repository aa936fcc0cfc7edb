#pragma once
// DORV_JTAG_SRAM_ALGORITHM: configures the SRAM of FPGAs over JTAG. For every
// selected device it shifts the configuration stream under the configure
// instruction, checks CONF_DONE and, at the end, lets the devices enter user mode.
// The driver builds one object over the whole chain; it acts only on the elements
// of the families whose device data give a JTAG initialisation time. The per-family
// drive reaches it through DORV_SRAM_PORT, which it implements.
#include "engine/dorv_jtag_algorithm.h"
#include "engine/dorv_sram_port.h"
#include "scan_client/scx_scoped_lock.h"

#include <vector>

struct PGMIO_BITSTREAM_PARTS;
struct PGMDEV_DEVICE_INFO;

class DORV_JTAG_SRAM_ALGORITHM : public DORV_JTAG_ALGORITHM, public DORV_SRAM_PORT {
public:
    // Instruction symbols of the SRAM families.
    enum SYMBOL : u32 {
        SYM_BYPASS = 0,
        SYM_IDCODE = 3,
        SYM_FLASH_ENABLE = 5,
        SYM_FLASH_EXIT = 7,
        SYM_FLASH_ADDRESS = 10,
        SYM_CONFIGURE = 12,
        SYM_FLASH_READ = 15,
        SYM_STATUS = 16,
        SYM_STARTUP = 19,
        SYM_HALT_CC = 22,
        SYM_APF_ENGAGE = 38,
        SYM_APF_DISENGAGE = 39,
        SYM_PREAMBLE = 40,
        SYM_FLASH_WRITE = 45,
        SYM_FLASH_ERASE = 47,
        SYM_FLASH_STATUS = 48,
    };
    // Raw IR codes that switch the internal-oscillator bypass.
    static constexpr u32 INTOSC_BYPASS_ON_CODE = 0x1EE;
    static constexpr u32 INTOSC_BYPASS_OFF_CODE = 0x2EE;
    // Above this clock the halt-on-chip-CC path is not reliable; init lowers it.
    static constexpr u32 MAX_HALT_JTAG_CLOCK_HZ = 20000000;
    // Streams longer than this need the old network cable's shift limits.
    static constexpr u32 OLD_CABLE_MAX_BITS = 0x6000000;

    DORV_JTAG_SRAM_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle);
    // Gives the host back a JTAG clock that init lowered, also when end did not run.
    ~DORV_JTAG_SRAM_ALGORITHM() override;

    using DORV_ALGORITHM::program;

    // The work the drive's result rule compares against.
    u32 work(u32 op_mask, u32 dev) override { return n_active_devices(op_mask, false, false, dev); }
    SCX_OPEN* first_open() const override { return DORV_ALGORITHM::first_open(); }
    // A device lock still held is given back before its handle is closed.
    bool unlock_devices(bool close_all) override;

    // Opens the devices of the active elements with the claims of their instructions.
    bool init_lock_devices() override;
    // Takes one device through the cable checks, the clock and device lock and the
    // ID-code check; 1 when the device answers with its ID code.
    u32 init(u32 device_index) override;
    // Devices of the range (one, or ALL_DEVICES) whose CONF_DONE is high; 0 at the
    // first one that is low (reported).
    u32 check_conf_done(u32 device_index);
    bool status_check(u32 device_index) override { return check_conf_done(device_index) != 0; }
    // Start-up of every configured device, the closing of the devices, the IOCSR
    // reload and the oscillator bypass; the JTAG clock goes back to the host's value.
    bool end(u32 op) override;
    bool set_active_device(u32 device_index, u32 op) override;
    void reset_active_device() override { set_active_device(ALL_DEVICES, ALL_OPERATIONS); }
    bool intosc_bypass(bool on) override;
    bool reconfigure_iocsr(u32 device_index);

    // The configuration pass: every selected device, once or in two passes. The number
    // of devices configured; 0 when any failed.
    i32 program(u32 op, u32* status) override;
    // One device's stream with the instruction sequence around it and the CONF_DONE check.
    bool download(const PGMIO_BITSTREAM_PARTS* bitstream, u32* status, u32 position);
    // The flash FPGA in SRAM mode: its internal-flash identification, written when missing.
    bool check_internal_flash_id(u32 position, u32* status);
    bool delay_and_flush(SCX_OPEN* open, u32 delay);

    void set_two_pass(bool on) override { m_two_pass = on; }

    // State the tests and the driver look at.
    u32 cable_shift_limit() const { return m_cable_shift_limit; }
    u32 engine_chunk_limit() const { return m_engine_chunk_limit; }
    bool old_network_cable() const { return m_old_network_cable; }
    bool halt_on_chip_cc() const { return m_halt_on_chip_cc; }

private:
    const PGMDEV_DEVICE_INFO* info_of(u32 position) const;
    SCX_OPEN* open_of(u32 position);
    bool initialize_configuration(SCX_OPEN* open, const PGMDEV_DEVICE_INFO& info);
    bool restore_jtag_clock();
    // A private open of one TAP beside the algorithm's own (null after reporting the error).
    SCX_OPEN* open_private(u32 position, const SCX_CLAIM* claims, u32 count, const char* client,
                           SCX_SCOPED_LOCK& lock);
    // Reports a failed sequence, then unlocks and closes the private open even so;
    // false when the sequence or the release failed.
    bool release_private(SCX_OPEN* open, SCX_SCOPED_LOCK& lock, SCX_ERROR sequence_error);
    bool set_option_70(PGM_CHAIN_ELEMENT& element, u8 value);

    u32 m_cable_shift_limit = 0;
    u32 m_engine_chunk_limit = 0;
    bool m_old_network_cable = false;
    bool m_halt_on_chip_cc = false;
    bool m_two_pass = false;
    bool m_lock_before = true;
    bool m_unlock_after = true;
    bool m_clock_lowered = false;
    u32 m_saved_jtag_clock = 0;
    // init takes the device lock of the device being configured; the download (or a
    // close of the devices) gives it back, once.
    SCX_SCOPED_LOCK m_device_lock;

    std::vector<u32> m_claim_codes;
    bool m_claims_built = false;
    // Registered with the client for the device being configured; lives as long as
    // the object, and is unregistered after each shift.
    CLIENT_PROGRESS_CONTEXT m_progress_context;
};
