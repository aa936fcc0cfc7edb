// The serial flash loader's frame: construction, device selection, init with the
// debug-hub probe, the silicon-ID read with its version checks, four-byte mode, end
// and the flash-name query.
#include "serial_flash/dorv_sfl_algorithm.h"
#include "serial_flash/dorv_flash_image_span.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "name_tables/dev_family_enum.h"
#include "prog_fileio/pgm_bit_array.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_sfl_image.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

// Runs a serial flash loader session: picks the chain elements to work on, asks the debug hub for
// their loader versions, opens and locks the chain, identifies the flashes and closes down.
// Control goes from init through probe_hub, element_invariants and open_chain to read_silicon_id,
// and later to end; read_flash_name makes a shorter pass and calls end itself. The active flags in
// m_op_mask are the shared state: set_active_device fills them and the steps act on what they
// mark, so code that narrows them must put them back. m_is_enhanced, settled by probe_hub, chooses
// between the legacy and the enhanced protocol.
#define SFL_ASSERT(expression)                                         \
    do {                                                               \
        if (!(expression))                                             \
            dorv_internal_error(#expression, "dorv_sfl_algorithm", __LINE__); \
    } while (0)

namespace {

// Shared by all instances and kept after they are gone; atomic, so last_loader_version can be read
// from another thread while a probe stores a new value.
std::atomic<u32> g_last_loader_version{0};

constexpr u32 SFL_FAMILY = DEV_FAMILY_ASC;
constexpr u32 LOADER_MAKER = 0x6E;
constexpr u32 LOADER_NODE_ID = 4;
constexpr u32 UNKNOWN_FAMILY = 76;
constexpr u32 STATUS_WRITE_WAIT_US = 15000;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool is_dummy(const PGM_CHAIN_ELEMENT* e) { return e != nullptr && e->get_name() == PGM_DUMMY_PART_NAME; }

}  // namespace

u32 DORV_SFL_ALGORITHM::last_loader_version() { return g_last_loader_version.load(); }

DORV_SFL_ALGORITHM::DORV_SFL_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                       SCX_CHAIN* chain_handle, u32 hardware_id)
    : DORV_ALGORITHM(owner, chain, chain_handle, "SFL", "SFL programming algorithm", "1.0", 0),
      m_hardware_id(hardware_id)
{
    // set_active_device tests the family of each flash against this mask and skips elements
    // outside it.
    set_family_mask(SFL_FAMILY);
    m_flash_manager = std::make_unique<PGMDEV_FLASH_MANAGER>(true, chain_size(), false, false);
    m_loader_found.assign(chain_size(), 0);
}

DORV_SFL_ALGORITHM::~DORV_SFL_ALGORITHM()
{
    // A handle still open (an operation ended without end) is released.
    if (m_open != nullptr) {
        // The lock was taken on m_open, so it is released while that handle is still open.
        m_lock.release();
        scx_close_device(m_open);
    }
}

// ---- element facts -----------------------------------------------------------------------

PGM_CHAIN_ELEMENT* DORV_SFL_ALGORITHM::element(u32 position) const { return device_chain().at(position); }

// Besides the element's own flags, a loader that probe_hub found earlier counts. m_loader_found
// outlives end, so the answer for a position can turn from false to true after a probe.
bool DORV_SFL_ALGORITHM::loader_element(u32 position) const
{
    const PGM_CHAIN_ELEMENT* e = element(position);
    return e->is_sfl() || e->has_sfl_loader_flag() || e->has_second_sfl_loader_flag() ||
           (position < m_loader_found.size() && m_loader_found[position] != 0);
}

// May give null, and the callers here test for it before reading a field.
const PGMDEV_FLASH_RECORD* DORV_SFL_ALGORITHM::flash_record(u32 position) const
{
    return m_flash_manager->get_record(m_flash_manager->get_flash_mapping_index(position));
}

