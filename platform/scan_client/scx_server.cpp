#include "scan_client/scx_server.h"

#include "scan_client/scx_bits.h"
#include "scan_client/scx_remote_bitbang_cable.h"
#include "scan_client/scx_tms_walk.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace {
struct REGISTRY {
    std::mutex mutex;
    std::map<u32, SCX_SERVER*> by_id;
    // Servers are never freed: chain handles of an unregistered hardware stay valid
    // pointers and answer 86.
    std::vector<std::unique_ptr<SCX_SERVER>> all;
    std::unordered_set<const SCX_OPEN*> opens;
    // Why the last registration of an id was refused, for a host that looks it up later.
    std::map<u32, std::string> refused;
};

// Handles removed so far: lets scx_registry_live answer a repeated check lock-free. Apart
// from the registry (and set up before any code runs) so that the check needs no guard.
constinit std::atomic<u64> g_open_removals{0};

REGISTRY& registry()
{
    static REGISTRY r;
    return r;
}

thread_local u32 t_client = 1;
thread_local const char* t_client_name = "";
thread_local std::string t_error_text;
// The error text of the calls that found their cable lost.
thread_local std::string t_lost_text;
}  // namespace

void SCX_SERVER::refresh_chain()
{
    if (!cable) return;
    if (const auto s = cable->tap_state()) state = *s;
    const u64 generation = cable->chain_generation();
    if (chain_known && generation == taps_generation) return;
    take_described_chain(generation);
}

void SCX_SERVER::take_described_chain(u64 generation)
{
    std::vector<SCX_CABLE_TAP> described;
    if (!cable->describe_chain(described)) return;  // learnt by a scan instead
    if (chain_known) rebind_handles(described);
    taps = std::move(described);
    taps_generation = generation;
    chain_known = true;
    held_ir.assign(taps.size(), std::nullopt);
}

void SCX_SERVER::rebind_handles(const std::vector<SCX_CABLE_TAP>& described)
{
    auto new_tap_of = [&](u32 old_tap) -> std::optional<u32> {
        if (old_tap >= taps.size() || taps[old_tap].key == 0) return std::nullopt;
        for (u32 t = 0; t < described.size(); ++t)
            if (described[t].key == taps[old_tap].key) return t;
        return std::nullopt;
    };
    auto position_in = [&](u32 tap) {
        i32 p = 0;
        for (u32 t = 0; t < tap; ++t) p += described[t].hidden ? 0 : 1;
        return described[tap].hidden ? -1 : p;
    };
    for (SCX_OPEN* open : scx_registry_opens_of(this)) {
        if (open->chain_type != 0) continue;
        if (const auto tap = new_tap_of(open->tap)) {
            open->tap = *tap;
            open->position = position_in(*tap);
        }
    }
    if (!cable) return;
    for (auto& [id, record] : cable->sessions().handles()) {
        if (record.chain_type != 0) continue;
        if (const auto tap = new_tap_of(record.tap)) {
            record.tap = *tap;
            record.position = position_in(*tap);
        }
    }
}

u32 SCX_SERVER::position_count() const
{
    u32 n = 0;
    for (const auto& t : taps) n += t.hidden ? 0 : 1;
    return n;
}

u32 SCX_SERVER::tap_of_position(u32 position) const
{
    u32 p = 0;
    for (u32 t = 0; t < taps.size(); ++t) {
        if (taps[t].hidden) continue;
        if (p == position) return t;
        ++p;
    }
    return ~0u;
}

i32 SCX_SERVER::position_of_tap(u32 tap) const
{
    if (tap >= taps.size() || taps[tap].hidden) return -1;
    i32 p = 0;
    for (u32 t = 0; t < tap; ++t) p += taps[t].hidden ? 0 : 1;
    return p;
}

u32 SCX_SERVER::defined_ir_length(u32 tap) const
{
    const i32 position = position_of_tap(tap);
    auto it = defined_ir.find(static_cast<u32>(position));
    return it == defined_ir.end() ? 0 : it->second;
}

u32 SCX_SERVER::idcode_of_tap(u32 tap) const { return taps.at(tap).idcode; }

const char* SCX_SERVER::name_of_tap(u32 tap) const
{
    const i32 position = position_of_tap(tap);
    if (position >= 0) {
        auto it = defined_name.find(static_cast<u32>(position));
        if (it != defined_name.end()) return it->second.c_str();
    }
    return taps.at(tap).name.c_str();
}

std::optional<u64> SCX_SERVER::instruction_of_tap(u32 tap) const
{
    if (const auto held = cable->held_instruction(tap)) return held;
    return tap < held_ir.size() ? held_ir[tap] : std::nullopt;
}

