#include "virtual_board/vb_board.h"

#include "virtual_board/vb_bits.h"
#include "scan_client/scx_tms_walk.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace {
// Below this many bits the bulk path costs more than it saves.
constexpr u64 BULK_THRESHOLD_BITS = 4;
// A bulk shift passes through the TAPs in windows of this many bits, so that its
// buffers stay small however long the scan is.
constexpr u64 BULK_WINDOW_BITS = u64{1} << 18;

bool is_shift(VB_TAP_STATE s) { return s == VB_TAP_STATE::SHIFT_DR || s == VB_TAP_STATE::SHIFT_IR; }

constexpr u32 state_bit(VB_TAP_STATE s) { return 1u << static_cast<u32>(s); }
// States whose rising edge does work on a TAP: capture, shift, an idle clock.
constexpr u32 RISING_WORK = state_bit(VB_TAP_STATE::CAPTURE_DR) | state_bit(VB_TAP_STATE::SHIFT_DR) |
                            state_bit(VB_TAP_STATE::CAPTURE_IR) | state_bit(VB_TAP_STATE::SHIFT_IR) |
                            state_bit(VB_TAP_STATE::RUN_TEST_IDLE);
// States that, entered, do work at the falling edge (an update, TDO from a register) or
// at the rising one (a reset).
constexpr u32 ENTRY_WORK = state_bit(VB_TAP_STATE::UPDATE_DR) | state_bit(VB_TAP_STATE::UPDATE_IR) |
                           state_bit(VB_TAP_STATE::SHIFT_DR) | state_bit(VB_TAP_STATE::SHIFT_IR) |
                           state_bit(VB_TAP_STATE::TEST_LOGIC_RESET);
// States whose cycles the counters tell apart, left and entered.
constexpr u32 COUNTED_BEFORE = state_bit(VB_TAP_STATE::SHIFT_DR) | state_bit(VB_TAP_STATE::SHIFT_IR) |
                               state_bit(VB_TAP_STATE::RUN_TEST_IDLE);
constexpr u32 COUNTED_AFTER = state_bit(VB_TAP_STATE::UPDATE_DR) | state_bit(VB_TAP_STATE::UPDATE_IR);
// The counts of `cycles` clocks that left `before` for `after`. Inline: the board counts
// after every step, and a short scan is a handful of steps.
inline void count_cycles(VB_COUNTERS& c, VB_TAP_STATE before, VB_TAP_STATE after, u64 cycles)
{
    c.tck_cycles += cycles;
    // Most steps leave and enter none of the states counted: one test for all of them.
    if (((COUNTED_BEFORE & state_bit(before)) | (COUNTED_AFTER & state_bit(after))) == 0) return;
    if (is_shift(before)) c.shift_cycles += cycles;
    if (before == VB_TAP_STATE::RUN_TEST_IDLE) c.rti_cycles += cycles;
    if (after == VB_TAP_STATE::UPDATE_IR && before != after) ++c.ir_scans;
    if (after == VB_TAP_STATE::UPDATE_DR && before != after) ++c.dr_scans;
}
// A cycle from `before` to `next` in which every TAP only changes state (VB_TAP::follow).
bool is_quiet(VB_TAP_STATE before, VB_TAP_STATE next)
{
    return ((RISING_WORK & state_bit(before)) | (ENTRY_WORK & state_bit(next))) == 0;
}
}  // namespace

VB_BOARD::VB_BOARD() = default;
namespace {
std::atomic<VB_BOARD::TEARDOWN_CHECK> g_teardown_check{nullptr};
}  // namespace

void VB_BOARD::set_teardown_check(TEARDOWN_CHECK check) { g_teardown_check = check; }

VB_BOARD::~VB_BOARD()
{
    if (const TEARDOWN_CHECK check = g_teardown_check) check(*this);
    notify_destroyed();
}

u32 VB_BOARD::add_tap(VB_DEVICE_MODEL& model, std::string name, bool hidden)
{
    model.attach(this);
    if (name.empty()) name = model.part_name();
    m_taps.push_back(std::make_unique<VB_TAP>(model, std::move(name), hidden));
    // Every TAP shares TMS: a new TAP starts the whole chain from reset.
    for (auto& t : m_taps) t->reset();
    m_state = VB_TAP_STATE::TEST_LOGIC_RESET;
    ++m_generation;
    note_chain();
    return static_cast<u32>(m_taps.size() - 1);
}

void VB_BOARD::note_chain()
{
    m_chain.clear();
    for (auto& t : m_taps) m_chain.push_back(t.get());
}

void VB_BOARD::add_detached_device(VB_DEVICE_MODEL& model, std::string name)
{
    model.attach(this);
    if (name.empty()) name = model.part_name();
    m_detached.push_back(std::make_unique<VB_TAP>(model, std::move(name), false));
}

void VB_BOARD::connect_device(VB_DEVICE_MODEL& model, const VB_DEVICE_MODEL* before)
{
    m_pending_changes.push_back({&model, before, true});
    m_changes_pending = true;
    if (!m_in_cycle) apply_topology_changes();
}

void VB_BOARD::disconnect_device(VB_DEVICE_MODEL& model)
{
    m_pending_changes.push_back({&model, nullptr, false});
    m_changes_pending = true;
    if (!m_in_cycle) apply_topology_changes();
}

bool VB_BOARD::is_connected(const VB_DEVICE_MODEL& model) const
{
    return std::any_of(m_taps.begin(), m_taps.end(), [&](const auto& t) { return &t->model() == &model; });
}

void VB_BOARD::apply_topology_changes()
{
    std::vector<TOPOLOGY_CHANGE> changes;
    changes.swap(m_pending_changes);
    m_changes_pending = false;
    for (const TOPOLOGY_CHANGE& change : changes) {
        auto of_model = [&](std::vector<std::unique_ptr<VB_TAP>>& list, const VB_DEVICE_MODEL* model) {
            return std::find_if(list.begin(), list.end(), [&](const auto& t) { return &t->model() == model; });
        };
        if (change.connect) {
            auto detached = of_model(m_detached, change.model);
            if (detached == m_detached.end()) continue;  // already on the chain
            std::unique_ptr<VB_TAP> tap = std::move(*detached);
            m_detached.erase(detached);
            tap->reset();
            for (bool tms : vb_tms_path(VB_TAP_STATE::TEST_LOGIC_RESET, m_state)) {
                tap->rising_edge(tms, false);
                tap->falling_edge();
            }
            auto at = change.before ? of_model(m_taps, change.before) : m_taps.end();
            m_taps.insert(at, std::move(tap));
        } else {
            auto on_chain = of_model(m_taps, change.model);
            if (on_chain == m_taps.end()) continue;
            m_detached.push_back(std::move(*on_chain));
            m_taps.erase(on_chain);
        }
        ++m_generation;
        note_chain();
    }
}