// The size comes from the flash's description, not from the loaded file; element_invariants
// compares the two. An element without a flash gives 0, which set_active_device treats as nothing
// to do.
u32 DORV_SFL_ALGORITHM::image_bytes(u32 position) const
{
    const PGM_DEVICE* flash = element(position)->get_sec_device(0);
    if (flash == nullptr)
        return 0;
    const auto info = PGM_PCF_CONTAINER::get().get_pcf_file_info(lower(flash->name()));
    SFL_ASSERT(!info.empty());
    const u64 bits = info.front()->get_device_bit_count();
    SFL_ASSERT((bits % 8) == 0);
    return static_cast<u32>(bits / 8);
}

bool DORV_SFL_ALGORITHM::image_is_halved(u32 position) const
{
    const PGMDEV_FLASH_RECORD* r = flash_record(position);
    return dorv_image_is_halved(image_bytes(position), r != nullptr && r->half_size != 0);
}

// When m_held_spans covers the position, the first call stores the span and later calls return it
// without looking at the flash record again. Whoever changes the flash mapping must set the entry
// back to NOT_LOOKED_UP, or the old halving decision stays. When the position is not covered, the
// span is computed on every call.
u32 DORV_SFL_ALGORITHM::image_span(u32 position) const
{
    const bool held = position < m_held_spans.size();
    if (held && m_held_spans[position] != NOT_LOOKED_UP)
        return m_held_spans[position];
    const PGMDEV_FLASH_RECORD* r = flash_record(position);
    const u32 span = static_cast<u32>(dorv_image_span(image_bytes(position), r != nullptr && r->half_size != 0));
    if (held)
        m_held_spans[position] = span;
    return span;
}

void DORV_SFL_ALGORITHM::report_halved_image(u32 position, const char* part_kind)
{
    dorv_post(WDORV_DORV_SPI_SPECIAL_SUPPORT(16, 8, position + 1));
    dorv_debug(2, "This is special case at device %d (%s 8M device), the total page size is reduced to half",
               static_cast<int>(position + 1), part_kind);
}

const u8* DORV_SFL_ALGORITHM::image(u32 position) const
{
    const PGMIO_BITFIELD* bitfield = element(position)->get_bitfield();
    return bitfield != nullptr ? bitfield->get_sec_base_address(0) : nullptr;
}

u32 DORV_SFL_ALGORITHM::page_bytes(u32 position) const
{
    PGMIO_FLASH_GEOMETRY g;
    const PGM_DEVICE* flash = element(position)->get_sec_device(0);
    // The geometry lookup inside the assertion is what fills g. SFL_ASSERT evaluates its
    // expression in every build; a variant that compiles to nothing would leave g unfilled.
    SFL_ASSERT(flash != nullptr && pgmio_flash_geometry(flash->name(), g));
    return g.page_bytes();
}

u32 DORV_SFL_ALGORITHM::file_sector_bytes(u32 position) const
{
    PGMIO_FLASH_GEOMETRY g;
    const PGM_DEVICE* flash = element(position)->get_sec_device(0);
    SFL_ASSERT(flash != nullptr && pgmio_flash_geometry(flash->name(), g));
    return g.sector_kb() * 1024;
}

// ---- selection -----------------------------------------------------------------------

