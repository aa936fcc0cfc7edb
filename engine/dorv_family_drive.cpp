// The per-family drive: the fixed order of the family blocks, the step gates, the
// result rule, the closing of open devices on failure and the outcome message.
#include "engine/dorv_family_drive.h"

#include "base_general/gen_stopwatch.h"
#include "base_settings/cfg_settings.h"
#include "engine/dorv_algorithm.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_fileio/pgm_chain_element.h"
#include "scan_client/scan_client.h"

#include <algorithm>
#include <new>

namespace {

constexpr u32 ALL_OPS = ~0u;
constexpr u32 OP_ERASE_OR_PROGRAM = PGM_OP_ERASE | PGM_OP_PROGRAM;  // programming implies erasing first
constexpr u32 OP_PROGRAM_OR_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;
constexpr u32 QPFL_SELECT_MASK = 0x8F;  // every operation the quad-SPI loader serves
constexpr u32 OP_IGNORED = 0x200;        // not an operation of its own (the chain check leaves it out too)

// Unified engine types run by the drive.
constexpr u32 UNIFIED_CONFIGURATION = 0;
constexpr u32 UNIFIED_PARTIAL_RECONFIGURATION = 1;
constexpr u32 UNIFIED_SDM_QSPI_FLASH = 2;
constexpr u32 UNIFIED_SFL_FLASH = 8;
constexpr u32 UNIFIED_SDM_SDMMC_FLASH = 10;
// The closing stages, in the order they run.
constexpr u32 UNIFIED_CLOSING_STAGES[] = {6, 4, 7, 5, 9, 11, 16, 12, 13, 14, 3, 18, 15, 17};

// ZELMII verify pass codes.
constexpr u32 ZELMII_VERIFY_NORMAL = 15;
constexpr u32 ZELMII_VERIFY_STRINGENT_FIRST = 14;
constexpr u32 ZELMII_VERIFY_STRINGENT_SECOND = 13;

// MOSSGRAVE row ranges of check_active_device_op (first row | last row << 16).
constexpr u32 rows(u32 first, u32 last) { return first | last << 16; }
constexpr u32 MOSSGRAVE_VERIFY_PASS = 15;

// User setting 93: bit 0x400 asks for the flash-size write-back into bits 11..13.
constexpr u32 SFL_SETTING = 93;
constexpr u32 SFL_SETTING_WRITE_BACK = 0x400;
constexpr u32 SFL_SETTING_SIZE_MASK = 0x3800;
constexpr u32 SFL_SETTING_SIZE_SHIFT = 11;
constexpr const char* SFL_VIEW_CLIENT = "SFL Japi Engine";
constexpr u32 QPFL_ON_CHIP_VERIFY_SETTING = 81;

struct FLASH_SIZE_CODE {
    const char* name;
    u32 code;
};
constexpr FLASH_SIZE_CODE SFL_FLASH_SIZE_CODES[] = {
    {"VANQS128", 1}, {"VANQQ128", 2}, {"VANQQ256", 3}, {"VANQQ512", 4},
    {"N25Q512", 4},  {"VANQQ1024", 5}, {"", 0},
};

constexpr DORV_DRIVE_FAMILY_ID SHARED_END_ORDER[] = {
    DORV_DRIVE_FAMILY_ID::SRAM,     DORV_DRIVE_FAMILY_ID::ZELMAE,        DORV_DRIVE_FAMILY_ID::ZELMII,
    DORV_DRIVE_FAMILY_ID::CPLD,     DORV_DRIVE_FAMILY_ID::ASHCOMBE,      DORV_DRIVE_FAMILY_ID::ACTIVE_SERIAL,
};
constexpr DORV_DRIVE_FAMILY_ID CLOSING_ORDER[] = {
    DORV_DRIVE_FAMILY_ID::SRAM,     DORV_DRIVE_FAMILY_ID::ZELMAE,        DORV_DRIVE_FAMILY_ID::CPLD,
    DORV_DRIVE_FAMILY_ID::ZELMII,   DORV_DRIVE_FAMILY_ID::ASHCOMBE,      DORV_DRIVE_FAMILY_ID::ACTIVE_SERIAL,
    DORV_DRIVE_FAMILY_ID::VANQ1,    DORV_DRIVE_FAMILY_ID::EKP,
};

bool is_zelmae_family(u32 family) { return family == 44 || family == 46 || family == 47; }

}  // namespace

// A step of a block: the call, the operation mask of the work count that gates it,
// and whether it answers a device count (compared with that work count) or a bool.
struct DORV_FAMILY_DRIVE::STEP {
    DORV_DRIVE_CALL call;
    u32 gate;
    bool counts;
    u32 a = 0;
};

const char* dorv_drive_family_name(DORV_DRIVE_FAMILY_ID id)
{
    static constexpr const char* names[] = {
        "UNIFIED", "ZELMS",     "SRAM",         "ZELMAE",         "ZELMII", "CPLD",
        "VANQ1",   "ASHCOMBE",  "ACTIVE_SERIAL", "MOSSGRAVE",     "GRD_ASHCOMBE",
        "SOFT_CPU_FLASH", "SFL", "QPFL",        "NPFL",           "PFL",    "PR",
        "EKP",
    };
    static_assert(std::size(names) == static_cast<u32>(DORV_DRIVE_FAMILY_ID::COUNT));
    const u32 i = static_cast<u32>(id);
    return i < std::size(names) ? names[i] : "?";
}

void DORV_DRIVE_FAMILIES::set(DORV_DRIVE_FAMILY_ID id, MAKER maker, SERVES serves)
{
    const u32 i = static_cast<u32>(id);
    if (i < std::size(m_makers)) {
        m_makers[i] = std::move(maker);
        m_serves[i] = std::move(serves);
    }
}

bool DORV_DRIVE_FAMILIES::serves(u32 device_family) const
{
    for (u32 i = 0; i < std::size(m_makers); ++i)
        if (m_makers[i] && (!m_serves[i] || m_serves[i](device_family)))
            return true;
    return false;
}

bool DORV_DRIVE_FAMILIES::has(DORV_DRIVE_FAMILY_ID id) const
{
    const u32 i = static_cast<u32>(id);
    return i < std::size(m_makers) && static_cast<bool>(m_makers[i]);
}

std::unique_ptr<DORV_DRIVE_FAMILY> DORV_DRIVE_FAMILIES::make(DORV_DRIVE_FAMILY_ID id,
                                                              const DORV_DRIVE_CONTEXT& context) const
{
    if (!has(id))
        return nullptr;
    return m_makers[static_cast<u32>(id)](context);
}

