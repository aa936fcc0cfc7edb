// The per-family drive: the fixed order of the family blocks, the step gates, the
// result rule, the closing of open devices on failure and the outcome message.
#include "engine/dorv_family_drive.h"
#include "engine/dorv_run_nesting.h"

#include "base_general/gen_stopwatch.h"
#include "base_settings/cfg_settings.h"
#include "engine/dorv_algorithm.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_devices/pgmdev_flash_manager.h"
#include "prog_fileio/pgm_chain_element.h"
#include "scan_client/scan_client.h"
#include "scan_client/scx_scoped_lock.h"

#include <algorithm>
#include <new>

namespace {

// Two uses meet in this mask: work(ALL_OPS) asks whether a family has anything to do, and a step
// gated by ALL_OPS is an init step, which step_operation credits with no operation.
constexpr u32 ALL_OPS = ~0u;
constexpr u32 OP_ERASE_OR_PROGRAM = PGM_OP_ERASE | PGM_OP_PROGRAM;  // programming implies erasing first
// The verify gate is wider than the verify request, so a device that asks just to be programmed
// still has verify work. Used by the ZELMII and MOSSGRAVE blocks; other blocks gate their verify
// by PGM_OP_VERIFY alone.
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

// The rows of the MOSSGRAVE row table: 0 the whole device, 1..5 the flash blocks.
constexpr u32 MOSSGRAVE_FIRST_ROW = 0;
constexpr u32 MOSSGRAVE_FIRST_BLOCK = 1;
constexpr u32 MOSSGRAVE_LAST_ROW = 5;

// User setting 93: bit 0x400 asks for the flash-size write-back into bits 11..13.
constexpr u32 SFL_SETTING = 93;
constexpr u32 SFL_SETTING_WRITE_BACK = 0x400;
constexpr u32 SFL_SETTING_SIZE_MASK = 0x3800;
constexpr u32 SFL_SETTING_SIZE_SHIFT = 11;
constexpr const char* SFL_VIEW_CLIENT = "SFL Japi Engine";
constexpr u32 QPFL_ON_CHIP_VERIFY_SETTING = 81;

bool is_zelmae_family(u32 family) { return family == 44 || family == 46 || family == 47; }

// The operation a step gated by op_mask performs: the erase step is gated by erase or
// program, the verify after programming by program or verify; init performs none.
u32 step_operation(u32 op_mask)
{
    // This test has to come first and by equality: ALL_OPS contains the bits of the other masks,
    // so falling through to the last line would credit an init step with each operation in
    // OPERATIONS.
    if (op_mask == ALL_OPS)
        return 0;
    if (op_mask == OP_ERASE_OR_PROGRAM)
        return PGM_OP_ERASE;
    // Programming is left out on purpose: the step that programs earns that credit itself, and the
    // verify after it must not hide a programming step that was skipped.
    if (op_mask == OP_PROGRAM_OR_VERIFY)
        return PGM_OP_VERIFY;
    // Single-bit gates end here and stand for themselves, for example PGM_OP_EXAMINE gives
    // PGM_OP_EXAMINE as long as it is one of the OPERATIONS bits.
    return op_mask & DORV_PERFORMED_WORK::OPERATIONS;
}

// Single bits, because counted_operations asks the family about one operation at a time; a
// combined mask here would make two operations look like one credit.
constexpr u32 EACH_OPERATION[] = {PGM_OP_PROGRAM, PGM_OP_VERIFY, PGM_OP_BLANK_CHECK,
                                  PGM_OP_EXAMINE, PGM_OP_SECURE,  PGM_OP_ERASE};

}  // namespace

// The enum value is the index into the table, so the names must stand in the order of
// DORV_DRIVE_FAMILY_ID. An id at or past COUNT gives "?".
const char* dorv_drive_family_name(DORV_DRIVE_FAMILY_ID id)
{
    static constexpr const char* names[] = {
        "UNIFIED", "ZELMS",     "SRAM",         "ZELMAE",         "ZELMII", "CPLD",
        "VANQ1",   "ASHCOMBE",  "ACTIVE_SERIAL", "MOSSGRAVE",     "GRD_ASHCOMBE",
        "SOFT_CPU_FLASH", "SFL", "QPFL",        "NPFL",           "PFL",    "PR",
        "EKP",
    };
    // Catches a family added to the enum but not to the table, or the reverse. It compares the
    // number of entries, so two swapped names would still pass.
    static_assert(std::size(names) == static_cast<u32>(DORV_DRIVE_FAMILY_ID::COUNT));
    const u32 i = static_cast<u32>(id);
    return i < std::size(names) ? names[i] : "?";
}

// Registers the maker and the predicate together; a second registration of the same id replaces
// both. An id outside the table is ignored.
void DORV_DRIVE_FAMILIES::set_any(DORV_DRIVE_FAMILY_ID id, ANY_MAKER maker, SERVES serves)
{
    const u32 i = static_cast<u32>(id);
    if (i < std::size(m_makers)) {
        m_makers[i] = std::move(maker);
        m_serves[i] = std::move(serves);
    }
}

bool DORV_DRIVE_FAMILIES::serves(DORV_DRIVE_FAMILY_ID id, u32 device_family) const
{
    // A family registered without a predicate takes nothing: claiming every device
    // family would let an element no algorithm takes pass the refusal.
    const u32 i = static_cast<u32>(id);
    // has(id) stands first because it holds the range check that keeps m_serves[i] inside the
    // array, and the predicate is tested for being set before it is called.
    return has(id) && m_serves[i] && m_serves[i](device_family);
}

// True when at least one registered family takes the device family, whatever the mode or settings
// of a run. Going through the overload above keeps the rule that a family without a predicate
// takes nothing.
bool DORV_DRIVE_FAMILIES::serves(u32 device_family) const
{
    for (u32 i = 0; i < std::size(m_makers); ++i)
        if (serves(static_cast<DORV_DRIVE_FAMILY_ID>(i), device_family))
            return true;
    return false;
}

bool DORV_DRIVE_FAMILIES::has(DORV_DRIVE_FAMILY_ID id) const
{
    const u32 i = static_cast<u32>(id);
    return i < std::size(m_makers) && static_cast<bool>(m_makers[i]);
}

// A null result means that the family is not registered, and most callers then treat its block as
// having nothing to do. A maker may also give null, so callers test the object itself.
std::unique_ptr<DORV_FAMILY_PORT> DORV_DRIVE_FAMILIES::make_any(DORV_DRIVE_FAMILY_ID id,
                                                                 const DORV_DRIVE_CONTEXT& context) const
{
    if (!has(id))
        return nullptr;
    return m_makers[static_cast<u32>(id)](context);
}

const DORV_DRIVE_FAMILIES& DORV_DRIVE_FAMILIES::builtin()
{
    // Built by the lambda on the first call and shared by later ones. The language guarantees one
    // initialisation of a local static even when threads meet here, and the object is const
    // afterwards.
    static const DORV_DRIVE_FAMILIES families = [] {
        DORV_DRIVE_FAMILIES f;
        dorv_register_builtin_drive_families(f);
        return f;
    }();
    return families;
}

// The context is the drive's own copy, but the JTAG chain stays a reference to the caller's owner,
// since the run may replace the chain. The raw pointer in the context has to be renewed whenever
// that owner changes.
DORV_FAMILY_DRIVE::DORV_FAMILY_DRIVE(const DORV_DRIVE_FAMILIES& families, DORV_DRIVE_CONTEXT context,
                                     std::unique_ptr<DORV_JTAG_CHAIN>& jtag_chain)
    : m_families(families), m_context(context), m_jtag_chain(jtag_chain)
{
    m_context.jtag_chain = m_jtag_chain.get();
}

// Destroys the family objects in the reverse of the order they were made, one at a time. Leaving
// it to the container's own destructor would not promise that order.
DORV_FAMILY_DRIVE::~DORV_FAMILY_DRIVE()
{
    while (!m_objects.empty())
        m_objects.pop_back();
}

// Makes a family object and keeps it in m_objects, so the returned pointer stays good until the
// drive goes and get() can find the object later for its end steps and for closing. It returns
// null when the family gives no object. The context is copied at the call, so an object made after
// the chain was replaced gets the new chain.
template <typename PORT>
PORT* DORV_FAMILY_DRIVE::make(u32 variant)
{
    DORV_DRIVE_CONTEXT context = m_context;
    context.variant = variant;
    std::unique_ptr<PORT> object = m_families.make<PORT>(context);
    if (!object)
        return nullptr;
    PORT* port = object.get();
    m_objects.emplace_back(PORT::ID, std::move(object));
    return port;
}

// Makes a fresh object for each position with variant 1, runs it and destroys it before the next
// one is made. These objects do not go into m_objects, so run must finish and release what it
// opened. The first failure stops the loop, an object that can't be made counts as a failure, and
// an empty list leaves m_result as it was.
template <typename PORT, typename RUN>
void DORV_FAMILY_DRIVE::per_position(const std::vector<u32>& positions, RUN&& run)
{
    for (u32 position : positions) {
        if (!m_result)
            return;
        DORV_DRIVE_CONTEXT context = m_context;
        context.variant = 1;
        context.position = position;
        std::unique_ptr<PORT> object = m_families.make<PORT>(context);
        m_result = object != nullptr && run(*object, position);
    }
}

