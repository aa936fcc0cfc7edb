#pragma once
// DORV_JTAG_EKP_ALGORITHM: programs the design security key of FPGAs over JTAG: a
// volatile key or a non-volatile (fused) key from the element's programming file,
// optionally followed by the tamper-protection setting, and reads the device's
// key-status register to tell what a device already holds. Key bits come only from
// the file's bit field and are shifted as they are; none is kept or logged. The drive
// reaches it through DORV_EKP_PORT, which it implements.
#include "configuration/dorv_ekp_steps.h"
#include "engine/dorv_ekp_port.h"
#include "engine/dorv_jtag_algorithm.h"
#include "scan_client/scx_scoped_lock.h"

#include <vector>

class DORV_JTAG_EKP_ALGORITHM : public DORV_JTAG_ALGORITHM, public DORV_EKP_PORT {
public:
    // Instruction symbols of the key instruction set.
    enum SYMBOL : u32 {
        SYM_BYPASS = 0,
        SYM_CONFIGURE = 12,
        SYM_HALT_CC = 22,
        SYM_KEY_ENABLE = 28,
        SYM_FUSE_PROGRAM = 29,
        SYM_NV_PREPARE = 30,
        SYM_NV_KEY = 31,
        SYM_VOLATILE_KEY = 32,
        SYM_KEY_STATUS = 33,
        SYM_NV_TAMPER = 34,
        SYM_VOLATILE_TAMPER = 35,
        SYM_TAMPER_CONFIRM = 36,
        SYM_KEY_SETUP = 37,
        SYM_PREAMBLE = 40,
        SYM_KEY_LOCK = 52,
        SYM_TAMPER_FUSE = 53,
        SYM_TAMPER_FUSE_BLOW = 54,
    };
    static constexpr u32 FAILED_STATUS = 0x200000;
    static constexpr u32 UNKNOWN_STATE = 23;
    static constexpr u32 N_STATES = 24;

    DORV_JTAG_EKP_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle);
    // Gives the cable its TCK control back when end did not.
    ~DORV_JTAG_EKP_ALGORITHM() override;

    // --- DORV_EKP_PORT ------------------------------------------------------------
    u32 work(u32 op_mask, u32 dev) override { return n_active_devices(op_mask, false, false, dev); }
    u32 program(u32 device_index) override;
    bool end(u32 device_index) override;
    // A device lock still held is given back (quietly) before the handles close.
    bool unlock_devices(bool close_all) override
    {
        m_lock.release();
        return DORV_JTAG_ALGORITHM::unlock_devices(close_all);
    }

    using DORV_ALGORITHM::init;
    u32 init(u32 device_index) override;
    // The op mask is not used: key programming only programs.
    bool set_active_device(u32 device_index, u32 op_mask) override;
    void reset_active_device() override { set_active_device(ALL_DEVICES, ALL_OPERATIONS); }

    bool read_key_status(bool preamble, u32 mask, u32 value);
    // The state of a status word of the families that share the long decode table;
    // unknown values leave `state` as it is.
    static void decode_key_status(u32 status, u32& state);
    // The key-programming algorithm family (0..5) of a device family; false for others.
    static bool algorithm_family_of(u32 device_family, u32& algorithm_family);

    u32 key_state() const { return m_key_state; }
    u32 status_word() const { return m_status_word; }

private:
    bool set_parameters(const PGM_CHAIN_ELEMENT& element);
    bool clock_raise_wanted() const;
    bool tamper_requested() const;
    bool goes_on(u32 state) const;
    void post_state(u32 state, u32 position) const;
    SCX_OPEN* open_of(u32 position);
    bool raise_clock();
    bool restore_clock();
    // Runs a step table on the device; a failed step is named in the debug output.
    bool run_steps(SCX_OPEN* open, const DORV_EKP_STEPS& steps, u32 position, const char* what);
    DORV_EKP_REQUEST request() const;
    bool program_family_0_to_4(SCX_OPEN* open, u32 position);
    bool program_family_5(SCX_OPEN* open, u32 position);
    bool pins(SCX_OPEN* open, bool on);
    bool shift_bits(SCX_OPEN* open, u32 n_bits, const u8* bits);
    bool check(SCX_OPEN* open, SCX_ERROR error);
    bool verify_state(u32 expected, u32 position);

    PGM_CHAIN_ELEMENT* m_element = nullptr;
    std::vector<u32> m_claims;
    u32 m_ekp_alg_family = 0;
    bool m_volatile_key = true;
    u32 m_program_clocks = 0;
    u32 m_n_verify_bits = 0;
    u32 m_status_word = FAILED_STATUS;
    u32 m_key_state = UNKNOWN_STATE;
    bool m_write_status = false;
    bool m_tamper_fuse_set = false;
    bool m_clock_raised = false;
    // The device's lock from a successful init to the end of its program step.
    SCX_SCOPED_LOCK m_lock;
};