const DORV_DRIVE_FAMILIES& DORV_DRIVE_FAMILIES::builtin()
{
    static const DORV_DRIVE_FAMILIES families = [] {
        DORV_DRIVE_FAMILIES f;
        dorv_register_builtin_drive_families(f);
        return f;
    }();
    return families;
}

DORV_FAMILY_DRIVE::DORV_FAMILY_DRIVE(const DORV_DRIVE_FAMILIES& families, DORV_DRIVE_CONTEXT context,
                                     std::unique_ptr<DORV_JTAG_CHAIN>& jtag_chain)
    : m_families(families), m_context(context), m_jtag_chain(jtag_chain)
{
    m_context.jtag_chain = m_jtag_chain.get();
}

DORV_FAMILY_DRIVE::~DORV_FAMILY_DRIVE()
{
    while (!m_objects.empty())
        m_objects.pop_back();
}

DORV_DRIVE_FAMILY* DORV_FAMILY_DRIVE::make(DORV_DRIVE_FAMILY_ID id, u32 variant)
{
    DORV_DRIVE_CONTEXT context = m_context;
    context.variant = variant;
    std::unique_ptr<DORV_DRIVE_FAMILY> object = m_families.make(id, context);
    if (!object)
        return nullptr;
    m_objects.emplace_back(id, std::move(object));
    return m_objects.back().second.get();
}

DORV_DRIVE_FAMILY* DORV_FAMILY_DRIVE::get(DORV_DRIVE_FAMILY_ID id) const
{
    for (const auto& [object_id, object] : m_objects)
        if (object_id == id)
            return object.get();
    return nullptr;
}

bool DORV_FAMILY_DRIVE::block_runs(DORV_DRIVE_FAMILY* family) const
{
    return family != nullptr && m_result && family->work(ALL_OPS) != 0;
}

bool DORV_FAMILY_DRIVE::run_steps(DORV_DRIVE_FAMILY& family, const STEP* steps, u32 n_steps)
{
    for (u32 i = 0; i < n_steps && m_result; ++i) {
        const STEP& step = steps[i];
        const u32 work = family.work(step.gate);
        if (work == 0)
            continue;
        const u32 answer = family.call(step.call, DORV_DRIVE_ALL, step.a);
        m_result = step.counts ? answer == work : answer != 0;
    }
    return m_result;
}

// A unified stage; without the unified family there are no unified elements and
// every stage has nothing to do.
bool DORV_FAMILY_DRIVE::stage(u32 engine_type, bool* chain_changed)
{
    if (chain_changed != nullptr)
        *chain_changed = false;
    DORV_DRIVE_FAMILY* unified = get(DORV_DRIVE_FAMILY_ID::UNIFIED);
    if (unified == nullptr)
        return true;
    const u32 answer = unified->call(DORV_DRIVE_CALL::STAGE, DORV_DRIVE_ALL, engine_type);
    if (chain_changed != nullptr)
        *chain_changed = (answer & 2) != 0;
    return (answer & 1) != 0;
}

// An element that asks for work no family of this build takes would otherwise be
// passed over by every block and the operation reported as done: refuse it before
// anything runs.
bool DORV_FAMILY_DRIVE::every_element_served() const
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
    for (u32 position = 0; position < chain.size(); ++position) {
        const PGM_CHAIN_ELEMENT* element = chain[position];
        if (element == nullptr || element->is_skipped() || (element->get_operation_mask() & ~OP_IGNORED) == 0)
            continue;
        if (m_families.serves(element->get_family()))
            continue;
        const std::string reason = dorv_format_to_string("%s device at position %u has no programming algorithm",
                                                         element->get_name().c_str(), position + 1);
        dorv_post(EDORV_PROCESSING_ERROR(reason.c_str()));
        return false;
    }
    return true;
}

bool DORV_FAMILY_DRIVE::run()
{
    if (!every_element_served()) {
        outcome();
        return m_result;
    }
    m_revert_ashcombe = cfg_is_on("DORV_REVERT_ASHCOMBE_ALGO");

    unified_and_zelms_block();
    shared_jtag_block();
    mossgrave_block();
    grd_ashcombe_block();
    if (m_context.mode != 1) {
        soft_cpu_flash_block();
        sfl_block();
        qpfl_block();
        npfl_block();
        pfl_block();
        pr_block();
    }
    ekp_block();
    closing_stages();
    outcome();
    return m_result;
}

void DORV_FAMILY_DRIVE::unified_and_zelms_block()
{
    DORV_DRIVE_FAMILY* unified = make(DORV_DRIVE_FAMILY_ID::UNIFIED);
    if (unified != nullptr && unified->call(DORV_DRIVE_CALL::REBUILD_ELEMENTS) == 0)
        return;

    bool zelms_ok = true;
    DORV_DRIVE_FAMILY* zelms = make(DORV_DRIVE_FAMILY_ID::ZELMS);
    if (zelms != nullptr && zelms->work(ALL_OPS) != 0) {
        if (m_context.mode == 2) {
            zelms_ok = zelms->call(DORV_DRIVE_CALL::JAM_ROAD) != 0;
        } else {
            zelms_ok = zelms->call(DORV_DRIVE_CALL::INIT) != 0 && zelms->call(DORV_DRIVE_CALL::ERASE) != 0;
            if (zelms_ok && zelms->call(DORV_DRIVE_CALL::BLANK_CHECK_REQUESTED) != 0) {
                m_context.programmer->set_percent_complete(0);
                dorv_post(IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(1));
                zelms_ok = zelms->call(DORV_DRIVE_CALL::PROGRAM_OR_EXAMINE, DORV_DRIVE_ALL, 0) != 0;
                if (!zelms_ok)
                    dorv_post(EDORV_DEVICE_BLANK_CHECK_ERROR(1));
            }
            zelms_ok = zelms_ok && zelms->call(DORV_DRIVE_CALL::PROGRAM) != 0;
            zelms_ok = zelms_ok && zelms->call(DORV_DRIVE_CALL::VERIFY) != 0;
            zelms_ok = zelms_ok && zelms->call(DORV_DRIVE_CALL::SECURE) != 0;
            // Whatever the outcome, the socket is left in its idle state.
            zelms->call(DORV_DRIVE_CALL::END_ADAPTER);
            const SCX_ERROR error = scx_set_parameter(m_context.chain_handle, "E", 255);
            if (error != 0)
                DORV_ALGORITHM::report_jtag_error(error);
            zelms->call(DORV_DRIVE_CALL::RELEASE_HARDWARE);
        }
    }
    if (!zelms_ok)
        return;

    bool chain_changed = false;
    m_result = stage(UNIFIED_CONFIGURATION, &chain_changed);
    if (chain_changed) {
        std::unique_ptr<DORV_JTAG_CHAIN> fresh(new (std::nothrow) DORV_JTAG_CHAIN(*m_context.working_chain));
        if (!fresh)
            dorv_internal_error("jc_ptr", "dorv_engine", __LINE__);
        m_jtag_chain = std::move(fresh);
        m_context.jtag_chain = m_jtag_chain.get();
    }
}

