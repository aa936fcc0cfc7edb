#pragma once
// The virtual board: an ordered chain of TAPs (TAP 0 next to TDI, the last next to
// TDO) with their device models, virtual time, counters, the operation log of client
// calls, fault injection, the JTAG server's lock/handle ledger, parameters, cable pins
// and the passive-/active-serial ports.
//
// A test builds a board, adds devices, registers it as hardware with the JTAG client
// (scx_register_hardware) and runs the engine; then it reads the models, the log and
// the counters. Everything lives in the object: two boards can exist side by side.
#include "virtual_board/vb_basic_device.h"
#include "virtual_board/vb_counters.h"
#include "virtual_board/vb_device_model.h"
#include "virtual_board/vb_fault_injector.h"
#include "virtual_board/vb_operation_log.h"
#include "virtual_board/vb_parameters.h"
#include "virtual_board/vb_serial_ports.h"
#include "virtual_board/vb_session_ledger.h"
#include "virtual_board/vb_tap.h"
#include "virtual_board/vb_tap_state.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class VB_BOARD {
public:
    VB_BOARD();
    ~VB_BOARD();
    VB_BOARD(const VB_BOARD&) = delete;
    VB_BOARD& operator=(const VB_BOARD&) = delete;

    // ---- topology -----------------------------------------------------------------
    // Appends a TAP (next to TDO) over a model the caller keeps alive. The name the
    // server reports defaults to the model's part name. Returns the TAP index.
    u32 add_device(VB_DEVICE_MODEL& model, std::string name = {});
    // A dummy position: on the board, left out of the server's chain and numbering.
    u32 add_hidden_device(VB_DEVICE_MODEL& model, std::string name = {});
    // Same, the board owning the model.
    template <class MODEL, class... ARGS>
    MODEL& emplace_device(ARGS&&... args)
    {
        auto owned = std::make_unique<MODEL>(std::forward<ARGS>(args)...);
        MODEL& ref = *owned;
        add_device(ref);
        m_owned.push_back(std::move(owned));
        return ref;
    }
    template <class MODEL, class... ARGS>
    MODEL& emplace_hidden_device(ARGS&&... args)
    {
        auto owned = std::make_unique<MODEL>(std::forward<ARGS>(args)...);
        MODEL& ref = *owned;
        add_hidden_device(ref);
        m_owned.push_back(std::move(owned));
        return ref;
    }
    // A plain device (see VB_BASIC_DEVICE); no ID code when `idcode` is nullopt.
    VB_BASIC_DEVICE& add_basic_device(std::string name, u32 ir_length, std::optional<u32> idcode);
    VB_BASIC_DEVICE& add_hidden_basic_device(std::string name, u32 ir_length, std::optional<u32> idcode);

    u32 tap_count() const { return static_cast<u32>(m_taps.size()); }
    VB_TAP& tap(u32 index) { return *m_taps.at(index); }
    const VB_TAP& tap(u32 index) const { return *m_taps.at(index); }
    // Device positions as the server numbers them (hidden TAPs skipped).
    u32 position_count() const;
    u32 tap_of_position(u32 position) const;   // ~0 when out of range
    i32 position_of_tap(u32 tap) const;        // -1 for a hidden TAP

    // ---- TAP signals ----------------------------------------------------------------
    // One TCK cycle on every TAP.
    void clock(bool tms, bool tdi);
    // TDO of the board (the last TAP's, unless stuck).
    bool tdo() const;
    VB_TAP_STATE state() const { return m_state; }
    // Pin-level drive (remote bitbang): TCK edges clock the chain.
    void drive(bool tck, bool tms, bool tdi);
    // The TCK level the last drive() left (a pin-level client resumes from it).
    bool tck() const { return m_tck; }
    // TRST asserted resets every TAP at once.
    void set_trst(bool asserted);

    // ---- paths used by the JTAG client -------------------------------------------------
    // Clocks TMS along the shortest path to `target`.
    void move_to(VB_TAP_STATE target);
    // In SHIFT-IR or SHIFT-DR: shifts n bits; tdo[i] is the TDO before edge i. With
    // `exit` the last bit is clocked with TMS 1 (to EXIT1). tdo may be null.
    void shift(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit);
    // Clocks in RUN-TEST/IDLE (moves there first).
    void idle(u64 clocks);
    // Lets virtual time pass without TCK.
    void wait_ns(u64 ns);
    // Counts one client round trip and lets the round-trip latency pass.
    void count_round_trip();
    // Virtual time each round trip adds (default 0): the latency of a cable, so that a
    // device's busy time passes while it is polled as it would on that cable.
    void set_round_trip_latency_ns(u64 ns) { m_round_trip_latency_ns = ns; }
    u64 round_trip_latency_ns() const { return m_round_trip_latency_ns; }
    // Bulk shifting (default) or every bit through both clock edges.
    void set_fast_path(bool on) { m_fast_path = on; }
    bool fast_path() const { return m_fast_path; }

    // ---- time, counters, log, faults, ledger, parameters ------------------------------
    u64 now_ns() const { return m_time_ps / 1000; }
    VB_COUNTERS& counters() { return m_counters; }
    const VB_COUNTERS& counters() const { return m_counters; }
    void reset_counters() { m_counters = {}; }
    VB_OPERATION_LOG& log() { return m_log; }
    VB_FAULT_INJECTOR& faults() { return m_faults; }
    VB_SESSION_LEDGER& sessions() { return m_sessions; }
    const VB_SESSION_LEDGER& sessions() const { return m_sessions; }
    VB_PARAMETERS& parameters() { return m_parameters; }

    // ---- cable pins and serial ports --------------------------------------------------
    u32 pins() const { return m_pins; }
    void set_pins(u32 mask, u32 value);
    void set_pin_listener(VB_PIN_LISTENER* listener) { m_pin_listener = listener; }
    // Passive-serial chain, in data order.
    void add_passive_serial_device(VB_PASSIVE_SERIAL_PORT& port) { m_ps_ports.push_back(&port); }
    const std::vector<VB_PASSIVE_SERIAL_PORT*>& passive_serial_devices() const { return m_ps_ports; }
    void set_active_serial_device(VB_ACTIVE_SERIAL_PORT* port) { m_as_port = port; }
    VB_ACTIVE_SERIAL_PORT* active_serial_device() const { return m_as_port; }

    // Held by the JTAG client and the remote-bitbang server around each operation.
    std::recursive_mutex& mutex() { return m_mutex; }
    // Called when the board is destroyed (the client forgets a registration it still holds).
    void add_destroy_listener(std::function<void()> listener) { m_destroy_listeners.push_back(std::move(listener)); }

