// The certificate operations of one element: the certificate, compact-certificate,
// device-information and attestation files going in, and the files made from what the
// device gave back.
#include "configuration/dorv_unified_algorithm.h"

#include "base_files/fio_extension_type.h"
#include "base_files/fio_file_system.h"
#include "base_files/fio_path.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "prog_algolib/pgmalgo.h"
#include "prog_common/pgm_common.h"
#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_cert_file.h"
#include "prog_fileio/pgmio_compact_cert.h"
#include "prog_fileio/pgmio_compact_cert_writer.h"
#include "prog_fileio/pgmio_fuse.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>

namespace {
// cert_inputs() reads a file only under FLAG_INPUT. It looks at FLAG_READBACK only when FLAG_INPUT
// is absent, and only for compact certificates.
constexpr u32 FLAG_INPUT = 0x40000000;
constexpr u32 FLAG_READBACK = 0x10;
constexpr u32 DEBUG_CERT_FLAGS = 0x1000000;
constexpr const char* DEBUG_CERT_TITLE = "unsigned HPS debug certificate";
constexpr u32 UID_PACKET = 11;
constexpr u32 CHALLENGE_PACKET = 12;
constexpr u32 MAX_CCERT_TYPE = 0x42444350;
constexpr u32 MAX_CCERT_SUBTYPE = 41;
constexpr u32 DECOMMISSION_TYPE = 10;
constexpr u32 DECOMMISSION_SUBTYPE = 26;

// The name part of an attestation certificate's file, by its type.
std::string cert_short_name(u32 type)
{
    // Only an exact value has a name here: 0x10 gives alias, while a combination such as 0x30
    // falls through to 0x00000030.
    static const std::map<u32, const char*> NAMES = {
        {0x1, "firmware"},
        {0x2, "deviceid_self"},
        {0x4, "enrol_deviceid"},
        {0x8, "enrol_self"},
        {0x10, "alias"},
        {0x20, "bkp"},
        {0x40, "uds_iid_puf_alias"},
        {0x80, "uds_iid_puf_bkp"},
        {0x20000000, "device_id_csr"},
        {0x60000000, "msft_device_id_csr"},
    };
    const auto name = NAMES.find(type);
    // An unknown type gets a name of its own, so that no file overwrites another.
    return name != NAMES.end() ? name->second : fmt::format("0x{:08X}", type);
}

void post_processing_error(const std::string& text) { dorv_post(EDORV_PROCESSING_ERROR(text.c_str())); }

// The whole input file, or false with its message posted: 20515 when it is missing,
// 21837 when it is empty or unreadable.
bool read_input_file(const std::string& path, std::vector<u8>& bytes)
{
    if (path.empty() || !FIO_FILE_SYSTEM::exists(FIO_PATH(path))) {
        dorv_post(EDORV_FAIL_TO_LOCATE_FILE(path.c_str()));
        return false;
    }
    u32 size = 0;
    u8* data = PGM_COMMON::pgm_open_input_bin_file(path, &size);
    if (data == nullptr || size == 0) {
        std::free(data);
        dorv_post(EDORV_CORRUPTED_FILE(path.c_str()));
        return false;
    }
    bytes.assign(data, data + size);
    std::free(data);
    return true;
}

// A packet without its first (header) word; false when it has no words at all.
bool packet_body(const std::map<u32, std::vector<u32>>& packets, u32 number, std::vector<u32>& body)
{
    const auto packet = packets.find(number);
    if (packet == packets.end() || packet->second.empty())
        return false;
    // A packet {7, 1, 2} yields the body {1, 2}. One with nothing but its header yields an empty
    // body and counts as absent too.
    body.assign(packet->second.begin() + 1, packet->second.end());
    return !body.empty();
}
}  // namespace