bool DORV_SFL_ALGORITHM::set_active_device(u32 min_image_bytes, u32 device_index, u32 child_index, u32 op_filter)
{
    // Rebuilds the operation masks of the eligible elements. Those skipped by one of the tests
    // below keep the mask they had. The active count is restarted just for a call that covers the
    // whole chain.
    if (device_index == ALL_DEVICES)
        m_n_active = 0;
    bool result = false;
    bool idle_sent = false;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_CHAIN_ELEMENT* e = element(i);
        if (!loader_element(i))
            continue;
        // A loader serves one flash; an element built with another number of children
        // (by a host or a file) gets no loader work.
        if (e->get_n_children() != 1)
            continue;
        const u32 child_mask = e->get_child_operation_mask(child_index);
        const PGM_DEVICE* flash = e->get_sec_device(0);
        // An element without any asked operation is not eligible, whatever op_filter says: the
        // filter is applied later and affects the operation bits alone.
        if (child_mask == 0 || flash == nullptr || !family_mask()->test(flash->family()))
            continue;
        bool selected = device_index == ALL_DEVICES || device_index == i;
        // The comparison is strict: with min_image_bytes 0x200000, a span of 0x200000 is
        // deselected and one of 0x400000 stays. A minimum of 0 thus drops just the elements with
        // no image. The result turns true for any eligible element that is long enough, even if
        // device_index names another.
        if (image_span(i) > min_image_bytes) {
            result = true;
        } else {
            selected = false;
            // Sent at most once per call, for the first element that runs out of image. The lock
            // test matters because init and read_flash_name select devices before the chain is
            // open, when no scan is possible.
            if (!idle_sent && m_lock.held()) {
                load_node_ir_all(m_is_enhanced ? NODE_COMMAND : LEGACY_IDLE);
                idle_sent = true;
            }
        }
        const u32 m = child_mask & op_filter;
        DORV_ALG_OP_MASK& r = m_op_mask[i];
        r.clear();
        // Bit 0 needs an operation that is left after the filter; bits 1 and 2 follow the
        // selection alone.
        r.set_first(0, selected && m != 0);
        r.set_first(1, selected);
        r.set_first(2, selected);
        if ((m & PGM_OP_PROGRAM) != 0) {
            r.set_first(4, selected);
            r.set_first(7, selected);
        }
        // Bit 4 tells whether programming was set just above, so the program case must come first.
        // Blank check with program takes bit 5, blank check alone bit 6.
        if ((m & PGM_OP_BLANK_CHECK) != 0)
            r.set_first(r.test_first(4) ? 5 : 6, selected);
        if ((m & PGM_OP_VERIFY) != 0) {
            // Bit 7 likewise tells a verify after programming from a verify alone: a selected
            // element with program and verify gets second bits 0 and 2, one with verify alone gets
            // 1 and 3.
            const bool after_program = r.test_first(7);
            r.set_second(after_program ? 0 : 1, selected);
            r.set_second(after_program ? 2 : 3, selected);
        }
        if ((m & PGM_OP_EXAMINE) != 0)
            r.set_second(4, selected);
        if ((m & PGM_OP_SECURE) != 0)
            r.set_second(5, selected);
        if (device_index == ALL_DEVICES)
            ++m_n_active;
    }
    m_active_device = static_cast<i32>(device_index);
    return result;
}

// A position outside the chain matches nothing and leaves every element inactive.
void DORV_SFL_ALGORITHM::set_only_active(u32 position)
{
    for (u32 i = 0; i < chain_size(); ++i)
        m_op_mask[i].set_active(i == position);
}

void DORV_SFL_ALGORITHM::backup_active_device()
{
    // The table is sized by read_silicon_id and emptied by free_tables, so backup and restore work
    // just between the two. There is one level: a second backup before the restore would overwrite
    // the saved flags with zeros.
    if (m_backup_active_device.size() != chain_size())
        dorv_internal_error("m_backup_active_device != NULL", "dorv_sfl_algorithm", __LINE__);
    for (u32 i = 0; i < chain_size(); ++i) {
        m_backup_active_device[i] = m_op_mask[i].active() ? 1 : 0;
        m_op_mask[i].set_active(false);
    }
}

void DORV_SFL_ALGORITHM::restore_active_device()
{
    if (m_backup_active_device.size() != chain_size())
        dorv_internal_error("m_backup_active_device != NULL", "dorv_sfl_algorithm", __LINE__);
    for (u32 i = 0; i < chain_size(); ++i)
        m_op_mask[i].set_active(m_backup_active_device[i] != 0);
}

bool DORV_SFL_ALGORITHM::check_known_chain() const
{
    for (const PGM_CHAIN_ELEMENT* e : device_chain()) {
        const PGM_DEVICE* d = e != nullptr ? e->get_device() : nullptr;
        // Both the family and the name must say unknown. One such device is enough to refuse the
        // chain; null entries are passed over.
        if (d != nullptr && d->base_family() == UNKNOWN_FAMILY && d->name().find("UNKNOWN") != std::string::npos) {
            dorv_debug(2, "Unknown device chain");
            return false;
        }
    }
    return true;
}

// ---- init --------------------------------------------------------------------------------