// Finds an object that make() stored, or null when the block that makes it has not run or the
// family is not registered. With two objects of one id, as for MOSSGRAVE, the one made first is
// returned. The cast holds because make() stores the object under its own PORT::ID.
template <typename PORT>
PORT* DORV_FAMILY_DRIVE::get() const
{
    for (const auto& [id, object] : m_objects)
        if (id == PORT::ID)
            return static_cast<PORT*>(object.get());
    return nullptr;
}

// The common gate of a block. The order matters: a null family is caught first, and after a
// failure the family is not even asked for its work.
bool DORV_FAMILY_DRIVE::block_runs(DORV_FAMILY_PORT* family) const
{
    return family != nullptr && m_result && family->work(ALL_OPS) != 0;
}

// Turns positions into elements: those where the family counts work for op_mask, limited to dev
// unless it is DORV_DRIVE_ALL. Call it before the step, so that the credit rests on what was
// counted when the step began.
template <typename FAMILY>
std::vector<const PGM_CHAIN_ELEMENT*> DORV_FAMILY_DRIVE::elements_with_work(FAMILY& family, u32 op_mask, u32 dev)
{
    // A family's positions make sense just in the chain it counts over. While the serial flash
    // loader runs, that is the view with dummy positions: in a view of A, dummy, B the loader's
    // position 2 is B, which is position 1 of the working chain.
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = m_step_chain != nullptr ? *m_step_chain : *m_context.working_chain;
    std::vector<const PGM_CHAIN_ELEMENT*> elements;
    for (u32 position = 0; position < chain.size(); ++position)
        if ((dev == DORV_DRIVE_ALL || dev == position) && family.work(op_mask, position) != 0)
            elements.push_back(chain[position]);
    return elements;
}

// Lists the work as pairs, so an element that asks for programming and verifying appears twice.
// Blocks that do their work in one go take this list before they start and credit it whole after
// success.
template <typename FAMILY>
std::vector<std::pair<const PGM_CHAIN_ELEMENT*, u32>> DORV_FAMILY_DRIVE::counted_operations(FAMILY& family, u32 dev)
{
    std::vector<std::pair<const PGM_CHAIN_ELEMENT*, u32>> counted;
    for (u32 operation : EACH_OPERATION)
        for (const PGM_CHAIN_ELEMENT* element : elements_with_work(family, operation, dev))
            counted.emplace_back(element, operation);
    return counted;
}

// Credits feed the check at the end of run(), so a missing credit turns a finished run into a
// failure, and a credit for work not done would hide the gap. Without m_work nothing is recorded.
void DORV_FAMILY_DRIVE::credit(const std::vector<const PGM_CHAIN_ELEMENT*>& elements, u32 operations)
{
    if (m_work)
        for (const PGM_CHAIN_ELEMENT* element : elements)
            m_work->performed(element, operations);
}

void DORV_FAMILY_DRIVE::credit(const std::vector<std::pair<const PGM_CHAIN_ELEMENT*, u32>>& counted)
{
    if (m_work)
        for (const auto& [element, operation] : counted)
            m_work->performed(element, operation);
}

// A step is credited with its operation at the elements where the family counted
// that work, and only when it did all of it.
template <typename FAMILY, typename STEP>
bool DORV_FAMILY_DRIVE::counted_step(FAMILY& family, u32 op_mask, STEP&& step)
{
    // After a failure the step is neither counted nor run, which lets callers write their steps
    // one after the other without looking at the results between them.
    if (!m_result)
        return false;
    const u32 work = family.work(op_mask);
    if (work != 0) {
        const std::vector<const PGM_CHAIN_ELEMENT*> elements = elements_with_work(family, op_mask);
        // The step answers how many pieces of work it did. With work 3 and an answer of 2,
        // m_result becomes false and none of the elements is credited, not even those that were
        // done. With work 0 the step is not called and the result stays good.
        m_result = static_cast<u32>(step(family)) == work;
        if (m_result)
            credit(elements, step_operation(op_mask));
    }
    return m_result;
}

// The counterpart of counted_step for steps that answer yes or no. A non-zero answer is success,
// so use counted_step where a partial count has to fail the run.
template <typename FAMILY, typename STEP>
bool DORV_FAMILY_DRIVE::bool_step(FAMILY& family, u32 op_mask, STEP&& step)
{
    if (!m_result)
        return false;
    if (family.work(op_mask) != 0) {
        const std::vector<const PGM_CHAIN_ELEMENT*> elements = elements_with_work(family, op_mask);
        m_result = static_cast<bool>(step(family));
        if (m_result)
            credit(elements, step_operation(op_mask));
    }
    return m_result;
}

// A unified stage; without the unified family there are no unified elements and
// every stage has nothing to do.
bool DORV_FAMILY_DRIVE::stage(u32 engine_type, bool* chain_changed)
{
    // Cleared before anything else, so the caller reads a defined value even when there is no
    // unified family and the next test returns early.
    if (chain_changed != nullptr)
        *chain_changed = false;
    DORV_UNIFIED_PORT* unified = get<DORV_UNIFIED_PORT>();
    if (unified == nullptr)
        return true;
    return unified->program(engine_type, chain_changed);
}

namespace {

// The 0x200 bit is masked out of the element's own mask, so an element with just that bit asks for
// nothing, while 0x200 together with another bit does. Child masks are taken as they are, and one
// non-zero child is enough.
bool asks_for_work(const PGM_CHAIN_ELEMENT& element)
{
    if ((element.get_operation_mask() & ~OP_IGNORED) != 0)
        return true;
    return std::any_of(element.children().begin(), element.children().end(),
                       [](const PGM_CHILD_ELEMENT& child) { return child.operation_mask != 0; });
}

}  // namespace

// An element that asks for work (itself or through a child) that no family of this
// build does would otherwise be passed over by every block and the operation reported
// as done: refuse it before anything runs. A family does an element's work when it
// may take the element's device family and its object, made only to count, finds
// work at the element's position; families whose block does not run in this mode or
// with these settings do nothing.
bool DORV_FAMILY_DRIVE::every_element_served()
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
    const bool mode_1 = m_context.mode == 1;
    // Repeats the conditions under which run() and its blocks use each family. The two must change
    // together: a family reported here but not run lets its elements past the refusal, and one run
    // but not reported gets its elements refused.
    auto runs_here = [&](DORV_DRIVE_FAMILY_ID id) {
        switch (id) {
        case DORV_DRIVE_FAMILY_ID::ASHCOMBE:
            return m_revert_ashcombe;
        case DORV_DRIVE_FAMILY_ID::GRD_ASHCOMBE:
            return !m_revert_ashcombe;
        case DORV_DRIVE_FAMILY_ID::ACTIVE_SERIAL:
            return mode_1;
        case DORV_DRIVE_FAMILY_ID::SOFT_CPU_FLASH:
        case DORV_DRIVE_FAMILY_ID::SFL:
        case DORV_DRIVE_FAMILY_ID::QPFL:
        case DORV_DRIVE_FAMILY_ID::NPFL:
        case DORV_DRIVE_FAMILY_ID::PFL:
        case DORV_DRIVE_FAMILY_ID::PR:
            return !mode_1;
        default:
            return true;
        }
    };

    // The counting objects, made when an element first needs them.
    constexpr u32 N_FAMILIES = static_cast<u32>(DORV_DRIVE_FAMILY_ID::COUNT);
    std::vector<std::unique_ptr<DORV_FAMILY_PORT>> counters[N_FAMILIES];
    // Remembers that a family was tried, apart from whether it gave an object. Without it, a
    // family whose maker gives null would be asked again for each further element.
    bool made[N_FAMILIES] = {};
    std::vector<PGM_CHAIN_ELEMENT*>* dummy_view = nullptr;
    // Gives the counting objects of a family, built on first use and kept for the remaining
    // elements. For SFL it also builds the view with dummy positions, which has to exist before
    // the loader object that refers to it.
    auto counters_of = [&](DORV_DRIVE_FAMILY_ID id) -> std::vector<std::unique_ptr<DORV_FAMILY_PORT>>& {
        const u32 i = static_cast<u32>(id);
        if (!made[i]) {
            made[i] = true;
            DORV_DRIVE_CONTEXT context = m_context;
            // Marks the object as made just to count work; it is destroyed before the first block
            // runs, and the blocks make their own.
            context.counting_only = true;
            if (id == DORV_DRIVE_FAMILY_ID::SFL) {
                dummy_view = DORV_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(
                    SFL_VIEW_CLIENT, m_context.working_chain, m_context.chain_handle);
                context.dummy_view = dummy_view;
            }
            // MOSSGRAVE works as two instances: key programming (1) and normal (0).
            const u32 n_variants = id == DORV_DRIVE_FAMILY_ID::MOSSGRAVE ? 2 : 1;
            for (u32 variant = 0; variant < n_variants; ++variant) {
                context.variant = variant;
                if (std::unique_ptr<DORV_FAMILY_PORT> counter = m_families.make_any(id, context))
                    counters[i].push_back(std::move(counter));
            }
        }
        return counters[i];
    };
    auto has_work = [&](u32 position) {
        const PGM_CHAIN_ELEMENT* element = chain[position];
        for (u32 i = 0; i < N_FAMILIES; ++i) {
            const auto id = static_cast<DORV_DRIVE_FAMILY_ID>(i);
            // The cheap tests go first, so no counting object is built for a family that can't
            // take this element or whose block will not run.
            if (!runs_here(id) || !m_families.serves(id, element->get_family()))
                continue;
            for (const std::unique_ptr<DORV_FAMILY_PORT>& counter : counters_of(id)) {
                u32 dev = position;
                if (id == DORV_DRIVE_FAMILY_ID::SFL && dummy_view != nullptr) {
                    // The loader counts over the chain with dummy positions.
                    const auto at = std::find(dummy_view->begin(), dummy_view->end(), element);
                    // Translates the working-chain position into one of the view by looking up the
                    // element's pointer. With a view of A, dummy, B the element B has position 1
                    // here but dev 2. An element that is not in the view gives the view's length,
                    // one past its last position.
                    dev = static_cast<u32>(at - dummy_view->begin());
                }
                if (counter->work(ALL_OPS, dev) != 0)
                    return true;
            }
        }
        return false;
    };

    // Stops at the first element that nothing can do, so one refusal message is posted even if
    // several elements qualify. Null elements, skipped ones and those that ask for nothing can't
    // cause a refusal.
    bool served = true;
    for (u32 position = 0; position < chain.size() && served; ++position) {
        const PGM_CHAIN_ELEMENT* element = chain[position];
        if (element == nullptr || element->is_skipped() || !asks_for_work(*element))
            continue;
        if (has_work(position))
            continue;
        // Positions count from 0 in the code and from 1 in what the user reads, so the second
        // device is reported as position 2.
        const std::string reason = dorv_format_to_string("%s device at position %u has no programming algorithm",
                                                         element->get_name().c_str(), position + 1);
        dorv_post(EDORV_PROCESSING_ERROR(reason.c_str()));
        served = false;
    }
    // The loader keeps a pointer to the view: it goes first.
    for (auto& family : counters)
        family.clear();
    // Null when no element led to an SFL counter, in which case no view was built and there is
    // nothing to give back.
    if (dummy_view != nullptr)
        DORV_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(dummy_view);
    return served;
}