void SCX_SERVER::note_reset()
{
    held_ir.assign(taps.size(), std::nullopt);
    for (u32 t = 0; t < taps.size(); ++t)
        if (taps[t].idcode == 0 && taps[t].ir_length != 0) held_ir[t] = scx_ones(taps[t].ir_length);
}

void SCX_SERVER::forget_held_instructions() { held_ir.assign(taps.size(), std::nullopt); }

bool SCX_SERVER::move_to(SCX_TAP_STATE target)
{
    const SCX_TMS_STEPS path = scx_tms_steps(state, target);
    if (path.count == 0) return true;
    if (!cable->clock_tms(&path.bits, path.count)) return false;
    state = target;
    if (target == SCX_TAP_STATE::TEST_LOGIC_RESET) note_reset();
    return true;
}

bool SCX_SERVER::shift(const u8* tdi, u64 tdi_offset, u8* tdo, u64 tdo_offset, u64 n, bool exit)
{
    if (!cable->shift(tdi, tdi_offset, tdo, tdo_offset, n, exit)) return false;
    if (exit && n != 0) state = scx_tap_next_state(state, true);
    return true;
}

bool SCX_SERVER::sequence(const u8* tms, const u8* tdi, u8* tdo, u64 n)
{
    if (!cable->sequence(tms, tdi, tdo, n)) return false;
    state = scx_tap_walk(state, tms, n);
    forget_held_instructions();
    return true;
}

bool SCX_SERVER::test_logic_reset()
{
    const u8 ones = 0x1F;
    if (!cable->clock_tms(&ones, 5)) return false;
    state = SCX_TAP_STATE::TEST_LOGIC_RESET;
    note_reset();
    return true;
}

SCX_ERROR scx_cable_failed(SCX_SERVER& server, std::string& why)
{
    why = server.cable ? server.cable->error_text() : std::string("hardware is no longer registered");
    if (why.empty()) why = "the cable failed";
    if (server.cable && server.cable->lost()) {
        // Every call after the loss fails the same way; the first one tells it.
        t_lost_text = why;
        if (!server.cable->first_report_of_loss()) return SCX_ERR_SILENT;
    }
    return SCX_ERR_NET_DOWN;
}

SCX_SERVER* scx_registry_find(u32 id)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.by_id.find(id);
    return it == r.by_id.end() ? nullptr : it->second;
}

std::string scx_registry_refusal(u32 id)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.refused.find(id);
    return it == r.refused.end() ? std::string() : it->second;
}

SCX_SERVER* scx_registry_find_name(const std::string& name)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    for (auto& [id, server] : r.by_id)
        if (server->cable != nullptr && server->name == name)
            return server;
    return nullptr;
}

SCX_ERROR scx_open_usable(const SCX_OPEN* open)
{
    if (!open || !scx_registry_live(open)) {
        scx_set_error_text("invalid or closed device handle");
        return SCX_ERR_INVALID_ARGUMENT;
    }
    if (!open->server->cable) {
        scx_set_error_text("hardware is no longer registered");
        return SCX_ERR_HARDWARE_UNAVAILABLE;
    }
    return SCX_OK;
}

bool scx_registry_live(const SCX_OPEN* open)
{
    // Every call checks its handle, nearly always one of the few the thread checked last
    // (a multi-device scan names several): those answers stand while no handle has been
    // removed since, which the removal count tells without the mutex. The count only
    // grows, and grows under the mutex in the same critical section as the removal, so a
    // count read here equal to the one read under the mutex when the handles were found
    // means no removal has happened in between (a removal racing with this read is ordered
    // after the check, as if the check had taken the mutex first). The cache itself is the
    // thread's own. A handle freed and another made at the same address is caught too: its
    // removal moved the count.
    constexpr size_t CHECKED_SIZE = 4;
    struct CHECKED {
        const SCX_OPEN* opens[CHECKED_SIZE] = {};
        size_t next = 0;
        u64 removals = 0;
    };
    thread_local CHECKED t_checked;
    if (open != nullptr && g_open_removals.load(std::memory_order_acquire) == t_checked.removals)
        for (const SCX_OPEN* o : t_checked.opens)
            if (o == open) return true;
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    const bool live = r.opens.count(open) != 0;
    if (live) {
        const u64 removals = g_open_removals.load(std::memory_order_relaxed);
        // Handles found before a removal may be gone: only those found since stay.
        if (removals != t_checked.removals) t_checked = CHECKED{{}, 0, removals};
        t_checked.opens[t_checked.next] = open;
        t_checked.next = (t_checked.next + 1) % CHECKED_SIZE;
    }
    return live;
}

