#pragma once
// The virtual board: an ordered chain of TAPs (TAP 0 next to TDI, the last next to
// TDO) with their device models, virtual time, counters, fault injection, cable pins
// and the passive-/active-serial ports. It is a cable of the JTAG client: the client's
// records of it (the operation log of client calls, the lock/handle ledger,
// parameters) live in the cable part.
//
// A test builds a board, adds devices, registers it as hardware with the JTAG client
// (vb_register_board, or SCX_HARDWARE_REGISTRATION for a scope) and runs the engine;
// then it reads the models, the log and the counters. Everything lives in the object:
// two boards can exist side by side.
#include "scan_client/scx_cable.h"
#include "virtual_board/vb_basic_device.h"
#include "virtual_board/vb_counters.h"
#include "virtual_board/vb_cpu_meter.h"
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

class VB_BOARD : public SCX_CABLE {
public:
    VB_BOARD();
    ~VB_BOARD() override;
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

    // A TAP that joins or leaves the chain at run time (a device that switches a TAP in
    // front of itself): made detached, off the chain. connect_device puts it just
    // before `before`'s TAP (at the end when null), disconnect_device takes it off
    // again. A change requested while a TCK edge runs (from a model's hook) takes
    // effect when that cycle ends; the next chain read sees it. A joining TAP starts in
    // Test-Logic-Reset and follows TMS from the state the chain is in.
    void add_detached_device(VB_DEVICE_MODEL& model, std::string name = {});
    void connect_device(VB_DEVICE_MODEL& model, const VB_DEVICE_MODEL* before);
    void disconnect_device(VB_DEVICE_MODEL& model);
    bool is_connected(const VB_DEVICE_MODEL& model) const;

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

    // ---- paths used by the JTAG client -------------------------------------------------
    // Clocks TMS along the shortest path to `target`.
    void move_to(VB_TAP_STATE target);
    // Virtual time each round trip adds (default 0): the latency of a cable, so that a
    // device's busy time passes while it is polled as it would on that cable.
    void set_round_trip_latency_ns(u64 ns) { m_round_trip_latency_ns = ns; }
    u64 round_trip_latency_ns() const { return m_round_trip_latency_ns; }
    // Bulk shifting (default) or every bit through both clock edges.
    void set_fast_path(bool on) { m_fast_path = on; }
    bool fast_path() const { return m_fast_path; }

