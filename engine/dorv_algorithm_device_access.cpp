// Device access of the algorithm base: the chain lock and check against the
// description, the opening and closing of the devices an algorithm works on, and the
// hardware request of a socket programmer.
#include "engine/dorv_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_adapter_entry.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "name_tables/dev_family_enum.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"

#include <atomic>

#define DORV_ALGORITHM_ERROR(text) dorv_internal_error(text, "dorv_algorithm", __LINE__)

namespace {

// The ZELMII device whose ID codes ASHCOMBE configuration devices may answer with.
constexpr u32 ZELMII_COMPATIBLE_DEVICE_NUMBER = 1147;
// Device kind of the one device that sits alone in a socket adapter.
constexpr u32 ADAPTER_ONLY_DEVICE_KIND = 26;
// Adapter families with a fixed mapping, and the families whose set-up replaces the
// chain check.
constexpr u32 FAMILY_ZELM7000A = 45;
constexpr u32 FAMILY_ZELM7000S = 48;

// The programming adapter's set-ups, installed at load.
std::atomic<DORV_ALGORITHM::SOCKET_ADAPTER_SETUP> g_socket_adapter_setup{&dorv_socket_adapter_setup};

std::string hex8(u32 value)
{
    return dorv_format_to_string("%08X", value);
}

// A real element of the described chain with its board index: the board does not
// hold the dummy positions, so each dummy met before an element moves it one down.
struct BOARD_ELEMENT {
    const PGM_CHAIN_ELEMENT* element;
    u32 index;
};

std::vector<BOARD_ELEMENT> board_elements(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    std::vector<BOARD_ELEMENT> out;
    u32 dummies_met = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain) {
        if (element == nullptr)
            continue;
        if (element->get_name() == PGM_DUMMY_PART_NAME) {
            ++dummies_met;
            continue;
        }
        out.push_back({element, element->get_chain_position() - dummies_met});
    }
    return out;
}

}  // namespace

bool DORV_ALGORITHM::request_hardware(const SCX_CLAIM*, u32, u32)
{
    dorv_debug(2, "%s", dorv_format_to_string("request_hardware(%d): Requesting hardware", 842).c_str());

    const SCX_ERROR error = scx_lock_chain(m_chain_handle, LOCK_TIMEOUT_MS);
    if (error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    const auto unlock_after_failure = [this] {
        const SCX_ERROR unlock_error = scx_unlock_chain(m_chain_handle);
        report_jtag_error(unlock_error);
        return false;
    };

    // A socket programmer stands in the adapter's set-up for the chain check.
    const unsigned long features = m_owner ? m_owner->get_scx_feautures() : 0;
    if ((features & SCX_FEATURE_SOCKET_PROGRAMMER) != 0)
        return setup_socket_adapter() ? true : unlock_after_failure();

    // Serial configuration devices are not on the JTAG chain; nothing to check.
    for (const PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && element->get_family() == DEV_FAMILY_ASC)
            return true;

    return check_device_chain(true) ? true : unlock_after_failure();
}

bool DORV_ALGORITHM::release_hardware()
{
    report_jtag_error(scx_unlock_chain(m_chain_handle));
    return true;
}

SCX_OPEN* DORV_ALGORITHM::open_device(const SCX_CLAIM* claims, u32 claim_count, u32 tap_position)
{
    SCX_OPEN* open = nullptr;
    if (request_hardware(claims, claim_count, tap_position)) {
        const SCX_ERROR error =
            scx_open_device(m_chain_handle, tap_position, &open, claims, claim_count, CLIENT_NAME);
        if (error != SCX_OK) {
            if (!(error == SCX_ERR_NOT_AVAILABLE && m_quiet != 0))
                report_jtag_error(error);
            open = nullptr;
        }
        release_hardware();
    }

    // The slot is taken even for a failed open, so slots stay in opening order.
    if (m_open_count >= m_open_ids.size())
        m_open_ids.resize(m_open_count + 1, nullptr);
    m_open_ids[m_open_count] = open;
    m_tap_map.emplace(tap_position, m_open_count);  // the first mapping of a tap stays
    ++m_open_count;
    return open;
}

bool DORV_ALGORITHM::lock_devices(const u32* instruction_codes, u32 count, bool)
{
    std::vector<SCX_CLAIM> claims(count);
    for (u32 i = 0; i < count; ++i)
        claims[i] = SCX_CLAIM{SCX_CLAIM_INSTRUCTION, instruction_codes ? instruction_codes[i] : 0};

    // Handles of an earlier lock that nobody closed would keep their claims forever.
    bool closed = true;
    for (u32 slot = 0; slot < m_open_ids.size(); ++slot)
        close_open_slot(slot, closed);
    m_open_count = 0;
    m_open_ids.assign(chain_size(), nullptr);
    m_tap_map.clear();

    for (const PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        const u32 position = element->get_chain_position();
        if (!op_mask_at(position).active())
            continue;
        if (open_device(claims.data(), count, position) == nullptr)
            return false;  // later elements are not opened
    }
    return true;
}

void DORV_ALGORITHM::close_open_slot(u32 slot, bool& ok)
{
    if (slot >= m_open_ids.size() || m_open_ids[slot] == nullptr)
        return;
    SCX_OPEN* open = m_open_ids[slot];
    m_open_ids[slot] = nullptr;
    const SCX_ERROR error = scx_close_device(open);
    if (error != SCX_OK) {
        report_jtag_error(error);
        ok = false;
    }
}

bool DORV_ALGORITHM::unlock_devices(bool all)
{
    bool ok = true;
    // Each element's handle is found through its tap position, so a change of the
    // active elements since lock_devices never closes another element's handle.
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        const u32 position = element->get_chain_position();
        if (!all && !op_mask_at(position).active())
            continue;
        const auto it = m_tap_map.find(position);
        if (it == m_tap_map.end() || it->second >= m_open_ids.size() || m_open_ids[it->second] == nullptr)
            continue;
        close_open_slot(it->second, ok);
        element->set_adapter_mapping_index(0);
    }
    if (all) {
        // Slots no element maps (a second open of one tap position) are closed too.
        for (u32 slot = 0; slot < m_open_ids.size(); ++slot)
            close_open_slot(slot, ok);
    }

    bool any_open = false;
    for (SCX_OPEN* open : m_open_ids)
        any_open = any_open || open != nullptr;
    if (!any_open) {
        m_open_ids.assign(chain_size(), nullptr);
        m_open_count = 0;
        m_tap_map.clear();
    }
    return ok;
}

