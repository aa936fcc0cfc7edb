// verify, blank check and examine: the flash read back through the loader, compared
// byte by byte on the host or by the loader's block CRC, or handed to the element.
#include "parallel_flash/dorv_pfl_algorithm.h"

#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "base_settings/cfg_settings.h"
#include "prog_fileio/pgm_chain_element.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr u32 CHUNK_BYTES = 8192;
constexpr u32 CRC_BLOCK_BYTES = 2048;
constexpr size_t CRC_BATCH_BLOCKS = 64;  // 128 KiB per round trip
constexpr u32 NODE_READ = 50;
constexpr u32 NODE_CRC_START = 60;
constexpr u32 NODE_CRC_READ = 61;
constexpr u32 NODE_CRC_START_SLOW = 62;
constexpr u32 CRC_CLOCKS = 4106;
constexpr u32 CRC_CLOCKS_SLOW = 6154;
constexpr u32 USER_SETTING_FLASH_OPTIONS = 93;
constexpr u32 BLOCK_VERIFY_BIT = 0x100;

}  // namespace

// Block CRCs are used only from IP version 6 on, when the member flag or the user setting asks for
// them, and not with m_kelvo_code_0200. Every other case reads the bytes back. With verify_pass
// false the same paths do a blank check.
u32 DORV_PFL_ALGORITHM::verify(u32 position, bool verify_pass)
{
    const bool block_setting = (static_cast<u32>(cfg_get_user_ini_int_value(USER_SETTING_FLASH_OPTIONS, 0)) &
                                BLOCK_VERIFY_BIT) != 0;
    if (m_pfl_ip_version >= 6 && (m_block_verify || block_setting) && !m_kelvo_code_0200)
        return verify_blocks(position, verify_pass);
    return verify_bytes(position, verify_pass);
}

// Returns false at the first byte that differs, after posting its address. `start` is the flash
// address of read[0], and the first `skip_before` bytes are not looked at. For a blank check
// `expected` is unused and each byte must be 0xFF.
bool DORV_PFL_ALGORITHM::compare_data(const u8* read, const u8* expected, u32 count, u64 start, bool verify_pass,
                                      u32 position, u64 skip_before)
{
    // Only bytes inside the partitions taking part are compared.
    const PGM_CHAIN_ELEMENT* element = element_at(position);
    const u32 mask = verify_pass ? PGM_OP_VERIFY : PGM_OP_BLANK_CHECK;
    // Limited to `count`: if the partition begins past the end of a short last chunk, nothing is
    // compared and the result is true.
    u32 good = static_cast<u32>(std::min<u64>(skip_before, count));
    for (; good < count; ++good) {
        if (verify_pass ? read[good] == expected[good] : read[good] == 0xFF)
            continue;
        // The partition lookup is made only for bytes that differ. A difference outside the
        // partitions is ignored; without an element each difference counts.
        if (element != nullptr && !address_takes_part(*element, m_flash_index, start + good, mask))
            continue;
        break;
    }
    if (good >= count)
        return true;
    const std::string text =
        dorv_format_to_string("%s (address 0x%08X) ", verify_pass ? "Verify" : "Blank-Check", start + good);
    dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(text.c_str(), position + 1));
    return false;
}

// Checks the sizes of all active flashes before the caller reads from the first one. It leaves
// m_flash_index on the last flash it looked at, so callers must set it again.
bool DORV_PFL_ALGORITHM::check_active_flash_sizes(u32 position)
{
    for (u32 flash : m_active_flash_location) {
        m_flash_index = flash;
        set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, false, false);
        if (!check_pfl_sizes(position))
            return false;
    }
    return true;
}

// Makes the device active for the first address of the range that takes part, and returns false if
// there is none. If a chunk starts at 0x4000 and the partition at 0x5000, activation at 0x4000
// fails, the distance is 0x1000, the device is activated at 0x5000 and *skip becomes 0x1000.
bool DORV_PFL_ALGORITHM::activate_from_partition(u64 address, u64 length, u32 mask, u32 position, u64* skip)
{
    *skip = 0;
    if (set_active_device(static_cast<u32>(address), mask, position, false, false))
        return true;
    const u64 distance = distance_to_next_partition(address, length, mask, position);
    if (distance == 0 || !set_active_device(static_cast<u32>(address + distance), mask, position, false, false))
        return false;
    *skip = distance;
    return true;
}

void DORV_PFL_ALGORITHM::announce_check(bool verify_pass, u32 flash, u32 chain_position)
{
    info(dorv_format_to_string(verify_pass ? "verify on flash device %d (%s) at device chain position %d"
                                           : "blank check on flash device %d (%s) at device chain position %d",
                               flash + 1, record().name, chain_position + 1));
    if (verify_pass)
        dorv_post(IDORV_PERFORMING_VERIFY(""));
    else
        dorv_post(IDORV_PERFORMING_BLANK_CHECK());
}

