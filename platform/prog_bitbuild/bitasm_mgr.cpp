/*
 * Pulls two facts out of assembler output: the sub-device ID, by handing the element's bytes to
 * PGMIO_SDM_BITSTREAM, and the keys of a key file, by checking its header, length and CRC-32
 * before copying them out. Neither path reports a reason: a failure is just 0 or null.
 */
#include "prog_bitbuild/bitasm_mgr.h"

#include "prog_common/pgm_common.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "prog_fileio/pgmio_sdm_bitstream.h"

#include <boost/crc.hpp>

#include <cstdlib>
#include <cstring>

namespace {
constexpr u32 MKY_MAGIC = 0x594B4D44;  // "DMKY"
u32 get32(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }
}  // namespace

u32 BITASM_MGR::get_dminfo_subdevice_id(const PGMIO_BITFIELD* bitfield)
{
    if (bitfield == nullptr || bitfield->get_base_address() == nullptr)
        return 0;
    return PGMIO_SDM_BITSTREAM::peek_subdevice_id(bitfield->get_base_address(), bitfield->get_bit_size() / 8);
}

u8* BITASM_MGR::get_mky_fuse_info(const std::string& path, u32* size, bool strict)
{
    if (size != nullptr)
        *size = 0;
    u32 n = 0;
    u8* file = PGM_COMMON::pgm_open_input_bin_file(path, &n);
    if (file == nullptr)
        return nullptr;
    // magic, version 1, key count k, key block (32 bytes per key), CRC-32 of all before it
    u8* block = nullptr;
    // Sixteen bytes are the 12-byte header plus the CRC, so the length test has to come before
    // get32 reads the fields.
    if (n >= 16 && get32(file) == MKY_MAGIC && get32(file + 4) == 1) {
        const u32 keys = get32(file + 8);
        const u64 block_bytes = u64{keys} * 32;
        boost::crc_32_type crc;
        // The length must fit exactly: two keys give 12 + 64 + 4 = 80 bytes. block_bytes is 64
        // bits wide so that a huge key count cannot wrap round to a small length.
        if (keys > 0 && keys <= 16 && n == 12 + block_bytes + 4) {
            crc.process_bytes(file, n - 4);
            if (crc.checksum() == get32(file + n - 4) && (!strict || block_bytes % 32 == 0)) {
                block = static_cast<u8*>(std::malloc(block_bytes));
                if (block != nullptr) {
                    std::memcpy(block, file + 12, block_bytes);
                    if (size != nullptr)
                        *size = static_cast<u32>(block_bytes);
                }
            }
        }
    }
    std::free(file);
    return block;
}