bool DORV_SFL_ALGORITHM::probe_hub()
{
    // Pairs the chain elements with the hub's ID list and looks for the loader node on each active
    // one. False stops the caller before the chain is opened. Without hub support it returns true
    // and leaves the version tables alone; read_silicon_id then fills them with zeros if their
    // size does not fit the chain.
    std::string hardware;
    if (sld_get_hardware_name(m_hardware_id, &hardware) != SLD_OK)
        return true;  // hardware without hub support: the kind stays legacy
    u32 count = 0;
    std::vector<u32> ids;
    if (sld_get_device(hardware.c_str(), &count, &ids) != SLD_OK)
        return false;
    // The hub's list may be stale, so it is refreshed once. A chain with dummies differs from the
    // count as well and takes this path: with three elements and one dummy the hub reports 2, the
    // refresh runs, and the test below accepts 2 + 1 = 3.
    if (count != chain_size() &&
        (sld_refresh_device(hardware.c_str()) != SLD_OK || sld_get_device(hardware.c_str(), &count, &ids) != SLD_OK))
        return false;
    const u32 dummies = static_cast<u32>(DORV_PROGRAMMER::get_device_chain_dummy_bits(&device_chain()));
    if (chain_size() != count + dummies || ids.size() < count)
        return false;
    m_sfl_ip_version.assign(chain_size(), 0);
    m_speed_mode_enhanced_sfl_data_reg_size.assign(chain_size(), 0);
    bool have_first = false;
    u32 first_version = 0;
    u32 hub_index = 0;  // non-dummy elements before the position
    for (u32 i = 0; i < chain_size(); ++i) {
        const bool dummy = is_dummy(element(i));
        const u32 index = hub_index;
        // Counted before the active test, because an inactive real element still owns an entry in
        // ids. For a chain of real, dummy, real, the last element is at position 2 but uses
        // ids[1].
        if (!dummy)
            ++hub_index;
        if (!active(i) || dummy)
            continue;
        u32 hub = 0;
        bool found = false;
        u32 version = 0;
        if (sld_hub_open(hardware.c_str(), ids[index], &hub) == SLD_OK) {
            u32 nodes = 0;
            // The search stops at the first matching node. A node whose information can't be read
            // is passed over and does not fail the device.
            if (sld_hub_get_number_of_nodes(hub, &nodes) == SLD_OK)
                for (u32 j = 0; j < nodes && !found; ++j) {
                    SLD_NODE_INFO info;
                    if (sld_hub_get_node_info(hub, j, &info) != SLD_OK)
                        continue;
                    if (info.maker_id == LOADER_MAKER && info.node_id == LOADER_NODE_ID) {
                        found = true;
                        version = info.version;
                    }
                }
            // Closed whether or not a loader was found, so the error return below leaves no hub
            // open.
            sld_hub_close(hub);
        }
        if (!found) {
            if (!m_quiet)
                dorv_post(EDORV_SFL_NOT_FOUND(i + 1));
            // The flag is read by end, which then skips leaving four-byte mode and starting the
            // devices.
            m_sfl_error = true;
            return false;
        }
        m_loader_found[i] = 1;
        g_last_loader_version = version;
        m_sfl_ip_version[i] = version;
        // The register size is nonzero just for the speed-mode versions 2 and 3; zero is also what
        // read_silicon_id puts in when there was no hub.
        m_speed_mode_enhanced_sfl_data_reg_size[i] = version == 2 ? 2100 : version == 3 ? 2108 : 0;
        if (!have_first) {
            have_first = true;
            first_version = version;
        } else {
            // Versions 2 and 3 may be mixed in a chain; any other version must equal the first one
            // found. So 2 followed by 3 passes, while 1 followed by 2 is refused.
            const bool speed_pair = (first_version == 2 || first_version == 3) && (version == 2 || version == 3);
            if (!speed_pair && version != first_version) {
                if (!m_quiet)
                    dorv_post(EDORV_SFL_VERSION_INCONSISTENCE());
                m_sfl_error = true;
                return false;
            }
        }
        dorv_debug(2, "Device %d SFL IP is version %d", static_cast<int>(i + 1), static_cast<int>(version));
        // Each element overwrites these two chain-wide flags. That works because the check above
        // lets through just versions that give the same values: equal ones, or a mix of 2 and 3,
        // for which both flags are true.
        m_is_enhanced = version >= 1 && version <= 3;
        m_is_speed_mode = version == 2 || version == 3;
    }
    return true;
}

