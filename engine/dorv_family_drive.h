#pragma once
// The per-family drive of engage (modes 1 and 2 without a JAM or JBC file): one
// algorithm object per device family over the working chain, the blocks in their
// fixed order, the step gates, the result rule, the closing on failure and the
// outcome message.
//
// The drive reaches each family through that family's port (dorv_<family>_port.h),
// whose methods are the calls it makes. A family is plugged in with one line in
// DORV_DRIVE_FAMILIES: a maker of its port and the device families it takes; the
// built-in families are listed in dorv_drive_builtin.cpp. A block whose family has no
// maker is skipped, as if the family had no work. Tests hand the drive makers of
// their own ports through DORV_PROGRAMMER::set_drive_families.
#include "engine/dorv_active_serial_port.h"
#include "engine/dorv_ashcombe_port.h"
#include "engine/dorv_cpld_port.h"
#include "engine/dorv_ekp_port.h"
#include "engine/dorv_family_port.h"
#include "engine/dorv_grd_ashcombe_port.h"
#include "engine/dorv_mossgrave_port.h"
#include "engine/dorv_npfl_port.h"
#include "engine/dorv_performed_work.h"
#include "engine/dorv_pfl_port.h"
#include "engine/dorv_pr_port.h"
#include "engine/dorv_qpfl_port.h"
#include "engine/dorv_sfl_port.h"
#include "engine/dorv_soft_cpu_flash_port.h"
#include "engine/dorv_sram_port.h"
#include "engine/dorv_unified_port.h"
#include "engine/dorv_vanq1_port.h"
#include "engine/dorv_zelmae_port.h"
#include "engine/dorv_zelmii_port.h"
#include "engine/dorv_zelms_port.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

class DORV_PROGRAMMER;
class DORV_JTAG_CHAIN;
class PGM_CHAIN_ELEMENT;
struct SCX_CHAIN;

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
    // The object is made before any block runs, only to count the work it finds for
    // each element; it runs no step and is destroyed before the first block.
    bool counting_only = false;
};

// The seam: one maker per family; a family without a maker is not built.

class DORV_DRIVE_FAMILIES {
public:
    template <typename PORT>
    using MAKER = std::function<std::unique_ptr<PORT>(const DORV_DRIVE_CONTEXT&)>;
    // The device families (numbers) whose elements the family's algorithm may take.
    using SERVES = std::function<bool(u32 device_family)>;

    // Registers PORT's family; a null serves takes no device family.
    template <typename PORT>
    void set(MAKER<PORT> maker, SERVES serves)
    {
        static_assert(std::is_base_of_v<DORV_FAMILY_PORT, PORT>);
        ANY_MAKER any;
        if (maker)
            any = [maker = std::move(maker)](const DORV_DRIVE_CONTEXT& context) -> std::unique_ptr<DORV_FAMILY_PORT> {
                return maker(context);
            };
        set_any(PORT::ID, std::move(any), std::move(serves));
    }

    // PORT's family object for the context; null without a maker.
    template <typename PORT>
    std::unique_ptr<PORT> make(const DORV_DRIVE_CONTEXT& context) const
    {
        // The maker stored for PORT::ID makes a PORT (set takes nothing else).
        return std::unique_ptr<PORT>(static_cast<PORT*>(make_any(PORT::ID, context).release()));
    }

    bool has(DORV_DRIVE_FAMILY_ID id) const;
    // Some family with a maker may take elements of this device family.
    bool serves(u32 device_family) const;
    bool serves(DORV_DRIVE_FAMILY_ID id, u32 device_family) const;
    std::unique_ptr<DORV_FAMILY_PORT> make_any(DORV_DRIVE_FAMILY_ID id, const DORV_DRIVE_CONTEXT& context) const;

    // The families this library builds.
    static const DORV_DRIVE_FAMILIES& builtin();

private:
    using ANY_MAKER = std::function<std::unique_ptr<DORV_FAMILY_PORT>(const DORV_DRIVE_CONTEXT&)>;
    void set_any(DORV_DRIVE_FAMILY_ID id, ANY_MAKER maker, SERVES serves);

    ANY_MAKER m_makers[static_cast<u32>(DORV_DRIVE_FAMILY_ID::COUNT)];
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
    // Makes PORT's object for the drive (kept to its end); null without a maker.
    template <typename PORT>
    PORT* make(u32 variant = 0);
    // For each position until one fails, an object of PORT's family made for that
    // position alone, handed to run(object, position); its answer is the result.
    template <typename PORT, typename RUN>
    void per_position(const std::vector<u32>& positions, RUN&& run);
    // The first object made of PORT's family.
    template <typename PORT>
    PORT* get() const;
    // A block runs when its family is built, nothing has failed yet and an element has work for it.
    bool block_runs(DORV_FAMILY_PORT* family) const;
    // The result rule for one step gated by the work count of op_mask: a counting step
    // must answer that count, a bool step true. false once anything failed.
    template <typename FAMILY, typename STEP>
    bool counted_step(FAMILY& family, u32 op_mask, STEP&& step);
    template <typename FAMILY, typename STEP>
    bool bool_step(FAMILY& family, u32 op_mask, STEP&& step);
    bool every_element_served();
    // The elements of the step chain (the working chain, or the loader's chain with
    // dummy positions) at which family counts work of op_mask (dev: one position, or all).
    template <typename FAMILY>
    std::vector<const PGM_CHAIN_ELEMENT*> elements_with_work(FAMILY& family, u32 op_mask, u32 dev = DORV_DRIVE_ALL);
    // For each operation the family counts at an element, that element: taken before a
    // step that does all of a family's work at once, credited when it succeeds.
    template <typename FAMILY>
    std::vector<std::pair<const PGM_CHAIN_ELEMENT*, u32>> counted_operations(FAMILY& family, u32 dev = DORV_DRIVE_ALL);
    void credit(const std::vector<const PGM_CHAIN_ELEMENT*>& elements, u32 operations);
    void credit(const std::vector<std::pair<const PGM_CHAIN_ELEMENT*, u32>>& counted);
    bool stage(u32 engine_type, bool* chain_changed = nullptr);

    void unified_and_zelms_block();
    void shared_jtag_block();
    bool sram_takes_only_its_own_work(DORV_SRAM_PORT& sram);
    bool sram_steps(DORV_SRAM_PORT& sram);
    bool zelmae_steps(DORV_ZELMAE_PORT& zelmae);
    bool zelmii_steps(DORV_ZELMII_PORT& zelmii);
    bool vanq1_steps(DORV_VANQ1_PORT& vanq1);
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
    // What each element asked for and what the steps did on it.
    std::unique_ptr<DORV_PERFORMED_WORK> m_work;
    // The chain the running block's positions refer to; null: the working chain.
    const std::vector<PGM_CHAIN_ELEMENT*>* m_step_chain = nullptr;
    // The family objects of the whole drive, destroyed at its end (in reverse order).
    std::vector<std::pair<DORV_DRIVE_FAMILY_ID, std::unique_ptr<DORV_FAMILY_PORT>>> m_objects;
};