// Prepares the library element for one certificate operation; cert_outputs() later turns the
// results into files. The element's first fuse path names the input file here. A type without a
// case of its own is refused with false.
bool DORV_UNIFIED_ALGORITHM::cert_inputs(u32 type, u32 flags, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo)
{
    const bool input = (flags & FLAG_INPUT) != 0;
    const std::string path = element.get_fuse_path(0);
    const PGM_SDM_ELEMENT_INFO& sdm = element.sdm();
    switch (type) {
    case PGMALGO_CERT: {
        // Without an input file there is nothing to set up, as cert_outputs() builds the
        // certificate from the packets the device returned.
        if (!input)
            return true;
        std::vector<u8> bytes;
        if (!read_input_file(path, bytes))
            return false;
        PGMIO_CERT_FILE cert;
        std::string why;
        // Parsing serves only as a check: the parsed object is dropped, and the file's bytes go to
        // the library element unchanged.
        if (!PGMIO_CERT_FILE::parse(bytes.data(), bytes.size(), cert, why)) {
            dorv_debug(1, "certificate file %s: %s", path.c_str(), why.c_str());
            dorv_post(EDORV_CORRUPTED_FILE(path.c_str()));
            return false;
        }
        algo.set_base_name(FIO_PATH(path).filename());
        // The library element gets a raw pointer, while the local vector ends with this case. The
        // malloc'd copy is therefore listed in m_buffers and lives until free_operation_buffers()
        // releases it.
        u8* data = static_cast<u8*>(std::malloc(bytes.size()));
        if (data == nullptr)
            dorv_internal_error("bv", "dorv_unified_algorithm", __LINE__);
        std::copy(bytes.begin(), bytes.end(), data);
        m_buffers.push_back(data);
        algo.set_bv(data);
        algo.set_bv_size(bytes.size());
        return true;
    }
    case PGMALGO_COMPACT_CERT:
    case PGMALGO_COMPACT_CERT_DECOMMISSION: {
        const bool decommission = type == PGMALGO_COMPACT_CERT_DECOMMISSION;
        if (!input) {
            if ((flags & FLAG_READBACK) == 0)
                return true;
            // cert_outputs() reads this type back for the file it writes. Decommissioning has the
            // fixed type 10; other requests take theirs from the element's settings.
            algo.set_ccert_type(decommission ? DECOMMISSION_TYPE : sdm.ccert_type);
            if (decommission) {
                u32 bank = 0, row = 0, row_count = 0;
                // The fuse location is passed on if it is found. Otherwise the details stay as
                // they were, and the operation still goes ahead.
                if (element.get_fuse_info()->get_fuse_info_based_on_user_name("Decommission FIPS", "Unknown", bank, row,
                                                                              row_count)) {
                    algo.fuse_details().basic_bank = bank;
                    algo.fuse_details().basic_row = row;
                    algo.fuse_details().basic_row_count = row_count;
                }
            }
            return true;
        }
        std::vector<u8> bytes;
        if (!read_input_file(path, bytes))
            return false;
        PGMIO_COMPACT_CERT cert;
        std::string why;
        // The tests run from left to right, so the keychain is verified only for a file that
        // parses and has type and subtype in range: subtype 41 passes, 42 does not. The range
        // tests write nothing to why, so the debug line prints both numbers as well.
        if (!PGMIO_COMPACT_CERT::parse(bytes.data(), bytes.size(), cert, why) || cert.type < 1 ||
            cert.type > MAX_CCERT_TYPE || cert.subtype < 1 || cert.subtype > MAX_CCERT_SUBTYPE ||
            !PGMIO_COMPACT_CERT_WRITER::verify_compact_cert_keychain(element.get_device(), bytes.data(), bytes.size(),
                                                                     &why)) {
            dorv_debug(1, "compact certificate %s (type %u, subtype %u): %s", path.c_str(), cert.type, cert.subtype,
                       why.c_str());
            dorv_post(EDORV_CORRUPTED_FILE(path.c_str()));
            return false;
        }
        // Even a valid compact certificate is refused for decommissioning unless it has exactly
        // type 10 and subtype 26; type 10 with subtype 25 ends here, before the library element is
        // touched.
        if (decommission && (cert.type != DECOMMISSION_TYPE || cert.subtype != DECOMMISSION_SUBTYPE)) {
            dorv_post(EDORV_INVALID_INPUT_FILE(
                FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXT_COMPACT_CERTIFICATE).c_str(), path.c_str(),
                "The file is corrupted or not supported for program operation on target device."));
            return false;
        }
        if (!decommission && !element.is_programmable(path, &element))
            return false;
        algo.set_base_name(FIO_PATH(path).filename());
        // The move empties the local vector, so it has to follow the checks that read from it.
        algo.set_key_bv_and_size(std::move(bytes));
        algo.set_ccert_type(cert.type);
        algo.set_volatile(sdm.volatile_program);
        return true;
    }
    case PGMALGO_DEVICE_INFO:
        // No file is opened here; the path only supplies the base name.
        algo.set_base_name(FIO_PATH(path).filename());
        return true;
    case PGMALGO_ATTESTATION:
        // Flow and certificate types go in before the operation; cert_outputs() picks the form of
        // its output by the flow it finds in attestation_info().
        algo.set_attestation(sdm.attestation_flow, sdm.attestation_cert_types);
        return true;
    default:
        return false;
    }
}

