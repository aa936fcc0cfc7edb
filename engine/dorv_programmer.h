#pragma once
// DORV_PROGRAMMER: the engine object the host owns and keeps from one operation to
// the next. It holds the host's callbacks, the programming hardware the host chose,
// the stop flag a second host thread may set while an operation runs, the engines
// some families need and the device chain of the last operation. The operation
// driver and every algorithm reach the host only through this object.
//
// A host: registers its hardware under an id (scan_client.h), calls set_hardware
// with that id, describes the chain (PGM_CHAIN in code, or read_cdf), installs a
// message sink (msg_sink.h) and calls engage. Everything the engine has to say
// arrives as messages; engage's result says only whether the operation succeeded.
//
// Threads. engage runs the whole operation on the calling thread; callbacks and
// messages arrive on that thread. While it runs, only set_user_stop (and
// get_user_stop) may be called from another thread. Two programmers may run engage
// on two threads at once when each drives its own hardware (or its own client of
// the same hardware: the JTAG client's chain lock decides who goes first).
// Process-wide, shared by every programmer: the message sink and the message index
// (both locked; the sink is called on the posting thread, so with two operations at
// once it must be thread-safe), the settings (locked), the device index (locked;
// records live as long as the process), the JTAG client's table of registered
// hardware, and the last percentage reported (so two operations at once report
// each other's percentages to their progress functions).
#include "dorv/dorv_export.h"
#include "base_types/base_types.h"
#include "prog_fileio/pgm_programming_mode.h"
#include "prog_fileio/pgmio_config_scheme.h"

#include <atomic>
#include <string>
#include <vector>

struct SCX_CHAIN;
struct SCX_HARDWARE;
struct SCX_DEVICE;
struct THR_MUTEX;
class FIO_PATH;
class PGM_CHAIN_ELEMENT;
class PGM_DEVICE;
class LUMO2_PROGRAMMER_ENGINE;
class DORV_UNIFIED_CUSTOM_ALGORITHM;
class PGMALGO;
class DORV_BKP_ENGINE;
class MorvaneContext;
class DORV_DRIVE_FAMILIES;
struct PGMBKP_OPTIONS;
enum PGMALGO_ENGINE_TYPE : u32;

// Result of the provisioning plug-in (0 success, 1 failure); the plug-in interface
// defines it with this underlying type.
enum Status_t : int;

class DORV_API DORV_PROGRAMMER {
public:
    using PROGRESS_FUNC = void (*)(unsigned int percent);
    using REMOVE_ELEMENT_CALLBACK = void (*)(PGM_CHAIN_ELEMENT* element);
    using PROGRAMMING_DONE_CALLBACK = void (*)(std::vector<PGM_CHAIN_ELEMENT*> chain);
    using PROVISION_FUNC = Status_t (*)(MorvaneContext& context);

    // What progress_callback is registered with: the programmer and the total count
    // of the client's transfer.
    struct PROGRESS_CONTEXT {
        DORV_PROGRAMMER* programmer = nullptr;
        u32 total = 0;
    };

    DORV_PROGRAMMER();
    ~DORV_PROGRAMMER();
    DORV_PROGRAMMER(const DORV_PROGRAMMER&) = delete;
    DORV_PROGRAMMER& operator=(const DORV_PROGRAMMER&) = delete;

    // --- hardware -------------------------------------------------------------
    // Replaces the hardware record with the one the JTAG client finds for id (the id
    // the host registered its hardware under, scan_client.h); true when a record
    // remains (an unknown id leaves none, and engage then fails with "Can't access
    // programming hardware Unknown").
    bool set_hardware(unsigned long id);
    // Fields of the hardware record; 0 (null) without one.
    SCX_CHAIN* get_chain_id() const;
    unsigned long get_scx_pid() const;
    const char* get_scx_hardware_name() const;
    unsigned long get_scx_feautures() const;
    const SCX_HARDWARE* get_hardware() const { return m_hardware; }
    // Why the last set_hardware found no hardware, as the client told it ("" otherwise).
    const std::string& hardware_error() const { return m_hardware_error; }
    // Claims nothing (the algorithms claim their devices); true when hardware is set.
    bool request_hardware();
    bool release_hardware();

    // --- JTAG clock -------------------------------------------------------------
    // The JTAG-server parameter "JtagClock" in Hz; 0 when it cannot be read.
    unsigned long get_jtagclk(SCX_CHAIN* chain);
    // True when "JtagClockAutoAdjust" can be read and is not 0.
    bool is_jtagclk_auto_adjust_enabled(SCX_CHAIN* chain);
    // "6 MHz", "24 kHz", "1234 Hz"; "" for 0. The flag is not used.
    std::string convert_jtagclk_to_string(unsigned long hz, bool flag) const;

