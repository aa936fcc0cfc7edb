// The inputs of a partial reconfiguration: the stream of the element's
// partial-reconfiguration file.
#include "configuration/dorv_unified_algorithm.h"

#include "base_files/fio_extension_type.h"
#include "base_files/fio_file_system.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>
#include <cctype>
#include <memory>

// Loads the partial-reconfiguration stream of an element and hands its address and byte size to
// the library element. The file's extension, compared in lower case, chooses the reader: a
// programming file goes through a temporary chain element, and other files are read directly as
// bits. Both paths meet in one size check. The stream then passes to m_bit_vectors, because the
// library element gets just a raw address into it.
bool DORV_UNIFIED_ALGORITHM::pr_inputs(PGM_CHAIN_ELEMENT& element, PGMALGO_ELEMENT& algo)
{
    const std::string& path = element.sdm().pr_file;
    const FIO_PATH file(path);
    algo.set_base_name(file.filename());
    if (!FIO_FILE_SYSTEM::exists(file)) {
        dorv_post(EDORV_FAIL_TO_LOCATE_FILE(path.c_str()));
        return false;
    }
    std::string extension = "." + file.extension();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::unique_ptr<PGMIO_BIT_VECTOR> bits;
    if (extension == FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXT_PR_BITSTREAM)) {
        // Our programming file holding the partial stream: read as the device's own file.
        PGM_CHAIN_ELEMENT pr_element(element.get_device());
        pr_element.set_file_path(file);
        if (!PGM_CHAIN_ELEMENT::create_chain_element(&pr_element, false, nullptr, false, PGMIO_CONFIG_SCHEME_DEFAULT, 0,
                                                     false, 0))
            return false;  // the reason is posted
        bool ok = false;
        bits = PGMIO_F2P::create_concatenated_bitstream(&pr_element, &ok, false, false, 0, 0, false, nullptr);
        if (!ok || !bits)
            return false;  // the reason is posted
    } else {
        bits = PGMIO_F2P::create_bv_from_file(path);
    }
    // The SDM takes whole 32-bit words.
    if (!bits || bits->get_bit_count() == 0 || bits->get_bit_count() % 32 != 0) {
        dorv_debug(1, "partial-reconfiguration file %s holds %u bits", path.c_str(), bits ? bits->get_bit_count() : 0);
        dorv_post(EDORV_CORRUPTED_FILE(path.c_str()));
        return false;
    }
    algo.set_bv(bits->get_base_address());
    // The division is exact, since the bit count is a multiple of 32: 96 bits are 12 bytes.
    algo.set_bv_size(bits->get_bit_count() / 8);
    m_bit_vectors.push_back(bits.release());
    return true;
}
