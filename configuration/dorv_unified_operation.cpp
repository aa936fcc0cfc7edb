// One library operation of one element: the library object, its inputs from the
// element's files, the run, and what it gives back.
#include "configuration/dorv_unified_algorithm.h"

#include "base_files/fio_file_system.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_programmer.h"
#include "prog_algolib/pgmalgo.h"
#include "prog_bitbuild/bitasm_mgr.h"
#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_fuse.h"
#include "prog_partdb/gfpdb_helper.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
constexpr const char* SOURCE = "dorv_unified_algorithm";
// Without this bit the configuration, partial-reconfiguration, card and flash cases of
// gather_inputs hand over no file bytes; the key and fuse cases read their files regardless.
constexpr u32 FLAG_INPUT = 0x40000000;
constexpr u32 FLAG_READBACK = 0x10;
constexpr u32 FLAG_SFL_OPTION = 1u << 25;

// The programmer whose operation runs on this thread: the library's progress goes
// through its meter.
thread_local DORV_PROGRAMMER* t_progress_owner = nullptr;

// The callback receives a percentage and no context, so the programmer has to be found through
// t_progress_owner. On a thread where no owner is set the report is dropped.
void library_progress(unsigned int percent)
{
    if (t_progress_owner != nullptr)
        t_progress_owner->set_percent_complete(percent);
}

// Sets the thread's progress owner for one scope and puts the earlier one back on leaving it,
// early returns included, so a nested operation on the same thread does not leave its own
// programmer behind.
struct PROGRESS_OWNER_SCOPE {
    explicit PROGRESS_OWNER_SCOPE(DORV_PROGRAMMER* owner) : previous(t_progress_owner) { t_progress_owner = owner; }
    ~PROGRESS_OWNER_SCOPE() { t_progress_owner = previous; }
    DORV_PROGRAMMER* previous;
};

std::string base_name_of(const FIO_PATH& path) { return path.filename(); }
}  // namespace

// Runs one operation: create the library object, fill the library element through gather_inputs,
// start and run, collect results through give_outputs, then release what was borrowed. Once the
// object exists there is a single exit, so the cleanup at the end also runs when inputs, start or
// run fail.
bool DORV_UNIFIED_ALGORITHM::do_operation(const std::string& key, u32 type, u32 flags, PGM_CHAIN_ELEMENT* element,
                                          PGMALGO_ELEMENT* algo_element, u32 index)
{
    if (element == nullptr)
        dorv_internal_error("element", SOURCE, __LINE__);
    if (algo_element == nullptr)
        dorv_internal_error("algo_element", SOURCE, __LINE__);
    PROGRESS_OWNER_SCOPE progress_owner(owner());
    std::atomic<bool>* stop = owner() != nullptr ? owner()->get_user_stop_ptr() : nullptr;
    PGMALGO* algorithm = PGMALGO::create_algo_object(key, &m_algo_elements, index, chain_handle(), type, 0,
                                                     &library_progress, stop, 0, nullptr);
    // Having no library object for this key counts as success: the operation is skipped and the
    // element is left as it was, with just a debug line to tell.
    if (algorithm == nullptr) {
        dorv_debug(3, "Device at location %u has no unified algo for %s", index, key.c_str());
        return true;
    }
    dorv_debug(3, "Device at location %u found unified algo ... %s (engine_type = %s, flags = 0x%08x)", index,
               key.c_str(), PGMALGO_STRING::get_engine_type_name(type).c_str(), flags);
    algorithm->set_user_pointer(m_user_pointer);
    // The reset comes before flags, chip select and inputs are stored, so whatever it clears
    // belongs to an earlier operation.
    algo_element->reset_operation();
    algo_element->set_flags(flags);
    algo_element->set_chip_select(element->sdm().chip_select);
    dorv_debug(3, "set chip select: %u", element->sdm().chip_select);

    bool ok = gather_inputs(type, flags, key, *element, *algo_element);
    dorv_debug(3, "bitstream size = %llu, key size = %zu", static_cast<unsigned long long>(algo_element->get_bv_size()),
               algo_element->get_key_bv().size());
    if (ok) {
        element->set_use_unified_engine();
        // The run is reached only when start succeeded. The stop below is called in either case,
        // even when the inputs were refused and start was never tried.
        ok = algorithm->start() && algorithm->run();
    }
    algorithm->stop(0);
    // Results are taken before the object is deleted and before the flash sections drop their
    // bytes, and only from a successful run, so a failed read does not replace the element's data.
    if (ok && (flags & FLAG_READBACK) != 0)
        ok = give_outputs(type, *element, *algo_element);
    delete algorithm;
    // The library element points into a bit vector kept in m_bit_vectors, so pointer and size are
    // cleared before free_operation_buffers runs.
    algo_element->set_bv(nullptr);
    algo_element->set_bv_size(0);
    // The flash sections view the element's file: they do not outlive the operation.
    for (u32 i = 0; i < algo_element->get_n_flash_info(); ++i)
        if (PGMALGO_FLASH_INFO* info = algo_element->get_flash_info(i))
            info->forget_file_bytes();
    free_operation_buffers();
    return ok;
}