void DORV_FAMILY_DRIVE::shared_jtag_block()
{
    DORV_DRIVE_FAMILY* sram = make(DORV_DRIVE_FAMILY_ID::SRAM);
    if (block_runs(sram))
        m_result = sram_steps(*sram);

    DORV_DRIVE_FAMILY* zelmae = make(DORV_DRIVE_FAMILY_ID::ZELMAE);
    if (zelmae != nullptr) {
        zelmae->call(DORV_DRIVE_CALL::SET_ACTIVE_DEVICE, DORV_DRIVE_ALL, ALL_OPS);
        if (m_result && zelmae->work(ALL_OPS) != 0)
            m_result = zelmae_steps(*zelmae);
    }

    DORV_DRIVE_FAMILY* zelmii = make(DORV_DRIVE_FAMILY_ID::ZELMII);
    if (block_runs(zelmii))
        m_result = zelmii_steps(*zelmii);

    DORV_DRIVE_FAMILY* cpld = make(DORV_DRIVE_FAMILY_ID::CPLD);
    if (block_runs(cpld)) {
        static const STEP steps[] = {
            {DORV_DRIVE_CALL::INIT, ALL_OPS, false},         {DORV_DRIVE_CALL::ERASE, OP_ERASE_OR_PROGRAM, false},
            {DORV_DRIVE_CALL::EXAM, PGM_OP_EXAMINE, true},   {DORV_DRIVE_CALL::BLANK_CHECK, PGM_OP_BLANK_CHECK, true},
            {DORV_DRIVE_CALL::PROGRAM, PGM_OP_PROGRAM, true}, {DORV_DRIVE_CALL::VERIFY, PGM_OP_VERIFY, true},
        };
        run_steps(*cpld, steps, std::size(steps));
    }

    DORV_DRIVE_FAMILY* vanq1 = make(DORV_DRIVE_FAMILY_ID::VANQ1);
    if (vanq1 != nullptr) {
        vanq1->call(DORV_DRIVE_CALL::SET_ACTIVE_DEVICE, DORV_DRIVE_ALL, ALL_OPS);
        if (m_result && vanq1->work(ALL_OPS) != 0)
            m_result = vanq1_steps(*vanq1);
    }

    if (m_revert_ashcombe) {
        DORV_DRIVE_FAMILY* ashcombe = make(DORV_DRIVE_FAMILY_ID::ASHCOMBE);
        if (block_runs(ashcombe)) {
            static const STEP steps[] = {
                {DORV_DRIVE_CALL::INIT, ALL_OPS, false},
                {DORV_DRIVE_CALL::ERASE, OP_ERASE_OR_PROGRAM, false},
                {DORV_DRIVE_CALL::BLANK_CHECK, PGM_OP_BLANK_CHECK, true},
                {DORV_DRIVE_CALL::PROGRAM, PGM_OP_PROGRAM, true},
                {DORV_DRIVE_CALL::EXAM, PGM_OP_EXAMINE, true},
                {DORV_DRIVE_CALL::VERIFY, PGM_OP_VERIFY, true},
            };
            run_steps(*ashcombe, steps, std::size(steps));
        }
    }

    if (m_context.mode == 1) {
        DORV_DRIVE_FAMILY* active_serial = make(DORV_DRIVE_FAMILY_ID::ACTIVE_SERIAL);
        if (block_runs(active_serial)) {
            static const STEP steps[] = {
                {DORV_DRIVE_CALL::INIT, ALL_OPS, false},
                {DORV_DRIVE_CALL::ERASE, OP_ERASE_OR_PROGRAM, false},
                {DORV_DRIVE_CALL::EXAM, PGM_OP_EXAMINE, false},
                {DORV_DRIVE_CALL::BLANK_CHECK, PGM_OP_BLANK_CHECK, false},
                {DORV_DRIVE_CALL::PROGRAM, PGM_OP_PROGRAM, false},
                {DORV_DRIVE_CALL::VERIFY, PGM_OP_VERIFY, false},
            };
            run_steps(*active_serial, steps, std::size(steps));
        }
    }

    shared_end_steps();
}

bool DORV_FAMILY_DRIVE::sram_steps(DORV_DRIVE_FAMILY& sram)
{
    // A failed device lock has already closed what it opened; nothing is left to configure.
    if (sram.call(DORV_DRIVE_CALL::INIT_LOCK_DEVICES) == 0)
        return false;

    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
    bool bypass_needed = false;
    for (u32 position = 0; position < chain.size(); ++position) {
        if (sram.call(DORV_DRIVE_CALL::SET_ACTIVE_DEVICE, position, ALL_OPS) != 0 &&
            chain[position]->osmundves_special_treat(2)) {
            bypass_needed = true;
            break;
        }
    }
    if (bypass_needed) {
        // The oscillator bypass needs the devices closed: touch the first one under the
        // client lock, close everything, switch the bypass off and lock again.
        SCX_OPEN* first = sram.first_open();
        SCX_ERROR error = scx_lock(first, 10000, 0);
        if (error == 0)
            error = scx_unlock(first);
        if (error != 0) {
            DORV_ALGORITHM::report_jtag_error(error);
            return false;
        }
        sram.call(DORV_DRIVE_CALL::UNLOCK_DEVICES, DORV_DRIVE_ALL, 1);
        sram.call(DORV_DRIVE_CALL::INTOSC_BYPASS, DORV_DRIVE_ALL, 0);
        if (sram.call(DORV_DRIVE_CALL::INIT_LOCK_DEVICES) == 0)
            return false;
    }

    sram.call(DORV_DRIVE_CALL::SET_TWO_PASS, DORV_DRIVE_ALL, m_context.two_pass_flag ? 1 : 0);
    const u32 work = sram.work(ALL_OPS);
    return sram.call(DORV_DRIVE_CALL::PROGRAM, DORV_DRIVE_ALL, ALL_OPS) == work;
}