void scx_registry_add_open(SCX_OPEN* open)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    r.opens.insert(open);
}

void scx_registry_remove_open(SCX_OPEN* open)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    if (r.opens.erase(open) != 0) g_open_removals.fetch_add(1, std::memory_order_release);
}

std::vector<SCX_OPEN*> scx_registry_opens_of(SCX_SERVER* server)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    std::vector<SCX_OPEN*> out;
    for (const SCX_OPEN* o : r.opens)
        if (o->server == server) out.push_back(const_cast<SCX_OPEN*>(o));
    return out;
}

void SCX_SERVER::hold_long_capture(DEFERRED_READ& r)
{
    if (long_captures_used == long_captures.size()) long_captures.emplace_back();
    r.long_capture = static_cast<u32>(long_captures_used++);
    long_captures[r.long_capture].assign(scx_bytes_for_bits(r.bits), 0);
}

void SCX_SERVER::release_long_captures()
{
    // Enough spare buffers for one node-traffic run; more would only hold memory.
    constexpr size_t MOST_SPARE = size_t{1} << 16;
    long_captures_used = 0;
    if (long_captures.size() > MOST_SPARE) long_captures.resize(MOST_SPARE);
}

namespace {

using DEFERRED_READ = SCX_SERVER::DEFERRED_READ;

// The captures of the records from `r` on while they are the client's, of `bits` bits
// from bit `shift` of a byte: the N bytes each touches merged as one number, with the
// mask worked out once. A queue of node words (or records a few bits longer) is one such
// stretch. Returns the first record not delivered.
template <u32 N>
const DEFERRED_READ* deliver_words(const DEFERRED_READ* r, const DEFERRED_READ* const end, u32 client, u32 bits,
                                   u32 shift)
{
    const u64 mask = ((u64{1} << bits) - 1) << shift;
    for (; r != end && r->client == client && r->bits == bits && r->offset % 8 == shift; ++r) {
        u64 value;
        std::memcpy(&value, r->word, sizeof value);
        u8* const p = r->destination + r->offset / 8;
        const u64 old = scx_bits_detail::load_bytes(p, N);
        scx_bits_detail::store_bytes(p, N, (old & ~mask) | ((value << shift) & mask));
    }
    return r;
}

}  // namespace

void scx_deliver_deferred_reads(SCX_SERVER& server)
{
    const u32 client = scx_current_client();
    bool all_of_client = true;
    const DEFERRED_READ* r = server.deferred_reads.data();
    const DEFERRED_READ* const end = r + server.deferred_reads.size();
    while (r != end) {
        if (r->client != client) {
            all_of_client = false;
            ++r;
            continue;
        }
        const u32 bits = r->bits;
        if (bits - 1 < 57) [[likely]] {
            // Up to 57 bits at any offset touch at most eight bytes.
            const u32 shift = r->offset % 8;
            switch ((shift + bits + 7) / 8) {
            case 1: r = deliver_words<1>(r, end, client, bits, shift); break;
            case 2: r = deliver_words<2>(r, end, client, bits, shift); break;
            case 3: r = deliver_words<3>(r, end, client, bits, shift); break;
            case 4: r = deliver_words<4>(r, end, client, bits, shift); break;
            case 5: r = deliver_words<5>(r, end, client, bits, shift); break;
            case 6: r = deliver_words<6>(r, end, client, bits, shift); break;
            case 7: r = deliver_words<7>(r, end, client, bits, shift); break;
            default: r = deliver_words<8>(r, end, client, bits, shift); break;
            }
            continue;
        }
        if (bits <= 64) {
            // A word capture: its little-endian bytes as one number.
            u64 value;
            std::memcpy(&value, r->word, sizeof value);
            scx_set_bits(r->destination, r->offset, bits, value);
        } else {
            scx_copy_bits(r->destination, r->offset, server.capture(*r), 0, bits);
        }
        ++r;
    }
    if (all_of_client) {
        server.deferred_reads.clear();
        server.release_long_captures();
        return;
    }
    scx_drop_deferred_reads(server);
}

void scx_drop_deferred_reads(SCX_SERVER& server, u32 handle_id)
{
    const u32 client = scx_current_client();
    auto& reads = server.deferred_reads;
    std::erase_if(reads, [&](const SCX_SERVER::DEFERRED_READ& r) {
        return handle_id == ~0u ? r.client == client : r.handle_id == handle_id;
    });
    // The buffers of records still held stay theirs until no record is left.
    if (reads.empty()) server.release_long_captures();
}