// Fills the library element with what the engine type needs and returns false when a file is
// missing or refused. Bit streams stay owned by m_bit_vectors, key bytes are moved into the
// library element, and flash bytes are viewed in place, so the element's file data must stay put
// until the run is over.
bool DORV_UNIFIED_ALGORITHM::gather_inputs(u32 type, u32 flags, const std::string& key, PGM_CHAIN_ELEMENT& element,
                                           PGMALGO_ELEMENT& algo)
{
    const bool input = (flags & FLAG_INPUT) != 0;
    switch (type) {
    case PGMALGO_CONFIGURATION: {
        if (!input)
            return true;
        algo.set_base_name(base_name_of(element.get_file_path()));
        bool ok = false;
        std::unique_ptr<PGMIO_BIT_VECTOR> bits =
            PGMIO_F2P::create_concatenated_bitstream(&element, &ok, false, false, 0, 0, false, nullptr);
        if (!ok || !bits)
            return false;  // the reason is posted
        // The library takes a size in bytes, so the stream must be whole bytes and not empty: 80
        // bits become a size of 10, while 84 bits leave a remainder of 4 and are refused.
        if (bits->get_bit_count() % 8 != 0 || bits->get_bit_count() == 0) {
            dorv_post(EDORV_CORRUPTED_FILE(element.get_file_path().text().c_str()));
            return false;
        }
        algo.set_bv(bits->get_base_address());
        algo.set_bv_size(bits->get_bit_count() / 8);
        // The library element got just the raw address; handing the vector to m_bit_vectors keeps
        // that memory alive after this method returns.
        m_bit_vectors.push_back(bits.release());
        return true;
    }
    case PGMALGO_PARTIAL_RECONFIGURATION:
        return !input || pr_inputs(element, algo);
    case PGMALGO_SERVICE_ROOT_KEY:
        algo.set_volatile(element.sdm().volatile_program);
        algo.set_user_entropy(element.sdm().user_entropy);
        return true;
    case PGMALGO_OPERATION_1000:
        algo.set_trace_level(element.sdm().trace_level);
        return true;
    case PGMALGO_OPERATION_800:
        return true;
    case PGMALGO_SDM_QSPI:
    case PGMALGO_SFL:
        return flash_inputs(type, flags, key, element, algo);
    case PGMALGO_SDM_SDMMC:
        return card_inputs(flags, element, algo);
    case PGMALGO_PUF:
        return puf_inputs(type, flags, element, algo);
    case PGMALGO_WRAPPED_KEY:
        return puf_inputs(type, flags, element, algo);
    case PGMALGO_VOLATILE_KEY:
    case PGMALGO_KEY: {
        // The key blocks of the key files, in slot order.
        const u32 max = element.get_device() != nullptr ? element.get_device()->get_max_supported_mky_files() : 0;
        // The blocks are packed without gaps for empty slots. With slots 0 and 2 filled by blocks
        // of 32 and 48 bytes, keys holds 80 bytes and count is 2, while max still reports the
        // device's slot limit. Without a device max is 0 and the loop does not run.
        std::vector<u8> keys;
        u32 count = 0;
        for (u32 slot = 0; slot < max; ++slot) {
            const std::string path = element.get_fuse_path(slot);
            if (path.empty())
                continue;
            if (!FIO_FILE_SYSTEM::exists(FIO_PATH(path))) {
                dorv_post(EDORV_FAIL_TO_LOCATE_FILE(path.c_str()));
                return false;
            }
            u32 size = 0;
            u8* data = BITASM_MGR::get_mky_fuse_info(path, &size, true);
            if (data == nullptr || size == 0) {
                std::free(data);
                dorv_post(EDORV_CORRUPTED_FILE(path.c_str()));
                return false;
            }
            keys.insert(keys.end(), data, data + size);
            std::free(data);
            ++count;
        }
        algo.set_key_bv_and_size(std::move(keys));
        algo.set_key_file_count(count);
        algo.set_max_key_files(max);
        const bool* options = element.sdm().key_options;
        algo.set_key_options(options[0], options[1], options[2]);
        return true;
    }
    case PGMALGO_FUSE_VOLATILE:
    case PGMALGO_FUSE: {
        const std::string path = element.get_fuse_path(0);
        if (!FIO_FILE_SYSTEM::exists(FIO_PATH(path))) {
            dorv_post(EDORV_FAIL_TO_LOCATE_FILE(path.c_str()));
            return false;
        }
        // Emptied before the file is read, so banks of an earlier operation cannot mix with the
        // ones added below.
        algo.clear_fuse_banks();
        PGMIO_FUSE* fuse = element.get_fuse_info();
        std::string why;
        // A read (flags bit 0) takes the file as it is; a program checks every row.
        if (!fuse->read_fuse_file(path, (flags & 1) == 0, &why)) {
            dorv_debug(1, "fuse file %s: %s", path.c_str(), why.c_str());
            dorv_post(EDORV_CORRUPTED_FILE(path.c_str()));
            return false;
        }
        // Banks are added in the file object's order, so index c means the same bank here and in
        // give_outputs, which writes the read-back rows to that index.
        for (u32 c = 0; c < fuse->get_fuse_bank_count(); ++c) {
            u32 bank = 0, start_row = 0, row_count = 0;
            std::vector<u32>* bv = nullptr;
            std::vector<u32> write_mask, read_mask;
            fuse->get_fuse_bank_info(c, bank, start_row, row_count, &bv, write_mask, read_mask);
            PGMALGO_FUSE_BANK_INFO* info =
                algo.add_fuse_bank(PGMALGO_FUSE_BANK_INFO(bank, start_row, row_count, bv, write_mask, read_mask));
            for (const auto& entry : fuse->get_fuse_info_list(c))
                info->add_fuse_info(PGMALGO_FUSE_INFO(entry[0], entry[1], entry[2], entry[3]));
        }
        PGMALGO_FUSE_DETAILS& details = algo.fuse_details();
        details.security_options = fuse->get_security_options();
        details.vab_counters = fuse->get_vab_counters();
        details.other_counters = fuse->get_other_counters();
        details.user_fuse_info = fuse->get_user_fuse_info();
        details.gdr_sp0_access = fuse->get_gdr_sp0_access();
        return true;
    }
    case PGMALGO_CERT:
    case PGMALGO_COMPACT_CERT:
    case PGMALGO_DEVICE_INFO:
    case PGMALGO_ATTESTATION:
    case PGMALGO_COMPACT_CERT_DECOMMISSION:
        return cert_inputs(type, flags, element, algo);
    default:
        // The library makes objects only for the types above (PGMALGO::serves).
        dorv_internal_error("Unknown engine type", SOURCE, __LINE__);
    }
}