u32 VB_BOARD::add_device(VB_DEVICE_MODEL& model, std::string name) { return add_tap(model, std::move(name), false); }

u32 VB_BOARD::add_hidden_device(VB_DEVICE_MODEL& model, std::string name)
{
    return add_tap(model, std::move(name), true);
}

VB_BASIC_DEVICE& VB_BOARD::add_basic_device(std::string name, u32 ir_length, std::optional<u32> idcode)
{
    return emplace_device<VB_BASIC_DEVICE>(std::move(name), ir_length, idcode);
}

VB_BASIC_DEVICE& VB_BOARD::add_hidden_basic_device(std::string name, u32 ir_length, std::optional<u32> idcode)
{
    return emplace_hidden_device<VB_BASIC_DEVICE>(std::move(name), ir_length, idcode);
}

u32 VB_BOARD::position_count() const
{
    u32 n = 0;
    for (const auto& t : m_taps) n += t->hidden() ? 0 : 1;
    return n;
}

u32 VB_BOARD::tap_of_position(u32 position) const
{
    u32 p = 0;
    for (u32 i = 0; i < m_taps.size(); ++i) {
        if (m_taps[i]->hidden()) continue;
        if (p++ == position) return i;
    }
    return ~0u;
}

i32 VB_BOARD::position_of_tap(u32 tap) const
{
    if (tap >= m_taps.size() || m_taps[tap]->hidden()) return -1;
    i32 p = 0;
    for (u32 i = 0; i < tap; ++i) p += m_taps[i]->hidden() ? 0 : 1;
    return p;
}

bool VB_BOARD::apply_stuck(u32 tap, bool tdo) const
{
    if (!m_faults.any_stuck()) return tdo;
    const auto level = m_faults.stuck_tdo(static_cast<i32>(tap));
    return level ? *level : tdo;
}

bool VB_BOARD::tdo() const { return tdo_with(m_taps.empty() || m_taps.back()->tdo()); }

bool VB_BOARD::tdo_with(bool last) const
{
    if (m_faults.any_stuck()) {
        if (const auto pin = m_faults.stuck_tdo(-1)) return *pin;
        if (m_taps.empty()) return true;
        return apply_stuck(tap_count() - 1, last);
    }
    return last;
}

// Out of line: tick_time stays small enough to go inline where cycles are counted.
[[gnu::noinline]] void VB_BOARD::set_period(u32 hz)
{
    m_period_hz = hz;
    m_period_ps = 1000000000000ull / hz;
}

u64 VB_BOARD::period_ps()
{
    // The period is worked out again only when the clock setting changes: a division
    // per TCK cycle weighs on short scans.
    if (const u32 hz = parameters().jtag_clock_hz(); hz != m_period_hz) set_period(hz);
    return m_period_ps;
}

void VB_BOARD::tick_time(u64 cycles) { m_time_ps += cycles * period_ps(); }

void VB_BOARD::note_transition_counts(VB_TAP_STATE before, VB_TAP_STATE after, u64 cycles)
{
    count_cycles(m_counters, before, after, cycles);
    tick_time(cycles);
}

VB_TAP_STATE VB_BOARD::rising_edge(bool tms, bool tdi)
{
    // TDO only changes on falling edges, so every TAP can sample its neighbour's
    // TDO during the rising phase.
    for (u32 k = 0; k < m_taps.size(); ++k) {
        const bool in = k == 0 ? tdi : apply_stuck(k - 1, m_taps[k - 1]->tdo());
        m_taps[k]->rising_edge(tms, in);
    }
    const VB_TAP_STATE before = m_state;
    m_state = vb_tap_next_state(m_state, tms);
    return before;
}

void VB_BOARD::falling_edge()
{
    for (auto& t : m_taps) t->falling_edge();
}

void VB_BOARD::clock(bool tms, bool tdi)
{
    const VB_CPU_METER::SCOPE metered(m_cpu_meter);
    cycle(tms, tdi);
}

void VB_BOARD::cycle(bool tms, bool tdi)
{
    const VB_TAP_STATE before = m_state;
    if (const VB_TAP_STATE next = vb_tap_next_state(before, tms); is_quiet(before, next)) {
        // Many cycles of a scan's walk (SELECT-*, EXIT*, PAUSE-*, UPDATE-* left): no
        // model hook runs, so nothing can change the chain either.
        for (auto& t : m_taps) t->follow(next);
        m_state = next;
        note_transition_counts(before, next, 1);
        return;
    }
    cycle_taps(tms, tdi);
}

void VB_BOARD::cycle_taps(bool tms, bool tdi)
{
    const VB_TAP_STATE before = m_state;
    m_in_cycle = true;
    if (is_shift(m_state)) {
        rising_edge(tms, tdi);
        falling_edge();
    } else {
        // Outside the shift states no TAP takes TDI and no edge of one TAP bears on what
        // another does in the same cycle, so each TAP takes both edges in one pass.
        const VB_TAP_STATE next = vb_tap_next_state(before, tms);
        for (auto& t : m_taps) t->cycle_outside_shift(before, next);
        m_state = next;
    }
    m_in_cycle = false;
    note_transition_counts(before, m_state, 1);
    if (!m_pending_changes.empty()) apply_topology_changes();
}

void VB_BOARD::drive(bool tck, bool tms, bool tdi)
{
    const VB_CPU_METER::SCOPE metered(m_cpu_meter);
    m_in_cycle = true;
    if (tck && !m_tck) {
        // The state the edge left, then the one it entered: two statements, as the order
        // in which a call's arguments are worked out is the compiler's.
        const VB_TAP_STATE before = rising_edge(tms, tdi);
        note_transition_counts(before, m_state, 1);
    } else if (!tck && m_tck)
        falling_edge();
    m_in_cycle = false;
    m_tck = tck;
    if (!tck && !m_pending_changes.empty()) apply_topology_changes();
}

bool VB_BOARD::set_trst(bool asserted)
{
    const VB_CPU_METER::SCOPE metered(m_cpu_meter);
    if (!asserted) return true;
    for (auto& t : m_taps) t->reset();
    m_state = VB_TAP_STATE::TEST_LOGIC_RESET;
    return true;
}

void VB_BOARD::move_to(VB_TAP_STATE target)
{
    const VB_CPU_METER::SCOPE metered(m_cpu_meter);
    walk_to(target);
}

void VB_BOARD::walk_to(VB_TAP_STATE target)
{
    const SCX_TMS_STEPS steps = scx_tms_steps(m_state, target);
    for (u32 i = 0; i < steps.count; ++i) cycle(((steps.bits >> i) & 1u) != 0, false);
}

bool VB_BOARD::shift(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit)
{
    const VB_CPU_METER::SCOPE metered(m_cpu_meter, n);
    shift_bits(tdi, tdi_offset, tdo, tdo_offset, n, exit);
    return true;
}