// Runs the blocks in their fixed order with m_result as the shared state. After a failure the
// later blocks are still entered; some of them still make their objects, but they do no device
// work. outcome() is called on both ways out, so messages and closing happen in one place.
bool DORV_FAMILY_DRIVE::run()
{
    // Read once per run, because the refusal, the ASHCOMBE steps and the GRD_ASHCOMBE block must
    // agree on which of the two algorithms is in use.
    m_revert_ashcombe = cfg_is_on("DORV_REVERT_ASHCOMBE_ALGO");
    // A refusal ends the run before a block has made an object, so outcome() finds no family to
    // close and just posts the result. m_result has not been assigned yet at this point.
    if (!every_element_served()) {
        outcome();
        return m_result;
    }

    // Has to exist before the first block, since the credit functions record nothing without it.
    m_work = std::make_unique<DORV_PERFORMED_WORK>(*m_context.working_chain);
    unified_and_zelms_block();
    shared_jtag_block();
    mossgrave_block();
    grd_ashcombe_block();
    // Mode 1 runs the active serial family inside the shared JTAG block instead of these loaders.
    // runs_here in every_element_served states the same rule.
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
    // Every block ran and none failed: an element still owed an operation it asked for
    // was passed over, and the operation did not do what was asked.
    if (m_result)
        m_result = m_work->check(*m_context.working_chain);
    outcome();
    return m_result;
}

// Prepares the unified elements, runs the ZELMS family, then the unified configuration stage.
// m_result gets its first value from that stage; the returns before it leave it at its initial
// value, so the initial value has to mean a run that has not succeeded.
void DORV_FAMILY_DRIVE::unified_and_zelms_block()
{
    DORV_UNIFIED_PORT* unified = make<DORV_UNIFIED_PORT>();
    if (unified != nullptr) {
        unified->end(DORV_DRIVE_ALL);
        unified->clear_element_lists();
        if (!unified->create_elements())
            return;
    }

    // Kept apart from m_result because m_result is not assigned until the configuration stage
    // below.
    bool zelms_ok = true;
    DORV_ZELMS_PORT* zelms = make<DORV_ZELMS_PORT>();
    if (zelms != nullptr && zelms->work(ALL_OPS) != 0) {
        // In mode 2 one call does the whole of the family's work, so the credit is all or nothing.
        // The list is taken before the call and used after it.
        if (m_context.mode == 2) {
            const auto counted = counted_operations(*zelms);
            zelms_ok = zelms->program_examine_jam();
            if (zelms_ok)
                credit(counted);
        } else {
            // Each step does the work of its operation at the elements that ask for it.
            auto did = [&](u32 op_mask) {
                if (zelms_ok)
                    credit(elements_with_work(*zelms, op_mask), step_operation(op_mask));
            };
            // From here zelms_ok chains the steps: once it is false, the && keeps the later calls
            // from running and did() credits nothing, yet control still reaches the clean-up at
            // the end.
            zelms_ok = zelms->init() && zelms->erase();
            did(OP_ERASE_OR_PROGRAM);
            zelms_ok = zelms_ok && zelms->examine();
            did(PGM_OP_EXAMINE);
            // Blank check is the one step with its own progress reset and messages, so it is
            // guarded by a test instead of the && chain. program_or_examine(false) does the
            // checking here.
            if (zelms_ok && zelms->blank_check_requested()) {
                m_context.programmer->set_percent_complete(0);
                dorv_post(IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(1));
                zelms_ok = zelms->program_or_examine(false);
                if (!zelms_ok)
                    dorv_post(EDORV_DEVICE_BLANK_CHECK_ERROR(1));
                did(PGM_OP_BLANK_CHECK);
            }
            zelms_ok = zelms_ok && zelms->program();
            did(PGM_OP_PROGRAM);
            zelms_ok = zelms_ok && zelms->verify();
            did(PGM_OP_VERIFY);
            zelms_ok = zelms_ok && zelms->secure();
            did(PGM_OP_SECURE);
            // Whatever the outcome, the socket is left in its idle state.
            zelms->end_adapter_manager();
            // Goes out through the chain handle before the hardware is released. An error is
            // reported but does not change zelms_ok, so it can't turn finished device work into a
            // failure.
            const SCX_ERROR error = scx_set_parameter(m_context.chain_handle, "E", 255);
            if (error != 0)
                DORV_ALGORITHM::report_jtag_error(error);
            zelms->release_hardware();
        }
    }
    if (!zelms_ok)
        return;

    bool chain_changed = false;
    m_result = stage(UNIFIED_CONFIGURATION, &chain_changed);
    // Looked at apart from m_result: a stage that changed the chain and then failed still needs
    // the JTAG chain rebuilt, since outcome() and the caller go on using it.
    if (chain_changed) {
        std::unique_ptr<DORV_JTAG_CHAIN> fresh(new (std::nothrow) DORV_JTAG_CHAIN(*m_context.working_chain));
        if (!fresh)
            dorv_internal_error("jc_ptr", "dorv_engine", __LINE__);
        m_jtag_chain = std::move(fresh);
        // The assignment above destroyed the old chain, so the context's raw pointer must follow
        // at once. The families made after this block copy the context and so get the new chain.
        m_context.jtag_chain = m_jtag_chain.get();
    }
}

