// The exported entry functions: one device of a board's chain programmed from a
// file, and the probe for early silicon.
#include "engine/dorv_entry_functions.h"

#include "base_files/fio_file_system.h"
#include "base_general/gen_string_utils.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgmio_pof_image_writer.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_scoped_lock.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Programs one device of a JTAG chain from a file, and separately probes a described chain for
// early silicon. The programming path finds the hardware, reads clock and devices under the chain
// lock, releases it, builds one chain element per device in chain order and hands the list to the
// driver. An ENTRY_WORK object owns those elements, so an early return frees them too. The probe
// works on the caller's elements instead: it opens a handle for each position under the chain
// lock, then scans matching devices one at a time and rewrites the elements that answer as
// expected.
constexpr u32 HARDWARE_WAIT_MS = 10000;
constexpr u32 CHAIN_LOCK_MS = 3000;
// All bits of -1 are set, including the unselect bit, so this value has to be tested before the
// mask is taken apart.
constexpr int KEEP_FILE_OPERATIONS = -1;
constexpr u32 UNSELECT_TARGET_BIT = 0x80000000u;

// The early-silicon probe: instruction 5 selects a register whose answer to a
// pattern of ones tells early silicon apart.
constexpr u32 PROBE_LOCK_MS = 10000;
constexpr u32 PROBE_PACK_STYLE = 1;
constexpr u32 PROBE_INSTRUCTION = 5;
constexpr u32 PROBE_WINDOW = 1317;                       // bits of each window
constexpr u32 PROBE_BASE_BITS = 4791;                    // scan length before the devices behind
constexpr u32 PROBE_ONES_FROM = PROBE_WINDOW;            // TDI ones at 1317..2633
// Expected TDO, for a device with p devices ahead of it and a behind it: zeros from
// p + 1317, the ones back from 2634 + p + a, then a zero at 3951 + p + a (the other
// devices' bypass bits delay the pattern by one bit each).
constexpr u32 PROBE_ZEROS_FROM = PROBE_WINDOW;
constexpr u32 PROBE_ONES_BACK_FROM = 2 * PROBE_WINDOW;
constexpr u32 PROBE_LAST_ZERO = 3 * PROBE_WINDOW;
constexpr const char* PROBE_CLIENT = "Morvane Programmer";

// Reads the devices of the chain: the count first, then the records when the client
// asks for an array.
SCX_ERROR read_devices(SCX_CHAIN* chain, bool allow_scan, std::vector<SCX_DEVICE>& devices)
{
    // The first call passes no array and so learns only the count; the second fills the records.
    // The list ends up empty on an error, and also when the first call succeeds outright.
    u32 count = 0;
    devices.clear();
    SCX_ERROR error = scx_read_device_chain(chain, &count, nullptr, allow_scan);
    if (error == SCX_ERR_BUFFER_NEEDED && count != 0) {
        devices.assign(count, SCX_DEVICE{});
        error = scx_read_device_chain(chain, &count, devices.data(), allow_scan);
        // The second call may report fewer devices than the first, which drops the unused tail. A
        // larger count cannot grow the list past the records that were passed in.
        devices.resize(std::min<std::size_t>(count, devices.size()));
    }
    if (error != SCX_OK)
        devices.clear();
    return error;
}

// What one call builds and must release: the elements (deleted last first), then
// the temporary device records they pointed to, then the converted file.
class ENTRY_WORK {
public:
    ENTRY_WORK() = default;
    // The destructor deletes raw pointers, so a copy would delete the same elements twice.
    ENTRY_WORK(const ENTRY_WORK&) = delete;
    ENTRY_WORK& operator=(const ENTRY_WORK&) = delete;
    ~ENTRY_WORK()
    {
        // Elements go before the temporary records because they still point to them.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            delete *it;
        chain.clear();
        for (const PGM_DEVICE* record : temporary_records)
            PGM_DEVICE_INDEX::remove_user_device(record);
        if (!converted_file.empty() && FIO_FILE_SYSTEM::exists(FIO_PATH(converted_file)))
            FIO_FILE_SYSTEM::remove_if_exists(FIO_PATH(converted_file));
    }

    std::vector<PGM_CHAIN_ELEMENT*> chain;
    std::vector<const PGM_DEVICE*> temporary_records;
    std::string converted_file;
};