bool DORV_FAMILY_DRIVE::zelmae_steps(DORV_DRIVE_FAMILY& zelmae)
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
    for (u32 position = 0; position < chain.size(); ++position) {
        PGM_CHAIN_ELEMENT* element = chain[position];
        if (!is_zelmae_family(element->get_family()))
            continue;
        // Securing a device from a file also verifies it; the host sees the widened mask.
        if (!element->get_file_path().empty() && element->get_operation_mask() == PGM_OP_SECURE)
            element->set_operation_mask(PGM_OP_SECURE | PGM_OP_VERIFY);
        const u32 mask = element->get_operation_mask();
        if (mask == 0)
            continue;

        bool ok = zelmae.call(DORV_DRIVE_CALL::INIT, position) != 0 &&
                  zelmae.call(DORV_DRIVE_CALL::READ_SILICON_ID, position) == 1;
        if (ok && (mask & OP_ERASE_OR_PROGRAM) != 0)
            ok = zelmae.call(DORV_DRIVE_CALL::ERASE, position) != 0;
        if (ok && (mask & PGM_OP_BLANK_CHECK) != 0)
            ok = zelmae.call(DORV_DRIVE_CALL::BLANK_CHECK, position) == 1;
        if (ok && (mask & PGM_OP_PROGRAM) != 0)
            ok = zelmae.call(DORV_DRIVE_CALL::PROGRAM, position) == 1;
        if (ok && (mask & PGM_OP_EXAMINE) != 0)
            ok = zelmae.call(DORV_DRIVE_CALL::EXAM, position) == 1;
        if (ok && (mask & PGM_OP_VERIFY) != 0) {
            const bool margin = (mask & ~(PGM_OP_VERIFY | PGM_OP_SECURE)) != 0;
            ok = zelmae.call(margin ? DORV_DRIVE_CALL::MARGIN_VERIFY : DORV_DRIVE_CALL::VERIFY, position) == 1;
        }
        if (ok && (mask & PGM_OP_SECURE) != 0)
            ok = zelmae.call(DORV_DRIVE_CALL::SECURE, position) == 1;
        if (!ok)
            return false;
        if ((m_context.hardware_features & SCX_FEATURE_KEEP_DEVICES_OPEN) == 0) {
            zelmae.call(DORV_DRIVE_CALL::SET_ACTIVE_DEVICE, position, ALL_OPS);
            zelmae.call(DORV_DRIVE_CALL::UNLOCK_DEVICES, DORV_DRIVE_ALL, 1);
        }
    }
    return true;
}

bool DORV_FAMILY_DRIVE::zelmii_steps(DORV_DRIVE_FAMILY& zelmii)
{
    static const STEP before_verify[] = {
        {DORV_DRIVE_CALL::INIT, ALL_OPS, false},          {DORV_DRIVE_CALL::ERASE, OP_ERASE_OR_PROGRAM, false},
        {DORV_DRIVE_CALL::EXAM, PGM_OP_EXAMINE, true},    {DORV_DRIVE_CALL::BLANK_CHECK, PGM_OP_BLANK_CHECK, true},
        {DORV_DRIVE_CALL::PROGRAM, PGM_OP_PROGRAM, true},
    };
    if (!run_steps(zelmii, before_verify, std::size(before_verify)))
        return false;

    if (zelmii.work(OP_PROGRAM_OR_VERIFY) != 0) {
        if (cfg_is_on("dorv_zelmii_es_stringent_verify")) {
            // Automotive-grade devices get the two stringent passes; every other device
            // with verify work still gets the normal pass, so no requested verification
            // is skipped.
            const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
            for (u32 position = 0; position < chain.size(); ++position) {
                if (zelmii.work(OP_PROGRAM_OR_VERIFY, position) == 0)
                    continue;
                const PGM_CHAIN_ELEMENT* element = chain[position];
                if (zelmii.call(DORV_DRIVE_CALL::IS_AUTOMOTIVE, position) != 0) {
                    if (element->get_operation_mask() == PGM_OP_VERIFY &&
                        element->get_child_operation_mask(0) == PGM_OP_VERIFY)
                        continue;
                    dorv_debug(2, "Performing stringent margin verify on ZELMII automotive grade device");
                    if (zelmii.call(DORV_DRIVE_CALL::VERIFY, position, ZELMII_VERIFY_STRINGENT_FIRST) != 1 ||
                        zelmii.call(DORV_DRIVE_CALL::VERIFY, position, ZELMII_VERIFY_STRINGENT_SECOND) != 1)
                        return false;
                } else if (zelmii.call(DORV_DRIVE_CALL::VERIFY, position, ZELMII_VERIFY_NORMAL) != 1) {
                    return false;
                }
            }
        } else {
            const u32 work = zelmii.work(OP_PROGRAM_OR_VERIFY);
            if (zelmii.call(DORV_DRIVE_CALL::VERIFY, DORV_DRIVE_ALL, ZELMII_VERIFY_NORMAL) != work)
                return false;
        }
    }

    static const STEP secure[] = {{DORV_DRIVE_CALL::SECURE, PGM_OP_SECURE, true}};
    return run_steps(zelmii, secure, std::size(secure));
}

bool DORV_FAMILY_DRIVE::vanq1_steps(DORV_DRIVE_FAMILY& vanq1)
{
    if (vanq1.call(DORV_DRIVE_CALL::PROBE_ANSWERS) != 0) {
        m_vanq2_probe_answered = true;
        dorv_post(EDORV_UNSUPPORTED_COMPATIBILTY_MODE("VANQ1", "VANQ2"));
        return false;
    }
    vanq1.call(DORV_DRIVE_CALL::SET_ACTIVE_DEVICE, DORV_DRIVE_ALL, ALL_OPS);
    if (vanq1.call(DORV_DRIVE_CALL::STATE_FLAG) == 0)
        return false;
    if (vanq1.call(DORV_DRIVE_CALL::REQUEST_HARDWARE) == 0)
        return false;
    m_vanq1_hardware_requested = true;
    const SCX_ERROR error = scx_set_parameter(m_context.chain_handle, "F", 0);
    if (error != 0) {
        DORV_ALGORITHM::report_jtag_error(error);
        return false;
    }
    if (vanq1.call(DORV_DRIVE_CALL::READ_SILICON_ID) != 1)
        return false;
    static const STEP steps[] = {
        {DORV_DRIVE_CALL::EXAM, PGM_OP_EXAMINE, true},    {DORV_DRIVE_CALL::BLANK_CHECK, PGM_OP_BLANK_CHECK, true},
        {DORV_DRIVE_CALL::PROGRAM, PGM_OP_PROGRAM, true}, {DORV_DRIVE_CALL::VERIFY, PGM_OP_VERIFY, true},
    };
    return run_steps(vanq1, steps, std::size(steps));
}

