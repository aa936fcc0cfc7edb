// Identification of the flash behind the quad-SPI loader: the JEDEC ID, the table
// lookup, the transfer geometry, protection and quad enable, 32-bit mode, the dual and
// quad recovery; `init`, `read_silicon_id` and the name query.
#include "serial_flash/dorv_qpfl_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_qpfl_image.h"
#include "serial_flash/dorv_qpfl_check.h"

#include <fmt/format.h>

namespace {

constexpr u32 MBIT = 1024 * 1024;
constexpr u32 OP_JEDEC_ID = 0x9F;
constexpr u32 OP_WRITE_STATUS = 0x01;
constexpr u32 OP_CONFIG_WRITE = 0x3E;
constexpr u32 OP_ENTER_4_BYTE = 0xB7;
constexpr u32 OP_NVCR_READ = 0xB5;
constexpr u32 OP_NVCR_WRITE = 0xB1;
constexpr u32 OP_VCR_READ = 0x85;
constexpr u32 OP_VCR_WRITE = 0x81;
constexpr u32 OP_EVCR_READ = 0x65;
constexpr u32 OP_EVCR_WRITE = 0x61;
constexpr u32 OP_READ_STATUS = 0x05;
constexpr u32 OP_FLAG_STATUS = 0x70;
constexpr u32 NVCR_WAIT_US = 200000;
constexpr u32 ALWAYS_ELIGIBLE = 0xFFFFFFFF;

// Two device codes of maker 0x01 are shared by several table rows, so these parts need the fifth
// ID byte, which `read_flash_id` compares with a row's `variant`.
bool has_fifth_byte(u32 maker, u32 device) { return maker == 0x01 && (device == 0x2018 || device == 0x0219); }

// Bit k of a capture is bit k % 8 of byte k / 8, and the first bit read becomes bit 0 of the
// result. With first = 9 and n = 8 the value takes bits 1 to 7 of byte 1 and then bit 0 of byte 2.
// Keep n at 32 or less, since `v` has 32 bits.
u32 bits_of(const u8* capture, u32 first, u32 n)
{
    u32 v = 0;
    for (u32 i = 0; i < n; ++i)
        v |= static_cast<u32>((capture[(first + i) / 8] >> ((first + i) % 8)) & 1u) << i;
    return v;
}

}  // namespace

// With `second` false the ID is stored; with `second` true it is just compared with the stored
// one, so the first flash has to be read before the second. A different part on the second select
// counts as a failed read.
bool DORV_QPFL_ALGORITHM::read_jedec_id(u32 select, bool second)
{
    SLD_CAPTURE_SCOPE pending_captures(m_node);  // nothing queued here outlives the call
    u8* capture = m_capture.data();
    m_capture.fill(0);
    if (!select_flash(select) || !execute(OP_JEDEC_ID, 0, 0, IR_JEDEC_ID) ||
        !node_ok(sld_node_access_dr(m_node, COMMAND_BITS, nullptr, capture, 0)) || !node_ok(sld_node_flush(m_node)))
        return false;
    // The fields start one bit after a byte boundary: maker in bits 9 to 16, device in 17 to 32,
    // fifth byte in 41 to 48. Bits 33 to 40 are skipped.
    const u32 maker = bits_of(capture, 9, 8);
    const u32 device = bits_of(capture, 17, 16);
    const u32 fifth = bits_of(capture, 41, 8);
    if (!second) {
        m_maker_id = maker;
        m_device_id = device;
        if (has_fifth_byte(maker, device))
            m_extra_id = fifth;
    } else if (maker != m_maker_id || device != m_device_id) {
        return false;
    }
    // This extra read feeds the debug output and changes no ID field, yet a failed scan in it
    // still fails the identification. Byte 0 starts at bit 1 + 8 * (1 + 0) = 9, the same place as
    // the maker above.
    if (cfg_is_on("PGM_QPFL_READ_EXTRA_ID", false)) {
        m_chunks.assign((CHUNK_BITS + 7) / 8, 0);
        m_captured.assign((CHUNK_BITS + 7) / 8, 0);
        u8* out = m_chunks.data();
        u8* in = m_captured.data();
        out[0] = static_cast<u8>(reverse_bits(OP_JEDEC_ID, 8));
        if (!node_ok(sld_node_access_ir(m_node, IR_FIRST_CHUNK, nullptr, 0)) ||
            !node_ok(sld_node_access_dr(m_node, CHUNK_BITS, out, nullptr, 0)) ||
            !node_ok(sld_node_access_ir(m_node, IR_NEXT_CHUNK, nullptr, 0)) ||
            !node_ok(sld_node_access_dr(m_node, CHUNK_BITS, nullptr, in, 0)) || !node_ok(sld_node_flush(m_node)))
            return false;
        // The bytes follow the opcode, one bit late, most significant bit first.
        for (u32 i = 0; i < 6; ++i)
            dorv_debug(2, "Device ID index %d: 0x%02X", static_cast<int>(i),
                       reverse_bits(bits_of(in, 1 + 8 * (1 + i), 8), 8));
    }
    m_id_read = 1;
    return true;
}