// Runs the families that share the JTAG chain one after the other, then their common end steps.
// The objects are made even after a failure, because outcome() looks them up to close devices; the
// work itself is gated by m_result.
void DORV_FAMILY_DRIVE::shared_jtag_block()
{
    DORV_SRAM_PORT* sram = make<DORV_SRAM_PORT>();
    if (block_runs(sram)) {
        // Configuring does every operation the SRAM family counts on the device itself;
        // the flash behind it is a loader's work.
        const auto counted = counted_operations(*sram);
        // The check stands left of the && so that sram_steps, which locks and opens devices, is
        // not reached when an element has flash sections that nothing would take.
        m_result = sram_takes_only_its_own_work(*sram) && sram_steps(*sram);
        if (m_result && m_work)
            for (const auto& [element, operation] : counted)
                m_work->performed_own(element, operation);
    }

    DORV_ZELMAE_PORT* zelmae = make<DORV_ZELMAE_PORT>();
    if (zelmae != nullptr) {
        // Selects all devices before work is asked for, and does so even after a failure, because
        // the call stands outside the m_result test.
        zelmae->set_active_device(DORV_DRIVE_ALL, ALL_OPS);
        if (m_result && zelmae->work(ALL_OPS) != 0)
            m_result = zelmae_steps(*zelmae);
    }

    DORV_ZELMII_PORT* zelmii = make<DORV_ZELMII_PORT>();
    if (block_runs(zelmii))
        m_result = zelmii_steps(*zelmii);

    DORV_CPLD_PORT* cpld = make<DORV_CPLD_PORT>();
    // The step helpers keep the outcome in m_result and skip themselves after a failure, which is
    // why their return values are not used here. Examine and blank check run before programming.
    if (block_runs(cpld)) {
        bool_step(*cpld, ALL_OPS, [](DORV_CPLD_PORT& f) { return f.init(DORV_DRIVE_ALL); });
        bool_step(*cpld, OP_ERASE_OR_PROGRAM, [](DORV_CPLD_PORT& f) { return f.erase(DORV_DRIVE_ALL); });
        counted_step(*cpld, PGM_OP_EXAMINE, [](DORV_CPLD_PORT& f) { return f.exam(DORV_DRIVE_ALL); });
        counted_step(*cpld, PGM_OP_BLANK_CHECK, [](DORV_CPLD_PORT& f) { return f.blank_check(DORV_DRIVE_ALL); });
        counted_step(*cpld, PGM_OP_PROGRAM, [](DORV_CPLD_PORT& f) { return f.program(DORV_DRIVE_ALL); });
        counted_step(*cpld, PGM_OP_VERIFY, [](DORV_CPLD_PORT& f) { return f.verify(DORV_DRIVE_ALL); });
    }

    DORV_VANQ1_PORT* vanq1 = make<DORV_VANQ1_PORT>();
    if (vanq1 != nullptr) {
        vanq1->set_active_device(DORV_DRIVE_ALL, ALL_OPS);
        if (m_result && vanq1->work(ALL_OPS) != 0)
            m_result = vanq1_steps(*vanq1);
    }

    if (m_revert_ashcombe) {
        DORV_ASHCOMBE_PORT* ashcombe = make<DORV_ASHCOMBE_PORT>();
        if (block_runs(ashcombe)) {
            using F = DORV_ASHCOMBE_PORT;
            // The same helpers as for CPLD but in another order: examine runs after programming
            // here.
            bool_step(*ashcombe, ALL_OPS, [](F& f) { return f.init(DORV_DRIVE_ALL); });
            bool_step(*ashcombe, OP_ERASE_OR_PROGRAM, [](F& f) { return f.erase(DORV_DRIVE_ALL); });
            counted_step(*ashcombe, PGM_OP_BLANK_CHECK, [](F& f) { return f.blank_check(DORV_DRIVE_ALL); });
            counted_step(*ashcombe, PGM_OP_PROGRAM, [](F& f) { return f.program(DORV_DRIVE_ALL); });
            counted_step(*ashcombe, PGM_OP_EXAMINE, [](F& f) { return f.exam(DORV_DRIVE_ALL); });
            counted_step(*ashcombe, PGM_OP_VERIFY, [](F& f) { return f.verify(DORV_DRIVE_ALL); });
        }
    }

    if (m_context.mode == 1) {
        DORV_ACTIVE_SERIAL_PORT* active_serial = make<DORV_ACTIVE_SERIAL_PORT>();
        if (block_runs(active_serial)) {
            using F = DORV_ACTIVE_SERIAL_PORT;
            // These steps are all judged by yes or no, so this block does not compare an answer
            // with the counted work as the CPLD and ASHCOMBE blocks do.
            bool_step(*active_serial, ALL_OPS, [](F& f) { return f.init(DORV_DRIVE_ALL); });
            bool_step(*active_serial, OP_ERASE_OR_PROGRAM, [](F& f) { return f.erase(DORV_DRIVE_ALL); });
            bool_step(*active_serial, PGM_OP_EXAMINE, [](F& f) { return f.exam(DORV_DRIVE_ALL); });
            bool_step(*active_serial, PGM_OP_BLANK_CHECK, [](F& f) { return f.blank_check(DORV_DRIVE_ALL); });
            bool_step(*active_serial, PGM_OP_PROGRAM, [](F& f) { return f.program(DORV_DRIVE_ALL); });
            bool_step(*active_serial, PGM_OP_VERIFY, [](F& f) { return f.verify(DORV_DRIVE_ALL); });
        }
    }

    shared_end_steps();
}

// The SRAM family counts the flash sections of an element as its work, but configuring
// does only the element's own: the flash sections of a file that names no loader to
// take them (with or without a configuration of the device's own) would be passed
// over. Such an element fails the run before any device is touched, saying why.
bool DORV_FAMILY_DRIVE::sram_takes_only_its_own_work(DORV_SRAM_PORT& sram)
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
    // A flag instead of an early return, so that each offending element gets its message before
    // the run fails.
    bool ok = true;
    for (u32 position = 0; position < chain.size(); ++position) {
        const PGM_CHAIN_ELEMENT* element = chain[position];
        if (element == nullptr || element->is_skipped() || sram.work(ALL_OPS, position) == 0)
            continue;
        const u32 flash = DORV_PERFORMED_WORK::flash_without_loader(*element);
        if (flash == 0)
            continue;
        DORV_PERFORMED_WORK::post_not_performed(*element, position, 0, flash);
        ok = false;
    }
    return ok;
}

// Locks the devices, switches the oscillator bypass off where a device needs it, then configures
// all of them in one call. Success means that the number configured equals the work counted.
bool DORV_FAMILY_DRIVE::sram_steps(DORV_SRAM_PORT& sram)
{
    // A failed device lock has already closed what it opened; nothing is left to configure.
    if (!sram.init_lock_devices())
        return false;

    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
    bool bypass_needed = false;
    for (u32 position = 0; position < chain.size(); ++position) {
        // Selects one position after the other and stops at the first device that needs the
        // treatment; one such device is enough, because the bypass steps below deal with the whole
        // chain.
        if (sram.set_active_device(position, ALL_OPS) && chain[position]->osmundves_special_treat(2)) {
            bypass_needed = true;
            break;
        }
    }
    if (bypass_needed) {
        // The oscillator bypass needs the devices closed: touch the first one under the
        // client lock, close everything, switch the bypass off and lock again.
        SCX_OPEN* first = sram.first_open();
        SCX_SCOPED_LOCK lock;
        // An error from locking and one from giving the lock back are handled alike: the release
        // is tried after a good lock, and whichever error results is reported and ends the steps.
        SCX_ERROR error = lock.lock(first, 10000, 0);
        if (error == 0)
            error = lock.release();
        if (error != 0) {
            DORV_ALGORITHM::report_jtag_error(error);
            return false;
        }
        sram.unlock_devices(true);
        sram.intosc_bypass(false);
        // The devices were closed for the bypass, so they have to be opened and locked again
        // before configuring. As with the first call, a failure here ends the steps.
        if (!sram.init_lock_devices())
            return false;
    }

    sram.set_two_pass(m_context.two_pass_flag);
    const u32 work = sram.work(ALL_OPS);
    // The host's status word is an unsigned long; the algorithm keeps a u32.
    unsigned long* out = m_context.sram_out;
    // Goes through a local because unsigned long is 8 bytes on 64-bit Linux, so the host's word
    // can't simply be handed over as a u32. The local starts with the host's value, so bits up to
    // 32 reach the algorithm.
    u32 status = out != nullptr ? static_cast<u32>(*out) : 0;
    const i32 configured = sram.program(ALL_OPS, out != nullptr ? &status : nullptr);
    // Written back before the result is judged, so the host gets the status word of a failed
    // configuration too.
    if (out != nullptr)
        *out = status;
    // The sign is tested before the cast: -1 would become 4294967295 as a u32. With work 2, an
    // answer of 2 succeeds, while 1, 0 and -1 fail.
    return configured > 0 && static_cast<u32>(configured) == work;
}

// Takes one device through all its operations before it turns to the next, unlike the blocks that
// run one step over all devices. The first failure returns at once, and outcome() then closes what
// is still open.
bool DORV_FAMILY_DRIVE::zelmae_steps(DORV_ZELMAE_PORT& zelmae)
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
    for (u32 position = 0; position < chain.size(); ++position) {
        PGM_CHAIN_ELEMENT* element = chain[position];
        if (!is_zelmae_family(element->get_family()))
            continue;
        // Securing a device from a file also verifies it; the host sees the widened mask.
        if (!element->get_file_path().empty() && element->get_operation_mask() == PGM_OP_SECURE)
            element->set_operation_mask(PGM_OP_SECURE | PGM_OP_VERIFY);
        // Read after the widening above. A secure request with a file therefore arrives here as
        // secure plus verify, and both are run and credited.
        const u32 mask = element->get_operation_mask();
        if (mask == 0)
            continue;

        // init comes first, and the silicon ID has to be read for exactly this one device before
        // an operation may change it.
        bool ok = zelmae.init(position) && zelmae.read_silicon_id(position) == 1;
        if (ok && (mask & OP_ERASE_OR_PROGRAM) != 0)
            ok = zelmae.erase(position) != 0;
        if (ok && (mask & PGM_OP_BLANK_CHECK) != 0)
            ok = zelmae.blank_check(position) == 1;
        if (ok && (mask & PGM_OP_PROGRAM) != 0)
            ok = zelmae.program(position) == 1;
        if (ok && (mask & PGM_OP_EXAMINE) != 0)
            ok = zelmae.exam(position) == 1;
        if (ok && (mask & PGM_OP_VERIFY) != 0) {
            // Any request beyond verify and secure selects the margin verify. Program plus verify
            // gives true and uses program_margin_verify; verify plus secure leaves nothing after
            // the mask and uses the plain verify.
            const bool margin = (mask & ~(PGM_OP_VERIFY | PGM_OP_SECURE)) != 0;
            ok = (margin ? zelmae.program_margin_verify(position) : zelmae.verify(position)) == 1;
        }
        if (ok && (mask & PGM_OP_SECURE) != 0)
            ok = zelmae.secure(position) == 1;
        if (!ok)
            return false;
        // Reached after each requested step succeeded, so the whole mask is credited at once.
        credit({element}, mask);
        // Without the feature the device is closed before the next one is handled. Selecting this
        // position first limits the closing to it.
        if ((m_context.hardware_features & SCX_FEATURE_KEEP_DEVICES_OPEN) == 0) {
            zelmae.set_active_device(position, ALL_OPS);
            zelmae.unlock_devices(true);
        }
    }
    return true;
}

