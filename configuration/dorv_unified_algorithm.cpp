/*
 * Runs programming operations from the algorithm library over a JTAG chain, with a list of library
 * elements kept beside the chain. init() drops the old elements and builds new ones through
 * create_elements(), which must have run before program_stage() can index the two lists together.
 * program_stage() walks the chain for one engine type, hands the matching operation keys to
 * do_operation(), and then compares the lengths of both lists to learn whether a device appeared
 * or vanished. remove_elements() releases the library elements and the buffers lent to them.
 */
#include "configuration/dorv_unified_algorithm.h"

#include "base_files/fio_file_system.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_algolib/pgmalgo.h"
#include "prog_bitbuild/bitasm_mgr.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_bitstream_bit_vector.h"
#include "prog_fileio/pgmio_fuse.h"
#include "prog_fileio/pgmio_programming_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr const char* SOURCE = "dorv_unified_algorithm";
constexpr u32 FLAG_SKIP_CONF_DONE_CHECK = 1u << 24;
constexpr u32 FLAG_SDM_ONLY = 1u << 26;
constexpr u32 FLAG_BIT17 = 1u << 17;
constexpr u32 FLAG_VAB = 1u << 18;
// create_elements() reports a missing file only for a family that the library serves in at least
// one of these types.
constexpr u32 SERVED_TYPES[] = {PGMALGO_CONFIGURATION, PGMALGO_SDM_QSPI, PGMALGO_SFL, PGMALGO_FUSE, PGMALGO_KEY};
}  // namespace

DORV_UNIFIED_ALGORITHM::DORV_UNIFIED_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                               SCX_CHAIN* chain_handle)
    : DORV_ALGORITHM(owner, chain, chain_handle, "Unified", "Collaboration between DORV engine and PGMALGO engine",
                     "1.0", 0)
{
    if (chain == nullptr)
        dorv_internal_error("device_chain", SOURCE, __LINE__);
}

DORV_UNIFIED_ALGORITHM::~DORV_UNIFIED_ALGORITHM() { remove_elements(); }

// Rebuilds the whole list whatever the argument is. After a result of 0 the elements made so far
// are still there, because create_elements() does not roll back.
u32 DORV_UNIFIED_ALGORITHM::init(u32)
{
    end(ALL_DEVICES);
    clear_element_lists();
    return create_elements() ? 1 : 0;
}

bool DORV_UNIFIED_ALGORITHM::end(u32)
{
    remove_elements();
    return true;
}

void DORV_UNIFIED_ALGORITHM::clear_element_lists()
{
    remove_elements();
}

void DORV_UNIFIED_ALGORITHM::free_operation_buffers()
{
    for (PGMIO_BIT_VECTOR* vector : m_bit_vectors)
        delete vector;
    m_bit_vectors.clear();
    for (void* buffer : m_buffers)
        std::free(buffer);
    m_buffers.clear();
}

// Elements go before the buffers because cert_inputs() hands them raw pointers from m_buffers
// through set_bv(); the reverse order would leave live elements pointing at freed memory.
void DORV_UNIFIED_ALGORITHM::remove_elements()
{
    for (PGMALGO_ELEMENT* element : m_algo_elements)
        delete element;
    m_algo_elements.clear();
    free_operation_buffers();
}

// Counts devices, not operations: an element with three served keys still adds 1. With dev = 1
// only chain position 1 is looked at, so the result is 0 or 1.
u32 DORV_UNIFIED_ALGORITHM::work(u32, u32 dev)
{
    u32 n = 0;
    const auto& chain = device_chain();
    for (u32 i = 0; i < chain.size(); ++i) {
        if ((dev != DORV_DRIVE_ALL && dev != i) || chain[i] == nullptr)
            continue;
        std::map<std::string, PGMALGO_ENGINE_TYPE> map;
        // The flag keeps get_operation_options() quiet during a mere count. It is cleared right
        // after, because create_elements() makes the same call and needs its messages.
        m_counting = true;
        get_operation_options(chain[i], map);
        m_counting = false;
        const bool served = std::any_of(map.begin(), map.end(), [&](const auto& entry) {
            return PGMALGO::serves(chain[i]->get_family(), entry.second);
        });
        n += served ? 1 : 0;
    }
    return n;
}