void DORV_FAMILY_DRIVE::shared_end_steps()
{
    for (DORV_DRIVE_FAMILY_ID id : SHARED_END_ORDER) {
        DORV_DRIVE_FAMILY* family = get(id);
        if (family == nullptr || !m_result)
            continue;
        const u32 work = family->work(ALL_OPS);
        if (work == 0)
            continue;
        m_result = family->call(DORV_DRIVE_CALL::END, DORV_DRIVE_ALL, ALL_OPS) != 0;
        if (m_result && id == DORV_DRIVE_FAMILY_ID::SRAM)
            dorv_post(IDORV_CONFIGURATION_SUCCEEDED(work));
    }
    DORV_DRIVE_FAMILY* vanq1 = get(DORV_DRIVE_FAMILY_ID::VANQ1);
    if (block_runs(vanq1) && !m_vanq2_probe_answered &&
        m_vanq1_hardware_requested) {
        vanq1->call(DORV_DRIVE_CALL::RELEASE_HARDWARE);
        m_vanq1_hardware_requested = false;
    }
}

void DORV_FAMILY_DRIVE::mossgrave_block()
{
    DORV_DRIVE_FAMILY* key = make(DORV_DRIVE_FAMILY_ID::MOSSGRAVE, 1);
    if (block_runs(key)) {
        bool ok = key->call(DORV_DRIVE_CALL::INIT) != 0 &&
                  key->call(DORV_DRIVE_CALL::PROGRAM_EKP_ACTIVATION) != 0;
        key->call(DORV_DRIVE_CALL::END);
        m_result = ok;
    }

    DORV_DRIVE_FAMILY* normal = make(DORV_DRIVE_FAMILY_ID::MOSSGRAVE, 0);
    if (normal == nullptr || !m_result || normal->work(ALL_OPS) == 0)
        return;
    bool ok = normal->call(DORV_DRIVE_CALL::INIT) != 0;
    if (ok) {
        normal->call(DORV_DRIVE_CALL::CHECK_ICB_BACKUP);
        if (normal->call(DORV_DRIVE_CALL::CHECK_POF_SPEEDMODE) != 0) {
            // Loading the speed-mode image is the whole block; end runs when the object goes.
            m_result = normal->call(DORV_DRIVE_CALL::LOAD_SPEEDMODE_IMAGE) != 0;
            return;
        }
        auto asked = [normal](u32 op_mask, u32 row_range) {
            return normal->call(DORV_DRIVE_CALL::CHECK_ACTIVE_DEVICE_OP, DORV_DRIVE_ALL, op_mask, row_range) != 0;
        };
        if (ok && asked(OP_ERASE_OR_PROGRAM, rows(0, 5)))
            ok = normal->call(DORV_DRIVE_CALL::ERASE) != 0;
        if (ok && asked(PGM_OP_BLANK_CHECK, rows(0, 5)))
            ok = normal->call(DORV_DRIVE_CALL::BLANK_CHECK) != 0;
        if (ok && asked(PGM_OP_PROGRAM, rows(1, 5)))
            ok = normal->call(DORV_DRIVE_CALL::PROGRAM_BLOCK, DORV_DRIVE_ALL, 1, 5) != 0;
        if (ok && asked(OP_PROGRAM_OR_VERIFY, rows(0, 5)))
            ok = normal->call(DORV_DRIVE_CALL::VERIFY, DORV_DRIVE_ALL, MOSSGRAVE_VERIFY_PASS) != 0;
        if (ok && asked(PGM_OP_PROGRAM, rows(0, 0)))
            ok = normal->call(DORV_DRIVE_CALL::PROGRAM_BLOCK, DORV_DRIVE_ALL, 0, 0) != 0;
        bool exam_ran = false;
        if (ok && asked(PGM_OP_EXAMINE, rows(0, 5))) {
            exam_ran = true;
            const u32 device_index = normal->call(DORV_DRIVE_CALL::EXAM);
            if (device_index == ~0u) {
                ok = false;
            } else {
                if (device_index >= m_context.working_chain->size())
                    dorv_internal_error("device_index < UINT(this->device_chain().size())", "dorv_engine", __LINE__);
                ok = normal->call(DORV_DRIVE_CALL::SELECT_ACTIVE_DEVICES, device_index) != 0;
            }
        }
        if (!exam_ran || !ok)
            normal->call(DORV_DRIVE_CALL::STEP_ELEMENTS, DORV_DRIVE_ALL, ok ? 1 : 0);
    } else {
        normal->call(DORV_DRIVE_CALL::STEP_ELEMENTS, DORV_DRIVE_ALL, 0);
    }
    normal->call(DORV_DRIVE_CALL::END);
    m_result = ok;
}

void DORV_FAMILY_DRIVE::grd_ashcombe_block()
{
    if (m_revert_ashcombe)
        return;
    DORV_DRIVE_FAMILY* grd = make(DORV_DRIVE_FAMILY_ID::GRD_ASHCOMBE);
    if (grd == nullptr)
        return;
    grd->call(DORV_DRIVE_CALL::SET_ACTIVE_DEVICE, DORV_DRIVE_ALL, ALL_OPS, 1);
    if (!m_result || grd->work(ALL_OPS) == 0)
        return;

    // The probe handle is released whatever happens once it was opened.
    bool ok = grd->call(DORV_DRIVE_CALL::OPEN_CHAIN_PROBE) != 0;
    const bool opened = ok;
    if (ok) {
        const u32 work = grd->work(ALL_OPS);
        ok = grd->call(DORV_DRIVE_CALL::READ_IDCODE_SLD) == work &&
             grd->call(DORV_DRIVE_CALL::CHECK_POF_DEVICE_MATCH) != 0 &&
             grd->call(DORV_DRIVE_CALL::READ_SILICON_ID) == work;
    }
    static const STEP steps[] = {
        {DORV_DRIVE_CALL::ERASE, OP_ERASE_OR_PROGRAM, false}, {DORV_DRIVE_CALL::BLANK_CHECK, PGM_OP_BLANK_CHECK, true},
        {DORV_DRIVE_CALL::PROGRAM, PGM_OP_PROGRAM, true},     {DORV_DRIVE_CALL::EXAM, PGM_OP_EXAMINE, true},
        {DORV_DRIVE_CALL::VERIFY, PGM_OP_VERIFY, true},
    };
    for (u32 pass = 1; pass <= 2 && ok; ++pass) {
        grd->call(DORV_DRIVE_CALL::SET_PASS, DORV_DRIVE_ALL, pass);
        for (const STEP& step : steps) {
            const u32 work = grd->call(DORV_DRIVE_CALL::SET_ACTIVE_DEVICE, DORV_DRIVE_ALL, step.gate, 1);
            if (work == 0)
                continue;
            const u32 answer = grd->call(step.call);
            ok = step.counts ? answer == work : answer != 0;
            if (!ok)
                break;
        }
        if (ok)
            ok = grd->call(DORV_DRIVE_CALL::END) != 0;
    }
    if (opened)
        grd->call(DORV_DRIVE_CALL::CLOSE_CHAIN_PROBE);
    m_result = ok;
}