// Reads each active flash in chunks and compares on the host. A flash that fails does not keep the
// next ones from being checked, but one failure makes the result 0.
u32 DORV_PFL_ALGORITHM::verify_bytes(u32 position, bool verify_pass)
{
    const u32 mask = verify_pass ? PGM_OP_VERIFY : PGM_OP_BLANK_CHECK;
    if (!check_active_flash_sizes(position))
        return 0;
    reset_progress();
    bool failed = false;
    std::vector<u8> read(CHUNK_BYTES), expected(CHUNK_BYTES);
    for (u32 flash : m_active_flash_location) {
        m_flash_index = flash;
        if (!set_active_device(0xFFFFFFFF, mask, position, false, false))
            continue;
        PGM_CHAIN_ELEMENT* element = active_element();
        const u32 chain_position = element->get_chain_position();
        if (!select_flash(flash) || !lock_node()) {
            failed = true;
            continue;
        }
        const u64 total = flash_image_bytes(*element, flash);
        const u8* data = flash_data(*element, flash);
        bool any = false;
        bool good = true;
        for (u64 address = 0; address < total && good; address += CHUNK_BYTES) {
            if (get_user_stop()) {
                good = false;
                break;
            }
            // Bytes of the chunk before the first partition taking part are not compared.
            u64 skip = 0;
            // A chunk without any partition taking part is not read at all.
            if (!activate_from_partition(address, CHUNK_BYTES, mask, position, &skip))
                continue;
            // Announced at the first chunk that is really checked, so a flash without one gets
            // neither this message nor the one for success.
            if (!any) {
                any = true;
                announce_check(verify_pass, flash, chain_position);
            }
            // The last chunk may be short: an image of 20000 bytes is read as 8192, 8192 and 3616.
            const u32 n = static_cast<u32>(std::min<u64>(CHUNK_BYTES, total - address));
            if (verify_pass)
                std::memcpy(expected.data(), data + address, n);
            const u32 bytes_per_word = record().data_width / 8;
            // Where the read command goes, in flash words. In the upper half of a dual-die flash
            // it must reach the second die, so it goes to that die's first word: 0x2000000 for 128
            // MiB with 16-bit words. With m_kelvo_code_0200 it goes to the chunk's own address,
            // otherwise to 0.
            u32 command_address = 0;
            if (record().dual_die && address >= total / 2)
                command_address = static_cast<u32>(total / 2 / bytes_per_word);
            else if (m_kelvo_code_0200)
                command_address = static_cast<u32>(address / bytes_per_word);
            m_program_position = chain_position;
            // The comparison runs only after a successful read, so stale bytes from the chunk
            // before are never judged.
            good = read_flash_block(read.data(), address, n, false, read_array_command(), command_address, nullptr) &&
                   compare_data(read.data(), expected.data(), n, address, verify_pass, chain_position, skip);
            if (good)
                set_progress(address + n, total);
        }
        if (!good) {
            failed = true;
            report_hub_error();
        }
        else if (any)
            info(dorv_format_to_string(verify_pass
                                           ? "verify on flash device %d (%s) at device chain position %d is successful"
                                           : "blank check on flash device %d (%s) at device chain position %d is successful",
                                       flash + 1, record().name, chain_position + 1));
    }
    if (failed)
        return 0;
    return n_active_devices(mask, false, false, position);
}

// Queues the CRC of one 2048-byte block without waiting for it. `*out` is filled in by a later
// flush_node, so it must stay at the same place until then; the return value tells only whether
// the queueing worked.
bool DORV_PFL_ALGORITHM::queue_block_crc(u32 word_address, u32* out)
{
    bool ok = select_flash(m_flash_index) && set_flash_address(word_address, 20) && write_data(read_array_command()) &&
              node_ir(NODE_READ);
    const u32 width = record().data_width;
    // With the extra clock on, 8-bit flashes always take the slow variant, wider ones only from a
    // clock count of 2.
    const bool slow = m_extra_clock && (width == 8 || (m_extra_clock_count >= 2 && width != 8));
    // `ok` comes last in these conditions, so the remaining steps are still issued after an
    // earlier one failed, while the failure is kept for the result.
    ok = node_ir(slow ? NODE_CRC_START_SLOW : NODE_CRC_START) &&
         node_idle(slow ? CRC_CLOCKS_SLOW : CRC_CLOCKS) && ok;
    ok = node_ir(NODE_CRC_READ) && ok;
    *out = 0;
    return node_dr(16, nullptr, out) && ok;
}