// By the reported name, by the name before a "/" that is not its first character,
// by ID code, and last as a temporary record for an unknown ID code.
const PGM_DEVICE* lookup_chain_device(const SCX_DEVICE& reported, ENTRY_WORK& work)
{
    // A null or empty name skips both name lookups and goes straight to the ID code.
    if (reported.name != nullptr && reported.name[0] != '\0') {
        if (const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(reported.name, nullptr))
            return device;
        if (const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device_by_base_name(reported.name))
            return device;
    }
    if (const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(reported.id))
        return device;
    bool created = false;
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_unknown_device(reported.id, &created, true);
    // Only a record created by this call is noted for removal; one that already existed stays in
    // the index.
    if (device != nullptr && created)
        work.temporary_records.push_back(device);
    return device;
}

// The result is false in every case, so a caller can post the message and leave in one return
// statement.
bool fail_with_message()
{
    dorv_post(EDORV_KESTROM_OPEN_PROGRAMMER_FAILURE());
    return false;
}

// Bits are packed lowest first: bit 1317 is bit 5 of byte 164. There is no range check, so k must
// lie inside the buffer.
bool bit_of(const std::vector<u8>& bits, u32 k)
{
    return ((bits[k / 8] >> (k % 8)) & 1u) != 0;
}

// Checks the half-open range from..from+length-1 and stops at the first bit that differs. A length
// of 0 gives true.
bool window_is(const std::vector<u8>& bits, u32 from, u32 length, bool level)
{
    for (u32 k = from; k < from + length; ++k)
        if (bit_of(bits, k) != level)
            return false;
    return true;
}

}  // namespace

// Failures in finding the hardware, locking, reading the chain or looking up another device post
// the general message here. A target file that is refused returns false without it, since the
// library has already reported the cause.
bool dorv_program_device_in_chain(unsigned int hardware_id, unsigned int device_index, const char* file,
                                  unsigned int* progress_meter, int operation_mask, unsigned int* status)
{
    SCX_HARDWARE hardware{};
    if (scx_find_hardware(hardware_id, &hardware, HARDWARE_WAIT_MS) != SCX_OK)
        return fail_with_message();
    SCX_CHAIN* chain_handle = hardware.chain;
    if (scx_lock_chain(chain_handle, CHAIN_LOCK_MS) != SCX_OK)
        return fail_with_message();

    std::vector<SCX_DEVICE> devices;
    bool chain_read = false;
    {
        // The clock and chain reads happen under the chain lock.
        DORV_PROGRAMMER clock_reader;
        const bool auto_adjust = clock_reader.is_jtagclk_auto_adjust_enabled(chain_handle);
        // The clock is sampled before the chain read because that read may change it; the second
        // sample below shows whether it did. A second reading of 0 is not announced.
        const unsigned long clock_before = auto_adjust ? clock_reader.get_jtagclk(chain_handle) : 0;
        chain_read = read_devices(chain_handle, true, devices) == SCX_OK;
        if (auto_adjust) {
            const unsigned long clock_after = clock_reader.get_jtagclk(chain_handle);
            if (clock_after != clock_before && clock_after != 0)
                dorv_post(IDORV_HARDWARE_FREQUENCY_AUTO_ADJUSTED(
                    clock_reader.convert_jtagclk_to_string(clock_after, false).c_str()));
        }
        // The lock is given up before the elements are built and the driver starts; the devices
        // vector already holds what is needed from the chain.
        scx_unlock_chain(chain_handle);
    }
    // An empty chain fails here as well, because no index is below a size of 0.
    if (!chain_read || device_index >= devices.size())
        return fail_with_message();

    ENTRY_WORK work;
    bool lookup_failed = false;
    bool target_refused = false;
    for (u32 position = 0; position < devices.size(); ++position) {
        auto* element = new PGM_CHAIN_ELEMENT(nullptr);
        element->m_chain_position = position;
        if (position != device_index) {
            // The other devices need just a device record to describe their place in the chain;
            // they take no file and are not selected.
            element->m_selected = 0;
            const PGM_DEVICE* device = lookup_chain_device(devices[position], work);
            if (device == nullptr) {
                // The element is not in work.chain yet, so the destructor would not free it.
                delete element;
                lookup_failed = true;
                break;
            }
            element->set_device(device);
        } else {
            std::string path = file != nullptr ? file : "";
            if (!path.empty() && PGMIO_POF_IMAGE_WRITER::is_pof_image(path)) {
                // If the conversion fails, path keeps the original file and element creation
                // decides what happens to it. On success the new name is stored in work at once,
                // so the file is removed on every later return.
                std::string converted;
                if (PGMIO_POF_IMAGE_WRITER::write_pof_image(path, converted)) {
                    work.converted_file = converted;
                    path = converted;
                }
            }
            element->m_file_path = FIO_PATH(path);
            element->m_selected = 1;
            // The programming-file library reports its own errors.
            if (!PGM_CHAIN_ELEMENT::create_chain_element(element, true, nullptr, true, PGMIO_CONFIG_SCHEME_DEFAULT,
                                                         false, false, false)) {
                delete element;
                target_refused = true;
                break;
            }
            if (operation_mask != KEEP_FILE_OPERATIONS) {
                u32 mask = static_cast<u32>(operation_mask);
                // Bit 31 is stripped before the mask reaches the children. For example, 0x80000001
                // unselects the target and gives each flash child the mask 1.
                if ((mask & UNSELECT_TARGET_BIT) != 0) {
                    element->m_selected = 0;
                    mask &= ~UNSELECT_TARGET_BIT;
                }
                for (u32 child = 0; child < element->get_n_children(PGM_CHILD_BLOCK_FLASH); ++child)
                    element->set_child_operation_mask(mask, child);
            }
        }
        work.chain.push_back(element);
    }
    // Only a chain with every device goes to the driver: a lookup that fails after
    // the target would leave the chain short.
    if (lookup_failed)
        return fail_with_message();
    if (target_refused || work.chain.size() != devices.size())
        return false;

    bool result = false;
    {
        // The programmer is declared after work and in an inner block, so it is destroyed before
        // the elements it was given.
        DORV_PROGRAMMER programmer;
        programmer.set_external_progress_meter(progress_meter);
        if (programmer.set_hardware(hardware_id)) {
            // The status goes both ways: the caller's value is passed in and the driver's value
            // copied back. A local is needed because the driver takes an unsigned long. If
            // set_hardware fails, *status stays as it was.
            unsigned long status_word = status != nullptr ? *status : 0;
            result = programmer.engage(PGM_JTAG, &work.chain, false, status != nullptr ? &status_word : nullptr);
            if (status != nullptr)
                *status = static_cast<unsigned int>(status_word);
        }
    }
    return result;
}

