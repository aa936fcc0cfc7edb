// Engine types 12 (PUF helper data, `.puf`) and 13 (wrapped key, `.wkey`) of one
// element: the file checked before anything reaches the device, and what the device
// gave back written to the element's fuse path. Reading back the wrapped key the SDM
// keeps takes a compact certificate instead of a file.
#include "configuration/dorv_unified_algorithm.h"

#include "base_files/fio_file_system.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "prog_algolib/pgmalgo_puf_info.h"
#include "prog_common/pgm_common.h"
#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgmio_compact_cert_writer.h"

#include <cstdlib>

namespace {
constexpr u32 FLAG_INPUT = 0x40000000;
constexpr u32 FLAG_READBACK = 0x10;
// A device of this family makes puf_outputs pass true as the last argument of create_puf.
constexpr u32 PUF_UID_FAMILY = 51;

// The wrapped key the SDM keeps comes back for a compact certificate of ours: the
// element's own file when it names one, else one made from the device's ID code.
bool wkey_certificate(PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo)
{
    const PGM_DEVICE* device = element.get_device();
    const std::string& path = element.sdm().ccert_path;
    if (path.empty()) {
        dorv_debug(3, "unified engine generate_compact_cert_data");
        if (device == nullptr) {
            dorv_post(EDORV_PROCESSING_ERROR("no device to make a compact certificate for"));
            return false;
        }
        // The certificate goes in through puf_data, the same buffer puf_outputs later writes to
        // the file.
        algo.puf_data() = PGMALGO_PUF_INFO::generate_compact_cert_data(device->jtag_info().first_idcode());
        return true;
    }
    dorv_debug(3, "unified engine read ccert file from %s", path.c_str());
    if (!FIO_FILE_SYSTEM::exists(FIO_PATH(path))) {
        dorv_post(EDORV_FAIL_TO_LOCATE_FILE(path.c_str()));
        return false;
    }
    u32 size = 0;
    u8* data = PGM_COMMON::pgm_open_input_bin_file(path, &size);
    std::vector<u8> bytes;
    if (data != nullptr)
        bytes.assign(data, data + size);
    // The bytes are copied by now, so the block is freed once here whatever the checks below
    // decide; free accepts null.
    std::free(data);
    // The text doubles as the verdict: the first check that fails fills it, and any text refuses
    // the file. The key-chain check may write its own reason; the general one is used when it
    // leaves the text empty.
    std::string why;
    if (bytes.empty())
        why = "empty or unreadable";
    else if (PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(bytes.data(), bytes.size()) !=
             PGMALGO_PUF_INFO::WRAPPED_KEY_CERT_TYPE)
        why = "not a compact certificate of type 2";
    else if (!PGMIO_COMPACT_CERT_WRITER::verify_compact_cert_keychain(device, bytes.data(), bytes.size(), &why) &&
             why.empty())
        why = "its key chain is not the device's";
    if (!why.empty()) {
        dorv_debug(1, "%s: %s", path.c_str(), why.c_str());
        dorv_post(EDORV_CORRUPTED_FILE(path.c_str()));
        return false;
    }
    algo.puf_data() = std::move(bytes);
    return true;
}
}  // namespace

// Prepares a PUF or wrapped-key operation. With the input flag the file at the fuse path is
// checked and copied to puf_data. Without it just one case needs data: reading back a wrapped key
// with the flash setting off, which takes a compact certificate.
bool DORV_UNIFIED_ALGORITHM::puf_inputs(u32 type, u32 flags, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo)
{
    const bool wrapped_key = type == PGMALGO_WRAPPED_KEY;
    const std::string path = element.get_fuse_path(0);
    algo.set_base_name(FIO_PATH(path).filename());
    const PGM_DEVICE* device = element.get_device();
    // Set before the branch below, which asks get_puf_from_flash. Without a device, PUF type 0 is
    // what gets mapped.
    algo.set_puf_info(map_puf_type(device != nullptr ? device->get_puf_type() : 0), element.sdm().puf_from_flash);
    if ((flags & FLAG_INPUT) == 0) {
        if (!wrapped_key || (flags & FLAG_READBACK) == 0 || algo.get_puf_from_flash())
            return true;
        return wkey_certificate(element, algo);
    }
    dorv_debug(3, wrapped_key ? "unified engine read WKEY file from %s" : "unified engine read PUF file from %s",
               path.c_str());
    if (path.empty() || !FIO_FILE_SYSTEM::exists(FIO_PATH(path))) {
        dorv_post(EDORV_FAIL_TO_LOCATE_FILE(path.c_str()));
        return false;
    }
    u32 size = 0;
    u8* data = PGM_COMMON::pgm_open_input_bin_file(path, &size);
    // This text stands when the file gave no data, since the && then skips the content check that
    // could replace it.
    std::string why = "empty or unreadable";
    const bool good = data != nullptr && size > 0 &&
                      (wrapped_key ? PGMALGO_PUF_INFO::check_wkey_content(data, size, &why)
                                   : PGMALGO_PUF_INFO::check_puf_content(data, size, &why));
    if (good)
        algo.puf_data().assign(data, data + size);
    std::free(data);
    if (!good) {
        dorv_debug(1, "%s: %s", path.c_str(), why.c_str());
        dorv_post(EDORV_CORRUPTED_FILE(path.c_str()));
        return false;
    }
    return true;
}

bool DORV_UNIFIED_ALGORITHM::puf_outputs(u32 type, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo)
{
    const std::string path = element.get_fuse_path(0);
    const std::vector<u8>& data = algo.puf_data();
    const PGM_DEVICE* device = element.get_device();
    bool ok = false;
    // PUF data with the flash setting off is written through create_puf. A wrapped key, or PUF
    // data with the setting on, is written as raw bytes, and an empty buffer there counts as a
    // failure before any file is created.
    if (type == PGMALGO_PUF && !algo.get_puf_from_flash())
        ok = PGMIO_COMPACT_CERT_WRITER::create_puf(path, data.data(), data.size(),
                                                   device != nullptr && device->family() == PUF_UID_FAMILY);
    else
        ok = !data.empty() && PGMIO_F2P::create_output_file(path, data.data(), data.size());
    if (!ok) {
        const std::string why = "cannot write " + path;
        dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
    }
    return ok;
}
