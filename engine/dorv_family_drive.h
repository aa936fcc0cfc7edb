#pragma once
// The per-family drive of engage (modes 1 and 2 without a JAM or JBC file): one
// algorithm object per device family over the working chain, the blocks in their
// fixed order, the step gates, the result rule, the closing on failure and the
// outcome message.
//
// The drive reaches every family through DORV_DRIVE_FAMILY, a narrow port that names
// the calls the drive makes (DORV_DRIVE_CALL). A family is plugged in by a maker in
// DORV_DRIVE_FAMILIES; the built-in makers are listed in dorv_drive_builtin.cpp (one
// line per family, its adapter in dorv_drive_<family>.cpp). A block whose family has
// no maker is skipped, as if the family had no work. Tests hand the drive makers of
// recording stand-ins through DORV_PROGRAMMER::set_drive_families.
#include "base_types/base_types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DORV_PROGRAMMER;
class DORV_JTAG_CHAIN;
class PGM_CHAIN_ELEMENT;
struct SCX_CHAIN;
struct SCX_OPEN;

// The families in the order of their blocks.
enum class DORV_DRIVE_FAMILY_ID : u32 {
    UNIFIED,            // staged unified operations; its first stage decides the starting result
    ZELMS,              // ZELM7000S/A, JAM road in mode 2, adapter road in mode 1
    SRAM,               // JTAG SRAM configuration
    ZELMAE,             // per element
    ZELMII,
    CPLD,
    VANQ1,              // with its VANQ2 probe
    ASHCOMBE,           // only when "DORV_REVERT_ASHCOMBE_ALGO" is on
    ACTIVE_SERIAL,      // only in mode 1 inside the shared block
    MOSSGRAVE,          // variant 1: key-programming instance, 0: normal instance
    GRD_ASHCOMBE,       // skipped when "DORV_REVERT_ASHCOMBE_ALGO" is on
    SOFT_CPU_FLASH,     // the soft-processor flash step
    SFL,                // serial flash loader, over the chain with dummy positions
    QPFL,               // quad-SPI flash loader, one pass per device index
    NPFL,               // NAND flash loader; variant 0 counts, variant 1 runs one position
    PFL,                // parallel flash loader; as NPFL
    PR,                 // partial reconfiguration; as NPFL
    EKP,                // key programming
    COUNT
};

const char* dorv_drive_family_name(DORV_DRIVE_FAMILY_ID id);