bool dorv_export_program_device_in_chain(unsigned int hardware_id, unsigned int device_index, const char* file,
                                         unsigned int* progress_meter, bool* result)
{
    // The file's own operations stand, and a null result pointer is accepted because the value is
    // also returned.
    const bool ok =
        dorv_program_device_in_chain(hardware_id, device_index, file, progress_meter, KEEP_FILE_OPERATIONS, nullptr);
    if (result != nullptr)
        *result = ok;
    return ok;
}

// A device that does not match is not an error, so true does not mean early silicon was found.
// Elements already changed keep their new record even if a later device makes the call return
// false.
bool dorv_check_for_p1_device(SCX_CHAIN* chain, std::vector<PGM_CHAIN_ELEMENT*>* device_chain)
{
    if (device_chain == nullptr)
        return false;
    const std::vector<PGM_CHAIN_ELEMENT*>& elements = *device_chain;
    const u32 n = static_cast<u32>(elements.size());
    const SCX_CLAIM claim{SCX_CLAIM_INSTRUCTION, PROBE_INSTRUCTION};
    // Indexed by chain position, not by place in device_chain, so the elements may come in any
    // order.
    std::vector<SCX_OPEN*> handles(n, nullptr);

    bool ok = scx_lock_chain(chain, PROBE_LOCK_MS) == SCX_OK;
    if (ok) {
        u32 count = 0;
        SCX_ERROR error = scx_read_device_chain(chain, &count, nullptr, false);
        // With no chain data available yet, one scan is made and the query repeated.
        if (error == SCX_ERR_NOT_AVAILABLE) {
            error = scx_scan_device_chain(chain);
            if (error == SCX_OK)
                error = scx_read_device_chain(chain, &count, nullptr, false);
        }
        // This answer is expected when only the count was asked for. The full read follows for its
        // error code; the records are dropped.
        if (error == SCX_ERR_BUFFER_NEEDED) {
            std::vector<SCX_DEVICE> devices;
            error = read_devices(chain, false, devices);
        }
        ok = error == SCX_OK;
        for (u32 i = 0; ok && i < n; ++i) {
            const PGM_CHAIN_ELEMENT* element = elements[i];
            // A position outside the chain, or taken twice, has no slot of its own.
            if (element == nullptr || element->m_chain_position >= n || handles[element->m_chain_position] != nullptr) {
                ok = false;
                break;
            }
            // The first failure ends the loop, and handles opened before it are closed at the end
            // of the function.
            ok = scx_open_device(chain, element->m_chain_position, &handles[element->m_chain_position], &claim, 1,
                                 PROBE_CLIENT) == SCX_OK;
        }
        scx_unlock_chain(chain);
    }

    for (u32 i = 0; ok && i < n; ++i) {
        PGM_CHAIN_ELEMENT* element = elements[i];
        const PGM_DEVICE* device = element->get_device();
        if (device == nullptr || device->type_code() != DORV_P1_DEVICE_TYPE_CODE)
            continue;
        const u32 position = element->m_chain_position;
        // Cannot wrap below zero, since the opening loop refused positions of n or more.
        const u32 behind = n - position - 1;
        const u32 scan_bits = PROBE_BASE_BITS + behind;
        const u32 delay = position + behind;
        // The checks below read up to bit 3951 + delay, so the buffer must cover that as well as
        // the scan. With 1 device ahead and 2 behind, the scan is 4793 bits and the last bit read
        // is 3954, so the scan length wins; the other term takes over once position exceeds 839.
        const u32 buffer_bits = std::max(scan_bits, PROBE_LAST_ZERO + delay + 1);
        std::vector<u8> tdi((buffer_bits + 7) / 8, 0);
        std::vector<u8> tdo((buffer_bits + 7) / 8, 0);
        for (u32 k = PROBE_ONES_FROM; k < PROBE_ONES_FROM + PROBE_WINDOW; ++k)
            tdi[k / 8] = static_cast<u8>(tdi[k / 8] | (1u << (k % 8)));

        SCX_OPEN* handle = handles[position];
        SCX_SCOPED_LOCK lock;
        if (lock.lock(handle, PROBE_LOCK_MS, PROBE_PACK_STYLE) != SCX_OK) {
            ok = false;
            break;
        }
        // The instruction must be loaded first, as it selects the register the data scan goes
        // through; if it fails, the data scan is skipped.
        SCX_ERROR error = scx_access_ir(handle, PROBE_INSTRUCTION, nullptr, 0);
        if (error == SCX_OK)
            error = scx_access_dr(handle, scan_bits, 0, 0, scan_bits, tdi.data(), 0, scan_bits, tdo.data());
        // With 1 device ahead and 2 behind, zeros are required at 1318..2634, ones at 2637..3953
        // and a zero at 3954. Bits 2635 and 2636, between the windows, are not checked.
        if (error == SCX_OK && window_is(tdo, PROBE_ZEROS_FROM + position, PROBE_WINDOW, false) &&
            window_is(tdo, PROBE_ONES_BACK_FROM + delay, PROBE_WINDOW, true) &&
            !bit_of(tdo, PROBE_LAST_ZERO + delay)) {
            // If the index has no early record, the element is left alone and the probe still
            // counts as successful.
            if (const PGM_DEVICE* early = PGM_DEVICE_INDEX::lookup_device(DORV_P1_EARLY_PART_NAME)) {
                element->set_device(early);
                element->set_user_display_name(gen_to_upper(DORV_P1_EARLY_PART_NAME) + "-ES");
            }
        }
        // The lock is released before the error is examined, so a failed scan gives it back too.
        lock.release();
        if (error != SCX_OK) {
            ok = false;
            break;
        }
    }

    // Failures after the handles vector is created also come through here; slots that were never
    // opened are still null and are skipped.
    for (SCX_OPEN* handle : handles)
        if (handle != nullptr)
            scx_close_device(handle);
    return ok;
}