    // --- callbacks and accessors ------------------------------------------------
    void set_progress_func(PROGRESS_FUNC func) { m_progress_func = func; }
    PROGRESS_FUNC get_progress_func() const { return m_progress_func; }
    void set_remove_element_callback(REMOVE_ELEMENT_CALLBACK callback) { m_remove_element_callback = callback; }
    REMOVE_ELEMENT_CALLBACK get_remove_element_callback() const { return m_remove_element_callback; }
    void set_programming_done_device_chain_callback(PROGRAMMING_DONE_CALLBACK callback)
    {
        m_programming_done_callback = callback;
    }
    PROGRAMMING_DONE_CALLBACK get_programming_done_device_chain_callback() const
    {
        return m_programming_done_callback;
    }
    void set_external_progress_meter(unsigned int* meter) { m_external_progress_meter = meter; }
    unsigned int* get_external_progress_meter() const { return m_external_progress_meter; }
    void set_device_chain(std::vector<PGM_CHAIN_ELEMENT*>* chain) { m_device_chain = chain; }
    std::vector<PGM_CHAIN_ELEMENT*>* get_device_chain() const { return m_device_chain; }
    LUMO2_PROGRAMMER_ENGINE* get_lumoii_programmer() const { return m_lumoii_programmer; }
    DORV_UNIFIED_CUSTOM_ALGORITHM* get_unified_custom_programmer() const { return m_unified_custom_programmer; }
    PGMALGO* get_unified_custom_engine() const { return m_unified_custom_engine; }
    DORV_BKP_ENGINE* get_bkp_programmer() const { return m_bkp_programmer; }
    PROVISION_FUNC get_bkp_provision_func() const { return m_bkp_provision_func; }

    // --- custom engine and provisioning (defined in configuration/) ---------------
    // Starts a custom engine of the algorithm library on the SDM device at
    // device_index of chain (which must outlive terminate); false with both getters
    // null when one is already held, no hardware is set, or it cannot be made or
    // started.
    bool unified_custom_engine_init(std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned device_index,
                                    PGMALGO_ENGINE_TYPE type);
    // Stops and frees the custom engine; nothing without one.
    void unified_custom_engine_terminate();
    // Loads the provisioning plug-in at options.plugin_path (configuration/
    // pgmbkp_options.h), keeps its entry "bkp_provision" ("bkp_prefetch" with
    // prefetch) and makes the context (get_bkp_programmer) the host calls it with.
    // False with a message when the plug-in is missing, not loadable or lacks the
    // entry, and when an engine is already held. True otherwise, also when the
    // context could not start the device's custom engine (device commands then fail).
    bool bkp_programmer_init(std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned device_index, PGMBKP_OPTIONS options,
                             bool prefetch);
    // Frees the context; the entry and the loaded library stay.
    void bkp_programmer_terminate();

    // --- stop flag ----------------------------------------------------------------
    // The one operation meant for a second host thread while engage runs: true asks
    // the running operation to stop at its next check; it ends with "Operation
    // canceled" and false. engage clears the flag at its start.
    void set_user_stop(bool stop);
    bool get_user_stop();
    // For code that polls the flag without the mutex.
    std::atomic<bool>* get_user_stop_ptr() { return &m_user_stop; }
    // The mutex that guards the stop flag (held by get_user_stop and set_user_stop).
    THR_MUTEX* get_mutex() const { return m_mutex; }

    // --- progress -----------------------------------------------------------------
    // Reports percent to the progress function and the external meter when it differs
    // from the process-wide last percentage (shared by every programmer).
    void set_percent_complete(unsigned int percent);

    // --- operation driver ---
    // Runs one whole operation on chain, on the calling thread; true on success.
    // mode: PGM_JTAG for JTAG chains (the usual), PGM_PASSIVE_SERIAL,
    // PGM_IN_SOCKET or PGM_ACTIVE_SERIAL. chain: the host's elements in chain order
    // (PGM_CHAIN::get() gives one); each element's operation mask (PGM_OP_PROGRAM,
    // ...) and file path say what to do to it, an element without operations stays
    // in BYPASS. The elements stay the host's; engage keeps the pointer to the
    // vector (get_device_chain), so the vector must outlive the programmer's use of it.
    // flag: configure in two passes the FPGAs whose device data allows it (JTAG SRAM
    // configuration only; false otherwise). out: may be null; else a status word for
    // the JTAG SRAM configuration: bit 0 is cleared at each device's download and set
    // when the internal-flash identification of a flash FPGA configured in SRAM mode
    // had to be written. Other operations leave it as it is.
    // Messages: "Started Programmer operation at ..." first and "Ended Programmer
    // operation at ..." last, always (unless the message index suppresses them). Before the end, when the family algorithms ran
    // (JTAG, in-socket, active serial): "Successfully performed operation(s)",
    // "Operation canceled" (stop flag set) or "Operation failed", after the errors
    // met on the way. Passive serial, a JAM/JBC file, missing hardware and a refused
    // chain post no such outcome: the result tells. Progress goes to the progress
    // function and the external meter, 100 on success.
    // The stop flag is cleared at the start, so a stop requested before engage is
    // dropped; set_user_stop from another thread while engage runs cancels it.
    bool engage(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain, bool flag, unsigned long* out);

