#include "scan_client/scx_server.h"

#include "virtual_board/vb_bits.h"

#include <algorithm>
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
};

REGISTRY& registry()
{
    static REGISTRY r;
    return r;
}

thread_local u32 t_client = 1;
thread_local const char* t_client_name = "";
thread_local std::string t_error_text;
}  // namespace

u32 SCX_SERVER::ir_length_of_tap(u32 tap) const
{
    const VB_TAP& t = board->tap(tap);
    // Dummy positions and devices with an ID code are known to the server.
    if (t.hidden() || t.model().idcode().has_value()) return t.ir_length();
    const i32 position = board->position_of_tap(tap);
    auto it = defined_ir.find(static_cast<u32>(position));
    return it == defined_ir.end() ? 0 : it->second;
}

u32 SCX_SERVER::idcode_of_tap(u32 tap) const
{
    const auto id = board->tap(tap).model().idcode();
    return id ? (*id | 1u) : 0;
}

const char* SCX_SERVER::name_of_tap(u32 tap) const
{
    const i32 position = board->position_of_tap(tap);
    if (position >= 0) {
        auto it = defined_name.find(static_cast<u32>(position));
        if (it != defined_name.end()) return it->second.c_str();
    }
    return board->tap(tap).name().c_str();
}

SCX_SERVER* scx_registry_find(u32 id)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.by_id.find(id);
    return it == r.by_id.end() ? nullptr : it->second;
}

bool scx_registry_live(const SCX_OPEN* open)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    return r.opens.count(open) != 0;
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
    r.opens.erase(open);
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

void scx_deliver_deferred_reads(SCX_SERVER& server)
{
    const u32 client = scx_current_client();
    for (const auto& r : server.deferred_reads)
        if (r.client == client) vb_copy_bits(r.destination, r.offset, r.captured.data(), 0, r.bits);
    scx_drop_deferred_reads(server);
}

void scx_drop_deferred_reads(SCX_SERVER& server, u32 handle_id)
{
    const u32 client = scx_current_client();
    std::erase_if(server.deferred_reads, [&](const SCX_SERVER::DEFERRED_READ& r) {
        return handle_id == ~0u ? r.client == client : r.handle_id == handle_id;
    });
}

const char* scx_current_client_name() { return t_client_name; }

void scx_set_error_text(std::string text) { t_error_text = std::move(text); }

const char* scx_get_error_info() { return t_error_text.c_str(); }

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
// A board destroyed while still registered leaves chain handles that answer 86.
void forget_board(const VB_BOARD* board)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    for (auto it = r.by_id.begin(); it != r.by_id.end();) {
        if (it->second->board == board) {
            it->second->board = nullptr;
            it = r.by_id.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& s : r.all)
        if (s->board == board) s->board = nullptr;
}
}  // namespace

SCX_ERROR scx_register_hardware(u32 id, const char* name, VB_BOARD* board, u32 features)
{
    if (!board) return SCX_ERR_INVALID_ARGUMENT;
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    bool known = false;
    for (auto& s : r.all) known = known || s->board == board;
    if (!known) board->add_destroy_listener([board] { forget_board(board); });
    auto server = std::make_unique<SCX_SERVER>();
    server->id = id;
    server->name = name ? name : "";
    server->features = features;
    server->board = board;
    server->chain.server = server.get();
    auto it = r.by_id.find(id);
    if (it != r.by_id.end()) it->second->board = nullptr;
    r.by_id[id] = server.get();
    r.all.push_back(std::move(server));
    return SCX_OK;
}

SCX_ERROR scx_unregister_hardware(u32 id)
{
    REGISTRY& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.by_id.find(id);
    if (it == r.by_id.end()) return SCX_ERR_UNKNOWN_HARDWARE;
    it->second->board = nullptr;
    r.by_id.erase(it);
    return SCX_OK;
}

SCX_HARDWARE_REGISTRATION::SCX_HARDWARE_REGISTRATION(u32 id, const char* name, VB_BOARD& board, u32 features)
    : m_id(id)
{
    scx_register_hardware(id, name, &board, features);
}

SCX_HARDWARE_REGISTRATION::~SCX_HARDWARE_REGISTRATION() { scx_unregister_hardware(m_id); }

SCX_CHAIN* SCX_HARDWARE_REGISTRATION::chain() const
{
    SCX_SERVER* s = scx_registry_find(m_id);
    return s ? &s->chain : nullptr;
}
