/*
 * Holds the shared state handling of the programming algorithms: operation records and open slots
 * per chain position, stop requests, and progress. Client callbacks turn running values into
 * increments, which progress_step() adds to the process-wide work counter and converts to a
 * percentage of the total work; that percentage is then squeezed into the current band and passed
 * to the owner or, without one, to the external function. A family should set its total and reset
 * the client progress before a transfer. When the chain changes, the records and slots are shifted
 * to match it.
 */
#include "engine/dorv_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_progress.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>

// Broken invariants of the algorithm base are reported under its own source name,
// whichever file of the class finds them.
#define DORV_ALGORITHM_ERROR(text) dorv_internal_error(text, "dorv_algorithm", __LINE__)

namespace {

// A static empty list, so that device_chain() can return a reference even when there is no chain.
const std::vector<PGM_CHAIN_ELEMENT*>& no_elements()
{
    static const std::vector<PGM_CHAIN_ELEMENT*> empty;
    return empty;
}

}  // namespace

// The chain and the three texts are kept as pointers, so they must outlive the object. A null text
// becomes an empty one.
DORV_ALGORITHM::DORV_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                               SCX_CHAIN* chain_handle, const char* name, const char* description,
                               const char* version, u8 quiet)
    : m_family_mask(std::make_unique<DEV_FAMILY_MASK>()),
      m_owner(owner),
      m_device_chain(chain),
      m_name(name ? name : ""),
      m_description(description ? description : ""),
      m_version(version ? version : ""),
      m_chain_handle(chain_handle),
      m_quiet(quiet)
{
    // Sized once from the chain's present length; later changes to the chain need shift_op_mask()
    // to keep both vectors aligned with it.
    m_op_mask.assign(chain_size(), DORV_ALG_OP_MASK{});
    m_open_ids.assign(chain_size(), nullptr);
}

DORV_ALGORITHM::~DORV_ALGORITHM() = default;

u32 DORV_ALGORITHM::chain_size() const
{
    return m_device_chain ? static_cast<u32>(m_device_chain->size()) : 0;
}

// Dummies are recognised by part name alone; null entries are skipped.
u32 DORV_ALGORITHM::dummy_count() const
{
    u32 count = 0;
    for (const PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && element->get_name() == PGM_DUMMY_PART_NAME)
            ++count;
    return count;
}

const std::vector<PGM_CHAIN_ELEMENT*>& DORV_ALGORITHM::device_chain() const
{
    return m_device_chain ? *m_device_chain : no_elements();
}

DORV_ALG_OP_MASK DORV_ALGORITHM::op_mask_at(u32 chain_position) const
{
    return chain_position < m_op_mask.size() ? m_op_mask[chain_position] : DORV_ALG_OP_MASK{};
}

// --- steps without a base behaviour ------------------------------------------------

// A family that reaches a step it does not override has broken an invariant.
#define DORV_STEP_WITHOUT_BASE(signature) \
    signature { DORV_ALGORITHM_ERROR("virtual function not defined"); }

// These bodies return no value, so they depend on dorv_internal_error() not coming back.
DORV_STEP_WITHOUT_BASE(u32 DORV_ALGORITHM::init(u32))
DORV_STEP_WITHOUT_BASE(u32 DORV_ALGORITHM::read_silicon_id(u32))
DORV_STEP_WITHOUT_BASE(u32 DORV_ALGORITHM::read_idcode(u32, bool, bool))
DORV_STEP_WITHOUT_BASE(u32 DORV_ALGORITHM::erase(u32))
DORV_STEP_WITHOUT_BASE(u32 DORV_ALGORITHM::program(u32))
DORV_STEP_WITHOUT_BASE(u32 DORV_ALGORITHM::blank_check(u32))
DORV_STEP_WITHOUT_BASE(u32 DORV_ALGORITHM::verify(u32))
DORV_STEP_WITHOUT_BASE(u32 DORV_ALGORITHM::exam(u32))
DORV_STEP_WITHOUT_BASE(u32 DORV_ALGORITHM::secure(u32))
DORV_STEP_WITHOUT_BASE(bool DORV_ALGORITHM::status_check(u32))
DORV_STEP_WITHOUT_BASE(bool DORV_ALGORITHM::end(u32))
DORV_STEP_WITHOUT_BASE(std::string DORV_ALGORITHM::get_cfi_name_of_device(u32))
DORV_STEP_WITHOUT_BASE(bool DORV_ALGORITHM::set_active_device(u32, u32))
DORV_STEP_WITHOUT_BASE(void DORV_ALGORITHM::reset_active_device())

#undef DORV_STEP_WITHOUT_BASE

// --- small shared operations ---------------------------------------------------------

u32 DORV_ALGORITHM::get_index_of_tap_position(u32 tap_position)
{
    // find() rather than operator[], which would quietly add slot 0 for an unmapped tap.
    const auto it = m_tap_map.find(tap_position);
    if (it == m_tap_map.end())
        DORV_ALGORITHM_ERROR("Illegal tap position");
    return it->second;
}