bool DORV_ALGORITHM::lock_device(SCX_OPEN* open, SCX_SCOPED_LOCK& lock)
{
    const SCX_ERROR error = lock.lock(open, LOCK_TIMEOUT_MS, 0);
    report_jtag_error(error);
    return error == SCX_OK;
}

bool DORV_ALGORITHM::check_device_chain(bool report)
{
    const u32 dummies = dummy_count();
    const u32 length = chain_size();

    u32 count = 0;
    std::vector<SCX_DEVICE> devices;
    SCX_ERROR error = scx_read_device_chain(m_chain_handle, &count, nullptr, true);
    // Count-then-array: the client asks for a buffer of count records.
    for (int attempt = 0; attempt < 2 && (error == SCX_ERR_BUFFER_NEEDED || (error == SCX_OK && count > devices.size()));
         ++attempt) {
        devices.assign(count, SCX_DEVICE{});
        error = scx_read_device_chain(m_chain_handle, &count, devices.data(), true);
    }
    if (error == SCX_OK && count > devices.size())
        error = SCX_ERR_BUFFER_NEEDED;
    if (error != SCX_OK) {
        if (error == SCX_ERR_BAD_CHAIN && is_adapter_only_device())
            return false;
        report_jtag_error(error);
        return false;
    }

    if (count == 0 || length != dummies + count) {
        dorv_post(EDORV_CHAIN_LENGTH_MISMATCH(length, count));
        return false;
    }
    if (!define_unknown_device(devices.data(), count))
        return false;

    for (const auto& [element, p] : board_elements(device_chain())) {
        if (p >= count) {
            // A chain position past the board's devices: the described chain is longer.
            dorv_post(EDORV_CHAIN_LENGTH_MISMATCH(length, count));
            return false;
        }
        // An element without operations is not checked.
        if (element->get_operation_mask() == 0)
            continue;

        const SCX_DEVICE& found = devices[p];
        const PGM_JTAG_INFO* jtag = element->get_jtag_info();
        bool match = false;
        if (found.ir_length != 0) {
            const PGMIO_ADAPTER_PIN_TABLE* mapping = element->runtime_info().current_mapping();
            if (found.id == 0 && jtag != nullptr && jtag->idcodes_not_required())
                match = true;
            else if (element->get_adapter_mapping_index() != 0 && element->get_n_adapter_mappings() > 1)
                match = mapping != nullptr && mapping->id_matches(found.id);
            else
                match = jtag != nullptr && jtag->compare_idcode(found.id);

            // ASHCOMBE configuration devices may answer with the ID code of a ZELMII.
            if (!match && element->get_family() == DEV_FAMILY_ASHCOMBE &&
                !cfg_is_on("DORV_REVERT_ASHCOMBE_ALGO")) {
                const PGM_DEVICE* grd2210 =
                    PGM_DEVICE_INDEX::lookup_device(PGM_DEVICE_NUMBER{ZELMII_COMPATIBLE_DEVICE_NUMBER});
                if (grd2210 == nullptr)
                    DORV_ALGORITHM_ERROR("grd2210 != NULL");
                const PGM_JTAG_INFO* grd2210m_jtag_info = grd2210->get_jtag_info();
                if (grd2210m_jtag_info == nullptr)
                    DORV_ALGORITHM_ERROR("grd2210m_jtag_info != NULL");
                match = grd2210m_jtag_info->compare_idcode(found.id);
            }
        }
        if (match)
            continue;

        if (report) {
            if (found.ir_length != 0) {
                const u32 expected = jtag != nullptr ? jtag->first_idcode() : 0;
                dorv_post(EDORV_DEVICE_IDCODE_ERROR(p + 1, hex8(expected).c_str(), hex8(found.id).c_str()));
            } else {
                dorv_post(EDORV_UNKNOWN_JTAG_IR_LENGTH(element->get_name().c_str(), p + 1));
            }
        }
        return false;
    }
    return true;
}