// Status is checked first and written only when a flash asks for it, then checked again. After
// that the quad enable bit is handled for parts whose configuration flags ask for it. The part
// must already be in `M_FLASH`, as the opcodes, sizes and values come from its row.
bool DORV_QPFL_ALGORITHM::clear_protection()
{
    auto check = [&](bool* needed) {
        bool rewrite = false;
        if (!select_flash(2) || !read_status(&rewrite))
            return false;
        // The second flash is looked at only if the first needs no rewrite. No new select comes
        // between this check and the write, so the write goes out under the select where the check
        // stopped.
        if (!rewrite && m_device_info.device_count >= 2 && (!select_flash(1) || !read_status(&rewrite)))
            return false;
        *needed = rewrite;
        return true;
    };
    bool needed = false;
    if (!check(&needed))
        return false;
    // Two writes at most: if the status still asks for a rewrite after the second, the part counts
    // as protected and the call fails.
    for (u32 attempt = 0; needed && attempt < 2; ++attempt) {
        dorv_debug(2, "Unprotect device writing to status register with value 0x%04X", M_FLASH->unprotect_value);
        if (!write_register(OP_WRITE_STATUS, M_FLASH->write_status_size, M_FLASH->unprotect_value) ||
            !poll_status(1, false, false, "status register write") || !check(&needed))
            return false;
    }
    if (needed)
        return false;
    // The low byte of the flags says whether there is a quad enable bit to look after, and the
    // next byte says which opcode sets it. A flag value of 0x0001 takes the status write, 0x0101
    // the configuration write.
    if ((M_FLASH->configuration_flags & 0xFF) != 0) {
        if (!select_flash(2))
            return false;
        const u32 cfg = read_register(M_FLASH->read_configuration_opcode, 8);
        // An 8-bit register can't yield 0xFFFFFFFF, so that value is free to mark a failed read.
        if (cfg == ~0u)
            return false;
        if ((cfg & M_FLASH->configuration_quad_enable_mask) != 0)
            return true;
        const bool config_write = (M_FLASH->configuration_flags & 0xFF00) != 0;
        const bool ok = config_write ? write_register(OP_CONFIG_WRITE, M_FLASH->configuration_write_size,
                                                      M_FLASH->configuration_write_value)
                                     : write_register(OP_WRITE_STATUS, M_FLASH->write_status_size,
                                                      M_FLASH->unprotect_value);
        return ok && node_ok(sld_node_flush(m_node)) && poll_status(1, false, false, "configuration register write");
    }
    return true;
}