PGMALGO_JTAG_INFO DORV_UNIFIED_ALGORITHM::jtag_info_of(const PGM_CHAIN_ELEMENT& element) const
{
    const PGM_JTAG_INFO* jtag = element.get_jtag_info();
    PGMALGO_JTAG_INFO info(jtag != nullptr ? jtag->ir_length() : 0);
    if (jtag != nullptr)
        for (u32 k = 0; k < jtag->n_idcodes(); ++k)
            info.add_idcode(jtag->idcode(k).value, jtag->idcode(k).mask, false);
    // A loaded bitfield adds its own ID code, compared in full through the all-ones mask; the last
    // argument sets it apart from the codes above.
    if (element.get_bitfield() != nullptr)
        info.add_idcode(BITASM_MGR::get_dminfo_subdevice_id(element.get_bitfield()), 0xFFFFFFFFu, true);
    return info;
}

// Appends to the list, so a caller that wants a fresh one empties it first, as init() does. An
// error on one device turns the result false but does not end the loop: later devices are still
// built and their problems still posted.
bool DORV_UNIFIED_ALGORITHM::create_elements()
{
    bool result = true;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        // The mark of an earlier run is cleared first; it comes back below only if the library
        // configures this family and the new operation map is not empty.
        element->set_use_unified_engine(false);
        const std::string& path = element->get_file_path().text();
        const bool served = std::any_of(std::begin(SERVED_TYPES), std::end(SERVED_TYPES), [&](u32 type) {
            return PGMALGO::serves(element->get_family(), type);
        });
        if (served && !path.empty() && !FIO_FILE_SYSTEM::exists(element->get_file_path())) {
            dorv_post(EDORV_FAIL_TO_LOCATE_FILE(path.c_str()));
            result = false;
        }
        // Its programming file gives the stream and the flash sections behind it.
        else if (element->get_bitfield() == nullptr && !element->get_file_path().text().empty() &&
            PGMIO_PROGRAMMING_FILE::has_magic(element->get_file_path()) &&
            !PGM_CHAIN_ELEMENT::create_chain_element(element, false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                     false, 0))
            result = false;
        const PGM_DEVICE* device = element->get_device();
        auto* algo = new (std::nothrow)
            PGMALGO_ELEMENT(element->get_family(), device != nullptr ? device->device_number() : 0,
                            jtag_info_of(*element), static_cast<u32>(m_algo_elements.size()), 0, nullptr);
        if (algo == nullptr)
            dorv_internal_error("algo_element", SOURCE, __LINE__);
        m_algo_elements.push_back(algo);
        algo->set_dev_name(element->get_name());
        algo->set_path(element->get_file_path().fullpath());
        if (!get_operation_options(element, algo->get_operation_map()))
            result = false;
        else if (!flash_fits(*element, algo->get_operation_map()))
            result = false;
        // A device the library configures is no other block's, also when only its
        // flash, keys or fuses are asked for this time.
        if (PGMALGO::serves(element->get_family(), PGMALGO_CONFIGURATION) && !algo->get_operation_map().empty())
            element->set_use_unified_engine();

        PGMIO_FUSE* fuse = element->get_fuse_info();
        fuse->init(device);
        // Mirrors the fuse banks into the library element. A bank without information or without
        // rows counts as a broken invariant, not as a user error.
        for (u32 c = 0; c < fuse->get_fuse_bank_count(); ++c) {
            u32 bank = 0, start_row = 0, row_count = 0;
            std::vector<u32>* bv = nullptr;
            std::vector<u32> write_mask, read_mask;
            if (!fuse->get_fuse_bank_info(c, bank, start_row, row_count, &bv, write_mask, read_mask))
                dorv_internal_error("fuse->get_fuse_bank_info(c, bank, start_row, row_count, &bv, &write_mask, &read_mask)",
                                    SOURCE, __LINE__);
            if (row_count == 0)
                dorv_internal_error("row_count > 0", SOURCE, __LINE__);
            PGMALGO_FUSE_BANK_INFO* info =
                algo->add_fuse_bank(PGMALGO_FUSE_BANK_INFO(bank, start_row, row_count, bv, write_mask, read_mask));
            for (const auto& entry : fuse->get_fuse_info_list(c))
                info->add_fuse_info(PGMALGO_FUSE_INFO(entry[0], entry[1], entry[2], entry[3]));
        }
    }
    return result;
}

// Passes at once when the map has no flash operation. Otherwise the flash size must be found
// first; if that fails, the section check is skipped and the result is false.
bool DORV_UNIFIED_ALGORITHM::flash_fits(PGM_CHAIN_ELEMENT& element,
                                        const std::map<std::string, PGMALGO_ENGINE_TYPE>& operations)
{
    // Before anything is sent: a flash image that runs past the end of the flash
    // would be cut.
    const bool flash = std::any_of(operations.begin(), operations.end(), [](const auto& entry) {
        return entry.second == PGMALGO_SDM_QSPI || entry.second == PGMALGO_SFL;
    });
    if (!flash)
        return true;
    std::string name;
    u64 size = 0;
    return secondary_name_and_size(element, name, size) && flash_sections_fit(element, size);
}