bool DORV_SFL_ALGORITHM::element_invariants()
{
    // Runs before open_chain, so a wrong file is refused before any scan. Inconsistent device data
    // trips an assertion, while a file that does not fit posts an error and returns false.
    for (u32 i = 0; i < chain_size(); ++i) {
        if (!active(i))
            continue;
        PGM_CHAIN_ELEMENT* e = element(i);
        SFL_ASSERT(e->get_n_children() == 1);
        const PGM_DEVICE* device = e->get_sec_device(0);
        SFL_ASSERT(device != nullptr && device->get_pcf_info() != NULL);
        const auto tree_list = PGM_PCF_CONTAINER::get().get_pcf_file_info(lower(device->name()));
        SFL_ASSERT(!tree_list.empty());
        const u64 size = tree_list.front()->get_device_bit_count();
        // The image and its size come from the element's file: a file without one, or
        // with one of another size than the flash, is refused.
        const PGMIO_BITFIELD* bitfield = e->get_bitfield();
        // A missing bitfield or base address counts as 0 bits, so both an absent image and a wrong
        // size end in the same message, the first with "has 0 bits".
        const u64 image_bits = bitfield != nullptr && bitfield->get_sec_base_address(0) != nullptr
                                   ? bitfield->get_sec_bit_size(0)
                                   : 0;
        if (image_bits != size) {
            const std::string why = dorv_format_to_string(
                "the flash image of device %u has %llu bits, the %s flash holds %llu", i + 1,
                static_cast<unsigned long long>(image_bits), device->name().c_str(), static_cast<unsigned long long>(size));
            dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
            return false;
        }
    }
    return true;
}

bool DORV_SFL_ALGORITHM::open_chain()
{
    if (!request_hardware())
        return false;
    SCX_ERROR error = scx_open_entire_device_chain(m_chain_handle, &m_open, 1, CLIENT_NAME);
    // The unlock is tried before the result of the open is examined, so a failed open does not
    // skip it. An unlock error is reported but does not stop the session.
    const SCX_ERROR unlock_error = scx_unlock_chain(m_chain_handle);
    if (error != SCX_OK) {
        report_jtag_error(error);
        // Null keeps end and the destructor from closing a handle that was never opened.
        m_open = nullptr;
        return false;
    }
    if (unlock_error != SCX_OK)
        report_jtag_error(unlock_error);
    error = m_lock.lock(m_open, LOCK_TIMEOUT_MS, 1);
    if (error != SCX_OK) {
        // The device stays open here: m_open is still set, and end or the destructor closes it.
        report_jtag_error(error);
        return false;
    }
    return true;
}

// The order matters: probe_hub and element_invariants look just at active elements, so the
// selection comes first, and the scans of read_silicon_id need the open, locked chain. Returns 1
// on success and 0 on any failure.
u32 DORV_SFL_ALGORITHM::init(u32 device_index)
{
    if (!check_known_chain()) {
        dorv_post(ODORV_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN());
        return 0;
    }
    set_active_device(0, device_index, 0, ALL_OPERATIONS);
    if (!probe_hub())
        return 0;
    if (!element_invariants())
        return 0;
    if (!open_chain())
        return 0;
    const u32 result = read_silicon_id(ALL_DEVICES);
    // Zero means that an ID read or a later step failed, ~0u that the hub nodes or the access
    // check refused. The lock is given up at once, but m_open stays set for end or the destructor
    // to close.
    if (result == 0 || result == ~0u) {
        m_lock.release();
        return 0;
    }
    return 1;
}

// ---- silicon ID --------------------------------------------------------------------------