// There are two uses. After identification it compares the non-volatile register of each flash and
// corrects it. Before identification it sends raw writes on `m_line_mode` lines, as no table row
// is known yet.
bool DORV_QPFL_ALGORITHM::set_quad_mode(bool after_identification)
{
    bool ok = true;
    if (after_identification) {
        const bool byte4 = M_FLASH != nullptr && M_FLASH->addessing_bit == 32;
        const u32 expected = byte4 ? 0xEEAF : 0xEFAF;
        // Only the masked bits are compared, so a part that already agrees is spared a
        // non-volatile write. Both cases expect 0x0CA0 under their mask; the 32-bit mask adds bit
        // 8, which 0xEEAF has clear. A register of 0xFFFF gives 0x1CF0 under the 24-bit mask,
        // differs, and is written.
        const u32 mask = byte4 ? 0x1DF0 : 0x1CF0;
        for (u32 select : {2u, 1u}) {
            if (select == 1 && m_device_info.device_count < 2)
                break;
            if (!select_flash(select)) {
                ok = false;
                break;
            }
            const u32 nvcr = read_register(OP_NVCR_READ, 16);
            if (nvcr == ~0u) {
                ok = false;
                break;
            }
            if ((nvcr & mask) != (expected & mask) &&
                (!write_register(OP_NVCR_WRITE, 16, expected) ||
                 !poll_status(1, false, false, "non-volatile configuration register write"))) {
                // The failure is remembered rather than returned here, so the register dump below
                // still runs and select 2 is restored.
                ok = false;
                break;
            }
        }
    } else {
        dorv_debug(2, m_line_mode == 4 ? "Trying Nymonyx Quad Mode" : "Trying Nymonyx Dual Mode");
        // Fixed delays stand between the writes instead of status polls. The non-volatile write
        // gets the long one, 200000 against 1 for the two volatile registers.
        ok = raw_line_command(OP_NVCR_WRITE, 16, 0xFFEF, m_line_mode) &&
             node_ok(sld_node_delay(m_node, NVCR_WAIT_US)) &&
             raw_line_command(OP_VCR_WRITE, 8, 0xFB, m_line_mode) && node_ok(sld_node_delay(m_node, 1)) &&
             raw_line_command(OP_EVCR_WRITE, 8, 0xCF, m_line_mode) && node_ok(sld_node_delay(m_node, 1));
        if (!ok)
            return false;
    }
    if (cfg_is_on("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", true)) {
        for (u32 select : {2u, 1u}) {
            if (select == 1 && m_device_info.device_count < 2)
                break;
            if (!select_flash(select))
                return false;
            // The values read here are dropped and a failed read changes nothing; just a failed
            // select ends the call.
            read_register(OP_NVCR_READ, 16);
            for (u32 op : {OP_VCR_READ, OP_EVCR_READ, OP_READ_STATUS, OP_FLAG_STATUS})
                read_register(op, 8);
        }
        // The loop ends on select 1 when there are two flashes, so select 2 is put back for the
        // steps that follow.
        if (!select_flash(2))
            return false;
    }
    return ok;
}