// Completes the library's partial element at position i and gives the chain a matching one. The
// library list must be exactly one longer than the chain, and i may equal the chain size, which
// appends. For chain [A, B] and i = 1 the result is [A, new, B].
bool DORV_UNIFIED_ALGORITHM::create_unknown_element(u32 i)
{
    std::vector<PGM_CHAIN_ELEMENT*>* chain = m_device_chain;
    if (chain == nullptr)
        dorv_internal_error("m_device_chain", SOURCE, __LINE__);
    if (i > chain->size() || m_algo_elements.size() != chain->size() + 1)
        return false;
    PGMALGO_ELEMENT* algo = m_algo_elements[i];
    if (algo == nullptr || !algo->get_partial_init())
        dorv_internal_error("algo_element && algo_element->get_partial_init()", SOURCE, __LINE__);

    // A name the device index knows is used as it is. Otherwise the ID code forms one: 0x0123ABCD
    // gives UNKNOWN_0123ABCD, which is registered unless the index already has it.
    std::string name = algo->get_dev_name();
    const PGM_DEVICE* device = name.empty() ? nullptr : PGM_DEVICE_INDEX::lookup_device(name);
    if (device == nullptr) {
        char text[32];
        std::snprintf(text, sizeof text, "UNKNOWN_%08X", algo->get_idcode());
        name = text;
        device = PGM_DEVICE_INDEX::lookup_device(name);
        if (device == nullptr) {
            PGM_DEVICE_DESCRIPTION description;
            description.name = name;
            description.jtag_info = PGM_JTAG_INFO(algo->get_ir_length(), {PGM_IDCODE{algo->get_idcode(), 0xFFFFFFFFu}});
            PGM_DEVICE_INDEX::add_user_device(std::move(description));
            device = PGM_DEVICE_INDEX::lookup_device(name);
        }
        if (device == nullptr)
            dorv_internal_error("device", SOURCE, __LINE__);
    }
    auto* element = new (std::nothrow) PGM_CHAIN_ELEMENT(device);
    if (element == nullptr) {
        dorv_post(EDORV_PROCESSING_ERROR("Out of memory when generating new device element"));
        return false;
    }
    // The host's chain gets it just before the configured device, and owns it.
    PGM_CHAIN_ELEMENT* configured = i < chain->size() ? (*chain)[i] : nullptr;
    // If the host uses the same vector, the insertion further down serves both, and a second one
    // here would list the element twice. When the configured device is not in the host's chain,
    // find() returns end() and the element is appended.
    if (owner() != nullptr && owner()->get_device_chain() != nullptr && owner()->get_device_chain() != chain) {
        std::vector<PGM_CHAIN_ELEMENT*>& host = *owner()->get_device_chain();
        const auto at = std::find(host.begin(), host.end(), configured);
        host.insert(at, element);
    }
    chain->insert(chain->begin() + i, element);
    for (u32 k = 0; k < chain->size(); ++k)
        (*chain)[k]->m_chain_position = k;
    algo->build(element->get_family(), device->device_number(), jtag_info_of(*element));
    algo->set_dev_name(name);
    return true;
}

// A substitute file sets the skip flag by itself, and the named option is then not consulted.
// Without one, the option sets it, and PGMALGO_CERT sets it in any case.
u32 DORV_UNIFIED_ALGORITHM::stage_flags(const PGM_CHAIN_ELEMENT& element, u32 engine_type) const
{
    u32 flags = 0;
    const PGM_SDM_ELEMENT_INFO& sdm = element.sdm();
    if (!sdm.substitute_file.empty()) {
        flags |= FLAG_SKIP_CONF_DONE_CHECK;
    } else {
        const auto skip = sdm.named_options.find("skip_conf_done_check");
        if ((skip != sdm.named_options.end() && skip->second) || engine_type == PGMALGO_CERT)
            flags |= FLAG_SKIP_CONF_DONE_CHECK;
    }
    // Only name and extension are compared, so the directory does not matter.
    if (FIO_PATH(sdm.substitute_file).filename() + "." + FIO_PATH(sdm.substitute_file).extension() == "sdm_only.sof")
        flags |= FLAG_SDM_ONLY;
    if (element.get_device() != nullptr && element.get_device()->get_sdm_flag_bit17())
        flags |= FLAG_BIT17;
    if (element.is_support_vab())
        flags |= FLAG_VAB;
    return flags;
}

bool DORV_UNIFIED_ALGORITHM::program(u32 engine_type, bool* chain_changed)
{
    return program_stage(engine_type, chain_changed) == 1;
}

