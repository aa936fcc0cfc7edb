#pragma once
// DORV_ALGORITHM: the base of every programming algorithm. The operation driver
// builds one object per device family over the whole working chain; an object acts
// only on the elements whose family is in its family mask and whose operation mask
// asks for the current step. The base holds what every family shares: the owner
// programmer, the chain, the family mask, one operation record and one open-device
// slot per chain element, the map from tap positions to open slots, the work total
// of progress, the device access (chain lock and check, device open and close) and
// the virtual steps through which the driver runs a family.
//
// Steps take a device index (a chain position, or ALL_DEVICES) and return a device
// count or 0/1; a family overrides the steps it has with the same signatures and adds
// overloads of its own for extra arguments.
#include "base_types/base_types.h"
#include "engine/dorv_alg_op_mask.h"
#include "name_tables/dev_family_mask.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_scoped_lock.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

class DORV_PROGRAMMER;
class PGM_CHAIN_ELEMENT;
class PGMIO_ADAPTER_PIN_TABLE;

class DORV_ALGORITHM {
public:
    static constexpr u32 ALL_DEVICES = ~0u;
    static constexpr u32 ALL_OPERATIONS = ~0u;
    // Client name of every device the engine opens.
    static constexpr const char* CLIENT_NAME = "Morvane Programmer";
    // Time-out of the chain lock and of device locks, in milliseconds.
    static constexpr u32 LOCK_TIMEOUT_MS = 10000;

    // What a family registers with scx_register_progress_callback next to
    // client_progress_callback: the algorithm whose progress_step gets the increments.
    struct CLIENT_PROGRESS_CONTEXT {
        DORV_ALGORITHM* algorithm = nullptr;
    };

    // The in-socket set-up of one device family on one adapter mapping (the
    // programming adapter provides it). False when the set-up failed or the family
    // has none.
    using SOCKET_ADAPTER_SETUP = bool (*)(DORV_ALGORITHM& algorithm, PGM_CHAIN_ELEMENT& element,
                                          const PGMIO_ADAPTER_PIN_TABLE& mapping);