u32 DORV_SFL_ALGORITHM::read_silicon_id(u32 device_index)
{
    // Sizes the per-device tables anew for this session, so results of an earlier one don't leak
    // in. They stay valid until end calls free_tables.
    const u32 n = chain_size();
    m_sfl_wide_io.assign(n, 0);
    m_backup_active_device.assign(n, 0);
    m_asc_mode_info.assign(n, 0);
    for (u32 i = 0; i < n; ++i)
        m_asc_mode_info[i] = pgm_get_asc_mode_info(*element(i));
    m_sfl_max_flash_count.assign(n, 0);
    m_cascaded_flash_count.assign(n, 0);
    m_flash_mapping_index.assign(n, PGMDEV_FLASH_MANAGER::NO_MAPPING);
    if (m_sfl_ip_version.size() != n) {
        // No hub support: the loaders count as legacy with no data register.
        m_sfl_ip_version.assign(n, 0);
        m_speed_mode_enhanced_sfl_data_reg_size.assign(n, 0);
    }
    // Tells end that the tables may be used for the closing scans; until then end just releases
    // the lock and the handle.
    m_tables_allocated = true;
    if (!m_quiet)
        for (u32 i = 0; i < n; ++i)
            if (is_dummy(element(i)))
                dorv_post(IDORV_DUMMY_PART(i + 1));

    if (!enumerate_hub_nodes() || !check_access_granted())
        return ~0u;
    // Replaces the selection made by the caller with all eligible elements, even if init was asked
    // for one device.
    set_active_device(0, ALL_DEVICES, 0, ALL_OPERATIONS);
    load_address_mode(device_index, false);

    if (!m_is_enhanced) {
        // Legacy loaders are read one at a time: the active flags are saved, each saved device is
        // made the single active one, and the flags are put back after the loop, also when a read
        // failed. The first failure ends the loop.
        backup_active_device();
        bool ok = true;
        for (u32 i = 0; i < n && ok; ++i) {
            if (m_backup_active_device[i] == 0)
                continue;
            dorv_debug(2, "Reading ID of Device %d", static_cast<int>(i + 1));
            set_only_active(i);
            ok = read_plain_silicon_id(device_index, i);
            const PGMDEV_FLASH_RECORD* r = flash_record(i);
            if (ok && r != nullptr && r->startup_protected != 0) {
                // Opcode 0x06 is the SPI flash write enable. It must come right before the status
                // write, which a flash ignores without it; the delay gives the write 15 ms to
                // finish.
                write_opcode(i, 0x06);
                write_default_status(i);
                scx_delay(m_open, STATUS_WRITE_WAIT_US);
            }
            m_op_mask[i].set_active(false);
        }
        restore_active_device();
        return ok ? 1 : 0;
    }

    bool ok = detect_cascaded_flash(device_index);
    // A quiet call, as made by read_flash_name, ends here: it neither checks the loader version
    // nor switches the flash to four-byte addresses.
    if (!ok || m_quiet)
        return ok ? 1 : 0;
    bool any_four_byte = false;
    for (u32 i = 0; i < n; ++i) {
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        if (!active(i) || r == nullptr || r->byte4_addressing == 0)
            continue;
        any_four_byte = true;
        // The loop goes on after a mismatch, so each device with an older loader gets its own
        // message before the call fails.
        if (m_sfl_ip_version[i] != 3) {
            dorv_debug(2, "Device %d must be loaded with SFL version 3", static_cast<int>(i + 1));
            dorv_post(EDORV_INCOMPATIBLE_SFL_IP(256, i + 1));
            ok = false;
        }
    }
    if (ok && any_four_byte) {
        set_active_device(0, ALL_DEVICES, 0, ALL_OPERATIONS);
        load_address_mode(device_index, true);
        // set_four_byte_mode works from the active flags, so the selection is rebuilt once more
        // after the address mode was loaded.
        set_active_device(0, ALL_DEVICES, 0, ALL_OPERATIONS);
        ok = set_four_byte_mode(true, device_index, false);
    }
    return ok ? 1 : 0;
}