const char* scx_current_client_name() { return t_client_name; }

void scx_set_error_text(std::string text) { t_error_text = std::move(text); }

const char* scx_get_error_info() { return t_error_text.c_str(); }

bool scx_error_is_connection_lost() { return !t_lost_text.empty() && t_error_text == t_lost_text; }

u32 scx_current_client() { return t_client; }

SCX_CLIENT_SCOPE::SCX_CLIENT_SCOPE(u32 client, const char* name)
    : m_previous_client(t_client), m_previous_name(t_client_name)
{
    t_client = client;
    t_client_name = name ? name : "";
}

SCX_CLIENT_SCOPE::~SCX_CLIENT_SCOPE()
{
    t_client = m_previous_client;
    t_client_name = m_previous_name;
}

namespace {
// A cable destroyed while still registered leaves chain handles that answer 86.
void forget_cable(const SCX_CABLE* cable)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    for (auto it = r.by_id.begin(); it != r.by_id.end();) {
        if (it->second->cable == cable) {
            it->second->cable = nullptr;
            it = r.by_id.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& s : r.all)
        if (s->cable == cable) s->cable = nullptr;
}

// Ends a registration: its own cable lets its hardware go (a connection closes), a
// host's cable is left to the host. The cable object stays, like the server: a call on
// another thread may still hold it.
// Called with the registry's mutex held; returns the cable to release after it is let
// go (a call holds the cable's mutex while it takes the registry's).
SCX_CABLE* retire(SCX_SERVER& server)
{
    server.cable = nullptr;
    return server.owned_cable.get();
}

void release(SCX_CABLE* cable)
{
    if (!cable) return;
    std::lock_guard<std::recursive_mutex> hold(cable->mutex());
    cable->release();
}
}  // namespace

SCX_ERROR scx_register_hardware(u32 id, const char* name, SCX_CABLE* cable, u32 features)
{
    std::unique_ptr<SCX_CABLE> owned;
    if (!cable) {
        // A hardware name that names a cable: the client makes and owns it.
        std::string why;
        SCX_ERROR e = SCX_OK;
        owned = scx_make_remote_bitbang_cable(name ? name : "", why, e);
        if (!owned) {
            scx_set_error_text(why);
            REGISTRY& r = registry();
            std::lock_guard<std::mutex> g(r.mutex);
            r.refused[id] = "\"" + std::string(name ? name : "") + "\" was refused: " + why;
            return e;
        }
        cable = owned.get();
    }
    REGISTRY& r = registry();
    SCX_CABLE* replaced = nullptr;
    std::unique_lock<std::mutex> g(r.mutex);
    bool known = false;
    for (auto& s : r.all) known = known || s->cable == cable;
    if (!known && !owned) cable->add_destroy_listener([cable] { forget_cable(cable); });
    r.refused.erase(id);
    auto server = std::make_unique<SCX_SERVER>();
    server->id = id;
    server->name = name ? name : "";
    server->features = features;
    server->cable = cable;
    server->owned_cable = std::move(owned);
    server->chain.server = server.get();
    auto it = r.by_id.find(id);
    if (it != r.by_id.end()) replaced = retire(*it->second);
    r.by_id[id] = server.get();
    r.all.push_back(std::move(server));
    g.unlock();
    release(replaced);
    return SCX_OK;
}

SCX_ERROR scx_unregister_hardware(u32 id)
{
    REGISTRY& r = registry();
    std::unique_lock<std::mutex> g(r.mutex);
    auto it = r.by_id.find(id);
    if (it == r.by_id.end()) return SCX_ERR_UNKNOWN_HARDWARE;
    SCX_CABLE* owned = retire(*it->second);
    r.by_id.erase(it);
    g.unlock();
    release(owned);
    return SCX_OK;
}

SCX_CABLE* scx_cable_of(u32 id)
{
    SCX_SERVER* server = scx_registry_find(id);
    return server ? server->cable : nullptr;
}

SCX_HARDWARE_REGISTRATION::SCX_HARDWARE_REGISTRATION(u32 id, const char* name, SCX_CABLE& cable, u32 features)
    : m_id(id)
{
    scx_register_hardware(id, name, &cable, features);
}

SCX_HARDWARE_REGISTRATION::~SCX_HARDWARE_REGISTRATION() { scx_unregister_hardware(m_id); }

SCX_CHAIN* SCX_HARDWARE_REGISTRATION::chain() const
{
    SCX_SERVER* s = scx_registry_find(m_id);
    return s ? &s->chain : nullptr;
}