bool VB_BOARD::shift_words(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit)
{
    // A short scan through registers the board holds passes every TAP as one word; no
    // model hook runs. A TAP's output never depends on input it has not taken, so this
    // gives the bits of edge-by-edge clocking, the exit edge included (it shifts like
    // the others, and EXIT1 drives no register onto TDO).
    if (n > 64 || m_faults.any_stuck()) return false;
    for (const auto& t : m_taps)
        if (!t->can_shift_word()) return false;
    const u32 bits = static_cast<u32>(n);
    u64 stream = tdi ? vb_get_bits(tdi, tdi_offset, bits) : 0;
    for (auto& t : m_taps) stream = t->shift_in_word(stream, bits);
    if (tdo) vb_set_bits(tdo, tdo_offset, bits, stream);
    const VB_TAP_STATE before = m_state;
    if (exit) {
        m_state = vb_tap_next_state(m_state, true);
        for (auto& t : m_taps) t->follow(m_state);
    }
    count_cycles(m_counters, before, m_state, n);
    tick_time(n);
    return true;
}

void VB_BOARD::shift_bits(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit)
{
    if (!is_shift(m_state)) throw std::logic_error("shift outside SHIFT-IR/SHIFT-DR");
    if (n == 0) return;
    if (m_fast_path && n <= 64 && shift_words(tdi, tdi_offset, tdo, tdo_offset, n, exit)) return;
    const u64 body = exit ? n - 1 : n;
    if (m_fast_path && body >= BULK_THRESHOLD_BITS) {
        shift_fast(tdi, tdi_offset, tdo, tdo_offset, body);
    } else {
        for (u64 i = 0; i < body; ++i) {
            if (tdo) vb_set_bit(tdo, tdo_offset + i, this->tdo());
            cycle(false, tdi ? vb_get_bit(tdi, tdi_offset + i) : false);
        }
    }
    if (exit) {
        if (tdo) vb_set_bit(tdo, tdo_offset + body, this->tdo());
        cycle(true, tdi ? vb_get_bit(tdi, tdi_offset + body) : false);
    }
}

void VB_BOARD::shift_fast(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n)
{
    // Each TAP shifts a window before the next TAP sees it; a TAP's output never
    // depends on input it has not taken, so windows give the bits of one pass.
    m_in_cycle = true;
    for (u64 done = 0; done < n;) {
        const u64 step = std::min(BULK_WINDOW_BITS, n - done);
        shift_window(tdi, tdi ? tdi_offset + done : 0, tdo, tdo_offset + done, step);
        done += step;
    }
    m_in_cycle = false;
    if (!m_pending_changes.empty()) apply_topology_changes();
}

void VB_BOARD::shift_window(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n)
{
    const u64 bytes = vb_bytes_for_bits(n) + 8;
    m_scratch.resize(m_taps.size() + 1);
    const u8* in = tdi;
    u64 in_offset = tdi_offset;
    if (!in) {
        m_scratch.back().assign(bytes, 0);
        in = m_scratch.back().data();
        in_offset = 0;
    }
    for (u32 k = 0; k < m_taps.size(); ++k) {
        std::vector<u8>& out = m_scratch[k];
        if (out.size() < bytes) out.resize(bytes);
        m_taps[k]->shift_bulk(in, in_offset, out.data(), n);
        if (const auto level = m_faults.any_stuck() ? m_faults.stuck_tdo(static_cast<i32>(k)) : std::nullopt)
            vb_fill_bits(out.data(), 0, n, *level);
        in = out.data();
        in_offset = 0;
    }
    if (tdo) {
        if (const auto pin = m_faults.stuck_tdo(-1))
            vb_fill_bits(tdo, tdo_offset, n, *pin);
        else
            vb_copy_bits(tdo, tdo_offset, in, in_offset, n);
    }
    note_transition_counts(m_state, m_state, n);
}

bool VB_BOARD::idle(u64 clocks)
{
    const VB_CPU_METER::SCOPE metered(m_cpu_meter, clocks);
    if (m_state != VB_TAP_STATE::RUN_TEST_IDLE) walk_to(VB_TAP_STATE::RUN_TEST_IDLE);
    if (!m_fast_path) {
        for (u64 i = 0; i < clocks; ++i) cycle(false, false);
        return true;
    }
    m_in_cycle = true;
    for (auto& t : m_taps) t->idle_bulk(clocks);
    m_in_cycle = false;
    count_cycles(m_counters, m_state, m_state, clocks);
    tick_time(clocks);
    if (!m_pending_changes.empty()) apply_topology_changes();
    return true;
}

bool VB_BOARD::clock_tms(const u8* tms, u64 n)
{
    const VB_CPU_METER::SCOPE metered(m_cpu_meter, n);
    run_sequence(tms, nullptr, nullptr, n);
    return true;
}

bool VB_BOARD::sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n)
{
    const VB_CPU_METER::SCOPE metered(m_cpu_meter, n);
    run_sequence(tms, tdi, tdo, n);
    return true;
}

// The one-load reads below take byte 0 as the lowest, as the bit buffers do.
static_assert(std::endian::native == std::endian::little);

