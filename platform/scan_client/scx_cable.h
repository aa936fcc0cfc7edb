#pragma once
// The cable: the one way the JTAG client reaches hardware. A cable moves TMS/TDI bits
// in bulk and captures TDO, waits, drives the TRST and configuration pins, and keeps
// the records the JTAG server holds for its hardware (handle ledger, call log,
// parameters). The client tracks the TAP state itself and tells the cable only bits.
//
// Bit buffers are least significant bit first: bit n is bit n % 8 of byte n / 8. A
// cable that fails (a server gone, a short answer) returns false and says why in
// `error_text()`; the client turns that into an error code and stops the call.
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"
#include "scan_client/scx_operation_log.h"
#include "scan_client/scx_parameters.h"
#include "scan_client/scx_session_ledger.h"
#include "scan_client/scx_tap_state.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One TAP of the chain as a cable that knows its chain describes it.
struct SCX_CABLE_TAP {
    u32 idcode = 0;        // 0: the device has no ID code
    u32 ir_length = 0;
    bool hidden = false;   // a dummy position: scanned through, left out of the numbering
    std::string name;
    // The same TAP across chain changes (0: not known), so that open handles stay
    // bound to their device when TAPs join or leave in front of it.
    u64 key = 0;
};

// The counts of the client's traffic on a cable.
struct SCX_CABLE_COUNTERS {
    u64 round_trips = 0;    // waits for an answer of the hardware
    u64 client_calls = 0;   // scx_ calls that reached the cable
    u64 bits_shifted = 0;   // bits the client asked to shift (IR, DR and raw sequences)
};

// A client error a cable injects into the next call (a test cable answering as a
// server would).
struct SCX_INJECTED_ERROR {
    i32 code = 0;
    std::string text;  // becomes scx_get_error_info
};

// Passive-serial configuration chain on the cable: nCONFIG, DATA/DCLK, nSTATUS, CONF_DONE.
class DORV_API SCX_PASSIVE_SERIAL_PORT {
public:
    virtual ~SCX_PASSIVE_SERIAL_PORT() = default;
    // nCONFIG pulse at the start of a download; false when the device does not answer.
    virtual bool ps_reset() { return true; }
    // One data bit; false when the device refuses it (nSTATUS low).
    virtual bool ps_accept_bit(bool bit) = 0;
    // Bulk form: bits [offset, offset + n) of `data`; returns how many were taken
    // before a refusal or before the device finished (CONF_DONE). The default
    // clocks `ps_accept_bit` and stops when `ps_conf_done` turns true.
    virtual u64 ps_accept_bits(const u8* data, u64 offset, u64 n, bool& refused);
    // CONF_DONE: the device is configured and passes further data on.
    virtual bool ps_conf_done() const = 0;
};

// Active-serial SPI pins on the cable: nCS, DCLK, ASDI, DATA.
class DORV_API SCX_ACTIVE_SERIAL_PORT {
public:
    virtual ~SCX_ACTIVE_SERIAL_PORT() = default;
    // Chip select asserted (true) or released.
    virtual void as_select(bool selected) { (void)selected; }
    // One SPI bit each way while selected: `mosi` in, returns MISO.
    virtual bool as_exchange_bit(bool mosi) = 0;
    // One chip-select-low exchange: `bits_out` from `out` (byte 0 first, most significant
    // bit first), then `bits_in` into `in` (same order). The default clocks the bits.
    virtual void as_transaction(u32 bits_out, const u8* out, u32 bits_in, u8* in);
};

class DORV_API SCX_CABLE {
public:
    SCX_CABLE() = default;
    virtual ~SCX_CABLE() = default;
    SCX_CABLE(const SCX_CABLE&) = delete;
    SCX_CABLE& operator=(const SCX_CABLE&) = delete;

    // ---- the chain ---------------------------------------------------------------
    // A cable that knows its chain (an emulated board) fills `taps`, TAP 0 next to TDI,
    // and returns true; the client then checks a scan against it. Otherwise false: the
    // client learns the chain by scanning it.
    virtual bool describe_chain(std::vector<SCX_CABLE_TAP>& taps) const { (void)taps; return false; }
    // Changes whenever the described chain changes.
    virtual u64 chain_generation() const { return 0; }
    // What an emulated cable can tell without a scan (something else may drive its TAPs
    // between two calls): the TAP controller's state, the instruction a TAP holds, and
    // whether that instruction selects the one-bit BYPASS register.
    virtual std::optional<SCX_TAP_STATE> tap_state() const { return std::nullopt; }
    virtual std::optional<u64> held_instruction(u32 tap) const { (void)tap; return std::nullopt; }
    virtual std::optional<bool> bypass_selected(u32 tap) const { (void)tap; return std::nullopt; }

