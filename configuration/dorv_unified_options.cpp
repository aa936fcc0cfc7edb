// Which library operations an element asks for: its operation map.
#include "configuration/dorv_unified_algorithm.h"

#include "base_files/fio_extension_type.h"
#include "base_settings/cfg_settings.h"
#include "devdb_strings/dstr_debug_string.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "prog_algolib/pgmalgo.h"
#include "prog_common/pgm_common.h"
#include "prog_fileio/pgmio_compact_cert_writer.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_partdb/gfpdb_helper.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {
constexpr const char* SOURCE = "dorv_unified_algorithm";

std::string lower(std::string text)
{
    // The unsigned char parameter matters: tolower is undefined for most negative values a plain
    // char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
}  // namespace

// Builds a map from operation key to engine type out of four sources: the root file, the flash
// children, the partial-reconfiguration file and the fuse path. An element that asks for nothing
// gets an empty map and true. On false, entries from the earlier sources may remain in the map.
bool DORV_UNIFIED_ALGORITHM::get_operation_options(PGM_CHAIN_ELEMENT* element,
                                                   std::map<std::string, PGMALGO_ENGINE_TYPE>& map)
{
    if (element == nullptr)
        dorv_internal_error("element", SOURCE, __LINE__);
    map.clear();
    const u32 family = element->get_family();
    const std::string family_name = family >= 1 && family <= 75 ? dstr_get_debug_string(static_cast<i32>(family)) : "GENERIC";
    // Keys start with family name and engine type, both followed by a colon; gen_operation_keys
    // receives this as its prefix. A family outside 1 to 75 takes the name GENERIC.
    auto key = [&](u32 type) { return family_name + ":" + PGMALGO_STRING::get_engine_type_name(type) + ":"; };
    const PGM_SDM_ELEMENT_INFO& sdm = element->sdm();
    const u32 mask = element->get_operation_mask();

    const i32 test_position = cfg_get_int_value("pgm_uni_engine_test_device_pos", -1);
    // The default of -1 turns this off. When the chain position matches and mask bit 0 is set, the
    // test-device operations are the whole result, and the sources below are not looked at.
    if (test_position >= 0 && static_cast<u32>(test_position) == element->get_chain_position() && (mask & 1) != 0) {
        PGMALGO::gen_operation_keys(1, "GENERIC:" + PGMALGO_STRING::get_engine_type_name(PGMALGO_TEST_DEVICE) + ":",
                                    PGMALGO_TEST_DEVICE, &map);
        return true;
    }

    // Root operations.
    const std::string work_file = !sdm.substitute_file.empty() ? sdm.substitute_file : element->get_file_path().text();
    dorv_debug(3, "root mask = 0x%08x, file = %s", mask, work_file.c_str());
    // Compared as whole values, not as bits: 0x800 alone selects this type, while 0x801 goes on to
    // the file-based branch.
    if (mask == 0x800) {
        PGMALGO::gen_operation_keys(0x800, key(PGMALGO_OPERATION_800), PGMALGO_OPERATION_800, &map);
    } else if (mask == 0x1000) {
        PGMALGO::gen_operation_keys(0x1000, key(PGMALGO_OPERATION_1000), PGMALGO_OPERATION_1000, &map);
    } else {
        // The dot is added and the case lowered so that the text can be compared with
        // get_extension_string, whatever case the file name uses.
        const std::string extension = "." + lower(FIO_PATH(work_file).extension());
        if (!work_file.empty() && (extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXT_SRAM_IMAGE) ||
                                   extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXT_RAW_BITSTREAM)))
            PGMALGO::gen_operation_keys(mask, key(PGMALGO_CONFIGURATION), PGMALGO_CONFIGURATION, &map);
        // Asked for by its own setting with a fixed mask of 1, so it can join the configuration
        // entries or stand without them.
        if (sdm.service_root_key)
            PGMALGO::gen_operation_keys(1, key(PGMALGO_SERVICE_ROOT_KEY), PGMALGO_SERVICE_ROOT_KEY, &map);
    }

    // The flash behind the device.
    if (element->get_n_children(PGM_CHILD_BLOCK_FLASH) > 0) {
        const PGM_DEVICE* secondary = element->get_sec_device(0);
        std::string flash_name;
        u32 flash_family = 0;
        if (secondary != nullptr) {
            flash_name = secondary->get_name();
            flash_family = secondary->get_user_family_type();
        } else if (element->get_bitfield() != nullptr) {
            // Without a secondary device the name comes from the bitfield and the family from the
            // flash database; an unknown name leaves flash_family at 0.
            flash_name = element->get_bitfield()->get_sec_device_name(0);
            if (const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(flash_name, true, true))
                flash_family = manager->get_family();
        }
        if (sdm.use_gfpdb || !flash_name.empty()) {
            std::string file = element->get_child_filename(0);
            if (!sdm.helper_path.empty())
                file = element->get_file_path().text();
            // Every section asks for its own operations; the flash gets all of them.
            u32 child_mask = 0;
            // Masks 0x1 and 0x10 combine to 0x11. For an operation that writes, flash_inputs later
            // picks the sections whose own mask asks for it.
            for (u32 c = 0; c < element->get_n_children(PGM_CHILD_BLOCK_FLASH); ++c)
                child_mask |= element->get_child_operation_mask(c);
            dorv_debug(3, "flash mask = 0x%08x, file = %s", child_mask, file.c_str());
            const PGM_DEVICE* device = element->get_device();
            if (device != nullptr && device->get_flash_via_sdm()) {
                // With flash behind the SDM the flash family picks the engine: serial NOR and
                // SD/MMC have their own, and other families go to the generic one.
                const u32 type = flash_family == GFPDB_HELPER::FAMILY_SERIAL_NOR ? PGMALGO_SDM_QSPI
                                 : flash_family == GFPDB_HELPER::FAMILY_SDMMC    ? PGMALGO_SDM_SDMMC
                                                                                 : PGMALGO_GENERIC_FLASH;
                PGMALGO::gen_operation_keys(child_mask, key(type), type, &map);
            } else if (family >= 1 && family <= 75 &&
                       (element->is_sfl() || element->has_sfl_loader_flag() || element->has_second_sfl_loader_flag()) &&
                       (sdm.use_gfpdb || GFPDB_HELPER::is_gfpdb_flash(flash_name, flash_family, true, false))) {
                // This path needs a device family from 1 to 75, an SFL marker on the element, and
                // either use_gfpdb or a flash the database handles. Its key prefix is GENERIC, not
                // the device's family.
                PGMALGO::gen_operation_keys(child_mask, "GENERIC:" + PGMALGO_STRING::get_engine_type_name(PGMALGO_SFL) + ":",
                                            PGMALGO_SFL, &map);
            }
        }
    }

    // Partial reconfiguration.
    dorv_debug(3, "pr   mask = 0x%08x, file = %s", sdm.pr_operation_mask, sdm.pr_file.c_str());
    if (!sdm.pr_file.empty())
        PGMALGO::gen_operation_keys(sdm.pr_operation_mask, key(PGMALGO_PARTIAL_RECONFIGURATION),
                                    PGMALGO_PARTIAL_RECONFIGURATION, &map);

    // Key, fuse and certificate files.
    const std::string fuse_path = element->get_fuse_path(0);
    const std::string extension = FIO_PATH(fuse_path).extension();
    dorv_debug(3, "fuse mask = 0x%08x, file = %s, ext = %s", sdm.fuse_operation_mask, fuse_path.c_str(),
               extension.c_str());
    if (fuse_path.empty())
        return true;
    if (sdm.run_attestation && (extension == "der" || extension == "txt")) {
        static const char* const FLOWS[] = {"CREATE_RELOAD", "EXAMINE", "GENERATE_KPCS_URL"};
        // The flow is an index into FLOWS and is checked first: 1 gives a key ending in EXAMINE,
        // while 3 or more adds no entry and the method still returns true.
        if (sdm.attestation_flow < 3)
            map[key(PGMALGO_ATTESTATION) + FLOWS[sdm.attestation_flow]] = PGMALGO_ATTESTATION;
        return true;
    }
    // The extension decides first; read_device_info counts just when no extension matches.
    u32 type = 0;
    const bool volatile_request = sdm.configure_volatile_security_key;
    if (extension == "mky")
        type = volatile_request ? PGMALGO_VOLATILE_KEY : PGMALGO_KEY;
    else if (extension.rfind("fuse", 0) == 0)
        type = volatile_request ? PGMALGO_FUSE_VOLATILE : PGMALGO_FUSE;
    else if (extension == "cert")
        type = PGMALGO_CERT;
    else if (extension == "ccert") {
        // Without a type given, the file names it; an unreadable file is typed 11 and
        // refused there with its message.
        u32 ccert_type = sdm.ccert_type;
        if (ccert_type == 0) {
            u32 size = 0;
            u8* data = PGM_COMMON::pgm_open_input_bin_file(fuse_path, &size);
            ccert_type = PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(data, size);
            std::free(data);
        }
        type = ccert_type == 10 ? PGMALGO_COMPACT_CERT_DECOMMISSION : PGMALGO_COMPACT_CERT;
    }
    else if (extension == "puf")
        type = PGMALGO_PUF;
    else if (extension == "wkey")
        type = PGMALGO_WRAPPED_KEY;
    else if (sdm.read_device_info)
        type = PGMALGO_DEVICE_INFO;
    else {
        // A host's file name is not an internal error: the element fails.
        if (!m_counting)
            dorv_post(EDORV_INVALID_INPUT_FILE(("." + extension).c_str(), fuse_path.c_str(),
                                           "The file extension is not supported for the target device."));
        // While m_counting is set the message is held back, but the result is false either way.
        return false;
    }
    // One type came out of the chain above, and its operations come from fuse_operation_mask, not
    // from the root mask.
    PGMALGO::gen_operation_keys(sdm.fuse_operation_mask, key(type), type, &map);
    return true;
}