namespace {
// A sequence's TMS, TDI and TDO buffers hold its n bits; a word of them is read and written
// with one eight-byte access when the eight bytes from the word's first byte lie inside
// the buffer, which is every scan but those near its end. `one_load_below` is the first
// bit at which that no longer holds; from there on the buffer's last eight bytes hold the
// bits to its end (0: the buffer is shorter than eight bytes).
u64 one_load_below(u64 n)
{
    const u64 bytes = vb_bytes_for_bits(n);
    return bytes >= 8 ? (bytes - 7) * 8 : 0;
}

[[gnu::always_inline]] inline u64 load_word(const u8* bits, u64 from)
{
    u64 w;
    std::memcpy(&w, bits + (from >> 3), sizeof w);
    return w;
}

// Up to 64 bits from `from` on: `valid` of them, bit 0 first; bits above may be anything.
struct BIT_WINDOW {
    u64 bits;
    u32 valid;
};

// Near the end (from >= one_load != 0) a one-load read takes the buffer's last eight
// bytes: the bit is below bit 64 of that word, and the bits after it to the buffer's end
// are in it. The first bit of the word read.
[[gnu::always_inline]] inline u64 tail_base(u64 one_load) { return one_load - 8; }

// The bits from `from` on with one load (one_load != 0): 57 of them at least, or all up to
// the buffer's end; the bits above may be anything.
[[gnu::always_inline]] inline u64 load_bits_from(const u8* bits, u64 from, u64 one_load)
{
    if (from < one_load) return load_word(bits, from) >> (from & 7);
    return load_word(bits, tail_base(one_load)) >> (from - tail_base(one_load));
}

[[gnu::always_inline]] inline BIT_WINDOW window_at(const u8* bits, u64 from, u64 end, u64 one_load)
{
    if (from < one_load)
        return {load_word(bits, from) >> (from & 7), static_cast<u32>(std::min<u64>(64 - (from & 7), end - from))};
    if (one_load != 0) return {load_word(bits, tail_base(one_load)) >> (from - tail_base(one_load)), static_cast<u32>(end - from)};
    const u32 all = static_cast<u32>(std::min<u64>(64, end - from));
    return {vb_get_bits(bits, from, all), all};
}

// n bits (1..64) from `from` on, which end by the buffer's end.
[[gnu::always_inline]] inline u64 word_at(const u8* bits, u64 from, u32 n, u64 one_load)
{
    if (from < one_load && (from & 7) + n <= 64) return (load_word(bits, from) >> (from & 7)) & vb_ones_nonzero(n);
    if (from >= one_load && one_load != 0)
        return (load_word(bits, tail_base(one_load)) >> (from - tail_base(one_load))) & vb_ones_nonzero(n);
    return vb_get_bits(bits, from, n);
}

[[gnu::always_inline]] inline void put_word_at(u8* bits, u64 base, u64 from, u32 n, u64 value)
{
    const u64 shift = from - base;
    const u64 mask = vb_ones_nonzero(n) << shift;
    const u64 w = (load_word(bits, base) & ~mask) | ((value << shift) & mask);
    std::memcpy(bits + (base >> 3), &w, sizeof w);
}

// put_word through the two words of the buffer's 64-bit grid that bits from..from+n-1
// land on, when both lie inside it. Scans a byte or two apart, each written as a word at
// its own first byte, would each load bytes the last store wrote without matching it, and
// wait for that store to reach the cache; on the grid a load reads what one store wrote.
[[gnu::always_inline]] inline bool put_word_on_grid(u8* bits, u64 from, u32 n, u64 value, u64 one_load)
{
    // one_load is (bytes - 7) * 8 for a buffer of at least eight bytes.
    if (one_load == 0 || (from >> 6) * 8 + 16 > one_load / 8 + 7) return false;
    u8* const p = bits + (from >> 6) * 8;
    const u32 s = static_cast<u32>(from & 63);
    const u64 mask = vb_ones_nonzero(n);
    const u64 v = value & mask;
    u64 lo, hi;
    std::memcpy(&lo, p, sizeof lo);
    std::memcpy(&hi, p + 8, sizeof hi);
    lo = (lo & ~(mask << s)) | (v << s);
    hi = (hi & ~((mask >> 1) >> (63 - s))) | ((v >> 1) >> (63 - s));
    std::memcpy(p, &lo, sizeof lo);
    std::memcpy(p + 8, &hi, sizeof hi);
    return true;
}

[[gnu::always_inline]] inline void put_word(u8* bits, u64 from, u32 n, u64 value, u64 one_load)
{
    if (put_word_on_grid(bits, from, n, value, one_load)) return;
    if (from < one_load && (from & 7) + n <= 64) return put_word_at(bits, from & ~u64{7}, from, n, value);
    if (from >= one_load && one_load != 0) return put_word_at(bits, tail_base(one_load), from, n, value);
    vb_set_bits(bits, from, n, value);
}
// How many bits from `from` on (stopping at `end`) equal `level`: a word at a time, for
// the runs of a short scan fit one.
u64 run_length(const u8* bits, u64 from, u64 end, bool level)
{
    const u32 window = static_cast<u32>(std::min<u64>(64, end - from));
    u64 w = vb_get_bits(bits, from, window);
    if (level) w = ~w;
    if (window < 64) w |= ~u64{0} << window;
    if (w != 0) return static_cast<u64>(std::countr_zero(w));
    return 64 + (from + 64 < end ? scx_run_length(bits, from + 64, end, level) : 0);
}
}  // namespace

namespace {
// The shortest whole scan (TMS 1 0 0, one bit with TMS 1, 1 to the update state): a
// shorter rest (a client's walk to a shift state or out of one) is not worth the look.
constexpr u64 SHORTEST_SCAN = 5;

bool walk_starts_in(VB_TAP_STATE s)
{
    return s == VB_TAP_STATE::RUN_TEST_IDLE || s == VB_TAP_STATE::UPDATE_DR || s == VB_TAP_STATE::UPDATE_IR;
}
}  // namespace

void VB_BOARD::clock_sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n, u64 i, u64 walk_from)
{
    // Every TAP sees the same TMS, so the walk is the board's: a run that keeps the state
    // goes to the TAPs at once (a shift with the clock that ends it), and only the clocks
    // that change the state go edge by edge. A quiet cycle (see is_quiet) runs no hook, so
    // nothing can look at the chain in it: the TAPs hear of a stretch of them only at its
    // end (the last state is all such cycles leave), and its time passes before the next
    // hook runs. TMS is read a word at a time.
    VB_TAP_STATE state = m_state;
    u64 quiet = 0;
    u64 window = 0;
    u32 left = 0;
    // Faults are armed between calls; TDO before a quiet cycle other than the first is the
    // undriven line's.
    const bool stuck = m_faults.any_stuck();
    const auto tdo_before = [&]() {
        if (stuck) return quiet == 0 ? this->tdo() : tdo_with(true);
        return quiet != 0 || m_taps.empty() || m_taps.back()->tdo();
    };
    const auto end_quiet = [&](bool follow) {
        if (quiet == 0) return;
        // Quiet cycles leave no shift or idle state and enter no update: they count as cycles.
        if (follow)
            for (auto& t : m_taps) t->follow(state);
        m_state = state;
        m_counters.tck_cycles += quiet;
        tick_time(quiet);
        quiet = 0;
    };
    // The common scans from RUN-TEST/IDLE or an update state go a few steps each (walk_scans);
    // anything it does not take (and anything a stuck TDO touches) goes clock by clock here.
    const bool walkable = m_fast_path && !stuck;
    // The TDO bits from the first walk on are set (see walk_scans).
    bool tdo_ones = i != 0 || walk_from != 0;
    while (i < n) {
        if (walkable && quiet == 0 && i >= walk_from && n - i >= SHORTEST_SCAN && walk_starts_in(state)) {
            if (tdo && !tdo_ones) {
                // Every TDO bit is written from here on; the walk's own are these ones.
                vb_fill_bits(tdo, i, n - i, true);
                tdo_ones = true;
            }
            const u64 reached = walk_scans(tms, tdi, tdo, i, n);
            if (reached == i) walk_from = i + 1;
            i = reached;
            state = m_state;
            left = 0;
            continue;
        }
        if (left == 0) {
            left = static_cast<u32>(std::min<u64>(64, n - i));
            window = vb_get_bits(tms, i, left);
        }
        const bool level = (window & 1) != 0;
        if (scx_tap_state_holds(state, level)) {
            end_quiet(true);
            const u64 held = level ? ~window : window;
            u64 run = static_cast<u64>(std::countr_zero(left < 64 ? held | (~u64{0} << left) : held));
            if (run >= left) run = left + (i + left < n ? run_length(tms, i + left, n, level) : 0);
            if (is_shift(state)) {
                // The clock that ends the run (TMS 1, to EXIT1) goes with it, as a shift's exit.
                const u64 exit = i + run < n ? 1 : 0;
                shift_bits(tdi, tdi ? i : 0, tdo, tdo ? i : 0, run + exit, exit != 0);
                run += exit;
            } else {
                hold(level, run, tdi, tdi ? i : 0, tdo, tdo ? i : 0);
            }
            i += run;
            state = m_state;
            left = 0;
            continue;
        }
        window >>= 1;
        --left;
        const VB_TAP_STATE next = vb_tap_next_state(state, level);
        if (tdo) vb_set_bit(tdo, i, tdo_before());
        ++i;
        if (is_quiet(state, next)) {
            state = next;
            ++quiet;
            continue;
        }
        end_quiet(false);
        if (is_shift(state)) {
            cycle_taps(level, tdi ? vb_get_bit(tdi, i - 1) : false);
            state = m_state;
            continue;
        }
        // Outside the shift states no TAP takes TDI and no edge of one TAP bears on what
        // another does in the same cycle, so each TAP takes both edges in one pass (from
        // the state it would be in had it followed the quiet cycles).
        m_state = state;
        m_in_cycle = true;
        for (auto& t : m_taps) t->cycle_outside_shift(state, next);
        m_in_cycle = false;
        m_state = next;
        count_cycles(m_counters, state, next, 1);
        tick_time(1);
        if (!m_pending_changes.empty()) apply_topology_changes();
        state = m_state;
    }
    end_quiet(true);
}