// Erases, examines, blank-checks and programs through the step helpers, then chooses the kind of
// verify, and secures last. The verify part sets m_result itself because it does not go through
// the helpers.
bool DORV_FAMILY_DRIVE::zelmii_steps(DORV_ZELMII_PORT& zelmii)
{
    using F = DORV_ZELMII_PORT;
    bool_step(zelmii, ALL_OPS, [](F& f) { return f.init(DORV_DRIVE_ALL); });
    bool_step(zelmii, OP_ERASE_OR_PROGRAM, [](F& f) { return f.erase(DORV_DRIVE_ALL); });
    counted_step(zelmii, PGM_OP_EXAMINE, [](F& f) { return f.exam(DORV_DRIVE_ALL); });
    counted_step(zelmii, PGM_OP_BLANK_CHECK, [](F& f) { return f.blank_check(DORV_DRIVE_ALL); });
    // counted_step answers with m_result, so this one test also catches a failure of the four
    // steps above it, even when there is nothing to program.
    if (!counted_step(zelmii, PGM_OP_PROGRAM, [](F& f) { return f.program(DORV_DRIVE_ALL); }))
        return false;

    if (zelmii.work(OP_PROGRAM_OR_VERIFY) != 0) {
        // Reached only when every pass below succeeded.
        credit(elements_with_work(zelmii, OP_PROGRAM_OR_VERIFY), PGM_OP_VERIFY);
        if (cfg_is_on("dorv_zelmii_es_stringent_verify")) {
            // Automotive-grade devices get the two stringent passes; every other device
            // with verify work still gets the normal pass, so no requested verification
            // is skipped.
            const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
            // Goes device by device because the kind of pass depends on the device. A position
            // without program or verify work is skipped, and each pass has to answer 1 for its one
            // device.
            for (u32 position = 0; position < chain.size(); ++position) {
                if (zelmii.work(OP_PROGRAM_OR_VERIFY, position) == 0)
                    continue;
                const PGM_CHAIN_ELEMENT* element = chain[position];
                // An automotive device whose only request is a CFM verify gets the normal pass.
                const bool verify_only = element->get_operation_mask() == PGM_OP_VERIFY &&
                                         element->get_child_operation_mask(0) == PGM_OP_VERIFY;
                // An automotive device that is programmed and verified gets both stringent passes,
                // and the second is not tried when the first fails. If its own mask and that of
                // child 0 are both just verify, it takes the normal pass below.
                if (zelmii.is_automotive(position) && !verify_only) {
                    dorv_debug(2, "Performing stringent margin verify on ZELMII automotive grade device");
                    if (zelmii.verify(position, DORV_ZELMII_VERIFY_PASS::STRINGENT_FIRST) != 1 ||
                        zelmii.verify(position, DORV_ZELMII_VERIFY_PASS::STRINGENT_SECOND) != 1)
                        return m_result = false;
                } else if (zelmii.verify(position, DORV_ZELMII_VERIFY_PASS::NORMAL) != 1) {
                    return m_result = false;
                }
            }
        } else {
            // Without the setting, one normal pass covers all devices, so its answer is compared
            // with the total: work 3 needs an answer of 3.
            const u32 work = zelmii.work(OP_PROGRAM_OR_VERIFY);
            if (zelmii.verify(DORV_DRIVE_ALL, DORV_ZELMII_VERIFY_PASS::NORMAL) != work)
                return m_result = false;
        }
    }

    return counted_step(zelmii, PGM_OP_SECURE, [](F& f) { return f.secure(DORV_DRIVE_ALL); });
}

bool DORV_FAMILY_DRIVE::vanq1_steps(DORV_VANQ1_PORT& vanq1)
{
    // A VANQ2 answer is a mismatch, not a missing device: it gets its own message and the steps
    // stop before the hardware is requested.
    if (vanq1.probe_answers_vanq2()) {
        m_vanq2_probe_answered = true;
        dorv_post(EDORV_UNSUPPORTED_COMPATIBILTY_MODE("VANQ1", "VANQ2"));
        return false;
    }
    // Selects all devices again after the probe, before the state flag is looked at.
    vanq1.set_active_device(DORV_DRIVE_ALL, ALL_OPS);
    if (!vanq1.state_flag())
        return false;
    if (!vanq1.request_hardware())
        return false;
    // From here the drive owes a release. The flag lets either shared_end_steps, after success, or
    // outcome(), after a failure, give the hardware back once; both clear it.
    m_vanq1_hardware_requested = true;
    const SCX_ERROR error = scx_set_parameter(m_context.chain_handle, "F", 0);
    if (error != 0) {
        DORV_ALGORITHM::report_jtag_error(error);
        return false;
    }
    if (vanq1.read_silicon_id(DORV_DRIVE_ALL) != 1)
        return false;
    using F = DORV_VANQ1_PORT;
    counted_step(vanq1, PGM_OP_EXAMINE, [](F& f) { return f.exam(DORV_DRIVE_ALL); });
    counted_step(vanq1, PGM_OP_BLANK_CHECK, [](F& f) { return f.blank_check(DORV_DRIVE_ALL); });
    counted_step(vanq1, PGM_OP_PROGRAM, [](F& f) { return f.program(DORV_DRIVE_ALL); });
    return counted_step(vanq1, PGM_OP_VERIFY, [](F& f) { return f.verify(DORV_DRIVE_ALL); });
}

// Ends the shared JTAG families after all of them have done their work. The first failed end stops
// the others, and outcome() then closes their devices.
void DORV_FAMILY_DRIVE::shared_end_steps()
{
    // Each family's end when it has work and nothing failed yet, in this order.
    auto end = [this](auto* family) {
        if (family == nullptr || !m_result)
            return;
        const u32 work = family->work(ALL_OPS);
        if (work != 0)
            m_result = family->end(DORV_DRIVE_ALL);
    };
    if (DORV_SRAM_PORT* sram = get<DORV_SRAM_PORT>(); sram != nullptr && m_result) {
        // The count is taken before end() because the success message reports it afterwards.
        const u32 work = sram->work(ALL_OPS);
        if (work != 0) {
            m_result = sram->end(DORV_DRIVE_ALL);
            if (m_result)
                dorv_post(IDORV_CONFIGURATION_SUCCEEDED(work));
        }
    }
    end(get<DORV_ZELMAE_PORT>());
    end(get<DORV_ZELMII_PORT>());
    end(get<DORV_CPLD_PORT>());
    end(get<DORV_ASHCOMBE_PORT>());
    end(get<DORV_ACTIVE_SERIAL_PORT>());
    DORV_VANQ1_PORT* vanq1 = get<DORV_VANQ1_PORT>();
    // VANQ1 has no end step here; its part is giving the hardware back. After a failure block_runs
    // is false, and the release is left to outcome().
    if (block_runs(vanq1) && !m_vanq2_probe_answered && m_vanq1_hardware_requested) {
        vanq1->release_hardware();
        m_vanq1_hardware_requested = false;
    }
}

