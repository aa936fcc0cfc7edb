#pragma once
// The interface one device kind implements to sit on a TAP of the virtual board.
//
// The board runs the TAP controller (states, IR shift/capture/update, BYPASS and
// IDCODE). A model says how long its IR is, which data register an instruction
// selects, and reacts to Capture-DR / Shift-DR / Update-DR of its own registers.
// Two kinds of model register:
//  - REGISTER: a shift register of fixed length held by the board; the model fills it
//    at Capture-DR (`capture_dr`) and receives it at Update-DR (`update_dr`).
//  - STREAM: bits flow straight through the model (configuration data, memory
//    windows): `stream_write` consumes TDI bits, `stream_read` produces the TDO bits.
//    The output a model produces must not depend on TDI bits of the same scan that
//    it has not consumed yet; then bulk shifting equals clocking bit by bit.
// Time: `now_ns()` is the board's virtual time (TCK periods, delays); Run-Test/Idle
// clocks are reported in batches through `run_test_idle`.
#include "base_types/base_types.h"

#include <optional>

class VB_BOARD;

// Logic inside a model that answers some of its REGISTER hooks itself (a node behind a
// debug hub). A selection that names it has the TAP call it straight: the model's own
// hooks would only pass the call on, and these are the hooks of nearly every scan.
class VB_REGISTER_HOLDER {
public:
    virtual void capture_dr(u32 instruction, u32 register_id, u8* bits, u32 length) = 0;
    virtual void update_dr(u32 instruction, u32 register_id, const u8* bits, u32 length) = 0;

protected:
    ~VB_REGISTER_HOLDER() = default;
};

struct VB_DR_SELECTION {
    enum KIND : u8 { BYPASS, IDCODE, REGISTER, STREAM };
    KIND kind = BYPASS;
    u32 length = 1;       // bits of a REGISTER (ignored for STREAM)
    u32 register_id = 0;  // model's own tag, handed back to the hooks
    // A REGISTER a holder answers in place of the model: its hooks get the instruction
    // `*holder_instruction` holds when they run and the holder's own register id.
    VB_REGISTER_HOLDER* holder = nullptr;
    const u32* holder_instruction = nullptr;
    u32 holder_register = 0;
    // A REGISTER that captures zeros (written, never read back): its capture hook is not called.
    bool captures_zeros = false;

    static VB_DR_SELECTION bypass() { return {BYPASS, 1, 0}; }
    static VB_DR_SELECTION idcode() { return {IDCODE, 32, 0}; }
    static VB_DR_SELECTION reg(u32 id, u32 length) { return {REGISTER, length, id}; }
    static VB_DR_SELECTION write_only(u32 id, u32 length)
    {
        VB_DR_SELECTION s = reg(id, length);
        s.captures_zeros = true;
        return s;
    }
    static VB_DR_SELECTION stream(u32 id) { return {STREAM, 0, id}; }
};

class VB_DEVICE_MODEL {
public:
    virtual ~VB_DEVICE_MODEL() = default;

    // Instruction register length in bits (2..64; 1 for a dummy position).
    virtual u32 ir_length() const = 0;
    // The 32-bit ID code; nullopt for a device without one (TLR then selects BYPASS).
    virtual std::optional<u32> idcode() const = 0;
    // The instruction that selects IDCODE (ignored without an ID code).
    virtual u64 idcode_instruction() const = 0;
    // Name the JTAG server reports for the device (e.g. the part name).
    virtual const char* part_name() const = 0;

    // Which data register `instruction` selects. The default: all ones -> BYPASS, the
    // IDCODE instruction -> IDCODE, anything else -> BYPASS.
    virtual VB_DR_SELECTION decode(u64 instruction) const;

    // Captured IR value; the board forces the two low bits to 01.
    virtual u64 capture_ir() { return 1; }
    // A new instruction became current at Update-IR (a reset is reported through
    // test_logic_reset instead).
    virtual void update_ir(u64 instruction) { (void)instruction; }

    // REGISTER hooks: `bits` holds `length` bits, zeroed before capture.
    virtual void capture_dr(u32 register_id, u8* bits, u32 length) { (void)register_id, (void)bits, (void)length; }
    virtual void update_dr(u32 register_id, const u8* bits, u32 length) { (void)register_id, (void)bits, (void)length; }

    // STREAM hooks: capture starts a pass, update ends it.
    virtual void stream_capture(u32 register_id) { (void)register_id; }
    virtual void stream_write(u32 register_id, const u8* tdi, u64 offset, u64 n) { (void)register_id, (void)tdi, (void)offset, (void)n; }
    // Default output: zeros.
    virtual void stream_read(u32 register_id, u8* tdo, u64 offset, u64 n);
    virtual void stream_update(u32 register_id) { (void)register_id; }

    // `clocks` TCK cycles spent in Run-Test/Idle (batched). A model that keeps this body
    // has no use for them: its first call says so, and the TAP stops calling (two batches
    // come with every scan).
    virtual void run_test_idle(u64 clocks)
    {
        (void)clocks;
        m_hears_idle = false;
    }
    bool hears_idle() const { return m_hears_idle; }
    // The TAP's entry for an idle batch: added to the model's tally while it keeps one,
    // else handed to `run_test_idle` while the model hears idle clocks.
    void take_idle(u64 clocks)
    {
        if (m_idle_tally != nullptr)
            *m_idle_tally += clocks;
        else if (m_hears_idle)
            run_test_idle(clocks);
    }
    // While set, an idle batch only adds to `*tally`: the model says so when `run_test_idle`
    // would do no more than that (null: the hook hears every batch again).
    void count_idle_at(u64* tally) { m_idle_tally = tally; }
    // The TAP entered Test-Logic-Reset (TMS or TRST); the IDCODE instruction (BYPASS
    // without an ID code) is current again.
    virtual void test_logic_reset() {}

    // Set by the board when the model is added.
    void attach(const VB_BOARD* board);
    const VB_BOARD* board() const { return m_board; }
    // The board's virtual time in nanoseconds (0 before the model is added). Read
    // straight from the board's clock: hooks ask for it on nearly every scan.
    u64 now_ns() const { return m_time_ps ? *m_time_ps / 1000 : 0; }

private:
    const VB_BOARD* m_board = nullptr;
    const u64* m_time_ps = nullptr;  // the board's virtual time in ps
    bool m_hears_idle = true;
    u64* m_idle_tally = nullptr;
};