namespace {
// One scan as a client sends it from RUN-TEST/IDLE or an update state: TMS 1 to
// SELECT-DR (and 1 more to SELECT-IR), 0 to the capture state, 0 into the shift state,
// `shift` bits of which the last has TMS 1 (to EXIT1), then 1 to the update state.
struct SCAN_SHAPE {
    bool ir;
    u64 shift;
    u64 walk_in() const { return ir ? 4 : 3; }
    // The scan's TMS bits from its first clock to the update state, when they fit a word
    // (0 bits: they do not).
    u32 length() const { return shift + walk_in() + 1 <= 64 ? static_cast<u32>(shift + walk_in() + 1) : 0; }
    // Those bits when they fit a word (0 when they do not; no shape is all zeros).
    u64 tms() const { return length() != 0 ? (ir ? 0b0011 : 0b001) | (u64{0b11} << (walk_in() + shift - 1)) : 0; }
};

// The scan whose first clock is TMS bit `from`, if the bits up to `end` hold a whole one.
// `bits` holds the `valid` TMS bits from `from` on that the caller has read already (the
// word is read again when they are too few to tell the walk in).
std::optional<SCAN_SHAPE> scan_shape(const u8* tms, u64 from, u64 end, u64 bits, u32 valid)
{
    constexpr u64 DR_WALK_IN = 0b001;  // first clock in bit 0
    constexpr u64 IR_WALK_IN = 0b0011;
    constexpr u32 ENOUGH = 8;
    if (valid < std::min<u64>(end - from, ENOUGH)) {
        valid = static_cast<u32>(std::min<u64>(64, end - from));
        bits = vb_get_bits(tms, from, valid);
    }
    SCAN_SHAPE scan{};
    if (valid >= 4 && (bits & 0xF) == IR_WALK_IN)
        scan.ir = true;
    else if (valid < 3 || (bits & 0x7) != DR_WALK_IN)
        return std::nullopt;
    // The shift's TMS 0 run, then its last bit and the clock to the update state (TMS 1 both).
    const u32 walk_in = static_cast<u32>(scan.walk_in());
    const u32 rest = valid - walk_in;
    u64 held = static_cast<u64>(std::countr_zero((bits >> walk_in) | (rest < 64 ? ~u64{0} << rest : 0)));
    if (held == rest && from + valid < end) held += run_length(tms, from + valid, end, false);
    const u64 to_update = walk_in + held + 1;  // from `from`
    if (from + to_update >= end) return std::nullopt;
    const bool update = to_update < valid ? ((bits >> to_update) & 1) != 0 : vb_get_bit(tms, from + to_update);
    if (!update) return std::nullopt;
    scan.shift = held + 1;
    return scan;
}
}  // namespace

namespace {
// The TAPs of the chain as the scan walk goes over them, TDI side first: one or two (most
// boards) without a loop or an indirection, else a list.
struct ONE_TAP {
    VB_TAP* tap;
    template <class F>
    [[gnu::always_inline]] void each(F&& f) const
    {
        f(*tap);
    }
    bool last_tdo() const { return tap->tdo(); }
};

struct TWO_TAPS {
    VB_TAP* first;
    VB_TAP* second;
    template <class F>
    [[gnu::always_inline]] void each(F&& f) const
    {
        f(*first);
        f(*second);
    }
    bool last_tdo() const { return second->tdo(); }
};

struct TAP_LIST {
    VB_TAP* const* taps;
    size_t count;
    template <class F>
    [[gnu::always_inline]] void each(F&& f) const
    {
        for (size_t k = 0; k < count; ++k) f(*taps[k]);
    }
    bool last_tdo() const { return count == 0 || taps[count - 1]->tdo(); }
};

// The longest run pattern one load of TMS holds at any bit offset.
constexpr u32 RUN_WINDOW_BITS = 57;

// A scan's shift as a word through the chain, the checks made (no TDO is stuck in a walk).
// No hook runs here, so each TAP takes the exit clock as soon as it has shifted.
template <class CHAIN>
[[gnu::always_inline]] inline void shift_word_through(const CHAIN& taps, const u8* tdi, u8* tdo, u64 at, u32 bits,
                                                      VB_TAP_STATE exit1, u64 one_load)
{
    u64 stream = tdi ? word_at(tdi, at, bits, one_load) : 0;
    taps.each([&stream, bits, exit1](VB_TAP& t) {
        stream = t.shift_in_word(stream, bits);
        t.follow(exit1);
    });
    if (tdo) put_word(tdo, at, bits, stream, one_load);
}

// `walk` called with the chain as the walk takes it: one TAP, two, or a list.
template <class WALK>
[[gnu::always_inline]] inline u64 over_chain(const std::vector<VB_TAP*>& chain, WALK&& walk)
{
    if (chain.size() == 1) return walk(ONE_TAP{chain[0]});
    if (chain.size() == 2) return walk(TWO_TAPS{chain[0], chain[1]});
    return walk(TAP_LIST{chain.data(), chain.size()});
}

// Sets the flag for the hooks of a walk and clears it however the walk ends.
struct IN_CYCLE {
    bool& flag;
    explicit IN_CYCLE(bool& f) : flag(f) { flag = true; }
    ~IN_CYCLE() { flag = false; }
    IN_CYCLE(const IN_CYCLE&) = delete;
    IN_CYCLE& operator=(const IN_CYCLE&) = delete;
};
}  // namespace

