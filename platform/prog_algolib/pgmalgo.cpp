/*
 * Maps operation keys to engine types and flags through one static table, and creates the
 * algorithm object that runs a key. Keys are generated from operation bits, sorted into running
 * order, and then handed to the factory, which matches each action against the same table again. A
 * new operation therefore needs a row in the table, and a new engine type also needs a case in
 * serves, or the factory refuses it. The objects reach the caller's element list, chain and stop
 * flag through plain pointers.
 */
#include "prog_algolib/pgmalgo.h"

#include "base_messages/msg_debug.h"
#include "prog_algolib/pgmalgo_custom_engine.h"
#include "prog_algolib/pgmalgo_sdm_algorithm.h"
#include "prog_algolib/pgmalgo_sfl_flash.h"

#include <algorithm>

namespace {
// SDM device families.
constexpr u32 SDM_FAMILIES[] = {29, 51};

bool is_sdm_family(u32 family) { return std::find(std::begin(SDM_FAMILIES), std::end(SDM_FAMILIES), family) != std::end(SDM_FAMILIES); }
}  // namespace

// The rows are built at the first call and stay until the process exits, so references to them
// remain valid. Searches stop at the first row with the wanted type and action, so such a pair may
// stand only once.
const std::vector<PGMALGO_OPERATION_ROW>& PGMALGO::operation_table()
{
    constexpr i32 IN = PGMALGO_FLAG_INPUT, OUT = PGMALGO_FLAG_READBACK;
    static const std::vector<PGMALGO_OPERATION_ROW> rows = {
        {PGMALGO_CONFIGURATION, 0x1, "PROGRAM", IN},
        {PGMALGO_SDM_QSPI, 0x80, "ERASE", 0},
        {PGMALGO_SDM_QSPI, 0x4, "BLANK_CHECK", 0},
        {PGMALGO_SDM_QSPI, 0x1, "PROGRAM", IN},
        {PGMALGO_SDM_QSPI, 0x2, "VERIFY", IN},
        {PGMALGO_SDM_QSPI, 0x8, "EXAMINE", OUT},
        {PGMALGO_SDM_SDMMC, 0x1, "PROGRAM", IN},
        {PGMALGO_SDM_SDMMC, 0x2, "VERIFY", IN},
        {PGMALGO_SDM_SDMMC, 0x8, "EXAMINE", OUT},
        {PGMALGO_FUSE, 0x1, "PROGRAM", IN},
        {PGMALGO_FUSE, 0x8, "EXAMINE", OUT | PGMALGO_FLAG_FUSE_READ},
        {PGMALGO_VOLATILE_KEY, 0x1, "PROGRAM", IN},
        {PGMALGO_KEY, 0x1, "PROGRAM", IN},
        {PGMALGO_PARTIAL_RECONFIGURATION, 0x1, "PROGRAM", IN},
        {PGMALGO_OPERATION_800, 0x800, "CLEAR", 0},
        {PGMALGO_FUSE_VOLATILE, 0x1, "PROGRAM", IN},
        {PGMALGO_FUSE_VOLATILE, 0x8, "EXAMINE", OUT | PGMALGO_FLAG_FUSE_READ},
        {PGMALGO_SERVICE_ROOT_KEY, 0x1, "PROGRAM", 0},
        {PGMALGO_OPERATION_1000, 0x1000, "TRACE_LEVEL", 0},
        {PGMALGO_SFL, 0x80, "ERASE", 0},
        {PGMALGO_SFL, 0x4, "BLANK_CHECK", 0},
        {PGMALGO_SFL, 0x1, "PROGRAM", IN},
        {PGMALGO_SFL, 0x2, "VERIFY", IN},
        {PGMALGO_SFL, 0x8, "EXAMINE", OUT},
        {PGMALGO_CERT, 0x1, "PROGRAM", IN},
        {PGMALGO_CERT, 0x8, "EXAMINE", OUT},
        {PGMALGO_COMPACT_CERT, 0x1, "PROGRAM", IN},
        {PGMALGO_COMPACT_CERT, 0x8, "EXAMINE", OUT},
        {PGMALGO_COMPACT_CERT_DECOMMISSION, 0x1, "PROGRAM", IN},
        {PGMALGO_COMPACT_CERT_DECOMMISSION, 0x8, "EXAMINE", OUT},
        {PGMALGO_DEVICE_INFO, 0x9, "EXAMINE", OUT},
        // Attestation keys are entered by flow, not by operation bits.
        {PGMALGO_ATTESTATION, 0, "CREATE_RELOAD", 0},
        {PGMALGO_ATTESTATION, 0, "EXAMINE", OUT},
        {PGMALGO_ATTESTATION, 0, "GENERATE_KPCS_URL", OUT},
        {PGMALGO_PUF, 0x1, "PROGRAM", IN},
        {PGMALGO_PUF, 0x8, "EXAMINE", OUT},
        {PGMALGO_WRAPPED_KEY, 0x1, "PROGRAM", IN},
        {PGMALGO_WRAPPED_KEY, 0x8, "EXAMINE", OUT},
    };
    return rows;
}