void DORV_FAMILY_DRIVE::soft_cpu_flash_block()
{
    if (!m_result)
        return;
    m_result = stage(UNIFIED_SDM_QSPI_FLASH) && stage(UNIFIED_SDM_SDMMC_FLASH);
    DORV_DRIVE_FAMILY* ufp = make(DORV_DRIVE_FAMILY_ID::SOFT_CPU_FLASH);
    if (ufp != nullptr && m_result) {
        bool previous = true;
        for (u32 position = 0; position < m_context.working_chain->size(); ++position) {
            if (ufp->call(DORV_DRIVE_CALL::HAS_UFP_CHILD, position) == 0)
                continue;
            previous = ufp->call(DORV_DRIVE_CALL::DO_UFP, position, previous ? 1 : 0) != 0;
            if (!previous) {
                m_result = false;
                break;
            }
        }
    }
    if (m_result)
        m_result = stage(UNIFIED_SFL_FLASH);
}

void DORV_FAMILY_DRIVE::sfl_block()
{
    if (!m_families.has(DORV_DRIVE_FAMILY_ID::SFL) || !m_result)
        return;
    std::vector<PGM_CHAIN_ELEMENT*>* view = DORV_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(
        SFL_VIEW_CLIENT, m_context.working_chain, m_context.chain_handle);
    DORV_DRIVE_CONTEXT context = m_context;
    context.dummy_view = view;
    std::unique_ptr<DORV_DRIVE_FAMILY> sfl = m_families.make(DORV_DRIVE_FAMILY_ID::SFL, context);

    if (sfl != nullptr) {
        const u32 setting = static_cast<u32>(cfg_get_user_ini_int_value(SFL_SETTING));
        const bool write_back = setting != 0 && (setting & SFL_SETTING_WRITE_BACK) != 0;
        m_result = sfl->call(DORV_DRIVE_CALL::CHECK_FLASH_DEVICES) != 0;
        if (m_result && write_back && sfl->work(ALL_OPS) != 0) {
            const std::string name = sfl->text(DORV_DRIVE_CALL::READ_FLASH_NAME, 0);
            const auto* row = std::find_if(std::begin(SFL_FLASH_SIZE_CODES), std::end(SFL_FLASH_SIZE_CODES),
                                           [&name](const FLASH_SIZE_CODE& c) { return name == c.name; });
            // A flash without a size code leaves the setting as it was.
            if (row != std::end(SFL_FLASH_SIZE_CODES)) {
                const u32 value = (setting & ~SFL_SETTING_SIZE_MASK) | row->code << SFL_SETTING_SIZE_SHIFT;
                dorv_debug(2, "%d", SFL_SETTING_SIZE_MASK);
                cfg_set_user_ini_int_value(SFL_SETTING, static_cast<i32>(value));
                cfg_write_user_ini_file();
            }
        }
        if (m_result && sfl->work(ALL_OPS) != 0) {
            dorv_post(IDORV_ENGINE_INFO("Start Serial Flash Loader programming"));
            static const STEP steps[] = {
                {DORV_DRIVE_CALL::INIT, ALL_OPS, false},
                {DORV_DRIVE_CALL::ERASE, OP_ERASE_OR_PROGRAM, false},
                {DORV_DRIVE_CALL::EXAM, PGM_OP_EXAMINE, true},
                {DORV_DRIVE_CALL::BLANK_CHECK, PGM_OP_BLANK_CHECK, true},
                {DORV_DRIVE_CALL::PROGRAM, PGM_OP_PROGRAM, true},
                {DORV_DRIVE_CALL::VERIFY, PGM_OP_VERIFY, true},
            };
            run_steps(*sfl, steps, std::size(steps));
            sfl->call(DORV_DRIVE_CALL::END);
            dorv_post(IDORV_ENGINE_INFO("End Serial Flash Loader programming"));
        }
    }
    // The loader keeps a pointer to the view: it goes first.
    sfl.reset();
    DORV_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(view);
}