// Compares CRCs computed by the loader, so 16 bits per block come back instead of 2048 bytes.
// Blocks wholly inside the partitions are collected and judged in batches; the others are read and
// compared byte by byte. As in verify_bytes, a failing flash does not stop the next one.
u32 DORV_PFL_ALGORITHM::verify_blocks(u32 position, bool verify_pass)
{
    const u32 mask = verify_pass ? PGM_OP_VERIFY : PGM_OP_BLANK_CHECK;
    if (!check_active_flash_sizes(position))
        return 0;
    reset_progress();
    bool failed = false;
    const std::vector<u8> blank(CRC_BLOCK_BYTES, 0xFF);
    // Each erased block has the same CRC, so one value computed here serves the whole blank check.
    const u16 blank_crc = crc16_xmodem(blank.data(), blank.size());
    std::vector<u8> read(CRC_BLOCK_BYTES), expected(CRC_BLOCK_BYTES);
    for (u32 flash : m_active_flash_location) {
        m_flash_index = flash;
        if (!set_active_device(0xFFFFFFFF, mask, position, false, false))
            continue;
        PGM_CHAIN_ELEMENT* element = active_element();
        const u32 chain_position = element->get_chain_position();
        if (!select_flash(flash) || !lock_node()) {
            failed = true;
            continue;
        }
        const u64 total = flash_image_bytes(*element, flash);
        const u8* data = flash_data(*element, flash);
        bool any = false;
        bool good = true;
        // Block CRCs go out in batches, one round trip each, and are judged in block order.
        struct QUEUED {
            u64 address;
            // The target of the queued capture; it stays 0 until the flush delivers the value.
            u32 crc;
        };
        std::vector<QUEUED> batch;
        batch.reserve(CRC_BATCH_BLOCKS);  // the captures point into it: never reallocated
        // CRCs still queued into the batch when it goes are cancelled with it.
        SLD_CAPTURE_SCOPE batch_captures(m_session.node(), batch.data(), CRC_BATCH_BLOCKS * sizeof(QUEUED));
        // Flushes the queued CRCs and compares them in address order, stopping at the first
        // mismatch. It leaves the batch empty on every path, which keeps the reserved capacity
        // sufficient. An empty batch counts as good, so it may be called at any point.
        const auto judge = [&]() {
            if (batch.empty())
                return true;
            const bool flushed = flush_node();
            for (const QUEUED& q : batch) {
                if (!flushed) {
                    // No CRC came back: the blocks cannot be judged.
                    if (m_hub_error == SLD_OK)
                        m_hub_error = SLD_ERR_JTAG;
                    break;
                }
                // The host computes its CRC only now, over the same 2048 bytes of the image. Only
                // whole blocks are queued, so this does not read past the image's end.
                const u16 wanted = verify_pass ? crc16_xmodem(data + q.address, CRC_BLOCK_BYTES) : blank_crc;
                if (static_cast<u16>(q.crc) != wanted) {
                    const std::string text = dorv_format_to_string("%s (Block 0x%08X-0x%08X)",
                                                                   verify_pass ? "Verify" : "Blank-Check", q.address,
                                                                   q.address + CRC_BLOCK_BYTES);
                    dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(text.c_str(), chain_position + 1));
                    batch.clear();
                    return false;
                }
                // Progress moves when a block is judged, not when it is queued.
                set_progress(q.address + CRC_BLOCK_BYTES, total);
            }
            batch.clear();
            return flushed;
        };
        for (u64 address = 0; address < total && good; address += CRC_BLOCK_BYTES) {
            if (get_user_stop()) {
                good = false;
                break;
            }
            u64 skip = 0;
            if (!activate_from_partition(address, CRC_BLOCK_BYTES, mask, position, &skip))
                continue;
            if (!any) {
                any = true;
                announce_check(verify_pass, flash, chain_position);
            }
            m_program_position = chain_position;
            const u32 n = static_cast<u32>(std::min<u64>(CRC_BLOCK_BYTES, total - address));
            // The loader's CRC covers a whole block, so one that begins before its partition, is
            // cut short by the end of the image or has a last byte that does not take part cannot
            // be judged by it.
            const bool partial = skip != 0 || n < CRC_BLOCK_BYTES ||
                                 !set_active_device(static_cast<u32>(address + n - 1), mask, position, false, false);
            // The test above may have made the device active for the block's last byte; this
            // returns to the first byte taking part.
            set_active_device(static_cast<u32>(address + skip), mask, position, false, false);
            if (partial) {
                // A block partly outside the partitions: only its bytes inside are compared.
                good = judge();
                // The blocks queued before this one are judged first, so a mismatch at a lower
                // address is reported before one found here.
                if (!good)
                    break;
                if (verify_pass)
                    std::memcpy(expected.data(), data + address, n);
                good = read_flash_block(read.data(), address, n, false, read_array_command(), 0, nullptr) &&
                       compare_data(read.data(), expected.data(), n, address, verify_pass, chain_position, skip);
                if (good)
                    set_progress(address + n, total);
                continue;
            }
            batch.push_back({address, 0});
            // The capture points straight into the batch entry, which stays in place because
            // push_back never exceeds the reserved size.
            if (!queue_block_crc(static_cast<u32>(address / 2), &batch.back().crc)) {
                // Hands over what was queued, so that nothing points into the batch later.
                flush_node();
                batch.clear();
                // Gives report_hub_error a cause when the failed step left none.
                if (m_hub_error == SLD_OK)
                    m_hub_error = SLD_ERR_JTAG;
                good = false;
                break;
            }
            // A full batch of 64 must be judged before the next push_back, which would otherwise
            // move the entries.
            if (batch.size() == CRC_BATCH_BLOCKS)
                good = judge();
        }
        // Judges the last batch, which may hold fewer than 64 blocks. After a user stop the queued
        // captures are only flushed, so that none is left pointing into the batch, and they are
        // not judged.
        if (good) {
            good = judge();
        } else if (!batch.empty()) {
            flush_node();
            batch.clear();
        }
        if (!good) {
            failed = true;
            report_hub_error();
        }
        else if (any)
            info(dorv_format_to_string(verify_pass
                                           ? "verify on flash device %d  (%s) at device chain position %d is successful"
                                           : "blank check on flash device %d (%s) at device chain position %d is successful",
                                       flash + 1, record().name, chain_position + 1));
    }
    if (failed)
        return 0;
    return n_active_devices(mask, false, false, position);
}

