#pragma once
// The design-security key store of an FPGA, as such devices behave on their TAP:
//  - a volatile key, kept until a power cycle; a non-volatile key in fuses, programmed
//    once (a different second key is a failed attempt, reported in the status);
//  - key data registers (volatile key, non-volatile key, fuse bits) are taken only
//    after the key-programming entry instruction and before BYPASS, only once enough
//    Run-Test/Idle clocks followed the shift, and, for devices whose fuses need the
//    programming pin, only with that pin on (cable pins 0x18 reading 0x10);
//  - tamper protection after its instruction and idle clocks (the fuse kind: its
//    enable, then a one-bit program scan);
//  - no data register ever returns key bits;
//  - a key-status register read by its instruction, whose encoding depends on the
//    device's key family (the `family` parameter, 0..5): 1 volatile key, 10
//    non-volatile key (8 on family 0), 4 more for non-volatile tamper protection,
//    16 more for volatile tamper protection (family 5: bit 4, its tamper fuse); a
//    failed non-volatile attempt reads 32 on family 4 and 2 elsewhere. Devices with a
//    write-status register shift one more bit, a leading 0, ahead of the status;
//  - tests preload extra status bits (disabled 0x80, reduced JTAG, ...) and keys.
#include "base_types/base_types.h"
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_serial_ports.h"

#include <optional>
#include <vector>

struct VB_KEY_STORE_PARAMS {
    u32 family = 1;             // key family 0..5
    u32 status_bits = 4;
    bool write_status = false;  // the status register has a leading 0 bit ahead
    u32 key_bits = 256;
    u32 fuse_bits = 4;          // family 0
    u32 program_clocks = 1024;  // idle clocks a key or fuse shift needs
    bool needs_pin = false;     // family 0: fuses and key only with the programming pin on
    u32 nv_rounds = 264;        // family 5: scans of the non-volatile key sequence
    // Instruction codes.
    u64 ins_bypass = 0x3FF;
    u64 ins_enable = 0x0B1;
    u64 ins_fuse = 0x131;
    u64 ins_nv_key = 0x133;
    u64 ins_volatile_key = 0x134;
    u64 ins_status = 0x135;
    u64 ins_nv_tamper = 0x136;
    u64 ins_volatile_tamper = 0x137;
    u64 ins_tamper_confirm = 0x138;
    u64 ins_tamper_fuse = 0x13B;
    u64 ins_tamper_fuse_blow = 0x13C;
};

class VB_KEY_STORE : public VB_PIN_LISTENER {
public:
    static constexpr u32 REGISTER_TAG = 0xC5000000;
    static constexpr u32 PIN_MASK = 0x18;
    static constexpr u32 PIN_ON = 0x10;

    explicit VB_KEY_STORE(VB_KEY_STORE_PARAMS params);

    // ---- what tests read back and preload ----
    const VB_KEY_STORE_PARAMS& params() const { return m_p; }
    const std::optional<std::vector<u8>>& volatile_key() const { return m_volatile_key; }
    const std::optional<std::vector<u8>>& nv_key() const { return m_nv_key; }
    const std::optional<std::vector<u8>>& fuses() const { return m_fuses; }
    bool tamper() const { return m_nv_tamper || m_volatile_tamper || m_tamper_fuse; }
    u32 refused_shifts() const { return m_refused; }
    u32 status() const;
    void set_volatile_key(std::vector<u8> key) { m_volatile_key = std::move(key); }
    void set_nv_key(std::vector<u8> key) { m_nv_key = std::move(key); }
    void set_tamper_fuse(bool on) { m_tamper_fuse = on; }
    // Status bits shown beside the keys' own (disabled 0x80, reduced JTAG, ...).
    void preload_status(u32 bits) { m_preload = bits; }
    void power_cycle();

    // ---- delegation from the host model ----
    static bool owns(u32 register_id) { return (register_id & 0xFF000000u) == REGISTER_TAG; }
    std::optional<VB_DR_SELECTION> decode(u64 instruction) const;
    void update_ir(u64 instruction);
    void capture_dr(u32 register_id, u8* bits, u32 length);
    void stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n);
    void stream_update(u32 register_id);
    void stream_capture(u32 register_id);
    void run_test_idle(u64 clocks);

    // ---- VB_PIN_LISTENER ----
    void pins_changed(u32 pins, u32 changed_mask) override;

private:
    enum REGISTER : u32 { STATUS = REGISTER_TAG | 1, KEY = REGISTER_TAG | 2, FUSE = REGISTER_TAG | 3, ONE_BIT = REGISTER_TAG | 4 };
    enum class PENDING { NONE, VOLATILE_KEY, NV_KEY, FUSE, NV_TAMPER, VOLATILE_TAMPER, CONFIRM };

    bool pin_on() const { return (m_pins & PIN_MASK) == PIN_ON; }
    bool disabled() const { return (m_preload & 0x80u) != 0; }
    void commit();

    VB_KEY_STORE_PARAMS m_p;
    u64 m_instruction = ~0ull;
    bool m_entered = false;
    u32 m_pins = 0;
    std::optional<std::vector<u8>> m_volatile_key;
    std::optional<std::vector<u8>> m_nv_key;
    std::optional<std::vector<u8>> m_fuses;
    bool m_nv_tamper = false;
    bool m_volatile_tamper = false;
    bool m_tamper_fuse = false;
    bool m_tamper_fuse_enabled = false;
    bool m_tamper_armed = false;  // family 0: the first of its two tamper steps
    bool m_nv_failed = false;
    u32 m_preload = 0;
    u32 m_refused = 0;

    // The scan under way and what waits for its idle clocks.
    std::vector<u8> m_shift;
    u64 m_shift_bits = 0;
    PENDING m_pending = PENDING::NONE;
    std::vector<u8> m_pending_bits;
    u64 m_idle = 0;
    u32 m_rounds = 0;
};