// An empty name is the failure result. The steps are: drop the old identification, read the IDs,
// find the table row, work out the chunk geometry, then prepare the part. If no row matches, a
// wider line mode is tried.
void DORV_QPFL_ALGORITHM::read_flash_id(std::string* name, u32 device)
{
    name->clear();
    check_device(device);
    dorv_debug(2, "Reading Device ID of Device %d", static_cast<int>(device + 1));
    const bool grant_ir = node_ok(sld_node_access_ir(m_node, IR_GRANT, nullptr, 0));
    // Cleared before the read, so that a failed attempt can't leave the part or IDs of an earlier
    // one behind.
    M_FLASH = nullptr;
    m_id_read = 0;
    m_maker_id = m_device_id = m_extra_id = 0;
    bool ids = false;
    if (grant_ir) {
        bool ok = true;
        if (m_line_mode == 1)
            ok = select_flash(2) && power_command(false) && power_command(true);
        ids = ok && read_jedec_id(2, false) && (m_device_info.device_count < 2 || read_jedec_id(1, true));
    }
    const u32 selection = static_cast<u32>(cfg_get_int_value("PGM_PFL_QSPI_MFC", 0));
    if (ids) {
        // The first row that passes wins, so row order matters, and a row with `sector_bytes` of 0
        // ends the table.
        for (const DORV_QPFL_FLASH_INFO* row = DORV_QPFL_FLASH_TABLE; row->sector_bytes != 0; ++row) {
            if (row->maker_id != m_maker_id || row->device_id != m_device_id)
                continue;
            // Rows with a selector of their own need a bit in common with the setting. Selector
            // 0x2 passes with setting 0x3 but not with the default 0, while ALWAYS_ELIGIBLE rows
            // pass with any setting.
            if (row->selector != ALWAYS_ELIGIBLE && (row->selector & selection) == 0)
                continue;
            if (has_fifth_byte(m_maker_id, m_device_id) && row->variant != m_extra_id)
                continue;
            M_FLASH = row;
            break;
        }
    }
    if (M_FLASH != nullptr) {
        const u32 n = m_device_info.device_count;
        const std::string found =
            n == 1 ? std::string(M_FLASH->part_name) : fmt::format("{}*{}", M_FLASH->part_name, n);
        const u32 mbit = M_FLASH->density / MBIT;
        dorv_debug(2,
                   "Total of %d %s Quad SPI Flash device detected (%d*%s ==> QSPI_%dMb) - each density is %dMb and "
                   "each sector size is %dKB",
                   static_cast<int>(n), M_FLASH->maker_name, static_cast<int>(n), M_FLASH->part_name,
                   static_cast<int>(n * mbit), static_cast<int>(mbit), static_cast<int>(M_FLASH->sector_bytes / 1024));
        // One transfer is the opcode, 3 or 4 address bytes and a page for each flash. The chunk
        // count is rounded up and the last chunk takes what is left, from 1 to CHUNK_BYTES. If a
        // transfer had 260 bytes and a chunk held 100, that would be 3 chunks with 60 bytes in the
        // last.
        const u32 bytes = 1 + (M_FLASH->addessing_bit == 32 ? 4 : 3) + QPFL_PROGRAM_PAGE_SIZE * n;
        m_device_info.shift_count = (bytes + CHUNK_BYTES - 1) / CHUNK_BYTES;
        if (!(m_device_info.shift_count > 0))
            QPFL_FAIL("m_device_info.shift_count > 0");
        m_last_remaining = bytes - (m_device_info.shift_count - 1) * CHUNK_BYTES;
        dorv_debug(2, "Device %d data shift info - Count ==> %d, Last Remaining Byte ==> %d, Last Valid Bit ==> %d (used by IP)",
                   static_cast<int>(device + 1), static_cast<int>(m_device_info.shift_count),
                   static_cast<int>(m_last_remaining),
                   static_cast<int>((m_device_info.shift_count - 1) * CHUNK_BITS + m_last_remaining * 8));
        bool ok = clear_protection();
        if (ok && M_FLASH->addessing_bit == 32)
            ok = write_enable() && execute(OP_ENTER_4_BYTE, 0, 0, IR_OPCODE_ONLY) && node_ok(sld_node_flush(m_node));
        if (M_FLASH->maker_id == 0x20)
            set_quad_mode(true);
        // `M_FLASH` is already set at this point even if unprotecting or entering 32-bit mode
        // failed, so callers have to judge success by the name.
        if (ok)
            *name = found;
        return;
    }
    // Starting from 1 line the mode goes to 2 and then 4, with a full new identification after
    // each step. The recursion ends at 4, so it goes at most two levels deep from there.
    if (m_multi_line && m_line_mode != 4) {
        m_line_mode = static_cast<u8>(m_line_mode * 2);
        set_quad_mode(false);
        read_flash_id(name, device);
    }
}