    void get_device_chain_without_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>* out);
    static std::vector<PGM_CHAIN_ELEMENT*>* get_device_chain_with_dummy_jtag_bit(
        const char* client, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle);
    // The same; *client_error gets the client's error when the chain could not be opened
    // or its TAP table not read (the view then has no dummy positions), else 0.
    static std::vector<PGM_CHAIN_ELEMENT*>* get_device_chain_with_dummy_jtag_bit(
        const char* client, std::vector<PGM_CHAIN_ELEMENT*>* chain, SCX_CHAIN* chain_handle, i32* client_error);
    static void delete_device_chain_with_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>*& chain);
    static unsigned long get_device_chain_dummy_bits(const std::vector<PGM_CHAIN_ELEMENT*>* chain);
    static unsigned long get_tap_position_in_chain_with_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                                                      unsigned long position);
    void remove_device_chain_element(PGM_CHAIN_ELEMENT* element);
    // Fills the element from its programming file (PGM_CHAIN_ELEMENT::create_chain_element):
    // scheme: the configuration scheme (the default one);
    // use_file_operations: the element takes the operations the file asks for;
    // use_file_device: the element takes the device the file names;
    // quiet: accepted for the callers' sake, not used.
    bool lookup_device(PGM_CHAIN_ELEMENT* element, PGMIO_CONFIG_SCHEME scheme, bool use_file_operations,
                       bool use_file_device, bool quiet);
    static bool old_lookup_device(PGM_CHAIN_ELEMENT* element);
    static bool old_read_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode,
                             std::vector<PGM_CHAIN_ELEMENT*>& chain);

    static bool device_is_legal(PGM_PROGRAMMING_MODE mode, const PGM_DEVICE* device, unsigned int* legal_mask,
                                const std::string& extension, bool refuse_without_file, bool program_only);

#ifdef DORV_BUILD_TREE
    // The family algorithms engage drives (dorv_family_drive.h); null, the default,
    // means the families this library builds. Tests hand in recording stand-ins.
    // A test seam: compiled in the build tree only, never by a host.
    void set_drive_families(const DORV_DRIVE_FAMILIES* families) { m_drive_families = families; }