private:
    u32 add_tap(VB_DEVICE_MODEL& model, std::string name, bool hidden);
    void tick_time(u64 cycles);
    // The two halves of a TCK cycle; the rising one returns the state it left.
    VB_TAP_STATE rising_edge(bool tms, bool tdi);
    void falling_edge();
    void note_transition_counts(VB_TAP_STATE before, VB_TAP_STATE after, u64 cycles);
    void shift_fast(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n);
    void shift_window(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n);
    bool apply_stuck(u32 tap, bool tdo) const;

    std::vector<std::unique_ptr<VB_TAP>> m_taps;
    std::vector<std::unique_ptr<VB_DEVICE_MODEL>> m_owned;
    VB_TAP_STATE m_state = VB_TAP_STATE::TEST_LOGIC_RESET;
    bool m_fast_path = true;
    bool m_tck = false;
    u64 m_time_ps = 0;
    u64 m_round_trip_latency_ns = 0;
    VB_COUNTERS m_counters;
    VB_OPERATION_LOG m_log;
    VB_FAULT_INJECTOR m_faults;
    VB_SESSION_LEDGER m_sessions;
    VB_PARAMETERS m_parameters;
    u32 m_pins = 0;
    VB_PIN_LISTENER* m_pin_listener = nullptr;
    std::vector<VB_PASSIVE_SERIAL_PORT*> m_ps_ports;
    VB_ACTIVE_SERIAL_PORT* m_as_port = nullptr;
    std::vector<std::vector<u8>> m_scratch;  // per-TAP buffers of the bulk shift (one window each)
    std::recursive_mutex m_mutex;
    std::vector<std::function<void()>> m_destroy_listeners;
};