// A row is taken when it shares at least one bit with mask: for PGMALGO_SDM_QSPI, mask 0x5 enters
// BLANK_CHECK (0x4) and PROGRAM (0x1). The device information row has 0x9, so bit 0x1 or bit 0x8
// selects it, while the attestation rows, with 0, are entered by no mask.
void PGMALGO::gen_operation_keys(u32 mask, const std::string& prefix, u32 type,
                                 std::map<std::string, PGMALGO_ENGINE_TYPE>* map)
{
    if (map == nullptr)
        return;
    for (const PGMALGO_OPERATION_ROW& row : operation_table())
        if (row.type == type && (row.op_mask & mask) != 0)
            (*map)[prefix + row.action] = static_cast<PGMALGO_ENGINE_TYPE>(type);
}

// The map holds its keys in text order, which puts BLANK_CHECK before ERASE under one prefix;
// ranking by table row restores the running order. For PGMALGO_SDM_QSPI the ranks are ERASE 1,
// BLANK_CHECK 2 and PROGRAM 3.
std::vector<std::string> PGMALGO::stage_keys(const std::map<std::string, PGMALGO_ENGINE_TYPE>& map, u32 type)
{
    const std::vector<PGMALGO_OPERATION_ROW>& rows = operation_table();
    auto rank = [&](const std::string& key) {
        const std::size_t last = key.rfind(':');
        const std::string action = last == std::string::npos ? key : key.substr(last + 1);
        for (std::size_t r = 0; r < rows.size(); ++r)
            if (rows[r].type == type && action == rows[r].action)
                return r;
        // One past the last row, so an unknown action sorts behind the known ones.
        return rows.size();
    };
    std::vector<std::string> keys;
    for (const auto& [key, key_type] : map)
        if (static_cast<u32>(key_type) == type)
            keys.push_back(key);
    // The sort is stable so that keys of equal rank keep the map's order.
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    return keys;
}

u32 PGMALGO::operation_bits(const std::string& key, u32 type)
{
    const std::size_t last = key.rfind(':');
    const std::string action = last == std::string::npos ? key : key.substr(last + 1);
    for (const PGMALGO_OPERATION_ROW& row : operation_table())
        if (row.type == type && action == row.action)
            return row.op_mask;
    // Attestation keys give 0 as well, since their rows carry no bits, so 0 alone does not mean
    // that the key is unknown.
    return 0;
}

PGMALGO_ALGO_DB_INFO PGMALGO::get_algo_db_info(const std::string& key)
{
    // "<family>:<type name>:<action>"
    const std::size_t last = key.rfind(':');
    // For "F:T:PROGRAM" last is 3 and middle is 1, which leaves T as the type name. A colon at
    // position 0 is refused first, because last - 1 would wrap and the search would find that same
    // colon again.
    const std::size_t middle = last == std::string::npos || last == 0 ? std::string::npos : key.rfind(':', last - 1);
    if (middle == std::string::npos)
        return {};
    const std::string type_name = key.substr(middle + 1, last - middle - 1);
    const std::string action = key.substr(last + 1);
    // The key carries its type as a name, so names are compared; the family part is not looked at.
    for (const PGMALGO_OPERATION_ROW& row : operation_table())
        if (action == row.action && type_name == PGMALGO_STRING::get_engine_type_name(row.type))
            return {row.flags};
    return {};
}

bool PGMALGO::serves(u32 family, u32 type)
{
    switch (type) {
    case PGMALGO_CONFIGURATION:
    case PGMALGO_SDM_QSPI:
    case PGMALGO_SDM_SDMMC:
    case PGMALGO_FUSE:
    case PGMALGO_VOLATILE_KEY:
    case PGMALGO_KEY:
    case PGMALGO_PARTIAL_RECONFIGURATION:
    case PGMALGO_OPERATION_800:
    case PGMALGO_FUSE_VOLATILE:
    case PGMALGO_SERVICE_ROOT_KEY:
    case PGMALGO_OPERATION_1000:
    case PGMALGO_CERT:
    case PGMALGO_COMPACT_CERT:
    case PGMALGO_COMPACT_CERT_DECOMMISSION:
    case PGMALGO_DEVICE_INFO:
    case PGMALGO_ATTESTATION:
    case PGMALGO_PUF:
    case PGMALGO_WRAPPED_KEY:
        return is_sdm_family(family);
    case PGMALGO_SFL:
        return PGMALGO_SFL_FLASH::serves_family(family);
    // PGMALGO_CUSTOM ends here, so create_algo_object makes no object for it.
    default:
        return false;
    }
}