// Runs one engine type while the chain may change under the loop. Both i and restrict_to are
// corrected after an insertion or a removal, so they keep pointing at the intended devices.
int DORV_UNIFIED_ALGORITHM::program_stage(u32 engine_type, bool* chain_changed, u32 device_index)
{
    if (chain_changed != nullptr)
        *chain_changed = false;
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    u32 restrict_to = device_index;
    for (u32 i = 0; i < chain.size();) {
        if (restrict_to != ~0u && i != restrict_to) {
            ++i;
            continue;
        }
        if (i >= m_algo_elements.size())
            dorv_internal_error("Unexpected device chain changed condition", SOURCE, __LINE__);
        PGM_CHAIN_ELEMENT* element = chain[i];
        PGMALGO_ELEMENT* algo = m_algo_elements[i];
        const u32 flags = stage_flags(*element, engine_type);
        if (family_mask() != nullptr && element->get_family() != 0 && element->get_family() < DEV_FAMILY_MAX)
            set_family_mask(element->get_family());

        // The operations of this type in their natural order (erase, blank check,
        // program, verify, examine): each finds the device as the ones before it left it.
        bool ok = true;
        for (const std::string& key : PGMALGO::stage_keys(algo->get_operation_map(), engine_type)) {
            const i32 algo_flags = PGMALGO::get_algo_db_info(key).flags;
            ok = do_operation(key, engine_type, flags | static_cast<u32>(algo_flags), element, algo, i);
            if (!ok)
                break;
        }

        // The library's element list follows the chain as the device left it.
        const std::size_t n_algo = m_algo_elements.size();
        // Equal lengths mean no net change. If the element just before this one is still partial,
        // it is completed from the chain element already at that position.
        if (n_algo == chain.size()) {
            if (i > 0 && m_algo_elements[i - 1]->get_partial_init()) {
                const PGM_DEVICE* device = chain[i - 1]->get_device();
                m_algo_elements[i - 1]->build(chain[i - 1]->get_family(), device ? device->device_number() : 0,
                                              jtag_info_of(*chain[i - 1]));
            }
            ++i;
        } else if (n_algo + 1 == chain.size() && i > 0) {
            if (engine_type != PGMALGO_CONFIGURATION)
                dorv_internal_error("Unexpected device chain changed condition", SOURCE, __LINE__);
            if (chain_changed != nullptr)
                *chain_changed = true;
            // The device that left is the one just before the configured device: index i - 1,
            // which the message counts from 1 as position i. Its name is needed there, so the
            // message comes before the delete.
            PGM_CHAIN_ELEMENT* gone = chain[i - 1];
            dorv_post(IDORV_REMOVE_DEVICE_FROM_CHAIN_AFTER_CONFIGURATION(gone->get_name().c_str(), i));
            if (owner() != nullptr) {
                if (DORV_PROGRAMMER::REMOVE_ELEMENT_CALLBACK callback = owner()->get_remove_element_callback())
                    callback(gone);
                else
                    owner()->remove_device_chain_element(gone);
            }
            chain.erase(chain.begin() + (i - 1));
            delete gone;
            for (u32 k = 0; k < chain.size(); ++k)
                chain[k]->m_chain_position = k;
            shift_op_mask(i, true);
            // i stays as it is: with i = 2 the configured device has moved to 1, and index 2 now
            // holds the next one. A restricted run follows its device from 2 to 1, so the rest is
            // still skipped.
            if (restrict_to != ~0u)
                --restrict_to;
        } else if (n_algo == chain.size() + 1) {
            if (engine_type != PGMALGO_CONFIGURATION)
                dorv_internal_error("Unexpected device chain changed condition", SOURCE, __LINE__);
            if (chain_changed != nullptr)
                *chain_changed = true;
            if (!create_unknown_element(i))
                dorv_internal_error("Unexpected device chain changed condition", SOURCE, __LINE__);
            shift_op_mask(i, false);
            dorv_post(IDORV_INSERT_DEVICE_TO_CHAIN_AFTER_CONFIGURATION(chain[i]->get_name().c_str(), i + 1));
            // The new element sits at i and the configured device at i + 1, so a step of 2 avoids
            // running the latter again. With i = 1 and restrict_to = 1, the loop goes on at 3 and
            // restrict_to becomes 2.
            i += 2;
            if (restrict_to != ~0u)
                ++restrict_to;
        } else {
            dorv_internal_error("Unexpected device chain changed condition", SOURCE, __LINE__);
        }
        // Tested only after the lists are in step again, so a failed operation still leaves chain
        // and library elements aligned.
        if (!ok)
            return 0;
    }
    return 1;
}