// Returns 1 when the part is known and the file fits, 0 when it is unknown or too small, and ~0u
// when the loader could not be reached. `init` turns both failures into 0.
u32 DORV_QPFL_ALGORITHM::read_silicon_id(u32 device)
{
    check_device(device);
    reset_read_state();
    if (!reset_node_ir() || !wait_grant(device))
        return ~0u;
    std::string name;
    read_flash_id(&name, device);
    if (name.empty()) {
        dorv_post(EDORV_CANT_RECOGNIZE_FLASH_DEVICE(device + 1));
        return 0;
    }
    // Compared in bits: a file less than 1 Mbit too large must not pass.
    const PGM_CHAIN_ELEMENT* e = element(device);
    const u64 file_bits = e != nullptr ? file_bytes(*e) * 8 : 0;
    // `density` is in bits. The product is made in 64 bits because two flashes of 2048 Mbit reach
    // 2^32, which would wrap to 0 in 32 bits.
    const u64 flash_bits = static_cast<u64>(M_FLASH->density) * m_device_info.device_count;
    if (file_bits > flash_bits) {
        // The file size is rounded up for the message, so a file one byte over a 128 Mbit flash
        // shows as 129 against 128 rather than as two equal numbers.
        dorv_post(EDORV_QPFL_POF_SIZE_MISMATCH(static_cast<u32>((file_bits + MBIT - 1) / MBIT),
                                               static_cast<u32>(flash_bits / MBIT)));
        return 0;
    }
    return 1;
}

u32 DORV_QPFL_ALGORITHM::init(u32 device)
{
    if (!(device != DEFAULT_STATE && device < static_cast<u32>(device_chain().size())))
        QPFL_FAIL("device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())");
    if (chain_has_unknown_device()) {
        dorv_post(ODORV_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN());
        return 0;
    }
    if (!open_node(device, true))
        return 0;
    // Set before the checks below, so a return of 0 from here on leaves the node marked open.
    m_node_open = 1;
    PGM_CHAIN_ELEMENT* e = element(device);
    if (e == nullptr)
        QPFL_FAIL("element != NULL");
    // The image comes from the element's file: a file without one (or never read) is refused.
    if (image_child(*e) < 0 || file_data(*e) == nullptr) {
        const std::string why = "the file of device " + std::to_string(device + 1) + " holds no flash image";
        dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
        return 0;
    }
    e->set_option(PGM_QPFL_REQUEST_OPTION, e->get_option(PGM_QPFL_REQUEST_OPTION) | 0x60);
    const u32 id = read_silicon_id(device);
    if (id == 0 || id == ~0u)
        return 0;
    // The table comes last, once the part is recognized; address-based selection in the operations
    // finds nothing active while it is empty.
    build_partition_table(device);
    return 1;
}

// Opens the node just for the query and undoes its state afterwards. Failures leave the name
// empty, and the unknown-chain case returns without the message that `init` posts.
void DORV_QPFL_ALGORITHM::read_flash_name(std::string* name, u32 tap)
{
    if (!(tap != DEFAULT_STATE && tap < static_cast<u32>(device_chain().size())))
        QPFL_FAIL("tap != DEFAULT_STATE && tap < UINT(this->device_chain().size())");
    name->clear();
    if (chain_has_unknown_device())
        return;
    m_name_query = 1;
    // The query mark has to be taken back on this early exit as well, since the cleanup at the end
    // is not reached.
    if (!open_node(tap, false)) {
        m_name_query = 0;
        return;
    }
    m_op_mask[tap].set_active(true);
    m_node_open = 1;
    reset_read_state();
    if (wait_grant(tap))
        read_flash_id(name, tap);
    reset_node_ir();
    close_node();
    m_op_mask[tap].set_active(false);
    m_name_query = 0;
}