// Reads each active flash into a host image and hands it to the chain element. Returns 1 on
// success and 0 on a failure or user stop; unlike the verify paths it does not go on to the next
// flash after a failed read.
u32 DORV_PFL_ALGORITHM::exam(u32 position)
{
    if (!lock_node())
        return 0;
    reset_progress();
    if (m_active_flash_location.empty())
        DORV_INTERNAL_ERROR("m_active_flash_location.size() != 0");
    bool ok = true;
    for (u32 flash : m_active_flash_location) {
        m_flash_index = flash;
        if (!set_active_device(0xFFFFFFFF, PGM_OP_EXAMINE, position, false, false))
            continue;
        PGM_CHAIN_ELEMENT* element = active_element();
        const u32 chain_position = element->get_chain_position();
        if (!select_flash(flash))
            return 0;
        const i32 child = child_of_flash(*element, flash);
        const u64 bits = element->get_child_bit_size(static_cast<u32>(child));
        // The size is the element's file's: one not in whole bytes is refused.
        if (bits % 8 != 0) {
            dorv_post(EDORV_PROCESSING_ERROR(
                dorv_format_to_string("the flash image of device %u is not a whole number of bytes", chain_position + 1)
                    .c_str()));
            return 0;
        }
        const u64 total = bits / 8;
        // Filled with 0xFF, so the parts that are not read look like erased flash in the image.
        std::vector<u8> image(total, 0xFF);
        info(dorv_format_to_string("examine on flash device %d (%s) at device chain position %d", flash + 1,
                                   record().name, chain_position + 1));
        for (u64 address = 0; address < total; address += CHUNK_BYTES) {
            if (get_user_stop())
                return 0;
            // A chunk is left out only if its start does not take part and no partition begins
            // inside it. One that is partly inside is read whole.
            if (!set_active_device(static_cast<u32>(address), PGM_OP_EXAMINE, position, false, false) &&
                distance_to_next_partition(address, CHUNK_BYTES, PGM_OP_EXAMINE, position) == 0)
                continue;
            const u32 n = static_cast<u32>(std::min<u64>(CHUNK_BYTES, total - address));
            if (!read_flash_block(image.data() + address, address, n, false, read_array_command(), 0, nullptr)) {
                ok = false;
                break;
            }
            set_progress(address + n, total);
        }
        find_cfi_child_device(*element);
        // A failed read stops here, before the element is marked as examined or given an
        // incomplete image.
        if (!ok)
            break;
        element->set_sfl(false);
        element->set_flag(PGM_FLAG_CFI_EXAMINED_PENDING, false);
        element->set_flag(PGM_FLAG_CFI_NAMED, true);
        // The image is moved into the call, so it must not be used after this line.
        element->init_sec_bitfield(std::move(image), flash);
        u32 cfi_children = 0;
        for (u32 i = 0; i < element->get_n_children(); ++i) {
            if (element->get_child_user_display_name(i).find("CFI") == std::string::npos)
                continue;
            // `flash` counts only the children with "CFI" in their display name. With the children
            // A, CFI_1 and CFI_2, flash 1 selects the third child, whose index is 2.
            if (cfi_children++ == flash) {
                element->set_child_operation_mask(PGM_OP_EXAMINE, i);
                break;
            }
        }
    }
    return ok ? 1 : 0;
}