    // chain may be null (no elements). quiet: an open refused with client error 38 is
    // not reported.
    DORV_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle,
                   const char* name, const char* description, const char* version, u8 quiet);
    // Virtual: the driver deletes families through this base.
    virtual ~DORV_ALGORITHM();
    DORV_ALGORITHM(const DORV_ALGORITHM&) = delete;
    DORV_ALGORITHM& operator=(const DORV_ALGORITHM&) = delete;

    // --- virtual operations, in the order of the family interface ------------------
    // Elements (or loader partitions) with work among the operations in op_mask;
    // device_index other than ALL_DEVICES counts only that element.
    virtual u32 n_active_devices(u32 op_mask, bool qpfl_mode, bool npfl_mode, u32 device_index = ALL_DEVICES);
    // The steps; the base reports the internal error "virtual function not defined".
    virtual u32 init(u32 device_index = ALL_DEVICES);
    virtual u32 read_silicon_id(u32 device_index = ALL_DEVICES);
    virtual u32 read_idcode(u32 device_index = ALL_DEVICES, bool display = true, bool report = true);
    virtual u32 erase(u32 device_index = ALL_DEVICES);
    virtual u32 program(u32 device_index = ALL_DEVICES);
    virtual u32 blank_check(u32 device_index = ALL_DEVICES);
    virtual u32 verify(u32 device_index = ALL_DEVICES);
    virtual u32 exam(u32 device_index = ALL_DEVICES);
    virtual u32 secure(u32 device_index = ALL_DEVICES);
    virtual bool status_check(u32 device_index = ALL_DEVICES);
    virtual bool end(u32 device_index = ALL_DEVICES);
    // Opens the device of every active element with claims of the instruction codes.
    // For chains without dummy positions (the tap is the element's chain position).
    // The third argument is accepted for the families that pass it; the base gives it
    // no meaning.
    virtual bool lock_devices(const u32* instruction_codes, u32 count, bool = true);
    // Closes the open devices of the active elements, or every open device when all.
    virtual bool unlock_devices(bool all);
    // Locks the chain and checks it against the description; the base ignores its
    // arguments. The caller releases the hardware once its devices are open.
    virtual bool request_hardware(const SCX_CLAIM* claims = nullptr, u32 claim_count = 0, u32 tap_position = 0);
    // Unlocks the chain (an error is reported); always true.
    virtual bool release_hardware();
    // Adds units of work done; 0 resets the process-wide work counter.
    virtual void progress_step(u32 units);
    // The open slot of a tap position (internal error "Illegal tap position" when
    // lock_devices did not map it).
    virtual u32 get_index_of_tap_position(u32 tap_position);
    virtual void set_family_mask(u32 family);
    virtual std::string get_cfi_name_of_device(u32 device_index);
    // The text written through a keyed output stream to the file "temppir" of the
    // user profile directory, read back as hexadecimal and removed.
    virtual std::string encrypt_text(const std::string& text);
    // The setting "pgm_enable_zeros_programming" (default off).
    virtual bool enable_zeros_programming();
    virtual bool set_active_device(u32 device_index, u32 op_mask);
    virtual void reset_active_device();
    virtual const std::vector<PGM_CHAIN_ELEMENT*>& device_chain() const;

    // --- work counts ---------------------------------------------------------------
    // The work of one element for this algorithm (internal error "element != NULL").
    u32 element_work_count(const PGM_CHAIN_ELEMENT* element, u32 op_mask, bool qpfl_mode, bool npfl_mode) const;

    // --- chain changes -------------------------------------------------------------
    // Keeps the operation records and open slots in step with a chain that has just
    // changed (its new length is the chain's size now). Removal: position is 1-based,
    // the element at index position - 1 left (position <= new length). Insertion: the
    // new element stands at index position, never at the end (position < length - 1).
    // False, with nothing changed, for any other position.
    bool shift_op_mask(u32 position, bool removed);

    // --- stop flag and progress ----------------------------------------------------
    // The owner's stop flag, read under the owner's mutex; false without an owner.
    bool get_user_stop();
    void set_percent_complete(u32 percent);
    // A step's 0..100 % lands in [first, last] of the run: a road that runs several
    // steps gives each its band, so that the progress a host sees never goes back.
    void set_progress_band(u32 first, u32 last);
    // percent = done * 100 / total (64-bit, at most 100); nothing for a total of 0.
    void set_percent_complete(u64 done, u64 total);
    // The JTAG client's progress callback: the client reports a running value; the
    // increment since the last value goes to the context algorithm's progress_step.
    // context is a CLIENT_PROGRESS_CONTEXT.
    static void client_progress_callback(void* context, u32 value);
    // What a family does before it registers client_progress_callback: the last value
    // and the increment become 0, and progress_step(0).
    void reset_client_progress();

    // --- JTAG-client errors --------------------------------------------------------
    // Posts the user message of a JTAG-client error code; 0 and 80 post nothing.
    static void report_jtag_error(SCX_ERROR code);

    // --- device access -------------------------------------------------------------
    // request_hardware, scx_open_device and release_hardware for one tap; the handle
    // (null on failure) goes into the next open slot.
    SCX_OPEN* open_device(const SCX_CLAIM* claims, u32 claim_count, u32 tap_position);
    // Reads the chain from the client and compares it with the description.
    bool check_device_chain(bool report);
    // Tells the client the IR length of described devices that the board reports
    // without an ID code, then reads the chain again into devices.
    bool define_unknown_device(SCX_DEVICE* devices, u32 count);
    // Locks open into lock for 10,000 ms, pack style 0 (given back by the lock's holder);
    // an error is reported.
    bool lock_device(SCX_OPEN* open, SCX_SCOPED_LOCK& lock);
    // The single-device socket case: one element, device kind 26, adapter mapping 1.
    bool is_adapter_only_device() const;
    // The hardware request of a socket programmer: the adapter mappings of the first
    // element, the last tried first, each through the family's set-up.
    bool setup_socket_adapter();
    // Installs the family set-ups of the programming adapter (process-wide; null
    // removes them). Returns the previous one.
    static SOCKET_ADAPTER_SETUP set_socket_adapter_setup(SOCKET_ADAPTER_SETUP setup);

    // An algorithm without an owner (run by our algorithm library) reads this stop flag
    // and reports its progress through this function.
    void set_external_control(std::atomic<bool>* stop, void (*progress)(unsigned int))
    {
        m_external_stop = stop;
        m_external_progress = progress;
    }

    // --- accessors -----------------------------------------------------------------
    DORV_PROGRAMMER* owner() const { return m_owner; }
    // The stop flag read without an owner (null when none was given).
    const std::atomic<bool>* external_stop() const { return m_external_stop; }
    const char* name() const { return m_name; }
    const char* description() const { return m_description; }
    const char* version() const { return m_version; }
    SCX_CHAIN* chain_handle() const { return m_chain_handle; }
    const DEV_FAMILY_MASK* family_mask() const { return m_family_mask.get(); }
    // The operation record of a chain position; a zero record past the end.
    DORV_ALG_OP_MASK op_mask_at(u32 chain_position) const;
    DORV_ALG_OP_MASK* op_mask_data() { return m_op_mask.data(); }
    u32 get_total_work() const { return m_total_work; }
    void set_total_work(u32 units) { m_total_work = units; }
    u32 get_open_count() const { return m_open_count; }
    SCX_OPEN* first_open() const { return m_open_ids.empty() ? nullptr : m_open_ids.front(); }

protected:
    // Elements of the chain (empty without one).
    u32 chain_size() const;
    // Number of dummy JTAG positions in the chain.
    u32 dummy_count() const;

    std::unique_ptr<DEV_FAMILY_MASK> m_family_mask;
    DORV_PROGRAMMER* m_owner = nullptr;
    std::atomic<bool>* m_external_stop = nullptr;
    void (*m_external_progress)(unsigned int) = nullptr;
    u32 m_band_first = 0;
    u32 m_band_last = 100;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain = nullptr;
    const char* m_name = "";
    const char* m_description = "";
    const char* m_version = "";
    // One record per chain position, zeroed.
    std::vector<DORV_ALG_OP_MASK> m_op_mask;
    u32 m_state = 0;
    i32 m_active_device = -1;
    u32 m_n_active = 0;
    // Open slots filled in order by lock_devices; m_open_ids.data() is what the JTAG
    // chain scans take.
    std::vector<SCX_OPEN*> m_open_ids;
    SCX_CHAIN* m_chain_handle = nullptr;
    u32 m_total_work = 0;
    u32 m_open_count = 0;
    std::map<u32, u32> m_tap_map;
    u8 m_quiet = 0;

private:
    void close_open_slot(u32 slot, bool& ok);
};