void DORV_FAMILY_DRIVE::qpfl_block()
{
    DORV_DRIVE_FAMILY* qpfl = make(DORV_DRIVE_FAMILY_ID::QPFL);
    if (qpfl == nullptr || !m_result || qpfl->work(ALL_OPS) == 0)
        return;
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
    for (u32 index = 0; index < chain.size() && m_result; ++index) {
        if (qpfl->work(ALL_OPS, index) == 0)
            continue;
        if (qpfl->call(DORV_DRIVE_CALL::SET_ACTIVE_DEVICE, index, QPFL_SELECT_MASK) == 0)
            continue;
        bool ok = qpfl->call(DORV_DRIVE_CALL::INIT, index) != 0;
        auto select = [&](u32 op_mask) {
            return ok && qpfl->work(op_mask, index) != 0 &&
                   qpfl->call(DORV_DRIVE_CALL::SET_ACTIVE_DEVICE, index, op_mask) != 0;
        };
        if (select(OP_ERASE_OR_PROGRAM))
            ok = qpfl->call(DORV_DRIVE_CALL::ERASE, index) != 0;
        if (select(PGM_OP_EXAMINE)) {
            if (qpfl->call(DORV_DRIVE_CALL::TOTAL_ACTIVE) != 1)
                dorv_internal_error("this->get_total_active() == 1", "dorv_engine", __LINE__);
            dorv_post(IDORV_PERFORMING_EXAMINE_ON_DEVICE(index + 1));
            GEN_STOPWATCH watch;
            ok = qpfl->call(DORV_DRIVE_CALL::EXAM, index) == 1;
            dorv_debug(2, "Complete QPFL exam in %d seconds at device %d", static_cast<int>(watch.elapsed_seconds()),
                       static_cast<int>(index + 1));
        }
        if (select(PGM_OP_BLANK_CHECK)) {
            qpfl->call(DORV_DRIVE_CALL::SET_ON_CHIP_VERIFY, index,
                       cfg_user_ini_is_on(QPFL_ON_CHIP_VERIFY_SETTING, false) ? 1 : 0);
            dorv_post(IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(index + 1));
            GEN_STOPWATCH watch;
            ok = qpfl->call(DORV_DRIVE_CALL::BLANK_CHECK, index) != 0;
            dorv_debug(2, "Complete QPFL blank-check in %d seconds at device %d",
                       static_cast<int>(watch.elapsed_seconds()), static_cast<int>(index + 1));
        }
        if (select(PGM_OP_PROGRAM))
            ok = qpfl->call(DORV_DRIVE_CALL::PROGRAM, index) != 0;
        if (select(PGM_OP_VERIFY))
            ok = qpfl->call(DORV_DRIVE_CALL::VERIFY, index) != 0;
        if (qpfl->call(DORV_DRIVE_CALL::SET_ACTIVE_DEVICE, index, QPFL_SELECT_MASK) == 0)
            dorv_internal_error("this->set_active_device(DEFAULT_STATE, i, 0x8F)", "dorv_engine", __LINE__);
        qpfl->call(DORV_DRIVE_CALL::RELEASE_NODE, index);
        m_result = ok;
    }
}

namespace {

// Times the steps of one NAND or parallel flash loader run and writes them as debug lines.
struct LOADER_TIMES {
    double init = 0, erase = 0, exam = 0, blank = 0, program = 0, verify = 0, release = 0;
    bool erase_asked = false, exam_asked = false, blank_asked = false, program_asked = false, verify_asked = false;

    void write(const char* prefix, const char* unit, double overall) const
    {
        auto line = [&](const char* label, double seconds) {
            dorv_debug(2, "%s", dorv_format_to_string("%s %s: %.3f%s", prefix, label, seconds, unit).c_str());
        };
        line("initialization time    ", init);
        if (erase_asked)
            line("flash erasure time     ", erase);
        if (exam_asked)
            line("flash examination time ", exam);
        if (blank_asked)
            line("flash blank check time ", blank);
        if (program_asked)
            line("flash programming time ", program);
        if (verify_asked)
            line("flash verification time", verify);
        line("release time           ", release);
        line("overall operation time ", overall);
    }
};

// Runs one timed step when work is asked; false ends the run.
template <typename FN>
bool timed(bool& asked, double& seconds, bool ok, bool wanted, FN&& fn)
{
    if (!ok || !wanted)
        return ok;
    asked = true;
    GEN_STOPWATCH watch;
    const bool result = fn();
    seconds = watch.elapsed_seconds();
    return result;
}

// The positions a counting object recorded, each once.
std::vector<u32> recorded_positions(DORV_DRIVE_FAMILY& counter)
{
    std::vector<u32> positions;
    const u32 n = counter.call(DORV_DRIVE_CALL::POSITIONS);
    for (u32 i = 0; i < n; ++i) {
        const u32 position = counter.call(DORV_DRIVE_CALL::POSITION, i);
        if (std::find(positions.begin(), positions.end(), position) == positions.end())
            positions.push_back(position);
    }
    return positions;
}

// A timed loader run over dev: init, the steps (each gated and timed by itself, none
// after a failure), end whatever happened, then the timing lines.
template <typename STEPS>
bool run_timed_loader(DORV_DRIVE_FAMILY& loader, u32 dev, const char* name, const char* unit, STEPS&& steps)
{
    LOADER_TIMES t;
    GEN_STOPWATCH overall;
    bool ok;
    {
        GEN_STOPWATCH watch;
        ok = loader.call(DORV_DRIVE_CALL::INIT, dev) != 0;
        t.init = watch.elapsed_seconds();
    }
    ok = steps(t, ok);
    {
        GEN_STOPWATCH watch;
        const bool ended = loader.call(DORV_DRIVE_CALL::END, dev) != 0;
        ok = ok && ended;
        t.release = watch.elapsed_seconds();
    }
    t.write(name, unit, overall.elapsed_seconds());
    return ok;
}

// One NAND flash loader run over dev (one position, or all).
bool run_npfl(DORV_DRIVE_FAMILY& npfl, u32 dev)
{
    return run_timed_loader(npfl, dev, "NPFL", " sec", [&](LOADER_TIMES& t, bool ok) {
        const bool program_asked = npfl.work(PGM_OP_PROGRAM, dev) != 0;
        ok = timed(t.erase_asked, t.erase, ok, npfl.work(OP_ERASE_OR_PROGRAM, dev) != 0,
                   [&] { return npfl.call(DORV_DRIVE_CALL::ERASE, dev, program_asked ? 1 : 0) != 0; });
        ok = timed(t.exam_asked, t.exam, ok, npfl.work(PGM_OP_EXAMINE, dev) != 0,
                   [&] { return npfl.call(DORV_DRIVE_CALL::VERIFY, dev, 0, 1) != 0; });
        ok = timed(t.blank_asked, t.blank, ok, npfl.work(PGM_OP_BLANK_CHECK, dev) != 0,
                   [&] { return npfl.call(DORV_DRIVE_CALL::VERIFY, dev, 0, 0) != 0; });
        ok = timed(t.program_asked, t.program, ok, program_asked,
                   [&] { return npfl.call(DORV_DRIVE_CALL::PROGRAM, dev) != 0; });
        return timed(t.verify_asked, t.verify, ok, npfl.work(PGM_OP_VERIFY, dev) != 0,
                     [&] { return npfl.call(DORV_DRIVE_CALL::VERIFY, dev, 1, 0) != 0; });
    });
}

// One parallel flash loader run for one position.
bool run_pfl(DORV_DRIVE_FAMILY& pfl, u32 position)
{
    return run_timed_loader(pfl, position, "PFL", "", [&](LOADER_TIMES& t, bool ok) {
        auto counted = [&](DORV_DRIVE_CALL call, u32 op_mask) {
            return pfl.call(call, position) == pfl.work(op_mask, position);
        };
        ok = timed(t.erase_asked, t.erase, ok, pfl.work(OP_ERASE_OR_PROGRAM, position) != 0,
                   [&] { return counted(DORV_DRIVE_CALL::ERASE, OP_ERASE_OR_PROGRAM); });
        ok = timed(t.exam_asked, t.exam, ok, pfl.work(PGM_OP_EXAMINE, position) != 0,
                   [&] { return pfl.call(DORV_DRIVE_CALL::EXAM, position) == 1; });
        ok = timed(t.blank_asked, t.blank, ok, pfl.work(PGM_OP_BLANK_CHECK, position) != 0,
                   [&] { return counted(DORV_DRIVE_CALL::BLANK_CHECK, PGM_OP_BLANK_CHECK); });
        ok = timed(t.program_asked, t.program, ok, pfl.work(PGM_OP_PROGRAM, position) != 0,
                   [&] { return counted(DORV_DRIVE_CALL::PROGRAM, PGM_OP_PROGRAM); });
        return timed(t.verify_asked, t.verify, ok, pfl.work(PGM_OP_VERIFY, position) != 0,
                     [&] { return counted(DORV_DRIVE_CALL::VERIFY, PGM_OP_VERIFY); });
    });
}

}  // namespace