    // ---- the cable the JTAG client drives ------------------------------------------------
    bool describe_chain(std::vector<SCX_CABLE_TAP>& taps) const override;
    u64 chain_generation() const override { return m_generation; }
    std::optional<SCX_TAP_STATE> tap_state() const override { return m_state; }
    std::optional<u64> held_instruction(u32 tap) const override;
    std::optional<bool> bypass_selected(u32 tap) const override;
    bool clock_tms(const u8* tms, u64 n) override;
    // In SHIFT-IR or SHIFT-DR: shifts n bits; tdo[i] is the TDO before edge i. With
    // `exit` the last bit is clocked with TMS 1 (to EXIT1). tdo may be null.
    bool shift(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit) override;
    // Clocks in RUN-TEST/IDLE (moves there first).
    bool idle(u64 clocks) override;
    bool sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n) override;
    bool flush() override { return true; }
    // A listener or an armed call error answers call by call; a detached device may join
    // the chain in the middle of a scan.
    bool calls_observed() const override
    {
        return m_call_listener != nullptr || m_faults.call_errors_armed() || !m_detached.empty();
    }
    // TRST asserted resets every TAP at once.
    bool set_trst(bool asserted) override;
    // Lets virtual time pass without TCK.
    void wait_ns(u64 ns) override;
    bool time_is_virtual() const override { return true; }
    void set_pins(u32 mask, u32 value) override;
    u32 pins() const override { return m_pins; }
    std::vector<SCX_PASSIVE_SERIAL_PORT*> passive_serial_ports() const override { return m_ps_ports; }
    SCX_ACTIVE_SERIAL_PORT* active_serial_port() const override { return m_as_port; }
    // Counts one client round trip and lets the round-trip latency pass.
    void count_round_trip() override;
    void count_client_call() override { ++m_counters.client_calls; }
    void count_bits_shifted(u64 n) override { m_counters.bits_shifted += n; }
    SCX_CABLE_COUNTERS client_counters() const override;
    // Fault injection answers through the cable: armed call errors, holds of other
    // applications, a chain not scanned yet, a stuck TDO.
    std::optional<SCX_INJECTED_ERROR> injected_error(const std::string& function, i32 position,
                                                     const char* parameter) override;
    bool answer_without_handle(const std::string& function) override;
    std::optional<std::string> foreign_chain_holder() const override { return m_faults.chain_holder(); }
    std::map<u32, std::string> foreign_device_holders() const override { return m_faults.device_holders(); }
    bool foreign_device_holders_present() const override { return !m_faults.device_holders().empty(); }
    bool chain_scan_pending() const override { return m_faults.chain_unscanned(); }
    void chain_scanned() override { m_faults.set_chain_unscanned(false); }
    bool chain_suspect() const override { return m_faults.any_stuck(); }

    // ---- time, counters, faults (the log, ledger and parameters are the cable's) ----------
    u64 now_ns() const override { return m_time_ps / 1000; }
    // The virtual time in ps; its models read it through this reference.
    const u64& time_ps() const { return m_time_ps; }
    VB_COUNTERS& counters() { return m_counters; }
    const VB_COUNTERS& counters() const { return m_counters; }
    void reset_counters() { m_counters = {}; }
    VB_FAULT_INJECTOR& faults() { return m_faults; }
    // Time spent in the entry points that move the chain or the pins (clocks, shifts,
    // idles, TRST, pin drive, cable pins; the active-serial port adds its own), off until
    // a benchmark switches it on (see VB_CPU_METER). The trivial ones (flush, waits,
    // counts, queries) are left out: timing them would cost more than they do.
    VB_CPU_METER& cpu_meter() { return m_cpu_meter; }
    const VB_CPU_METER& cpu_meter() const { return m_cpu_meter; }
    // Called on the client's thread with the name of every client call that may fail
    // (each call the fault injector is asked about), before the injector answers: a test
    // hooks a point of a run there (a stop from another thread after the k-th call).
    void set_call_listener(std::function<void(const std::string& function)> listener)
    {
        m_call_listener = std::move(listener);
    }

    // ---- ledger check at teardown -------------------------------------------------------
    // Called by every board's destructor with the board (a test binary checks its ledger
    // there: no unbalanced unlock, no scan on an unlocked handle); null for none.
    using TEARDOWN_CHECK = void (*)(const VB_BOARD&);
    static void set_teardown_check(TEARDOWN_CHECK check);
    // A test that provokes lock misuse on purpose exempts its board from that check.
    void expect_lock_misuse() { m_lock_misuse_expected = true; }
    bool lock_misuse_expected() const { return m_lock_misuse_expected; }

    // ---- cable pins and serial ports --------------------------------------------------
    void set_pin_listener(VB_PIN_LISTENER* listener) { m_pin_listener = listener; }
    // Passive-serial chain, in data order.
    void add_passive_serial_device(VB_PASSIVE_SERIAL_PORT& port) { m_ps_ports.push_back(&port); }
    const std::vector<VB_PASSIVE_SERIAL_PORT*>& passive_serial_devices() const { return m_ps_ports; }
    void set_active_serial_device(VB_ACTIVE_SERIAL_PORT* port) { m_as_port = port; }
    VB_ACTIVE_SERIAL_PORT* active_serial_device() const { return m_as_port; }

    // mutex() is held by the JTAG client and the remote-bitbang server around each operation.