// Finds the flash name and its size in bytes. The name comes from the secondary device, then from
// the bitfield. The size comes from the device's configuration bits, then the configuration-file
// information, then the flash database, the later source being asked when the earlier one gave
// nothing. A failure posts a message.
bool DORV_UNIFIED_ALGORITHM::secondary_name_and_size(PGM_CHAIN_ELEMENT& element, std::string& flash_name, u64& size)
{
    const PGM_DEVICE* secondary = element.get_sec_device(0);
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    flash_name = secondary != nullptr ? secondary->get_name() : std::string();
    if (flash_name.empty() && bitfield != nullptr)
        flash_name = bitfield->get_sec_device_name(0);
    // The name comes from the element's file or its host: either may leave it out.
    if (flash_name.empty()) {
        const std::string why =
            "no flash device is named behind device " + std::to_string(element.get_chain_position() + 1);
        dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
        return false;
    }
    size = secondary != nullptr ? secondary->configuration_bits() / 8 : 0;
    if (size == 0 && secondary != nullptr) {
        // A configuration device's image size is in its configuration-file information.
        std::string lower_name = secondary->name();
        std::transform(lower_name.begin(), lower_name.end(), lower_name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The first entry counts, and just when its bit count is whole bytes; otherwise size stays
        // 0 and the flash database is asked next.
        const auto info = PGM_PCF_CONTAINER::get().get_pcf_file_info(lower_name);
        if (!info.empty() && info.front()->get_device_bit_count() % 8 == 0)
            size = info.front()->get_device_bit_count() / 8;
    }
    if (size == 0) {
        const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(flash_name, true, true);
        const GFPDB_PART* part = manager != nullptr ? manager->get_part(flash_name) : nullptr;
        if (part == nullptr) {
            const std::string why = "the flash " + flash_name + " behind device " +
                                    std::to_string(element.get_chain_position() + 1) + " is not known";
            dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
            return false;
        }
        size = part->size_bytes;
    }
    return true;
}

// Describes the card as one flash info with a partition for each child. A write attaches the
// child's bytes; a read gives start and length alone. The list is replaced at the end, after the
// children have passed, and the entry lands at index 0, where give_outputs looks for it.
bool DORV_UNIFIED_ALGORITHM::card_inputs(u32 flags, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo)
{
    std::string name;
    u64 size = 0;
    if (!secondary_name_and_size(element, name, size))
        return false;
    const std::string child_file = element.get_child_filename(0);
    algo.set_base_name(child_file.empty() ? base_name_of(element.get_file_path()) : base_name_of(FIO_PATH(child_file)));
    auto info = std::make_unique<PGMALGO_FLASH_INFO_SDMMC>(name, size, 0);
    for (u32 c = 0; c < element.get_n_children(); ++c) {
        PGMALGO_FLASH_INFO_SDMMC::PARTITION partition;
        partition.start_address = element.get_child_start_addr(c);
        // Rounded up so that a read covers a partly used last byte: 4097 bits give 513 bytes. For
        // a write the check below refuses such a size.
        partition.n_bytes = (element.get_child_bit_size(c) + 7) / 8;
        if ((flags & FLAG_INPUT) != 0) {
            const u8* source = element.get_child_data(c);
            if (source == nullptr || element.get_child_bit_size(c) % 8 != 0) {
                dorv_post(EDORV_CORRUPTED_FILE(element.get_file_path().text().c_str()));
                return false;
            }
            // The file holds each card byte with its bit order reversed.
            partition.data = {source, partition.n_bytes, true};
        }
        info->add_partition(std::move(partition));
    }
    algo.clear_flash_info();
    algo.add_flash_info(info.release());
    return true;
}

bool DORV_UNIFIED_ALGORITHM::flash_sections_fit(PGM_CHAIN_ELEMENT& element, u64 flash_bytes)
{
    for (u32 c = 0; c < element.get_n_children(); ++c) {
        const u64 start = element.get_child_start_addr(c);
        const u64 n = (element.get_child_bit_size(c) + 7) / 8;
        // Comparing n with the room left after start avoids testing the sum start + n, which could
        // wrap in 64 bits, and the first test keeps the subtraction from going below zero. In a
        // 1000-byte flash, start 900 leaves 100, so 200 bytes are refused; start 1000 with 0 bytes
        // passes.
        if (start > flash_bytes || n > flash_bytes - start) {
            dorv_post(EDORV_PROCESSING_ERROR(
                dorv_format_to_string("the flash image of device %u ends at byte %llu, past the end of its %llu-byte "
                                      "flash",
                                      element.get_chain_position() + 1, static_cast<unsigned long long>(start + n),
                                      static_cast<unsigned long long>(flash_bytes))
                    .c_str()));
            return false;
        }
    }
    return true;
}

// Describes the flash and the sections that take part in this operation. The size and fit checks
// run before anything is stored in the library element. Without the input flag the info has a name
// and size but no sections.
bool DORV_UNIFIED_ALGORITHM::flash_inputs(u32 type, u32 flags, const std::string& key, PGM_CHAIN_ELEMENT& element,
                                          PGMALGO_ELEMENT& algo)
{
    std::string flash_name;
    u64 size = 0;
    if (!secondary_name_and_size(element, flash_name, size) || !flash_sections_fit(element, size))
        return false;
    if (type == PGMALGO_SFL && element.sdm().flash_option)
        algo.set_flags(algo.get_flags() | FLAG_SFL_OPTION);
    const std::string child_file = element.get_child_filename(0);
    algo.set_base_name(child_file.empty() || !element.sdm().substitute_file.empty()
                           ? base_name_of(element.get_file_path())
                           : base_name_of(FIO_PATH(child_file)));
    auto info = std::make_unique<PGMALGO_FLASH_INFO_QSPI>(flash_name, size, 0);
    if ((flags & FLAG_INPUT) != 0) {
        // Each section that asks for this operation, with its own bytes; nothing of
        // the flash beyond them.
        const u32 operation = PGMALGO::operation_bits(key, type);
        for (u32 c = 0; c < element.get_n_children(); ++c) {
            // A section whose mask lacks this operation's bit is passed over. With masks 0x1 and
            // 0x3 and an operation bit of 0x2, only the second section is added.
            if ((element.get_child_operation_mask(c) & operation) == 0)
                continue;
            const u8* source = element.get_child_data(c);
            const u64 n = element.get_child_bit_size(c) / 8;
            if (source == nullptr || element.get_child_bit_size(c) % 8 != 0) {
                dorv_post(EDORV_CORRUPTED_FILE(element.get_file_path().text().c_str()));
                return false;
            }
            // The file holds each byte of the flash behind the SDM with its bit order reversed.
            info->add_section(element.get_child_start_addr(c), {source, n, type == PGMALGO_SDM_QSPI});
        }
    }
    algo.clear_flash_info();
    const u32 cs = element.sdm().chip_select;
    // The index in the list is the chip select, so the places below it are filled with null. Chip
    // select 2 gives null, null, info; give_outputs reads index 2 and the cleanup loop in
    // do_operation skips the nulls.
    for (u32 k = 0; k < cs; ++k)
        algo.add_flash_info(nullptr);
    algo.add_flash_info(info.release());
    return true;
}

// Moves what the run read back from the library element into the chain element, undoing the bit
// reversal of the inputs. Types without a case here give nothing back and count as success.
bool DORV_UNIFIED_ALGORITHM::give_outputs(u32 type, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo)
{
    switch (type) {
    case PGMALGO_SDM_QSPI:
    case PGMALGO_SFL: {
        // The entry of the element's chip select, where the inputs put it.
        PGMALGO_FLASH_INFO* info = algo.get_flash_info(element.sdm().chip_select);
        if (info == nullptr) {
            dorv_post(EDORV_PROCESSING_ERROR("the flash read back is missing"));
            return false;
        }
        // The bytes move to the element: an image read back is held once.
        std::vector<u8> data = std::move(info->readback());
        info->readback().clear();
        // Reversed in place, and before the vector is moved away below. PGMALGO_SFL data was sent
        // unreversed and so comes back as it is.
        if (type == PGMALGO_SDM_QSPI)
            PGMALGO::reverse_data_bytes(data.data(), data.data(), data.size());
        element.init_sec_bitfield(std::move(data), 0);
        element.set_sfl(true);
        return true;
    }
    case PGMALGO_SDM_SDMMC: {
        // The partitions read back, one after the other, in the file's bit order; the
        // element keeps where each came from.
        auto* info = dynamic_cast<PGMALGO_FLASH_INFO_SDMMC*>(algo.get_flash_info(0));
        if (info == nullptr) {
            dorv_post(EDORV_PROCESSING_ERROR("the card read back is missing"));
            return false;
        }
        std::vector<u8> data = std::move(info->readback());
        info->readback().clear();
        PGMALGO::reverse_data_bytes(data.data(), data.data(), data.size());
        element.init_sec_bitfield(std::move(data), 0);
        std::vector<std::pair<u64, u64>>& addresses = element.sdm().logical_addr_data;
        addresses.clear();
        // The order matches the data: partitions of 512 and 1024 bytes occupy bytes 0 to 511 and
        // 512 to 1535, so offsets follow from adding up the lengths.
        for (const PGMALGO_FLASH_INFO_SDMMC::PARTITION& partition : info->partitions())
            addresses.emplace_back(partition.start_address, partition.n_bytes);
        return true;
    }
    case PGMALGO_VOLATILE_KEY:
    case PGMALGO_KEY:
    case PGMALGO_FUSE_VOLATILE:
    case PGMALGO_FUSE: {
        PGMIO_FUSE* fuse = element.get_fuse_info();
        for (u32 c = 0; c < algo.get_n_fuse_banks(); ++c)
            fuse->set_fuse_bank_info(c, algo.get_fuse_bank(c)->get_readback_bv());
        return true;
    }
    case PGMALGO_CERT:
    case PGMALGO_COMPACT_CERT:
    case PGMALGO_DEVICE_INFO:
    case PGMALGO_ATTESTATION:
    case PGMALGO_COMPACT_CERT_DECOMMISSION:
        return cert_outputs(type, element, algo);
    case PGMALGO_PUF:
        return puf_outputs(type, element, algo);
    case PGMALGO_WRAPPED_KEY:
        return puf_outputs(type, element, algo);
    default:
        return true;
    }
}