void DORV_FAMILY_DRIVE::npfl_block()
{
    DORV_DRIVE_FAMILY* counter = make(DORV_DRIVE_FAMILY_ID::NPFL, 0);
    if (counter == nullptr || !m_result)
        return;
    const std::vector<u32> positions = recorded_positions(*counter);
    if (positions.size() == 1) {
        m_result = run_npfl(*counter, DORV_DRIVE_ALL);
        return;
    }
    for (u32 position : positions) {
        if (!m_result)
            break;
        DORV_DRIVE_CONTEXT context = m_context;
        context.variant = 1;
        context.position = position;
        std::unique_ptr<DORV_DRIVE_FAMILY> npfl = m_families.make(DORV_DRIVE_FAMILY_ID::NPFL, context);
        m_result = npfl != nullptr && run_npfl(*npfl, position);
    }
}

void DORV_FAMILY_DRIVE::pfl_block()
{
    DORV_DRIVE_FAMILY* counter = make(DORV_DRIVE_FAMILY_ID::PFL, 0);
    if (counter == nullptr || !m_result)
        return;
    for (u32 position : recorded_positions(*counter)) {
        if (!m_result)
            break;
        DORV_DRIVE_CONTEXT context = m_context;
        context.variant = 1;
        context.position = position;
        std::unique_ptr<DORV_DRIVE_FAMILY> pfl = m_families.make(DORV_DRIVE_FAMILY_ID::PFL, context);
        m_result = pfl != nullptr && run_pfl(*pfl, position);
    }
}

void DORV_FAMILY_DRIVE::pr_block()
{
    if (m_result)
        m_result = stage(UNIFIED_PARTIAL_RECONFIGURATION);
    DORV_DRIVE_FAMILY* counter = make(DORV_DRIVE_FAMILY_ID::PR, 0);
    if (counter == nullptr || !m_result)
        return;
    for (u32 position : recorded_positions(*counter)) {
        if (!m_result)
            break;
        DORV_DRIVE_CONTEXT context = m_context;
        context.variant = 1;
        context.position = position;
        std::unique_ptr<DORV_DRIVE_FAMILY> pr = m_families.make(DORV_DRIVE_FAMILY_ID::PR, context);
        if (pr == nullptr) {
            m_result = false;
            break;
        }
        GEN_STOPWATCH overall;
        GEN_STOPWATCH watch;
        bool ok = pr->call(DORV_DRIVE_CALL::INIT, position) != 0;
        const double init_time = watch.elapsed_seconds();
        watch.restart();
        if (ok)
            ok = pr->call(DORV_DRIVE_CALL::PROGRAM, position) != 0;
        const double program_time = watch.elapsed_seconds();
        watch.restart();
        const bool released = pr->call(DORV_DRIVE_CALL::RELEASE_NODE, position) != 0;
        const double release_time = watch.elapsed_seconds();
        dorv_debug(2, "PR initialization time : %.3f sec", init_time);
        dorv_debug(2, "PR programming time : %.3f sec", program_time);
        dorv_debug(2, "PR release time : %.3f sec", release_time);
        dorv_debug(2, "PR overall operation time : %.3f sec", overall.elapsed_seconds());
        m_result = ok && released;
    }
}

void DORV_FAMILY_DRIVE::ekp_block()
{
    DORV_DRIVE_FAMILY* ekp = make(DORV_DRIVE_FAMILY_ID::EKP);
    if (ekp == nullptr || !m_result)
        return;
    const u32 work = ekp->work(ALL_OPS);
    if (work == 0)
        return;
    m_result = ekp->call(DORV_DRIVE_CALL::PROGRAM, DORV_DRIVE_ALL, ALL_OPS) == work &&
               ekp->call(DORV_DRIVE_CALL::END, DORV_DRIVE_ALL, ALL_OPS) != 0;
}

void DORV_FAMILY_DRIVE::closing_stages()
{
    for (u32 engine_type : UNIFIED_CLOSING_STAGES) {
        if (!m_result)
            return;
        m_result = stage(engine_type);
    }
}

void DORV_FAMILY_DRIVE::outcome()
{
    if (DORV_DRIVE_FAMILY* unified = get(DORV_DRIVE_FAMILY_ID::UNIFIED))
        unified->call(DORV_DRIVE_CALL::REMOVE_ELEMENTS);
    if (m_result) {
        dorv_post(IDORV_OPERATION_SUCCEEDED());
        return;
    }
    for (DORV_DRIVE_FAMILY_ID id : CLOSING_ORDER)
        if (DORV_DRIVE_FAMILY* family = get(id))
            family->call(DORV_DRIVE_CALL::UNLOCK_DEVICES, DORV_DRIVE_ALL, 1);
    // A chain lock taken for VANQ1 is given back whatever failed after it.
    if (m_vanq1_hardware_requested) {
        if (DORV_DRIVE_FAMILY* vanq1 = get(DORV_DRIVE_FAMILY_ID::VANQ1))
            vanq1->call(DORV_DRIVE_CALL::RELEASE_HARDWARE);
        m_vanq1_hardware_requested = false;
    }
    if (m_context.programmer->get_user_stop())
        dorv_post(IDORV_OPERATION_CANCELLED());
    else
        dorv_post(EDORV_OPERATION_FAILED());
}