// Splits the active devices that have four-byte addressing into two groups and switches each group
// its own way, then restores the caller's active flags. maker_check has an effect on leaving
// alone; entering ignores it.
bool DORV_SFL_ALGORITHM::set_four_byte_mode(bool enter, u32 device_index, bool maker_check)
{
    std::vector<u8> saved(chain_size());
    for (u32 i = 0; i < chain_size(); ++i)
        saved[i] = m_op_mask[i].active() ? 1 : 0;
    bool ok = write_select_pattern(true);
    // Write enable goes to the whole active set, ahead of the register write or mode opcode that
    // follows.
    if (ok)
        ok = write_opcode(ALL_DEVICES, 0x06);
    std::vector<u8> bank(chain_size(), 0), opcode(chain_size(), 0);
    for (u32 i = 0; i < chain_size(); ++i) {
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        bool takes_part = saved[i] != 0 && (device_index == ALL_DEVICES || device_index == i) && r != nullptr &&
                          r->byte4_addressing != 0;
        // When leaving with the check, a flash takes part if it has a valid second mapping and is
        // of the named maker or has spansion_flow set. The loop in end uses the same condition to
        // decide whether to call at all.
        if (takes_part && maker_check && !enter) {
            const bool second_valid =
                m_flash_manager->get_flash_mapping_index(i, true) != PGMDEV_FLASH_MANAGER::NO_MAPPING;
            const bool maker = std::strncmp(r->manufacturer_name, "MACRONIX", 8) == 0;
            takes_part = second_valid && (maker || r->spansion_flow != 0);
        }
        if (takes_part)
            (r->spansion_flow != 0 ? bank : opcode)[i] = 1;
    }
    if (ok && std::count(bank.begin(), bank.end(), 1) > 0) {
        for (u32 i = 0; i < chain_size(); ++i)
            m_op_mask[i].set_active(bank[i] != 0);
        // Register 0x17 is written with 0x80 to enter and 0x00 to leave.
        ok = write_register(0x17, 8, enter ? 0x80 : 0x00);
    }
    if (ok && std::count(opcode.begin(), opcode.end(), 1) > 0) {
        for (u32 i = 0; i < chain_size(); ++i)
            m_op_mask[i].set_active(opcode[i] != 0);
        // 0xB7 and 0xE9 are the common SPI flash opcodes to enter and leave four-byte mode.
        ok = write_opcode(ALL_DEVICES, enter ? 0xB7 : 0xE9);
    }
    for (u32 i = 0; i < chain_size(); ++i)
        m_op_mask[i].set_active(saved[i] != 0);
    // Sent even after a failed step, so the flashes are not left selected; its own failure makes
    // the call fail too.
    const bool deselected = write_select_pattern(false);
    return ok && deselected;
}

// ---- end ---------------------------------------------------------------------------------

void DORV_SFL_ALGORITHM::free_tables()
{
    // The loader versions, register sizes and m_loader_found are not cleared here, so they outlast
    // the session. Clearing m_tables_allocated makes a second end skip the closing scans.
    m_hub_tables_valid = false;
    m_hub_address_bits.clear();
    m_hub_node_address.clear();
    m_hub_ir_length.clear();
    m_sfl_wide_io.clear();
    m_backup_active_device.clear();
    m_asc_mode_info.clear();
    m_sfl_max_flash_count.clear();
    m_cascaded_flash_count.clear();
    m_flash_mapping_index.clear();
    m_tables_allocated = false;
}