// Runs two objects of one family in turn: variant 1 programs keys, variant 0 does the normal
// operations. The second does nothing when the first failed.
void DORV_FAMILY_DRIVE::mossgrave_block()
{
    DORV_MOSSGRAVE_PORT* key = make<DORV_MOSSGRAVE_PORT>(1);
    if (block_runs(key)) {
        const auto counted = counted_operations(*key);
        const bool ok = key->init(DORV_DRIVE_ALL) && key->program_ekp_activation(DORV_DRIVE_ALL);
        // Called whether or not the key programming succeeded; m_result is taken from the work
        // alone.
        key->end(DORV_DRIVE_ALL);
        m_result = ok;
        if (ok)
            credit(counted);
    }

    DORV_MOSSGRAVE_PORT* normal = make<DORV_MOSSGRAVE_PORT>(0);
    if (normal == nullptr || !m_result || normal->work(ALL_OPS) == 0)
        return;
    bool ok = normal->init(DORV_DRIVE_ALL);
    if (ok) {
        normal->check_icb_backup();
        if (normal->check_pof_speedmode()) {
            // Loading the speed-mode image is the whole block; end runs when the object goes.
            const auto counted = counted_operations(*normal);
            m_result = normal->load_speedmode_image(DORV_DRIVE_ALL);
            if (m_result)
                credit(counted);
            return;
        }
        // Asks whether an active device wants op_mask within a range of table rows. Row 0 is
        // handled apart from rows 1 to 5, which is why the rows are passed.
        auto asked = [normal](u32 op_mask, u32 first_row, u32 last_row) {
            return normal->check_active_device_op(op_mask, DORV_DRIVE_ALL, first_row, last_row);
        };
        constexpr u32 FIRST = MOSSGRAVE_FIRST_ROW;
        constexpr u32 LAST = MOSSGRAVE_LAST_ROW;
        // Each step is credited at the elements that count its work once it succeeded.
        auto did = [&](u32 op_mask) {
            if (ok)
                credit(elements_with_work(*normal, op_mask), step_operation(op_mask));
        };
        if (ok && asked(OP_ERASE_OR_PROGRAM, FIRST, LAST)) {
            ok = normal->erase(DORV_DRIVE_ALL);
            did(OP_ERASE_OR_PROGRAM);
        }
        if (ok && asked(PGM_OP_BLANK_CHECK, FIRST, LAST)) {
            ok = normal->blank_check(DORV_DRIVE_ALL);
            did(PGM_OP_BLANK_CHECK);
        }
        // The flash blocks go first, the verify follows, and row 0 is programmed last. A device
        // that asks just for programming passes erase, blocks 1 to 5, verify, then row 0, and a
        // failed verify leaves row 0 unwritten. No credit is given yet, since the programming is
        // not complete.
        if (ok && asked(PGM_OP_PROGRAM, MOSSGRAVE_FIRST_BLOCK, LAST))
            ok = normal->program_block(DORV_DRIVE_ALL, MOSSGRAVE_FIRST_BLOCK, LAST);
        if (ok && asked(OP_PROGRAM_OR_VERIFY, FIRST, LAST)) {
            ok = normal->verify(DORV_DRIVE_ALL, DORV_MOSSGRAVE_VERIFY_PASS::NORMAL);
            did(OP_PROGRAM_OR_VERIFY);
        }
        if (ok && asked(PGM_OP_PROGRAM, FIRST, FIRST))
            ok = normal->program_block(DORV_DRIVE_ALL, FIRST, FIRST);
        // The blocks and the configuration row together are the programming.
        if (ok && asked(PGM_OP_PROGRAM, FIRST, LAST))
            did(PGM_OP_PROGRAM);
        if (ok && asked(PGM_OP_EXAMINE, FIRST, LAST)) {
            const u32 device_index = normal->exam(DORV_DRIVE_ALL);
            // exam answers with a device index, not a count, so 0 is a valid answer. NO_DEVICE
            // means failure, and an index beyond the chain is an internal error.
            if (device_index == DORV_MOSSGRAVE_PORT::NO_DEVICE) {
                ok = false;
            } else if (device_index >= m_context.working_chain->size()) {
                dorv_internal_error("device_index < UINT(this->device_chain().size())", "dorv_engine", __LINE__);
            }
            did(PGM_OP_EXAMINE);
        }
        // The finish runs after an examine too: programmed devices get their done
        // words, every device leaves ISP and its clamp.
        const bool finished = normal->step_elements(ok, DORV_DRIVE_ALL);
        ok = ok && finished;
    } else {
        // A failed init still needs the finish, told that nothing succeeded.
        normal->step_elements(false, DORV_DRIVE_ALL);
    }
    normal->end(DORV_DRIVE_ALL);
    m_result = ok;
}

void DORV_FAMILY_DRIVE::grd_ashcombe_block()
{
    if (m_revert_ashcombe)
        return;
    DORV_GRD_ASHCOMBE_PORT* grd = make<DORV_GRD_ASHCOMBE_PORT>();
    if (grd == nullptr)
        return;
    // Selects the devices even after a failure; the test for m_result comes afterwards.
    grd->set_active_device(DORV_DRIVE_ALL, ALL_OPS, true);
    if (!m_result || grd->work(ALL_OPS) == 0)
        return;

    // The probe handle is released whatever happens once it was opened.
    bool ok = grd->open_chain_probe();
    // Kept apart because ok is overwritten by each later step, while the probe must be closed
    // after a failure too, but not when opening it failed.
    const bool opened = ok;
    if (ok) {
        const u32 work = grd->work(ALL_OPS);
        // The two reads have to answer for all counted devices, the match is yes or no. The first
        // that fails skips the rest, and the passes below do not start.
        ok = grd->read_idcode_sld(DORV_DRIVE_ALL) == work && grd->check_pof_device_match(DORV_DRIVE_ALL) &&
             grd->read_silicon_id(DORV_DRIVE_ALL) == work;
    }
    // Each step's gate is the work set_active_device gives for its mask; a bool step
    // must succeed, a counting step must do that work.
    using F = DORV_GRD_ASHCOMBE_PORT;
    // One row per step: its gate, whether the answer is a count or a yes or no, and the call. A
    // new step needs the right counts value, or a partial count would pass as success.
    struct GRD_STEP {
        u32 op_mask;
        bool counts;
        u32 (*run)(F&);
    };
    static const GRD_STEP steps[] = {
        {OP_ERASE_OR_PROGRAM, false, [](F& f) -> u32 { return f.erase(DORV_DRIVE_ALL) ? 1 : 0; }},
        {PGM_OP_BLANK_CHECK, true, [](F& f) { return f.blank_check(DORV_DRIVE_ALL); }},
        {PGM_OP_PROGRAM, true, [](F& f) { return f.program(DORV_DRIVE_ALL); }},
        {PGM_OP_EXAMINE, true, [](F& f) { return f.exam(DORV_DRIVE_ALL); }},
        {PGM_OP_VERIFY, true, [](F& f) { return f.verify(DORV_DRIVE_ALL); }},
    };
    // The same steps run in full for the first group of devices, including end(), and then for the
    // second. A failure in the first pass keeps the second from starting.
    for (DORV_GRD_ASHCOMBE_PASS pass : {DORV_GRD_ASHCOMBE_PASS::FIRST, DORV_GRD_ASHCOMBE_PASS::SECOND}) {
        if (!ok)
            break;
        grd->set_pass(pass);
        for (const GRD_STEP& step : steps) {
            // The running pass's devices only: each step counts those it does.
            const u32 work = grd->set_active_device(DORV_DRIVE_ALL, step.op_mask, false);
            if (work == 0)
                continue;
            const std::vector<const PGM_CHAIN_ELEMENT*> elements = elements_with_work(*grd, step.op_mask);
            const u32 answer = step.run(*grd);
            ok = step.counts ? answer == work : answer != 0;
            // Leaves the step loop alone; the test at the top of the pass loop then ends that one
            // as well, so the probe is still closed below.
            if (!ok)
                break;
            credit(elements, step_operation(step.op_mask));
        }
        if (ok)
            ok = grd->end(DORV_DRIVE_ALL);
    }
    if (opened)
        grd->close_chain_probe();
    m_result = ok;
}

void DORV_FAMILY_DRIVE::soft_cpu_flash_block()
{
    if (!m_result)
        return;
    // The unified flash stages run before the soft processor's flash, and the && skips the SDMMC
    // stage when the QSPI one failed.
    m_result = stage(UNIFIED_SDM_QSPI_FLASH) && stage(UNIFIED_SDM_SDMMC_FLASH);
    DORV_SOFT_CPU_FLASH_PORT* ufp = make<DORV_SOFT_CPU_FLASH_PORT>();
    if (ufp != nullptr && m_result) {
        bool previous = true;
        for (PGM_CHAIN_ELEMENT* element : *m_context.working_chain) {
            if (element == nullptr || !element->has_ufp_child())
                continue;
            // Each call is told whether the one before it succeeded. The loop ends at the first
            // false, so the value passed in is true in practice.
            previous = ufp->do_ufp(element, previous);
            if (!previous) {
                m_result = false;
                break;
            }
            // The soft processor's engine does every operation asked of its flash.
            if (m_work)
                m_work->performed_all(element);
        }
    }
    if (m_result)
        m_result = stage(UNIFIED_SFL_FLASH);
}