// The calls the drive makes of a family. "dev" is the device index or chain position
// (DORV_DRIVE_ALL for every device); "a" and "b" are the call's further arguments.
// Steps that answer a device count return it; steps that answer a bool return 0 or 1.
enum class DORV_DRIVE_CALL : u32 {
    INIT,                    // init(dev)
    READ_SILICON_ID,         // read_silicon_id(dev)
    ERASE,                   // erase(dev); NPFL: a = program also; PFL: the erase pass
    EXAM,                    // exam(dev); MOSSGRAVE: the device index found, ~0 on failure
    BLANK_CHECK,             // blank_check(dev); PFL: verify(dev, false)
    PROGRAM,                 // program(dev); SRAM: program(all, out) with the stored flag
    VERIFY,                  // verify(dev); ZELMII/MOSSGRAVE: a = pass code; NPFL: verify_nand
    MARGIN_VERIFY,           // ZELMAE program_margin_verify(dev)
    SECURE,                  // the security step
    END,                     // end(dev)
    SET_ACTIVE_DEVICE,       // set_active_device(dev, a = op mask); GRD_ASHCOMBE: the work it gives
    UNLOCK_DEVICES,          // unlock_devices(a != 0)
    REQUEST_HARDWARE,        // request_hardware for the active position (VANQ1)
    RELEASE_HARDWARE,        // release_hardware
    // family-specific calls
    REBUILD_ELEMENTS,        // UNIFIED: end, empty the element lists, create_elements
    STAGE,                   // UNIFIED: program(a = engine type); returns 1 | 2 when the chain changed
    REMOVE_ELEMENTS,         // UNIFIED
    JAM_ROAD,                // ZELMS program_examine_jam (mode 2)
    BLANK_CHECK_REQUESTED,   // ZELMS: bit 0x40 of the first element's operation record
    PROGRAM_OR_EXAMINE,      // ZELMS program_or_examine(a != 0)
    END_ADAPTER,             // ZELMS: end the adapter manager
    INIT_LOCK_DEVICES,       // SRAM
    INTOSC_BYPASS,           // SRAM intosc_bypass(a != 0)
    SET_TWO_PASS,            // SRAM: store engage's flag (a)
    IS_AUTOMOTIVE,           // ZELMII: the element at dev carries the automotive-grade flag
    PROBE_ANSWERS,           // VANQ1: run the VANQ2 probe (made, run, closed and deleted)
    STATE_FLAG,              // VANQ1: the first flag of its state
    PROGRAM_EKP_ACTIVATION,  // MOSSGRAVE key instance
    CHECK_ICB_BACKUP,        // MOSSGRAVE
    CHECK_POF_SPEEDMODE,     // MOSSGRAVE: nonzero when a speed-mode image comes first
    LOAD_SPEEDMODE_IMAGE,    // MOSSGRAVE
    CHECK_ACTIVE_DEVICE_OP,  // MOSSGRAVE check_active_device_op(a = op mask, dev, b = first row | last row << 16)
    PROGRAM_BLOCK,           // MOSSGRAVE program_block(dev, a = first block, b = last block)
    SELECT_ACTIVE_DEVICES,   // MOSSGRAVE select_active_devices(dev)
    STEP_ELEMENTS,           // MOSSGRAVE step_elements(a = result, dev)
    OPEN_CHAIN_PROBE,        // GRD_ASHCOMBE: lock, open "JTAG Chain Probe", unlock, lock open 1 s, 5 TMS clocks
    CLOSE_CHAIN_PROBE,       // GRD_ASHCOMBE: unlock and close the probe handle
    READ_IDCODE_SLD,         // GRD_ASHCOMBE
    CHECK_POF_DEVICE_MATCH,  // GRD_ASHCOMBE
    SET_PASS,                // GRD_ASHCOMBE: a = 1 first pass, 2 second pass
    HAS_UFP_CHILD,           // SOFT_CPU_FLASH: the element at dev has a soft-processor flash child
    DO_UFP,                  // SOFT_CPU_FLASH do_ufp(element at dev, a = previous result)
    CHECK_FLASH_DEVICES,     // SFL: check_sfl_flash_devices over the working chain
    READ_FLASH_NAME,         // SFL read_flash_name(dev), through text()
    SET_ON_CHIP_VERIFY,      // QPFL: user setting 81 (a)
    TOTAL_ACTIVE,            // QPFL get_total_active
    RELEASE_NODE,            // QPFL: reset/load the node IR, unlock and close node and hub; PR: IR 9, unlock, close
    POSITIONS,               // NPFL/PFL/PR counting object: count; positions through position(i)
    POSITION,                // NPFL/PFL/PR counting object: the i-th (dev) recorded position
    // the active-serial road of mode 3 (first_open() gives the flash's open handle)
    AS_FOUR_BYTE_ADDRESSING,   // the flash needs 32-bit addresses
    AS_USES_BANK_REGISTER,     // ... and reaches them through its bank register
    AS_REGISTER_SETUP,         // the flash's register setup
    AS_STORE_PROTECTION_MASK,  // the flash manager's protection mask into the algorithm's cell; returns it
    AS_STATUS_VALUE,           // the status value the algorithm expects / writes
};

inline constexpr u32 DORV_DRIVE_ALL = ~0u;

// One family algorithm as the drive sees it.
class DORV_DRIVE_FAMILY {
public:
    virtual ~DORV_DRIVE_FAMILY() = default;
    // The work count: n_active_devices(op_mask, ..., dev) of the algorithm.
    virtual u32 work(u32 op_mask, u32 dev = DORV_DRIVE_ALL) = 0;
    virtual u32 call(DORV_DRIVE_CALL what, u32 dev = DORV_DRIVE_ALL, u32 a = 0, u32 b = 0) = 0;
    // Text answers: SFL read_flash_name(dev).
    virtual std::string text(DORV_DRIVE_CALL what, u32 dev = DORV_DRIVE_ALL)
    {
        (void)what;
        (void)dev;
        return {};
    }
    // The first device the algorithm holds open (SRAM), for the drive's own lock.
    virtual SCX_OPEN* first_open() { return nullptr; }
};