template <class CHAIN>
u64 VB_BOARD::walk_scans_over(const CHAIN& taps, const u8* tms, const u8* tdi, u8* tdo, u64 i, u64 n, u64 one_load)
{
    // The steps and their order are the general walk's in run_sequence: the same hooks
    // with the same time and board state, the same counts, the same TDO. Without a stuck
    // TDO, TDO before a clock is 1 in every state but the shift states (a TAP drives it
    // only there; see VB_TAP::follow and cycle_outside_shift): the caller has set the TDO
    // bits from `i` on to 1, and the walk writes only those of the shifts. The clock
    // setting changes only between client calls, so the period is read once; the time
    // still moves before every hook, as a model may read it there. The chain is the one
    // the walk began with: a change to it ends the walk (the caller walks on).
    const u64 period = period_ps();
    // Only a hook's request to change the chain looks at the flag, so it stays set between them.
    const IN_CYCLE in_cycle(m_in_cycle);
    const auto changed = [this] {
        if (!m_changes_pending) return false;
        m_in_cycle = false;
        apply_topology_changes();
        return true;
    };
    // A buffer shorter than a word (a call of a scan or two) is read once, whole.
    const u64 short_tms = one_load == 0 ? vb_get_bits(tms, 0, static_cast<u32>(n)) : 0;
    // The TMS bits from `from` on (57 at least, or all to the end).
    const auto tms_from = [&](u64 from) { return one_load != 0 ? load_bits_from(tms, from, one_load) : short_tms >> from; };
    const auto tms_window = [&](u64 from) {
        return one_load != 0 ? window_at(tms, from, n, one_load) : BIT_WINDOW{short_tms >> from, static_cast<u32>(n - from)};
    };
    while (i < n) {
        const bool from_idle = m_state == VB_TAP_STATE::RUN_TEST_IDLE;
        // From RUN-TEST/IDLE the pattern is the last walk's first scan from there, its idle
        // clocks all held (the one kept below holds only for runs from an update state).
        const u32 pattern_length = from_idle ? m_idle_run_length : m_run_length;
        if (pattern_length != 0 && i + pattern_length <= n &&
            (tms_from(i) & vb_ones_nonzero(pattern_length)) ==
                (from_idle ? m_idle_run_tms : m_run_tms) &&
            (from_idle || (m_run_length <= RUN_WINDOW_BITS && m_repeat_shift > 1))) {
            // The last scan again with the same idle clocks before it: the walk below, its
            // tests made once for the run. From RUN-TEST/IDLE it is the first scan of the
            // last walk from there, its idle clocks all held (the same TMS as that run from
            // an update state); the run kept for the update state stays for the scans after.
            const bool held_first = from_idle;
            const u32 run = pattern_length;
            const u64 run_tms = from_idle ? m_idle_run_tms : m_run_tms;
            const u64 run_mask = vb_ones_nonzero(run);
            const u64 idle = from_idle ? m_idle_run_idle : m_run_idle;
            const bool ir = from_idle ? m_idle_repeat_ir : m_repeat_ir;
            const u64 walk_in = ir ? 4 : 3;
            const u32 bits = static_cast<u32>(from_idle ? m_idle_repeat_shift : m_repeat_shift);
            const VB_TAP_STATE capture = ir ? VB_TAP_STATE::CAPTURE_IR : VB_TAP_STATE::CAPTURE_DR;
            const VB_TAP_STATE exit1 = ir ? VB_TAP_STATE::EXIT1_IR : VB_TAP_STATE::EXIT1_DR;
            const VB_TAP_STATE update = ir ? VB_TAP_STATE::UPDATE_IR : VB_TAP_STATE::UPDATE_DR;
            u64& scans = ir ? m_counters.ir_scans : m_counters.dr_scans;
            // A hook may read the counts and the time, so they are current at each; the
            // clocks between two hooks (fixed for the run) are added in one step. A scan
            // of the run after the first opens from the update state with the quiet clock
            // into RUN-TEST/IDLE (the TAPs follow it when idle clocks are held after it),
            // or with SELECT-DR to the capture state when no idle clock comes between.
            const u64 held = idle > 1 ? idle - 1 : 0;
            const u64 open_cycles = idle != 0 ? 1 : walk_in - 1;
            const VB_TAP_STATE opened = idle != 0 ? VB_TAP_STATE::RUN_TEST_IDLE : capture;
            const u64 to_capture = walk_in - 1;  // RUN-TEST/IDLE's clock and the quiet ones after it
            const u64 to_exit = u64{bits} + 1;   // into the shift state, then the shift
            const u64 next_cycles = 1 + open_cycles;  // into the update state, then the opening
            const u64 to_capture_ps = to_capture * period;
            const u64 to_exit_ps = to_exit * period;
            const u64 next_ps = next_cycles * period;
            const auto open = [&] {
                if (idle > 1) taps.each([](VB_TAP& t) { t.follow(VB_TAP_STATE::RUN_TEST_IDLE); });
                m_state = opened;
            };
            const u64 last_start = n - run;  // the run holds (i + run <= n) here
            u64 idle_hook = held;
            bool leave = idle != 0;
            if (held_first) {
                // hold() and the clock out of RUN-TEST/IDLE, as the general walk takes them.
                idle_hook = idle;
                leave = true;
            } else {
                open();
                m_counters.tck_cycles += open_cycles;
                m_time_ps += open_cycles * period;
            }
            for (;;) {
                if (idle_hook != 0) {
                    taps.each([idle_hook](VB_TAP& t) { t.idle_bulk(idle_hook); });
                    m_counters.tck_cycles += idle_hook;
                    m_counters.rti_cycles += idle_hook;
                    m_time_ps += idle_hook * period;
                    if (changed()) return i + idle;
                }
                if (leave) {
                    taps.each([](VB_TAP& t) { t.leave_idle(); });
                    if (m_changes_pending) {
                        m_state = VB_TAP_STATE::SELECT_DR_SCAN;
                        ++m_counters.tck_cycles;
                        ++m_counters.rti_cycles;
                        m_time_ps += period;
                        changed();
                        return i + idle + 1;
                    }
                    m_state = capture;
                    m_counters.tck_cycles += to_capture;
                    ++m_counters.rti_cycles;
                    m_time_ps += to_capture_ps;
                }
                bool words = true;
                taps.each([&words, ir](VB_TAP& t) { words &= t.capture_into_shift(ir); });
                const u64 at = i + idle + walk_in;
                if (m_changes_pending || !words) {
                    m_state = ir ? VB_TAP_STATE::SHIFT_IR : VB_TAP_STATE::SHIFT_DR;
                    ++m_counters.tck_cycles;
                    m_time_ps += period;
                    if (changed()) return at;
                    const u64 generation = m_generation;
                    shift_bits(tdi, tdi ? at : 0, tdo, tdo ? at : 0, bits, true);
                    if (m_generation != generation) return at + bits;
                    m_in_cycle = true;
                } else {
                    shift_word_through(taps, tdi, tdo, at, bits, exit1, one_load);
                    m_state = exit1;
                    m_counters.tck_cycles += to_exit;
                    m_counters.shift_cycles += bits;
                    m_time_ps += to_exit_ps;
                }
                taps.each([ir](VB_TAP& t) { t.exit_into_update(ir); });
                ++scans;
                i += run;
                if (m_changes_pending || i > last_start || (tms_from(i) & run_mask) != run_tms) {
                    if (!m_changes_pending && i < n && n - i <= RUN_WINDOW_BITS &&
                        (tms_from(i) & vb_ones_nonzero(static_cast<u32>(n - i))) == 0) {
                        // Idle clocks to the end, as the general walk takes them: the update
                        // clock, the quiet one into RUN-TEST/IDLE (the TAPs follow it), the rest held.
                        taps.each([](VB_TAP& t) { t.follow(VB_TAP_STATE::RUN_TEST_IDLE); });
                        m_state = VB_TAP_STATE::RUN_TEST_IDLE;
                        m_counters.tck_cycles += 2;
                        m_time_ps += 2 * period;
                        if (const u64 rest = n - i - 1; rest != 0) {
                            taps.each([rest](VB_TAP& t) { t.idle_bulk(rest); });
                            m_counters.tck_cycles += rest;
                            m_counters.rti_cycles += rest;
                            m_time_ps += rest * period;
                            changed();
                        }
                        return n;
                    }
                    m_state = update;
                    ++m_counters.tck_cycles;
                    m_time_ps += period;
                    if (changed()) return i;
                    break;
                }
                // The update clock and the next scan's opening.
                open();
                m_counters.tck_cycles += next_cycles;
                m_time_ps += next_ps;
                idle_hook = held;
                leave = idle != 0;
            }
            continue;
        }
        BIT_WINDOW window = tms_window(i);
        u64 idle;
        std::optional<SCAN_SHAPE> scan;
        if (!from_idle && m_run_length != 0 && m_run_length <= window.valid &&
            (window.bits & vb_ones_nonzero(m_run_length)) == m_run_tms) {
            // The last scan again with the same idle clocks before it, from its update state.
            idle = m_run_idle;
            scan = SCAN_SHAPE{m_repeat_ir, m_repeat_shift};
        } else {
            idle = static_cast<u64>(
                std::countr_zero(window.valid < 64 ? window.bits | (~u64{0} << window.valid) : window.bits));
            if (idle == window.valid && i + window.valid < n) idle += run_length(tms, i + window.valid, n, false);
            const u64 scan_at = i + idle;
            if (scan_at < n) {
                // The window read goes on past a short idle run when it holds the whole scan.
                if (idle != 0 && idle < window.valid && window.valid - idle >= std::max<u32>(m_repeat_length, 8)) {
                    window.bits >>= idle;
                    window.valid -= static_cast<u32>(idle);
                } else if (idle != 0) {
                    window = tms_window(scan_at);
                }
                if (m_repeat_length != 0 && m_repeat_length <= window.valid &&
                    (window.bits & vb_ones_nonzero(m_repeat_length)) == m_repeat_tms) {
                    scan = SCAN_SHAPE{m_repeat_ir, m_repeat_shift};
                } else if (scan = scan_shape(tms, scan_at, n, window.bits, window.valid); scan) {
                    m_repeat_ir = scan->ir;
                    m_repeat_shift = scan->shift;
                    m_repeat_length = scan->length();
                    m_repeat_tms = scan->tms();
                }
                // The idle clocks and the scan, as the next ones would show from an update state.
                const bool fits = scan && m_repeat_length != 0 && m_repeat_length + idle <= 64;
                m_run_length = fits ? static_cast<u32>(m_repeat_length + idle) : 0;
                m_run_tms = fits ? m_repeat_tms << idle : 0;
                m_run_idle = idle;
                if (from_idle && fits && m_run_length <= RUN_WINDOW_BITS && m_repeat_shift > 1) {
                    m_idle_repeat_ir = m_repeat_ir;
                    m_idle_repeat_shift = m_repeat_shift;
                    m_idle_run_idle = m_run_idle;
                    m_idle_run_length = m_run_length;
                    m_idle_run_tms = m_run_tms;
                }
            }
        }
        const u64 scan_at = i + idle;
        // From an update state the first idle clock is a quiet one into RUN-TEST/IDLE; the
        // TAPs follow it when an idle run holds after it or the sequence ends with it.
        const bool follow_idle = from_idle || idle > 1 || scan_at == n;
        if (idle == 0 && !scan) return i;
        if (!scan && !follow_idle) return i;  // the general walk keeps the quiet clock pending
        if (idle != 0) {
            u64 held_at = i;
            if (!from_idle) {
                if (follow_idle) taps.each([](VB_TAP& t) { t.follow(VB_TAP_STATE::RUN_TEST_IDLE); });
                m_state = VB_TAP_STATE::RUN_TEST_IDLE;
                ++m_counters.tck_cycles;
                m_time_ps += period;
                ++held_at;
            }
            if (const u64 held = scan_at - held_at; held != 0) {
                // hold() in Run-Test/Idle.
                taps.each([held](VB_TAP& t) { t.idle_bulk(held); });
                m_counters.tck_cycles += held;
                m_counters.rti_cycles += held;
                m_time_ps += held * period;
                if (changed()) return scan_at;
            }
            i = scan_at;
            if (!scan) return i;
        }
        const bool ir = scan->ir;
        const u64 walk_in = scan->walk_in();
        const u64 shift = scan->shift;
        u64 quiet = walk_in - 2;  // SELECT-DR to the capture state, through SELECT-IR
        if (m_state == VB_TAP_STATE::RUN_TEST_IDLE) {
            taps.each([](VB_TAP& t) { t.leave_idle(); });
            m_state = VB_TAP_STATE::SELECT_DR_SCAN;
            ++m_counters.tck_cycles;
            ++m_counters.rti_cycles;
            m_time_ps += period;
            if (changed()) return i + 1;
        } else {
            ++quiet;  // from the update state, SELECT-DR is quiet too
        }
        m_state = ir ? VB_TAP_STATE::CAPTURE_IR : VB_TAP_STATE::CAPTURE_DR;
        m_counters.tck_cycles += quiet;
        m_time_ps += quiet * period;
        // Each TAP says, once captured, whether the scan can pass it as a word.
        bool words = true;
        taps.each([&words, ir](VB_TAP& t) { words &= t.capture_into_shift(ir); });
        m_state = ir ? VB_TAP_STATE::SHIFT_IR : VB_TAP_STATE::SHIFT_DR;
        ++m_counters.tck_cycles;
        m_time_ps += period;
        i += walk_in;
        if (changed()) return i;
        if (words && shift <= 64 && shift != 1) {
            const VB_TAP_STATE exit1 = ir ? VB_TAP_STATE::EXIT1_IR : VB_TAP_STATE::EXIT1_DR;
            shift_word_through(taps, tdi, tdo, i, static_cast<u32>(shift), exit1, one_load);
            m_state = exit1;
            m_counters.tck_cycles += shift;
            m_counters.shift_cycles += shift;
            m_time_ps += shift * period;
        } else {
            const u64 generation = m_generation;
            if (shift == 1) {
                // A lone bit leaves the shift state the way the general walk clocks it.
                if (tdo) vb_set_bit(tdo, i, taps.last_tdo());
                cycle_taps(true, tdi ? vb_get_bit(tdi, i) : false);
            } else {
                shift_bits(tdi, tdi ? i : 0, tdo, tdo ? i : 0, shift, true);
            }
            // A shift's hooks (a stream's) may have changed the chain: the general walk
            // takes the update clock on the chain as it is now.
            if (m_generation != generation) return i + shift;
            m_in_cycle = true;
        }
        i += shift;
        // EXIT1 to the update state.
        taps.each([ir](VB_TAP& t) { t.exit_into_update(ir); });
        m_state = ir ? VB_TAP_STATE::UPDATE_IR : VB_TAP_STATE::UPDATE_DR;
        ++m_counters.tck_cycles;
        ++(ir ? m_counters.ir_scans : m_counters.dr_scans);
        m_time_ps += period;
        ++i;
        if (changed()) return i;
    }
    return i;
}