bool DORV_ALGORITHM::define_unknown_device(SCX_DEVICE* devices, u32 count)
{
    if (devices == nullptr)
        return false;
    for (const auto& [element, p] : board_elements(device_chain())) {
        if (p >= count || devices[p].id != 0 || element->get_device() == nullptr)
            continue;
        const u32 ir_length = element->get_ir_length();
        if (ir_length < 2 || ir_length > 255)
            continue;
        const std::string name = element->get_name();
        SCX_DEVICE record{};
        record.id = 0;
        record.ir_length = ir_length;
        record.name = name.c_str();
        const SCX_ERROR error = scx_define_device(m_chain_handle, p, &record);
        // 36: the device is already defined.
        if (error != SCX_OK && error != SCX_ERR_CHAIN_IN_USE) {
            dorv_post(EDORV_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE(name.c_str(), p + 1, ir_length));
            return false;
        }
    }
    u32 capacity = count;
    const SCX_ERROR error = scx_read_device_chain(m_chain_handle, &capacity, devices, false);
    report_jtag_error(error);
    return error == SCX_OK;
}

bool DORV_ALGORITHM::is_adapter_only_device() const
{
    const auto& chain = device_chain();
    if (chain.size() != 1 || chain[0] == nullptr || chain[0]->get_device() == nullptr)
        return false;
    return chain[0]->get_device()->kind() == ADAPTER_ONLY_DEVICE_KIND && chain[0]->get_adapter_mapping_index() == 1;
}

DORV_ALGORITHM::SOCKET_ADAPTER_SETUP DORV_ALGORITHM::set_socket_adapter_setup(SOCKET_ADAPTER_SETUP setup)
{
    return g_socket_adapter_setup.exchange(setup);
}

bool DORV_ALGORITHM::setup_socket_adapter()
{
    const auto& chain = device_chain();
    if (chain.empty() || chain[0] == nullptr)
        return false;
    PGM_CHAIN_ELEMENT& element = *chain[0];
    const u32 n_mappings = element.get_n_adapter_mappings();
    if (n_mappings == 0)
        return false;
    u32 remembered = element.get_adapter_mapping_index();
    const u32 family = element.get_family();
    const SOCKET_ADAPTER_SETUP setup = g_socket_adapter_setup.load();

    bool result = false;
    for (u32 i = 0; i < n_mappings && !result; ++i) {
        u32 index = n_mappings - 1 - i;  // the last mapping is tried first
        if (family == FAMILY_ZELM7000A)
            index = 1;
        if (family == FAMILY_ZELM7000S) {
            index = 0;
            remembered = 0;
        }
        if (index >= n_mappings)
            return false;  // a fixed mapping the element does not have
        element.set_adapter_mapping_index(index);
        if (setup == nullptr || !setup(*this, element, element.runtime_info().adapter_mappings[index]))
            continue;

        result = true;
        if (remembered != 0)
            element.set_adapter_mapping_index(remembered);
        if (family != FAMILY_ZELM7000S && family != FAMILY_ZELM7000A && family != DEV_FAMILY_ASC) {
            // Only the last candidate reports a mismatch to the user.
            if (!check_device_chain(index == 0))
                result = is_adapter_only_device();
        }
    }
    return result;
}