void DORV_FAMILY_DRIVE::sfl_block()
{
    // Tested before the view is built, so that a build without the loader does not do the chain
    // work for nothing.
    if (!m_families.has(DORV_SFL_PORT::ID) || !m_result)
        return;
    SCX_ERROR view_error = SCX_OK;
    std::vector<PGM_CHAIN_ELEMENT*>* view = DORV_PROGRAMMER::get_device_chain_with_dummy_jtag_bit(
        SFL_VIEW_CLIENT, m_context.working_chain, m_context.chain_handle, &view_error);
    DORV_DRIVE_CONTEXT context = m_context;
    context.dummy_view = view;
    // Made here and not through make(), because the object must be destroyed before the view, and
    // objects in m_objects live as long as the drive. get() therefore can't find it, and this
    // block has to end it itself.
    std::unique_ptr<DORV_SFL_PORT> sfl = m_families.make<DORV_SFL_PORT>(context);

    // Without the scanned chain the loader's positions may miss the dummy TAPs: a
    // loader with work stops with the client's error; without work the view is unused.
    if (sfl != nullptr && view_error != SCX_OK && sfl->work(ALL_OPS) != 0) {
        DORV_ALGORITHM::report_jtag_error(view_error);
        m_result = false;
    }
    if (sfl != nullptr && m_result) {
        const u32 setting = static_cast<u32>(cfg_get_user_ini_int_value(SFL_SETTING));
        const bool write_back = setting != 0 && (setting & SFL_SETTING_WRITE_BACK) != 0;
        m_result = sfl->check_flash_devices(m_context.working_chain);
        if (m_result && write_back && sfl->work(ALL_OPS) != 0) {
            const std::string name = sfl->read_flash_name(0);
            const u32 code = PGMDEV_FLASH_MANAGER::sfl_size_code(name);
            // A flash without a size code leaves the setting as it was; no flash name
            // at all writes code 0.
            if (code != 0 || name.empty()) {
                // Replaces bits 11 to 13 and keeps the others. With a setting of 0x400 and code 3,
                // 3 << 11 is 0x1800 and the new value is 0x1C00. The field has room for codes 0 to
                // 7.
                const u32 value = (setting & ~SFL_SETTING_SIZE_MASK) | code << SFL_SETTING_SIZE_SHIFT;
                dorv_debug(2, "%d", SFL_SETTING_SIZE_MASK);
                cfg_set_user_ini_int_value(SFL_SETTING, static_cast<i32>(value));
                cfg_write_user_ini_file();
            }
        }
        if (m_result && sfl->work(ALL_OPS) != 0) {
            // Makes elements_with_work look up the loader's positions in the view. It must go back
            // to null before the view is deleted below, or later credits would read a chain that
            // no longer exists.
            m_step_chain = view;
            dorv_post(IDORV_ENGINE_INFO("Start Serial Flash Loader programming"));
            using F = DORV_SFL_PORT;
            bool_step(*sfl, ALL_OPS, [](F& f) { return f.init(DORV_DRIVE_ALL); });
            bool_step(*sfl, OP_ERASE_OR_PROGRAM, [](F& f) { return f.erase(DORV_DRIVE_ALL); });
            counted_step(*sfl, PGM_OP_EXAMINE, [](F& f) { return f.exam(DORV_DRIVE_ALL); });
            counted_step(*sfl, PGM_OP_BLANK_CHECK, [](F& f) { return f.blank_check(DORV_DRIVE_ALL); });
            counted_step(*sfl, PGM_OP_PROGRAM, [](F& f) { return f.program(DORV_DRIVE_ALL); });
            counted_step(*sfl, PGM_OP_VERIFY, [](F& f) { return f.verify(DORV_DRIVE_ALL); });
            // Runs even if a step failed, so the loader is ended in both cases; the result of the
            // block stays that of the steps.
            sfl->end(DORV_DRIVE_ALL);
            dorv_post(IDORV_ENGINE_INFO("End Serial Flash Loader programming"));
            m_step_chain = nullptr;
        }
    }
    // The loader keeps a pointer to the view: it goes first.
    sfl.reset();
    DORV_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(view);
}

// Like the ZELMAE steps, this takes one device at a time through its operations, but it credits
// just the steps that were selected and succeeded. The loop stops after the first device that
// fails.
void DORV_FAMILY_DRIVE::qpfl_block()
{
    DORV_QPFL_PORT* qpfl = make<DORV_QPFL_PORT>();
    if (qpfl == nullptr || !m_result || qpfl->work(ALL_OPS) == 0)
        return;
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_context.working_chain;
    for (u32 index = 0; index < chain.size() && m_result; ++index) {
        if (qpfl->work(ALL_OPS, index) == 0)
            continue;
        // A device that can't be selected is passed over without a failure here. Its operations
        // stay without credit, which leaves it to the check at the end of run().
        if (!qpfl->set_active_device(index, QPFL_SELECT_MASK))
            continue;
        bool ok = qpfl->init(index);
        // The operations of the steps that ran and succeeded at this device.
        u32 done = 0;
        // Answers whether a step is to run and at the same time narrows the selection to its
        // operation. After a failure or without work the selection is not touched, because the &&
        // stops before the call.
        auto select = [&](u32 op_mask) {
            return ok && qpfl->work(op_mask, index) != 0 && qpfl->set_active_device(index, op_mask);
        };
        auto did = [&](u32 op_mask) {
            if (ok)
                done |= step_operation(op_mask);
        };
        if (select(OP_ERASE_OR_PROGRAM)) {
            ok = qpfl->erase(index) != 0;
            did(OP_ERASE_OR_PROGRAM);
        }
        if (select(PGM_OP_EXAMINE)) {
            // The examine is meant for a single device, so more or fewer active devices after the
            // selection is an internal error.
            if (qpfl->get_total_active() != 1)
                dorv_internal_error("this->get_total_active() == 1", "dorv_engine", __LINE__);
            dorv_post(IDORV_PERFORMING_EXAMINE_ON_DEVICE(index + 1));
            GEN_STOPWATCH watch;
            ok = qpfl->exam(index) == 1;
            dorv_debug(2, "Complete QPFL exam in %d seconds at device %d", static_cast<int>(watch.elapsed_seconds()),
                       static_cast<int>(index + 1));
            did(PGM_OP_EXAMINE);
        }
        if (select(PGM_OP_BLANK_CHECK)) {
            qpfl->set_on_chip_verify(cfg_user_ini_is_on(QPFL_ON_CHIP_VERIFY_SETTING, false));
            dorv_post(IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(index + 1));
            GEN_STOPWATCH watch;
            ok = qpfl->blank_check(index) != 0;
            dorv_debug(2, "Complete QPFL blank-check in %d seconds at device %d",
                       static_cast<int>(watch.elapsed_seconds()), static_cast<int>(index + 1));
            did(PGM_OP_BLANK_CHECK);
        }
        if (select(PGM_OP_PROGRAM)) {
            ok = qpfl->program(index) != 0;
            did(PGM_OP_PROGRAM);
        }
        if (select(PGM_OP_VERIFY)) {
            ok = qpfl->verify(index) != 0;
            did(PGM_OP_VERIFY);
        }
        // The steps above narrowed the selection to one operation, so the full mask is put back
        // before the node is released. This also runs after a failed init or step.
        if (!qpfl->set_active_device(index, QPFL_SELECT_MASK))
            dorv_internal_error("this->set_active_device(DEFAULT_STATE, i, 0x8F)", "dorv_engine", __LINE__);
        qpfl->release_node(index);
        m_result = ok;
        if (ok)
            credit({chain[index]}, done);
    }
}

namespace {

// Times the steps of one NAND or parallel flash loader run and writes them as debug lines.
struct LOADER_TIMES {
    double init = 0, erase = 0, exam = 0, blank = 0, program = 0, verify = 0, release = 0;
    // Set when a step starts, not when it succeeds. A failed step therefore still gets its timing
    // line, while one that was not requested or came after a failure gets none.
    bool erase_asked = false, exam_asked = false, blank_asked = false, program_asked = false, verify_asked = false;