u64 VB_BOARD::walk_scans(const u8* tms, const u8* tdi, u8* tdo, u64 i, u64 n)
{
    const u64 one_load = one_load_below(n);
    return over_chain(m_chain, [&](const auto& taps) { return walk_scans_over(taps, tms, tdi, tdo, i, n, one_load); });
}

void VB_BOARD::run_sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n)
{
    // Most calls are whole scans from RUN-TEST/IDLE or an update state, which the scan walk
    // takes to the end: they go there without the setup of the clock-by-clock walk.
    if (m_fast_path && n >= SHORTEST_SCAN && walk_starts_in(m_state) && !m_faults.any_stuck()) {
        if (tdo) vb_fill_bits(tdo, 0, n, true);  // see walk_scans
        // walk_scans, inline: it is nearly every call of a client.
        const u64 one_load = one_load_below(n);
        const u64 reached =
            over_chain(m_chain, [&](const auto& taps) { return walk_scans_over(taps, tms, tdi, tdo, 0, n, one_load); });
        if (reached != n) clock_sequence(tms, tdi, tdo, n, reached, reached == 0 ? 1 : 0);
        return;
    }
    clock_sequence(tms, tdi, tdo, n, 0, 0);
}

void VB_BOARD::hold(bool tms, u64 run, const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset)
{
    if (is_shift(m_state)) {
        shift_bits(tdi, tdi_offset, tdo, tdo_offset, run, false);
        return;
    }
    if (!m_fast_path) {
        for (u64 i = 0; i < run; ++i) {
            if (tdo) vb_set_bit(tdo, tdo_offset + i, this->tdo());
            cycle(tms, false);
        }
        return;
    }
    // Outside the shift states no TAP drives TDO and none takes TDI; Run-Test/Idle
    // reaches each model as one batch of clocks, the way idle() gives it.
    if (tdo) {
        const bool level = this->tdo();
        if (run <= 64)
            vb_set_bits(tdo, tdo_offset, static_cast<u32>(run), level ? ~u64{0} : 0);
        else
            vb_fill_bits(tdo, tdo_offset, run, level);
    }
    if (m_state == VB_TAP_STATE::RUN_TEST_IDLE) {
        m_in_cycle = true;
        for (auto& t : m_taps) t->idle_bulk(run);
        m_in_cycle = false;
    }
    note_transition_counts(m_state, m_state, run);
    if (!m_pending_changes.empty()) apply_topology_changes();
}