private:
    u32 add_tap(VB_DEVICE_MODEL& model, std::string name, bool hidden);
    void tick_time(u64 cycles);
    // The TCK period of the clock setting, in ps.
    u64 period_ps();
    void set_period(u32 hz);
    // clock(), move_to() and shift() as the entry points use them inside one another.
    void cycle(bool tms, bool tdi);
    void cycle_taps(bool tms, bool tdi);
    void walk_to(VB_TAP_STATE target);
    void shift_bits(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit);
    bool shift_words(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit);
    // The two halves of a TCK cycle; the rising one returns the state it left.
    VB_TAP_STATE rising_edge(bool tms, bool tdi);
    void falling_edge();
    void note_transition_counts(VB_TAP_STATE before, VB_TAP_STATE after, u64 cycles);
    // The board's TDO were the last TAP's `last`.
    bool tdo_with(bool last) const;
    // sequence() and clock_tms() inside an entry point.
    void run_sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n);
    // run_sequence from bit `i` on, clock by clock but for the stretches walk_scans takes
    // (from `walk_from` on; a walk that began at `i` or before has set the TDO bits).
    [[gnu::noinline]] void clock_sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n, u64 i, u64 walk_from);
    // The scans of a sequence from bit `i` on, as a client sends them (see SCAN_SHAPE in the
    // source), each as a few steps; returns where it stopped, at a state the general walk
    // takes on. Called with the chain in RUN-TEST/IDLE or an update state, fast path on and
    // no TDO stuck, the TDO bits from `i` on set to 1.
    u64 walk_scans(const u8* tms, const u8* tdi, u8* tdo, u64 i, u64 n);
    // walk_scans on buffers whose bits below `one_load` can be read and written a word
    // (eight bytes) at a time, the rest through their last word (0: a buffer shorter than
    // a word); over the chain as CHAIN holds it (see the source).
    template <class CHAIN>
    u64 walk_scans_over(const CHAIN& taps, const u8* tms, const u8* tdi, u8* tdo, u64 i, u64 n, u64 one_load);
    void shift_fast(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n);
    void shift_window(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n);
    bool apply_stuck(u32 tap, bool tdo) const;
    void apply_topology_changes();
    // m_chain after m_taps changed.
    void note_chain();
    // `run` clocks of TMS `tms` that leave the state as it is (a shift, an idle, a pause,
    // a reset held): bits at `tdi`/`tdo` as in sequence().
    void hold(bool tms, u64 run, const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset);

    struct TOPOLOGY_CHANGE {
        VB_DEVICE_MODEL* model;
        const VB_DEVICE_MODEL* before;
        bool connect;
    };

    std::vector<std::unique_ptr<VB_TAP>> m_taps;
    std::vector<VB_TAP*> m_chain;  // m_taps' TAPs, for the scan walk
    std::vector<std::unique_ptr<VB_DEVICE_MODEL>> m_owned;
    std::vector<std::unique_ptr<VB_TAP>> m_detached;
    std::vector<TOPOLOGY_CHANGE> m_pending_changes;
    bool m_changes_pending = false;  // m_pending_changes is not empty: one test in the scan walk
    bool m_in_cycle = false;
    u64 m_generation = 0;
    VB_TAP_STATE m_state = VB_TAP_STATE::TEST_LOGIC_RESET;
    bool m_fast_path = true;
    bool m_tck = false;
    u64 m_time_ps = 0;
    u32 m_period_hz = 0;  // the clock m_period_ps was worked out for
    u64 m_period_ps = 0;
    u64 m_round_trip_latency_ns = 0;
    // The last scan walk_scans took (the next is most often the same): its TMS bits from
    // its first clock to the update state, `m_repeat_length` of them (0: none yet).
    bool m_repeat_ir = false;
    u32 m_repeat_length = 0;
    u64 m_repeat_shift = 0;
    u64 m_repeat_tms = 0;
    // That scan with the idle clocks before it, as TMS bits from an update state: a run
    // of such scans is told with one test per scan (`m_run_length` bits; 0: none).
    u64 m_run_idle = 0;
    u32 m_run_length = 0;
    u64 m_run_tms = 0;
    // The first scan of a walk that began in RUN-TEST/IDLE (a call that starts there,
    // often the same scan as the last call's first) with the idle clocks held before it:
    // m_repeat_ir, m_repeat_shift and m_run_* as that scan left them (m_idle_run_length 0:
    // none).
    bool m_idle_repeat_ir = false;
    u64 m_idle_repeat_shift = 0;
    u64 m_idle_run_idle = 0;
    u32 m_idle_run_length = 0;
    u64 m_idle_run_tms = 0;
    VB_COUNTERS m_counters;
    VB_FAULT_INJECTOR m_faults;
    VB_CPU_METER m_cpu_meter;
    std::function<void(const std::string&)> m_call_listener;
    u32 m_pins = 0;
    VB_PIN_LISTENER* m_pin_listener = nullptr;
    std::vector<VB_PASSIVE_SERIAL_PORT*> m_ps_ports;
    VB_ACTIVE_SERIAL_PORT* m_as_port = nullptr;
    std::vector<std::vector<u8>> m_scratch;  // per-TAP buffers of the bulk shift (one window each)
    bool m_lock_misuse_expected = false;
};