// The pointers are stored unchecked and not owned, so the element list, the chain and the stop
// flag must outlive the object.
PGMALGO::PGMALGO(std::string key, u32 type, std::vector<PGMALGO_ELEMENT*>* elements, u32 index, SCX_CHAIN* chain,
                 PROGRESS_FN progress, std::atomic<bool>* stop)
    : m_key(std::move(key)), m_type(type), m_elements(elements), m_index(index), m_chain(chain), m_progress(progress),
      m_stop(stop)
{
}

PGMALGO::~PGMALGO() = default;

void PGMALGO::stop(int) {}

bool PGMALGO::run_command(const std::string&, std::vector<PGMALGO_PARAM*>&) { return false; }

PGMALGO_ELEMENT* PGMALGO::element() const
{
    // Looked up at each call, so an element replaced in the list is seen at once; the result is
    // null when the list is missing or too short.
    return m_elements != nullptr && m_index < m_elements->size() ? (*m_elements)[m_index] : nullptr;
}

std::string PGMALGO::action() const
{
    const std::size_t last = m_key.rfind(':');
    return last == std::string::npos ? m_key : m_key.substr(last + 1);
}

PGMALGO* PGMALGO::create_algo_object(const std::string& key, std::vector<PGMALGO_ELEMENT*>* elements, u32 index,
                                     SCX_CHAIN* chain, u32 type, u32, PROGRESS_FN progress, std::atomic<bool>* stop, u32,
                                     std::ostream*)
{
    // The element is tested first because the next test reads its family.
    if (elements == nullptr || index >= elements->size() || (*elements)[index] == nullptr) {
        msg_local_debug("PGMALGO", 1, "no algorithm for %s: no element at index %u", key.c_str(), index);
        return nullptr;
    }
    const PGMALGO_ELEMENT& element = *(*elements)[index];
    if (!serves(element.get_family(), type)) {
        msg_local_debug("PGMALGO", 1, "no algorithm for %s: family %u is not served for type %u", key.c_str(),
                        element.get_family(), type);
        return nullptr;
    }
    const std::size_t last = key.rfind(':');
    const std::string action = last == std::string::npos ? key : key.substr(last + 1);
    // Matched by action and not by operation bits, so that attestation keys, whose bits are 0, get
    // through.
    const bool known = std::any_of(operation_table().begin(), operation_table().end(),
                                   [&](const PGMALGO_OPERATION_ROW& row) { return row.type == type && action == row.action; });
    if (!known) {
        msg_local_debug("PGMALGO", 1, "no algorithm for %s: no such operation", key.c_str());
        return nullptr;
    }
    if (type == PGMALGO_SFL)
        return new PGMALGO_SFL_FLASH(key, elements, index, chain, progress, stop);
    return new PGMALGO_SDM_ALGORITHM(key, type, elements, index, chain, progress, stop);
}

PGMALGO* PGMALGO::create_custom_pgmalgo_object(u32 type, std::vector<PGMALGO_ELEMENT*>* elements, u32 index,
                                               SCX_CHAIN* chain)
{
    if (elements == nullptr || index >= elements->size() || (*elements)[index] == nullptr)
        return nullptr;
    if (type != PGMALGO_CONFIGURATION && type != PGMALGO_SDM_QSPI && type != PGMALGO_SDM_SDMMC && type != PGMALGO_CUSTOM)
        return nullptr;
    // The family is asked for directly, since serves would refuse PGMALGO_CUSTOM for every family.
    if (!is_sdm_family((*elements)[index]->get_family()))
        return nullptr;
    return new PGMALGO_CUSTOM_ENGINE(type, elements, index, chain);
}

std::vector<u8> PGMALGO::create_emu_bitstream(const PGMALGO_ELEMENT&) { return {}; }

// Swaps the halves of each byte, then the pairs of bits, then neighbouring bits: 0x12 becomes
// 0x21, then 0x84, then 0x48. The order of the bytes stays as it is, and each byte is read before
// its place is written, which is why dst may be src.
void PGMALGO::reverse_data_bytes(u8* dst, const u8* src, u64 n)
{
    for (u64 i = 0; i < n; ++i) {
        u8 b = src[i];
        b = static_cast<u8>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
        b = static_cast<u8>((b & 0xCC) >> 2 | (b & 0x33) << 2);
        b = static_cast<u8>((b & 0xAA) >> 1 | (b & 0x55) << 1);
        dst[i] = b;
    }
}