bool VB_BOARD::describe_chain(std::vector<SCX_CABLE_TAP>& taps) const
{
    taps.clear();
    for (const auto& t : m_taps) {
        SCX_CABLE_TAP d;
        const auto id = t->model().idcode();
        // Bit 0 of an ID code is 1 by the standard, whatever the model was given.
        d.idcode = id ? (*id | 1u) : 0;
        d.ir_length = t->ir_length();
        d.hidden = t->hidden();
        d.name = t->name();
        d.key = reinterpret_cast<std::uintptr_t>(t.get());
        taps.push_back(std::move(d));
    }
    return true;
}

std::optional<u64> VB_BOARD::held_instruction(u32 tap) const
{
    if (tap >= m_taps.size()) return std::nullopt;
    return m_taps[tap]->instruction();
}

std::optional<bool> VB_BOARD::bypass_selected(u32 tap) const
{
    if (tap >= m_taps.size()) return std::nullopt;
    return m_taps[tap]->selection().kind == VB_DR_SELECTION::BYPASS;
}

SCX_CABLE_COUNTERS VB_BOARD::client_counters() const
{
    SCX_CABLE_COUNTERS c;
    c.round_trips = m_counters.round_trips;
    c.client_calls = m_counters.client_calls;
    c.bits_shifted = m_counters.bits_shifted;
    return c;
}

std::optional<SCX_INJECTED_ERROR> VB_BOARD::injected_error(const std::string& function, i32 position,
                                                           const char* parameter)
{
    if (m_call_listener) m_call_listener(function);
    if (!m_faults.call_errors_armed()) return std::nullopt;
    auto e = m_faults.take(function, position, parameter);
    if (!e) return std::nullopt;
    return SCX_INJECTED_ERROR{e->code, e->text};
}

bool VB_BOARD::answer_without_handle(const std::string& function)
{
    return m_faults.take_answer_without_handle(function);
}

void VB_BOARD::wait_ns(u64 ns) { m_time_ps += ns * 1000; }

void VB_BOARD::count_round_trip()
{
    ++m_counters.round_trips;
    wait_ns(m_round_trip_latency_ns);
}

void VB_BOARD::set_pins(u32 mask, u32 value)
{
    const VB_CPU_METER::SCOPE metered(m_cpu_meter);
    const u32 before = m_pins;
    m_pins = (m_pins & ~mask) | (value & mask);
    if (m_pin_listener && before != m_pins) m_pin_listener->pins_changed(m_pins, before ^ m_pins);
}