// What a family's maker is given.
struct DORV_DRIVE_CONTEXT {
    DORV_PROGRAMMER* programmer = nullptr;
    u32 mode = 2;
    std::vector<PGM_CHAIN_ELEMENT*>* working_chain = nullptr;
    DORV_JTAG_CHAIN* jtag_chain = nullptr;  // the current one (it may be made again after stage 0)
    SCX_CHAIN* chain_handle = nullptr;
    u32 hardware_id = 0;
    u32 hardware_features = 0;
    bool two_pass_flag = false;             // engage's flag, for the SRAM step
    unsigned long* sram_out = nullptr;      // engage's out, for the SRAM step
    std::vector<PGM_CHAIN_ELEMENT*>* dummy_view = nullptr;  // the SFL's chain with dummy positions
    u32 variant = 0;                        // MOSSGRAVE key instance / NPFL, PFL, PR per-position object
    u32 position = DORV_DRIVE_ALL;          // the position of a per-position object
};

// The seam: one maker per family; a family without a maker is not built.
class DORV_DRIVE_FAMILIES {
public:
    using MAKER = std::function<std::unique_ptr<DORV_DRIVE_FAMILY>(const DORV_DRIVE_CONTEXT&)>;
    // The device families (numbers) a family's algorithm takes; none given = any family.
    using SERVES = std::function<bool(u32 device_family)>;

    void set(DORV_DRIVE_FAMILY_ID id, MAKER maker, SERVES serves = {});
    bool has(DORV_DRIVE_FAMILY_ID id) const;
    // Some family with a maker takes elements of this device family.
    bool serves(u32 device_family) const;
    std::unique_ptr<DORV_DRIVE_FAMILY> make(DORV_DRIVE_FAMILY_ID id, const DORV_DRIVE_CONTEXT& context) const;

    // The families this library builds.
    static const DORV_DRIVE_FAMILIES& builtin();

private:
    MAKER m_makers[static_cast<u32>(DORV_DRIVE_FAMILY_ID::COUNT)];
    SERVES m_serves[static_cast<u32>(DORV_DRIVE_FAMILY_ID::COUNT)];
};

// Registers the built-in families (dorv_drive_builtin.cpp).
void dorv_register_builtin_drive_families(DORV_DRIVE_FAMILIES& families);

class DORV_FAMILY_DRIVE {
public:
    DORV_FAMILY_DRIVE(const DORV_DRIVE_FAMILIES& families, DORV_DRIVE_CONTEXT context,
                      std::unique_ptr<DORV_JTAG_CHAIN>& jtag_chain);
    ~DORV_FAMILY_DRIVE();
    DORV_FAMILY_DRIVE(const DORV_FAMILY_DRIVE&) = delete;
    DORV_FAMILY_DRIVE& operator=(const DORV_FAMILY_DRIVE&) = delete;

    // Runs every block and posts the outcome; true on success.
    bool run();

private:
    struct STEP;
    DORV_DRIVE_FAMILY* make(DORV_DRIVE_FAMILY_ID id, u32 variant = 0);
    DORV_DRIVE_FAMILY* get(DORV_DRIVE_FAMILY_ID id) const;
    // A block runs when its family is built, nothing has failed yet and an element has work for it.
    bool block_runs(DORV_DRIVE_FAMILY* family) const;
    bool run_steps(DORV_DRIVE_FAMILY& family, const STEP* steps, u32 n_steps);
    bool every_element_served() const;
    bool stage(u32 engine_type, bool* chain_changed = nullptr);

    void unified_and_zelms_block();
    void shared_jtag_block();
    bool sram_steps(DORV_DRIVE_FAMILY& sram);
    bool zelmae_steps(DORV_DRIVE_FAMILY& zelmae);
    bool zelmii_steps(DORV_DRIVE_FAMILY& zelmii);
    bool vanq1_steps(DORV_DRIVE_FAMILY& vanq1);
    void shared_end_steps();
    void mossgrave_block();
    void grd_ashcombe_block();
    void soft_cpu_flash_block();
    void sfl_block();
    void qpfl_block();
    void npfl_block();
    void pfl_block();
    void pr_block();
    void ekp_block();
    void closing_stages();
    void outcome();

    const DORV_DRIVE_FAMILIES& m_families;
    DORV_DRIVE_CONTEXT m_context;
    std::unique_ptr<DORV_JTAG_CHAIN>& m_jtag_chain;
    bool m_result = false;
    bool m_revert_ashcombe = false;
    bool m_vanq1_hardware_requested = false;
    bool m_vanq2_probe_answered = false;
    // The family objects of the whole drive, destroyed at its end (in reverse order).
    std::vector<std::pair<DORV_DRIVE_FAMILY_ID, std::unique_ptr<DORV_DRIVE_FAMILY>>> m_objects;
};