    // With prefix "NPFL", unit " sec" and an init of 1.5 seconds the first line reads "NPFL
    // initialization time    : 1.500 sec". The labels are padded to one width so that the colons
    // line up.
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
    // Hands back ok unchanged: an earlier failure stays a failure, and a step that is not wanted
    // leaves a good run good.
    if (!ok || !wanted)
        return ok;
    asked = true;
    GEN_STOPWATCH watch;
    const bool result = fn();
    seconds = watch.elapsed_seconds();
    return result;
}

// The positions a counting object recorded, each once.
std::vector<u32> distinct(const std::vector<u32>& recorded)
{
    // Keeps the order of first appearance, so 2, 0, 2 becomes 2, 0. Without this a position
    // recorded twice would be run twice.
    std::vector<u32> positions;
    for (u32 position : recorded)
        if (std::find(positions.begin(), positions.end(), position) == positions.end())
            positions.push_back(position);
    return positions;
}

// A timed loader run over dev: init, the steps (each gated and timed by itself, none
// after a failure), end whatever happened, then the timing lines.
template <typename LOADER, typename STEPS>
bool run_timed_loader(LOADER& loader, u32 dev, const char* name, const char* unit, STEPS&& steps)
{
    LOADER_TIMES t;
    GEN_STOPWATCH overall;
    bool ok;
    {
        GEN_STOPWATCH watch;
        ok = loader.init(dev);
        t.init = watch.elapsed_seconds();
    }
    // Called even when init failed; the steps take ok as their start value and timed() then runs
    // none of them, so the flags stay false.
    ok = steps(t, ok);
    {
        GEN_STOPWATCH watch;
        // Stored first and combined afterwards, because ok && loader.end(dev) would skip the end
        // after a failure.
        const bool ended = loader.end(dev);
        ok = ok && ended;
        t.release = watch.elapsed_seconds();
    }
    t.write(name, unit, overall.elapsed_seconds());
    return ok;
}

// One NAND flash loader run over dev (one position, or all).
bool run_npfl(DORV_NPFL_PORT& npfl, u32 dev)
{
    return run_timed_loader(npfl, dev, "NPFL", " sec", [&](LOADER_TIMES& t, bool ok) {
        // Read before the erase because the erase is told whether programming follows. Its own
        // gate is wider: a program request alone also leads to an erase.
        const bool program_asked = npfl.work(PGM_OP_PROGRAM, dev) != 0;
        ok = timed(t.erase_asked, t.erase, ok, npfl.work(OP_ERASE_OR_PROGRAM, dev) != 0,
                   [&] { return npfl.erase(dev, program_asked); });
        ok = timed(t.exam_asked, t.exam, ok, npfl.work(PGM_OP_EXAMINE, dev) != 0,
                   [&] { return npfl.verify_nand(dev, false, true); });
        ok = timed(t.blank_asked, t.blank, ok, npfl.work(PGM_OP_BLANK_CHECK, dev) != 0,
                   [&] { return npfl.verify_nand(dev, false, false); });
        ok = timed(t.program_asked, t.program, ok, program_asked, [&] { return npfl.program(dev); });
        return timed(t.verify_asked, t.verify, ok, npfl.work(PGM_OP_VERIFY, dev) != 0,
                     [&] { return npfl.verify_nand(dev, true, false); });
    });
}

// One parallel flash loader run for one position: each pass must do the work asked of it.
bool run_pfl(DORV_PFL_PORT& pfl, u32 position)
{
    return run_timed_loader(pfl, position, "PFL", "", [&](LOADER_TIMES& t, bool ok) {
        // One method serves two passes: program with false is the erase pass, with true it writes.
        // verify works the same way, with false for the blank check and true for the comparison
        // with the file.
        const u32 erase_work = pfl.work(OP_ERASE_OR_PROGRAM, position);
        ok = timed(t.erase_asked, t.erase, ok, erase_work != 0,
                   [&] { return pfl.program(position, false) == erase_work; });
        ok = timed(t.exam_asked, t.exam, ok, pfl.work(PGM_OP_EXAMINE, position) != 0,
                   [&] { return pfl.exam(position) == 1; });
        const u32 blank_work = pfl.work(PGM_OP_BLANK_CHECK, position);
        ok = timed(t.blank_asked, t.blank, ok, blank_work != 0,
                   [&] { return pfl.verify(position, false) == blank_work; });
        const u32 program_work = pfl.work(PGM_OP_PROGRAM, position);
        ok = timed(t.program_asked, t.program, ok, program_work != 0,
                   [&] { return pfl.program(position, true) == program_work; });
        const u32 verify_work = pfl.work(PGM_OP_VERIFY, position);
        return timed(t.verify_asked, t.verify, ok, verify_work != 0,
                     [&] { return pfl.verify(position, true) == verify_work; });
    });
}

}  // namespace

// A first object records which positions have work. If there is just one, the same object does the
// run; otherwise each position gets an object of its own. No positions at all means no run and an
// unchanged result.
void DORV_FAMILY_DRIVE::npfl_block()
{
    DORV_NPFL_PORT* counter = make<DORV_NPFL_PORT>(0);
    if (counter == nullptr || !m_result)
        return;
    const std::vector<u32> positions = distinct(counter->positions());
    // A run does every operation its object counts (each step gated by that count).
    if (positions.size() == 1) {
        const auto counted = counted_operations(*counter);
        m_result = run_npfl(*counter, DORV_DRIVE_ALL);
        if (m_result)
            credit(counted);
        return;
    }
    per_position<DORV_NPFL_PORT>(positions, [&](DORV_NPFL_PORT& npfl, u32 position) {
        const auto counted = counted_operations(npfl, position);
        const bool ok = run_npfl(npfl, position);
        if (ok)
            credit(counted);
        return ok;
    });
}

// Differs from the NAND loader in that even a single position gets a new object; the first one
// serves just to find the positions.
void DORV_FAMILY_DRIVE::pfl_block()
{
    DORV_PFL_PORT* counter = make<DORV_PFL_PORT>(0);
    if (counter == nullptr || !m_result)
        return;
    per_position<DORV_PFL_PORT>(distinct(counter->positions()), [&](DORV_PFL_PORT& pfl, u32 position) {
        const auto counted = counted_operations(pfl, position);
        const bool ok = run_pfl(pfl, position);
        if (ok)
            credit(counted);
        return ok;
    });
}

void DORV_FAMILY_DRIVE::pr_block()
{
    // The unified form of partial reconfiguration goes first and also runs when no PR family is
    // registered. Its failure keeps the loop below from starting.
    if (m_result)
        m_result = stage(UNIFIED_PARTIAL_RECONFIGURATION);
    DORV_PR_PORT* counter = make<DORV_PR_PORT>(0);
    if (counter == nullptr || !m_result)
        return;
    per_position<DORV_PR_PORT>(distinct(counter->positions()), [&](DORV_PR_PORT& pr, u32 position) {
        GEN_STOPWATCH overall;
        GEN_STOPWATCH watch;
        bool ok = pr.init(position);
        const double init_time = watch.elapsed_seconds();
        watch.restart();
        // Skipped after a failed init, while the node is released and the times are written in
        // either case.
        if (ok)
            ok = pr.program(position);
        const double program_time = watch.elapsed_seconds();
        watch.restart();
        const bool released = pr.release_node(position);
        const double release_time = watch.elapsed_seconds();
        dorv_debug(2, "PR initialization time : %.3f sec", init_time);
        dorv_debug(2, "PR programming time : %.3f sec", program_time);
        dorv_debug(2, "PR release time : %.3f sec", release_time);
        dorv_debug(2, "PR overall operation time : %.3f sec", overall.elapsed_seconds());
        // A partial reconfiguration is the whole of its element's request.
        if (ok && released && m_work && position < m_context.working_chain->size())
            m_work->performed_all((*m_context.working_chain)[position]);
        // A failed release fails the position although the programming succeeded, and the element
        // is then not credited either.
        return ok && released;
    });
}

void DORV_FAMILY_DRIVE::ekp_block()
{
    DORV_EKP_PORT* ekp = make<DORV_EKP_PORT>();
    if (ekp == nullptr || !m_result)
        return;
    const u32 work = ekp->work(ALL_OPS);
    if (work == 0)
        return;
    const auto counted = counted_operations(*ekp);
    // end() is reached just after the full count was programmed. After a failure it is not called,
    // and outcome() closes the devices instead.
    m_result = ekp->program(DORV_DRIVE_ALL) == work && ekp->end(DORV_DRIVE_ALL);
    if (m_result)
        credit(counted);
}

// Goes through the remaining unified stages in table order and stops at the first that fails.
// Without a unified family each stage succeeds with nothing done.
void DORV_FAMILY_DRIVE::closing_stages()
{
    for (u32 engine_type : UNIFIED_CLOSING_STAGES) {
        if (!m_result)
            return;
        m_result = stage(engine_type);
    }
}

// The one place that ends a run, good or bad. It removes the unified elements first, then either
// reports success or closes devices, gives the VANQ1 hardware back and reports the failure.
void DORV_FAMILY_DRIVE::outcome()
{
    if (DORV_UNIFIED_PORT* unified = get<DORV_UNIFIED_PORT>())
        unified->remove_elements();
    if (m_result) {
        // A nested run posts no outcome message, here or on failure below, though it still closes
        // its devices.
        if (!DORV_RUN_NESTING::nested())
            dorv_post(IDORV_OPERATION_SUCCEEDED());
        return;
    }
    // Every device still open is closed, in this order.
    auto close = [](auto* family) {
        // Null when the run ended before the family was made or the family is not registered; both
        // are normal here.
        if (family != nullptr)
            family->unlock_devices(true);
    };
    close(get<DORV_SRAM_PORT>());
    close(get<DORV_ZELMAE_PORT>());
    close(get<DORV_CPLD_PORT>());
    close(get<DORV_ZELMII_PORT>());
    close(get<DORV_ASHCOMBE_PORT>());
    close(get<DORV_ACTIVE_SERIAL_PORT>());
    close(get<DORV_VANQ1_PORT>());
    close(get<DORV_EKP_PORT>());
    // A chain lock taken for VANQ1 is given back whatever failed after it.
    if (m_vanq1_hardware_requested) {
        if (DORV_VANQ1_PORT* vanq1 = get<DORV_VANQ1_PORT>())
            vanq1->release_hardware();
        m_vanq1_hardware_requested = false;
    }
    if (DORV_RUN_NESTING::nested())
        return;
    // Both endings count as a failed run; the message tells a stop by the user apart from an
    // error.
    if (m_context.programmer->get_user_stop())
        dorv_post(IDORV_OPERATION_CANCELLED());
    else
        dorv_post(EDORV_OPERATION_FAILED());
}