// Can be called after any failed step and more than once: each part tests what is still held. It
// returns true in all cases, and the result of the four-byte switch is not passed on.
bool DORV_SFL_ALGORITHM::end(u32)
{
    set_active_device(0, ALL_DEVICES, 0, ALL_OPERATIONS);
    // The closing scans belong to the loader session: a step that failed ended it.
    if (m_lock.held() && m_tables_allocated) {
        if (!m_sfl_error) {
            for (u32 i = 0; i < chain_size(); ++i) {
                const PGMDEV_FLASH_RECORD* r = flash_record(i);
                if (!active(i) || r == nullptr || r->byte4_addressing == 0 || i >= m_sfl_ip_version.size() ||
                    m_sfl_ip_version[i] != 3)
                    continue;
                const bool second_valid =
                    m_flash_manager->get_flash_mapping_index(i, true) != PGMDEV_FLASH_MANAGER::NO_MAPPING;
                if (second_valid && (r->spansion_flow != 0 || std::strncmp(r->manufacturer_name, "MACRONIX", 8) == 0)) {
                    // One call covers all devices, so the first flash that needs it ends the
                    // search. It must come before the scans below that take the loader out of use.
                    set_four_byte_mode(false, ALL_DEVICES, true);
                    set_active_device(0, ALL_DEVICES, 0, ALL_OPERATIONS);
                    break;
                }
            }
        }
        load_ir_all(SYMBOL_HUB_DATA, true);
        load_node_ir_all(m_is_enhanced ? NODE_LEAVE : LEGACY_IDLE);
        // Only the elements that ask for it start from their flash.
        if (!m_sfl_error) {
            // The active flags are narrowed to the devices that asked for a start and have a found
            // loader, and put back after the scan. If none asked, the scan is left out.
            std::vector<u8> saved(chain_size());
            bool any = false;
            for (u32 i = 0; i < chain_size(); ++i) {
                saved[i] = m_op_mask[i].active() ? 1 : 0;
                const PGM_CHAIN_ELEMENT* e = element(i);
                const bool flagged = e->initiate_configuration() || (e->get_option_byte() & 1u) != 0;
                const bool starts = saved[i] != 0 && flagged && m_loader_found[i] != 0;
                m_op_mask[i].set_active(starts);
                any = any || starts;
            }
            if (any)
                load_ir_all(SYMBOL_USER_MODE, true);
            for (u32 i = 0; i < chain_size(); ++i)
                m_op_mask[i].set_active(saved[i] != 0);
        }
    }
    if (m_open != nullptr) {
        // Reached also when the tables were never allocated, for example after a failed access
        // check, so it does not rely on the scans above. The lock goes before the handle, and the
        // null keeps the destructor from closing it again.
        if (m_lock.held())
            load_ir_all(SYMBOL_HUB_DATA, true);
        m_lock.release();
        scx_close_device(m_open);
        m_open = nullptr;
    }
    free_tables();
    return true;
}

// ---- flash name ---------------------------------------------------------------------------

std::string DORV_SFL_ALGORITHM::read_flash_name(u32 position, u32* code, u32* memory_info)
{
    std::string name;
    // Both outputs are zeroed first, so they hold a defined value on every early return.
    if (code != nullptr)
        *code = 0;
    if (memory_info != nullptr)
        *memory_info = 0;
    if (!check_known_chain() || position >= chain_size())
        return name;
    // The loader kind comes from the hub, as init finds it.
    m_quiet = true;
    set_active_device(0, position, 0, ALL_OPERATIONS);
    const bool probed = probe_hub();
    if (!probed || !open_chain()) {
        // Cleared before end, so later calls on this object post their messages again.
        m_quiet = false;
        end();
        return name;
    }
    m_name_query = true;
    // The selection may have left the element out, for instance for a zero image span, so it is
    // marked active explicitly.
    m_op_mask[position].set_active(true);
    const u32 result = read_silicon_id(ALL_DEVICES);
    if (result != 0 && result != ~0u && flash_record(position) != nullptr) {
        if (code != nullptr)
            *code = flash_record(position)->sorvik_id;
        name = m_flash_manager->sfl_get_device_name(position);
        // The number of cascaded flashes is appended from two on: a flash named X found twice
        // gives "X*2". The name has to be built before end, which empties this table.
        if (m_cascaded_flash_count[position] >= 2)
            name += "*" + std::to_string(m_cascaded_flash_count[position]);
    }
    // Written even if the ID read failed, so the caller then still gets whatever the read left in
    // m_sfl_id_info.
    if (memory_info != nullptr)
        *memory_info = m_sfl_id_info;
    m_quiet = false;
    load_ir_all(SYMBOL_HUB_DATA, true);
    load_node_ir_all(m_is_enhanced ? NODE_LEAVE : LEGACY_IDLE);
    m_op_mask[position].set_active(false);
    end();
    // Stays set while end runs, and is cleared just after it.
    m_name_query = false;
    return name;
}