#endif
    // --- end of the operation driver's section ---

    // --- chain files and generated files ----------------------------------------
    // Appends one new element per device line of the chain-description file to chain
    // and sets mode and value (pgmio_cdf.h). The elements belong to the caller, who
    // deletes each of them when done (engage does not). update (may be null) is
    // offered device names the device table does not know; with flag, each
    // element's programming file is read. False (with a message) leaves chain as it was.
    bool read_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                  unsigned long& value, PGM_UPDATE_DEVICE_CODE (*update)(std::string*, std::string*, std::string*),
                  bool flag);
    bool write_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                   unsigned long value);
    bool generate_jam_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path);
    // Writes an SVF file at path that configures the chain's SRAM devices, in chain order:
    // operations: PGM_OP_ bits taken from each element's own mask (-1: all; only
    //   PGM_OP_PROGRAM of an SRAM device can be written as vectors);
    // check: compare the captured ID codes and the configuration-done status (TDO, MASK);
    // text: comment lines put at the top of the file;
    // end_in_reset: nonzero ends the file in Test-Logic-Reset, 0 in Run-Test/Idle.
    // Waits are written as TCK counts for a clock of at most 10 MHz. False, with a message,
    // when the file can't be written or would hold nothing to do (no element has an
    // operation among `operations`).
    bool generate_svf_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, int operations, bool check,
                            std::string text, int end_in_reset);

    // --- CFI flash behind the parallel flash loader (defined with the loader) ----------
    // The name of the flash behind the loader at chain position index ("" when none).
    std::string get_cfi_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index);
    // Fills names with the names of the first `count` flashes behind the loader at chain
    // position `index` (empty on failure).
    void get_cfi_name_list(std::vector<std::string>* names, std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index,
                           unsigned int count);
    // The number of flashes behind the loader at position index (0 without one).
    unsigned int get_n_cfi_flash(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index);
    // --- NAND flash behind the NAND flash loader (defined with the loader) --------------
    // "NAND_<size>" of the NAND behind the loader at chain position index ("" when none).
    std::string get_npfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index);

    // --- flash-loader and flash-name queries (a host asks before it builds a chain) ----
    // The flash-loader node on the debug hub of the element's device (its node id, see
    // PGM_JIC_ID); 0 without a hub or loader, or after a hub error (posted with its
    // code). count and list (both may be null) cache the hardware's device list: given
    // and holding the element's position, it is used; else it is read and handed back.
    // The list's text stays the programmer's until the next read or its end.
    PGM_JIC_ID check_for_jic_ip(PGM_CHAIN_ELEMENT* element, const char* hw_name, unsigned long* count,
                                char*** list);
    // The generic quad-SPI name of a flash part name ("MT25QU01G" -> "QSPI1GB",
    // "S25FL256S*2" -> "QSPI512MB"); a name it can't read comes back unchanged.
    std::string get_generic_qspi_name(std::string name);
    // The generic name of the serial flash behind the serial flash loader of the device
    // at chain position index ("" when none is identified); the element at index is
    // marked when the name came from the part database. Defined with the loader.
    std::string get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index);
    // The check engage runs before serial-flash-loader work, for a host to run before it
    // engages: false (with a message naming the flash and the 1-based position) when an
    // element of the chain (host order) asks for work on its serial flash and the device
    // table does not know the flash its programming file names; true otherwise.
    // Defined with the loader.
    bool check_sfl_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* chain);
    // Reads the maker signature in the user flash of the flash CPLD `name` at JTAG
    // position `tap` of the hardware: true when 10 bytes could be read into *signature
    // (a buffer of at least 10) and they begin with the maker's word; found tells
    // whether the whole signature and the device's hub identify it. The device record
    // and `unused` are not used.
    bool get_max_siid(SCX_HARDWARE* hardware, std::string name, char** signature, SCX_DEVICE* device,
                      unsigned long unused, unsigned long tap, bool& found);

    // --- devices with a secure device manager (defined with the unified algorithm) -----
    // Each runs commands of our algorithm library's custom engine against the device at
    // chain position index and posts nothing. Whether the SDM answers a status request:
    bool check_sdm_status(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index);
    // Whether the SDM's quad-SPI controller opens and closes:
    bool check_sdm_trampoline(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index);
    // The generic name of the quad-SPI flash behind the SDM ("" when none is known):
    std::string get_sdm_qspi_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index);
    // The generic name of the SD/MMC card behind the SDM, by its size ("" when none is known):
    std::string get_sdm_sdmmc_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index);

    // --- soft-processor flash ------------------------------------------------------
    // Hands every flash child of the element that asks for work to the soft-processor
    // flash programmer (get_lumoii_programmer), one after another; true when go was
    // true and the programmer answered 0 for each. With go false nothing runs (false).
    bool do_ufp(PGM_CHAIN_ELEMENT* element, bool go);
    // --- quad-SPI flash behind the quad-SPI flash loader (defined with the loader) -----
    // The name of the flash behind the loader at chain position index: its part name,
    // "NAME*n" for n flashes in parallel, "" when none is recognised.
    std::string get_qpfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index);

private:
    // --- operation driver (private) ---
    bool check_chain(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain);
    bool configure_sram(std::vector<PGM_CHAIN_ELEMENT*>* chain);
    // jtag_chain: the operation's chain object, handed to the player's state.
    bool run_player_road(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                         class DORV_JTAG_CHAIN* jtag_chain, bool* taken);
    bool run_active_serial_road(std::vector<PGM_CHAIN_ELEMENT*>* chain);
    const DORV_DRIVE_FAMILIES* m_drive_families = nullptr;  // not owned
    // --- end of the operation driver's private section ---

    // The JTAG client's progress callback for a transfer; context is a PROGRESS_CONTEXT.
    static void progress_callback(void* context, u32 count);

    PROGRESS_FUNC m_progress_func = nullptr;
    THR_MUTEX* m_mutex = nullptr;
    REMOVE_ELEMENT_CALLBACK m_remove_element_callback = nullptr;
    PROGRAMMING_DONE_CALLBACK m_programming_done_callback = nullptr;
    SCX_HARDWARE* m_hardware = nullptr;  // owned
    std::string m_hardware_error;        // the client's reason when set_hardware failed
    // Atomic: a second host thread sets it while engage and the algorithms poll it.
    std::atomic<bool> m_user_stop{false};
    unsigned int* m_external_progress_meter = nullptr;         // not owned
    LUMO2_PROGRAMMER_ENGINE* m_lumoii_programmer = nullptr;   // owned
    DORV_UNIFIED_CUSTOM_ALGORITHM* m_unified_custom_programmer = nullptr;
    PGMALGO* m_unified_custom_engine = nullptr;
    DORV_BKP_ENGINE* m_bkp_programmer = nullptr;
    PROVISION_FUNC m_bkp_provision_func = nullptr;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain = nullptr;  // not owned
    // The device list check_for_jic_ip hands out (texts and their pointers).
    std::vector<std::string> m_jic_device_texts;
    std::vector<char*> m_jic_device_list;
};