void DORV_ALGORITHM::set_family_mask(u32 family)
{
    if (!m_family_mask)
        DORV_ALGORITHM_ERROR("family mask is not set");
    m_family_mask->set(family);
}

bool DORV_ALGORITHM::enable_zeros_programming()
{
    return cfg_is_on("pgm_enable_zeros_programming", false);
}

bool DORV_ALGORITHM::get_user_stop()
{
    // The external flag counts only without an owner, and a null flag means no stop was asked for.
    if (m_owner == nullptr)
        return m_external_stop != nullptr && m_external_stop->load();
    return m_owner->get_user_stop();
}

// --- progress -------------------------------------------------------------------------

void DORV_ALGORITHM::progress_step(u32 units)
{
    // A reset sends no percentage, so the last one reported stands until the next real step.
    if (units == 0) {
        dorv_set_work_counter(0);
        return;
    }
    dorv_set_work_counter(dorv_work_counter() + units);
    // Without a total there is no percentage; the families set it before stepping.
    if (m_total_work == 0)
        return;
    // With a total of 400, a counter of 100 gives 25. Work beyond the total is held at 100.
    const u64 percent = dorv_work_counter() * 100 / m_total_work;
    set_percent_complete(static_cast<u32>(std::min<u64>(percent, 100)));
}

// The end can never fall below the start: a band of 90 to 40 becomes 90 to 90, which pins the
// progress at 90.
void DORV_ALGORITHM::set_progress_band(u32 first, u32 last)
{
    m_band_first = std::min<u32>(first, 100);
    m_band_last = std::clamp<u32>(last, m_band_first, 100);
}

// In a band of 50 to 80, a step's 25 % becomes 50 + 25 * 30 / 100 = 57. The owner takes precedence
// over the external function, and with neither the value is dropped.
void DORV_ALGORITHM::set_percent_complete(u32 percent)
{
    percent = m_band_first + std::min<u32>(percent, 100) * (m_band_last - m_band_first) / 100;
    if (m_owner != nullptr)
        m_owner->set_percent_complete(percent);
    else if (m_external_progress != nullptr)
        m_external_progress(percent);
}

// Ends in the one-argument overload, so the band applies to byte counts as well.
void DORV_ALGORITHM::set_percent_complete(u64 done, u64 total)
{
    if (total == 0)
        return;
    // Flash byte counts times 100 overflow 32 bits; a done count past the total
    // (the last chunk rounded up) still reads 100.
    const u64 percent = done >= total ? 100 : done * 100 / total;
    set_percent_complete(static_cast<u32>(percent));
}

// Running values of 100, 250 and 40 give increments of 100, 150 and 40. The last value is kept
// process-wide, not per algorithm, and is updated even when the context is null.
void DORV_ALGORITHM::client_progress_callback(void* context, u32 value)
{
    u64 last = dorv_client_progress_last();
    // A smaller value starts a new transfer.
    if (value < last)
        last = 0;
    const u64 increment = value - last;
    dorv_set_client_progress(value, increment);
    const auto* progress = static_cast<const CLIENT_PROGRESS_CONTEXT*>(context);
    if (progress != nullptr && progress->algorithm != nullptr)
        progress->algorithm->progress_step(static_cast<u32>(increment));
}

// Clears the last value as well as the counter; a leftover last value would be subtracted from the
// first report of the next transfer.
void DORV_ALGORITHM::reset_client_progress()
{
    dorv_set_client_progress(0, 0);
    progress_step(0);
}

// --- chain changes ----------------------------------------------------------------------

bool DORV_ALGORITHM::shift_op_mask(u32 position, bool removed)
{
    // The chain has already changed, so n is the new length while both vectors still have the old
    // one.
    const u32 n = chain_size();
    if (removed ? (position == 0 || position > n) : (n < 2 || position >= n - 1))
        return false;

    // The new vectors are filled aside because the old entries are still being read. The lookups
    // give an empty record or a null slot past the old end.
    std::vector<DORV_ALG_OP_MASK> new_op_mask(n);
    std::vector<SCX_OPEN*> new_open_ids(n, nullptr);
    const auto old_op = [this](u32 i) { return i < m_op_mask.size() ? m_op_mask[i] : DORV_ALG_OP_MASK{}; };
    const auto old_open = [this](u32 i) { return i < m_open_ids.size() ? m_open_ids[i] : nullptr; };

    // Removing position 2 from A B C D leaves n = 3 and k = 1: A stays, then copying resumes at
    // old index 2 with C and D, and B drops out.
    u32 k = removed ? position - 1 : position;
    for (u32 i = 0; i < k; ++i) {
        new_op_mask[i] = old_op(i);
        new_open_ids[i] = old_open(i);
    }
    // Inserting at index 1 into A B C gives n = 4: A stays, index 1 is left empty, and B and C
    // move to 2 and 3.
    if (!removed)
        ++k;  // the inserted element's entry stays zero
    for (u32 old = position; k < n; ++k, ++old) {
        new_op_mask[k] = old_op(old);
        new_open_ids[k] = old_open(old);
    }
    m_op_mask = std::move(new_op_mask);
    m_open_ids = std::move(new_open_ids);
    return true;
}