// Turns what the operation left in the library element into files. The fuse path that names the
// input in cert_inputs() names the output here. A type without a case of its own succeeds, whereas
// cert_inputs() refuses it.
bool DORV_UNIFIED_ALGORITHM::cert_outputs(u32 type, PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo)
{
    const std::string path = element.get_fuse_path(0);
    // Messages count devices from 1, so chain position 0 is reported as device 1.
    const std::string device = std::to_string(element.get_chain_position() + 1);
    switch (type) {
    case PGMALGO_CERT: {
        std::vector<u32> uid, challenge;
        // Both packets are required, and each loses its header word before it goes into the
        // certificate. If either is absent, no file is created.
        if (!packet_body(algo.trace_log_packets(), UID_PACKET, uid) ||
            !packet_body(algo.trace_log_packets(), CHALLENGE_PACKET, challenge)) {
            post_processing_error("device " + device + " gave no UID or no challenge");
            return false;
        }
        if (!PGMIO_F2P::create_cert(path, uid, challenge, DEBUG_CERT_FLAGS, DEBUG_CERT_TITLE)) {
            post_processing_error("cannot write the certificate " + path);
            return false;
        }
        return true;
    }
    case PGMALGO_COMPACT_CERT:
    case PGMALGO_COMPACT_CERT_DECOMMISSION: {
        std::vector<std::vector<u32>> packets;
        // The map is sorted by packet number, so the writer gets the packets in ascending order.
        // Their header words stay, unlike in the debug certificate above.
        for (const auto& [number, words] : algo.trace_log_packets())
            packets.push_back(words);
        PGMIO_COMPACT_CERT_INFO info;
        info.type = algo.get_ccert_type();
        std::string why;
        if (!PGMIO_COMPACT_CERT_WRITER::create_compact_cert(path, info, packets, &why)) {
            post_processing_error("device " + device + ": " + why);
            return false;
        }
        return true;
    }
    case PGMALGO_DEVICE_INFO:
        if (algo.device_info_packets().empty()) {
            post_processing_error("device " + device + " gave no device information");
            return false;
        }
        if (!PGMIO_F2P::create_device_information_file(path, algo.device_info_packets())) {
            post_processing_error("cannot write the device information " + path);
            return false;
        }
        return true;
    case PGMALGO_ATTESTATION: {
        const PGMALGO_ATTESTATION_INFO& info = algo.attestation_info();
        if (info.flow == 2) {
            if (!PGMIO_F2P::create_output_text_file(path, info.urls)) {
                post_processing_error("cannot write " + path);
                return false;
            }
            return true;
        }
        // Flow 1 goes on to write certificates. A value other than 1 or 2 has nothing to write and
        // counts as success.
        if (info.flow != 1)
            return true;
        if (info.certs.empty()) {
            post_processing_error("device " + device + " gave no attestation certificate");
            return false;
        }
        const FIO_PATH fuse_path(path);
        const FIO_PATH directory(fuse_path.full_directory());
        for (const PGMALGO_CERTIFICATE& cert : info.certs) {
            // An entry without data is skipped, so no empty file appears for it.
            if (cert.data.empty())
                continue;
            // The type's name goes before the extension: out.crt with type 0x10 becomes
            // out_alias.crt in the same directory.
            const FIO_PATH file(directory, fuse_path.filename() + "_" + cert_short_name(cert.type) + "." +
                                               fuse_path.extension());
            // A failed write ends the loop; files written before it stay on disk.
            if (!PGMIO_F2P::create_output_file(file.text(), cert.data.data(), cert.data.size())) {
                post_processing_error("cannot write " + file.text());
                return false;
            }
            dorv_debug(2, "attestation certificate 0x%08x written to %s", cert.type, file.text().c_str());
        }
        return true;
    }
    default:
        return true;
    }
}