    // ---- TAP signals (TCK is implied: one cycle per bit) -------------------------------
    // Clocks n TMS bits with TDI 0.
    virtual bool clock_tms(const u8* tms, u64 n) = 0;
    // In SHIFT-IR or SHIFT-DR: n cycles, TMS 0 except the last one when `exit`.
    // tdo[i] (may be null) receives the TDO before edge i.
    virtual bool shift(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit) = 0;
    // n cycles with TMS 0 and TDI 0 in RUN-TEST/IDLE.
    virtual bool idle(u64 clocks) = 0;
    // Any bits: TMS (TDI 0 when null) per cycle; tdo (may be null) as in `shift`.
    virtual bool sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n) = 0;
    // Everything sent has been carried out (a barrier and an error point).
    virtual bool flush() = 0;
    // True while the client's calls must reach the cable one by one, each with its own
    // operations: something watches or answers them call by call (a listener, armed call
    // errors), the chain may change in the middle of a scan, or the cable's traffic
    // depends on how bits are split into operations. False lets the client clock a run of
    // short scans as one `sequence` with the same bits (the client counts the round trips).
    virtual bool calls_observed() const { return true; }
    // TRST asserted (true) or released.
    virtual bool set_trst(bool asserted) = 0;
    // TCK frequency the hardware is asked for.
    virtual void set_tck_hz(u32 hz) { (void)hz; }
    // Lets `ns` pass on the hardware: real time on a real cable, virtual time on an
    // emulated one (the client's lock time-outs and delays pass this way).
    virtual void wait_ns(u64 ns) = 0;
    // True when wait_ns is an emulated board's virtual time (it costs no real time).
    virtual bool time_is_virtual() const { return false; }
    // The hardware's time in ns, the clock wait_ns advances: an emulated board's virtual
    // time, a steady clock otherwise.
    virtual u64 now_ns() const;

    // ---- pins and serial ports ------------------------------------------------------
    // Cable pins of scx_direct_pin_control: pins = (pins & ~mask) | (value & mask).
    virtual void set_pins(u32 mask, u32 value) { m_pins = (m_pins & ~mask) | (value & mask); }
    virtual u32 pins() const { return m_pins; }
    // Devices on the passive-serial chain, in data order (none when the cable has no such pins).
    virtual std::vector<SCX_PASSIVE_SERIAL_PORT*> passive_serial_ports() const { return {}; }
    // The serial flash on the active-serial pins, or null.
    virtual SCX_ACTIVE_SERIAL_PORT* active_serial_port() const { return nullptr; }

    // ---- counters --------------------------------------------------------------------
    // The client counts each round trip of a call here (a cable that waits for its own
    // answers may count those instead), each call and each bit it shifts.
    virtual void count_round_trip() { ++m_counters.round_trips; }
    virtual void count_client_call() { ++m_counters.client_calls; }
    virtual void count_bits_shifted(u64 n) { m_counters.bits_shifted += n; }
    virtual SCX_CABLE_COUNTERS client_counters() const { return m_counters; }

    // ---- the server's answers another application or a test puts in the way -------------
    // The error the next call of `function` answers (device `position`, parameter
    // `parameter`), if one is due.
    virtual std::optional<SCX_INJECTED_ERROR> injected_error(const std::string& function, i32 position,
                                                             const char* parameter)
    {
        (void)function, (void)position, (void)parameter;
        return std::nullopt;
    }
    // True when the open call `function` must answer OK without a handle.
    virtual bool answer_without_handle(const std::string& function) { (void)function; return false; }
    // Another application holding the chain lock, or device locks (position -> holder).
    virtual std::optional<std::string> foreign_chain_holder() const { return std::nullopt; }
    virtual std::map<u32, std::string> foreign_device_holders() const { return {}; }
    // Whether foreign_device_holders() names any: asked on every lock, where a copy of the
    // holders would be made for nothing. A cable that keeps the holders answers without one.
    virtual bool foreign_device_holders_present() const { return !foreign_device_holders().empty(); }
    // The chain must be scanned before it can be read (a read without leave to scan
    // answers 38); `chain_scanned` is told when a scan succeeded.
    virtual bool chain_scan_pending() const { return false; }
    virtual void chain_scanned() {}
    // Only a scan can tell what the chain holds now (a fault on TDO).
    virtual bool chain_suspect() const { return false; }

    // Lets the hardware go when the registration ends (a connection closes); later
    // operations fail.
    virtual void release() {}

    // Why the last operation failed.
    const std::string& error_text() const { return m_error_text; }
    // The connection to the hardware is gone for good (a server that closed): every later
    // operation fails too, and error_text() names the hardware and its address.
    virtual bool lost() const { return false; }
    // True the first time it is asked once the cable is lost: the loss is told once.
    bool first_report_of_loss()
    {
        if (!lost() || m_loss_reported) return false;
        m_loss_reported = true;
        return true;
    }

    // ---- the server's records of this hardware ---------------------------------------------
    SCX_SESSION_LEDGER& sessions() { return m_sessions; }
    const SCX_SESSION_LEDGER& sessions() const { return m_sessions; }
    SCX_OPERATION_LOG& log() { return m_log; }
    SCX_PARAMETERS& parameters() { return m_parameters; }
    const SCX_PARAMETERS& parameters() const { return m_parameters; }

    // Held by the client around each call (and by anything else that drives the cable).
    std::recursive_mutex& mutex() { return m_mutex; }
    // Called when the cable is destroyed (the client forgets a registration it still holds).
    void add_destroy_listener(std::function<void()> listener) { m_destroy_listeners.push_back(std::move(listener)); }

protected:
    // A derived cable calls this first thing in its destructor.
    void notify_destroyed();
    void set_error_text(std::string text) { m_error_text = std::move(text); }

private:
    u32 m_pins = 0;
    SCX_CABLE_COUNTERS m_counters;
    std::string m_error_text;
    bool m_loss_reported = false;
    SCX_SESSION_LEDGER m_sessions;
    SCX_OPERATION_LOG m_log;
    SCX_PARAMETERS m_parameters;
    std::recursive_mutex m_mutex;
    std::vector<std::function<void()>> m_destroy_listeners;
};
