// Verify, blank check and examine behind the loader: the legacy page check, the
// enhanced page check, and the speed-mode checks (BYTE mode through the read stream,
// CRC mode through the loader's CRC unit), plus the loader's address mode.
#include "serial_flash/dorv_sfl_algorithm.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "base_toolkit/mtl_profiler.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_bit_array.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_sfl_image.h"
#include "scan_client/scx_bits.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr u32 CRC_SLOTS = 512;
constexpr u32 CRC_FRAMES = CRC_SLOTS + 1;  // the first frame of a block only requests
constexpr u32 CRC_BITS = 16;
constexpr u32 LEGACY_HEADER = 41;
constexpr u32 ENHANCED_HEADER = 33;
constexpr u32 SETTING_CRC = 0x100;


const char* op_word(u32 op)
{
    return op == PGM_OP_VERIFY ? "verify" : op == PGM_OP_BLANK_CHECK ? "blank check" : "examine";
}

void post_check_error(u32 op, u32 position)
{
    if (op == PGM_OP_BLANK_CHECK)
        dorv_post(EDORV_DEVICE_BLANK_CHECK_ERROR(position + 1));
    else
        dorv_post(EDORV_DEVICE_VERIFY_ERROR(position + 1));
}

}  // namespace

struct DORV_SFL_ALGORITHM::CRC_BLOCK {
    std::array<u16, CRC_SLOTS> expected{};
    std::array<u16, CRC_SLOTS> mask{};
    u32 count = 0;           // pages in the block
    u32 first_page = 0;      // page number of slot 0
    std::vector<u8> last;    // the last read frame shifted
    u32 last_bits = 0;
};

// ---- CRC -----------------------------------------------------------------------------------

u16 DORV_SFL_ALGORITHM::crc16(const u8* bytes, u32 n)
{
    static const std::array<u16, 256> table = [] {
        std::array<u16, 256> t{};
        for (u32 i = 0; i < 256; ++i) {
            u16 c = static_cast<u16>(i << 8);
            for (int b = 0; b < 8; ++b)
                c = (c & 0x8000) != 0 ? static_cast<u16>((c << 1) ^ 0x1021) : static_cast<u16>(c << 1);
            t[i] = c;
        }
        return t;
    }();
    u16 crc = 0;
    for (u32 i = 0; i < n; ++i)
        crc = static_cast<u16>((crc << 8) ^ table[((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}

u16 DORV_SFL_ALGORITHM::crc16_of_image_page(const u8* image, u32 n)
{
    // The image holds the flash bytes in shift order: the flash byte is the reversed one.
    static const std::array<u8, 256> reversed = [] {
        std::array<u8, 256> t{};
        for (u32 i = 0; i < 256; ++i)
            t[i] = static_cast<u8>(reverse_bits(i, 8));
        return t;
    }();
    std::vector<u8> flash(n);
    for (u32 i = 0; i < n; ++i)
        flash[i] = reversed[image[i]];
    return crc16(flash.data(), n);
}

// ---- the three slots -------------------------------------------------------------------

namespace {

template <class CHECK>
u32 run_check(DORV_SFL_ALGORITHM& algorithm, bool speed, bool enhanced, u32 op, const char* tag, CHECK check)
{
    MTL_PROFILER profiler(tag);
    const u64 start = gen_get_time_seconds();
    const bool ok = check();
    const char* kind = speed ? "enhanced speed mode " : enhanced ? "enhanced " : "legacy ";
    dorv_debug(2, "Complete %s%s in %d seconds", kind, op_word(op), static_cast<int>(gen_get_time_seconds() - start));
    return ok ? algorithm.n_active_devices(op, false, false, DORV_ALGORITHM::ALL_DEVICES) : 0;
}

}  // namespace

u32 DORV_SFL_ALGORITHM::verify(u32 device_index)
{
    return run_check(*this, m_is_speed_mode, m_is_enhanced, PGM_OP_VERIFY, "\"DORV_SFL_ALGORITHM::verify\"", [&] {
        return m_is_speed_mode ? check_speed_mode(device_index, PGM_OP_VERIFY)
               : m_is_enhanced ? check_enhanced(device_index, PGM_OP_VERIFY)
                               : check_legacy(device_index, PGM_OP_VERIFY);
    });
}

u32 DORV_SFL_ALGORITHM::blank_check(u32 device_index)
{
    return run_check(*this, m_is_speed_mode, m_is_enhanced, PGM_OP_BLANK_CHECK, "\"DORV_SFL_ALGORITHM::blank_check\"", [&] {
        return m_is_speed_mode ? check_speed_mode(device_index, PGM_OP_BLANK_CHECK)
               : m_is_enhanced ? check_enhanced(device_index, PGM_OP_BLANK_CHECK)
                               : check_legacy(device_index, PGM_OP_BLANK_CHECK);
    });
}

u32 DORV_SFL_ALGORITHM::exam(u32 device_index)
{
    return run_check(*this, m_is_speed_mode, m_is_enhanced, PGM_OP_EXAMINE, "\"DORV_SFL_ALGORITHM::exam\"", [&] {
        return m_is_speed_mode ? check_speed_mode(device_index, PGM_OP_EXAMINE)
               : m_is_enhanced ? check_enhanced(device_index, PGM_OP_EXAMINE)
                               : check_legacy(device_index, PGM_OP_EXAMINE);
    });
}

void DORV_SFL_ALGORITHM::give_examine_buffers(std::vector<std::vector<u8>>& buffers)
{
    for (u32 i = 0; i < chain_size(); ++i)
        if (!buffers[i].empty()) {
            pgm_init_sec_bitfield(*element(i), buffers[i].data(), 0);
            element(i)->set_sfl(true);
        }
}

// ---- legacy ----------------------------------------------------------------------------------

bool DORV_SFL_ALGORITHM::check_legacy(u32 device_index, u32 op)
{
    if (op == PGM_OP_VERIFY)
        dorv_post(IDORV_PERFORMING_VERIFY(""));
    else if (op == PGM_OP_BLANK_CHECK)
        dorv_post(IDORV_PERFORMING_BLANK_CHECK());
    else
        dorv_post(IDORV_PERFORMING_EXAMINE());
    set_active_device(0, device_index, 0, op);
    u32 total = 0, page = 256;
    std::vector<std::vector<u8>> buffers(chain_size());
    for (u32 i = 0; i < chain_size(); ++i)
        if (active(i)) {
            total = std::max(total, image_span(i));
            page = page_bytes(i);
            if (op == PGM_OP_EXAMINE)
                buffers[i].assign(image_bytes(i), 0xFF);
        }
    set_percent_complete(0);
    bool ok = true;
    bool more = true;
    std::vector<u8> tdo, got;  // the page frame's capture, one device's page as read
    const HELD_SPANS spans(*this);
    for (u32 offset = 0; more && ok && offset < total; offset += page) {
        if (stopped()) {
            ok = false;
            break;
        }
        more = set_active_device(offset, device_index, 0, op);
        if (!more)
            break;
        const u32 length = page * 8 + LEGACY_HEADER;
        std::vector<PGM_BIT_ARRAY*> bav;
        for (u32 i = 0; i < chain_size(); ++i) {
            PGM_BIT_ARRAY& a = element(i)->tdi_ba();
            if (active(i)) {
                if (offset == 0)
                    dorv_debug(2, "Performing legacy %s operation at device %d", op_word(op), static_cast<int>(i + 1));
                zero_frame(a, length);
                put_msb(a, 0, 0x0B, 8);
                put_msb(a, 8, offset, 24);
                if (op == PGM_OP_VERIFY)
                    put_bytes(a, LEGACY_HEADER, image(i) + offset, page);
            } else {
                zero_frame(a, 1);
            }
            bav.push_back(&a);
        }
        ok = load_legacy_window(bav, true) && load_legacy_window(bav, false) && load_node_ir_all(LEGACY_STREAM) &&
             load_ir_all(SYMBOL_HUB_DATA);
        u32 n = 0;
        pack_stream(bav, n, m_frame_bits);
        tdo.assign(m_frame_bits.size(), 0);
        ok = ok && dr_scan(m_frame_bits, n, tdo.data());
        u32 src = chain_size() - 1;
        for (u32 i = 0; i < chain_size() && ok; ++i) {
            if (!active(i))
                continue;
            // The page's bytes start at any bit of the capture.
            got.resize(page);
            scx_copy_bits(got.data(), 0, tdo.data(), src + LEGACY_HEADER, u64{page} * 8);
            if (op == PGM_OP_VERIFY && std::memcmp(got.data(), image(i) + offset, page) != 0) {
                dorv_post(EDORV_DEVICE_VERIFY_ERROR(i + 1));
                ok = false;
            } else if (op == PGM_OP_BLANK_CHECK && !std::all_of(got.begin(), got.end(), [](u8 b) { return b == 0xFF; })) {
                dorv_post(EDORV_DEVICE_BLANK_CHECK_ERROR(i + 1));
                ok = false;
            } else if (op == PGM_OP_EXAMINE) {
                std::copy(got.begin(), got.end(), buffers[i].begin() + offset);
            }
            src += length;
        }
        set_percent_complete(static_cast<u64>(offset) + page, total);
    }
    if (ok && op == PGM_OP_EXAMINE)
        give_examine_buffers(buffers);
    if (!ok)
        m_lock.release();
    return ok;
}

// ---- enhanced --------------------------------------------------------------------------------

bool DORV_SFL_ALGORITHM::push_compare(u32, u32 device, u32 n_bytes, u32 operation, u32 address, u8* examine_buffer)
{
    PGM_BIT_ARRAY frame(n_bytes * 8 + ENHANCED_HEADER);
    if (operation == PGM_OP_VERIFY) {
        put_msb(frame, 0, 0x03, 8);
        put_msb(frame, 8, address, 24);
        put_bytes(frame, ENHANCED_HEADER, image(device) + address, n_bytes);
    } else {
        put_msb(frame, 0, 0x0B, 8);
        put_msb(frame, 8, address, 24);
    }
    PGM_BIT_ARRAY capture;
    if (!single_device_scan(device, NODE_READ_RUN, frame, &capture))
        return false;
    for (u32 b = 0; b < n_bytes; ++b) {
        u8 byte = 0;
        for (u32 k = 0; k < 8; ++k)
            byte = static_cast<u8>(byte | ((capture.get_bit(ENHANCED_HEADER + 8 * b + k) ? 1u : 0u) << k));
        if (operation == PGM_OP_VERIFY && byte != image(device)[address + b]) {
            dorv_post(EDORV_DEVICE_VERIFY_ERROR(device + 1));
            return false;
        }
        if (operation == PGM_OP_BLANK_CHECK && byte != 0xFF) {
            dorv_post(EDORV_DEVICE_BLANK_CHECK_ERROR(device + 1));
            return false;
        }
        if (operation == PGM_OP_EXAMINE && examine_buffer != nullptr)
            examine_buffer[address + b] = byte;
    }
    return true;
}

bool DORV_SFL_ALGORITHM::check_enhanced(u32 device_index, u32 op)
{
    if (op == PGM_OP_VERIFY)
        dorv_post(IDORV_PERFORMING_VERIFY("standard "));
    else if (op == PGM_OP_BLANK_CHECK)
        dorv_post(IDORV_PERFORMING_BLANK_CHECK());
    else
        dorv_post(IDORV_PERFORMING_EXAMINE());
    set_active_device(0, device_index, 0, op);
    u32 total = 0, page = 256;
    std::vector<std::vector<u8>> buffers(chain_size());
    for (u32 i = 0; i < chain_size(); ++i)
        if (active(i)) {
            total = std::max(total, image_span(i));
            page = page_bytes(i);
            if (op == PGM_OP_EXAMINE)
                buffers[i].assign(image_bytes(i), 0xFF);
        }
    bool ok = true;
    const HELD_SPANS spans(*this);
    for (u32 offset = 0; ok && offset < total; offset += page) {
        if (stopped()) {
            ok = false;
            break;
        }
        if (!set_active_device(offset, device_index, 0, op))
            break;
        for (u32 i = 0; i < chain_size() && ok; ++i) {
            if (!active(i))
                continue;
            if (offset == 0)
                dorv_debug(2, "Performing enhanced %s operation at device %d", op == PGM_OP_EXAMINE ? "exam" : op_word(op),
                           static_cast<int>(i + 1));
            ok = load_read_instruction(device_index, i, page, offset) &&
                 push_compare(device_index, i, page, op, offset, buffers[i].empty() ? nullptr : buffers[i].data());
        }
        set_percent_complete(static_cast<u64>(offset) * 100 / total);
    }
    if (ok)
        set_percent_complete(100);
    if (op == PGM_OP_EXAMINE) {
        if (ok)
            give_examine_buffers(buffers);
        dorv_debug(2, "New Examine status is 0x%x", ok ? 1u : 0u);
    } else {
        dorv_debug(2, "New Verify status is 0x%x", ok ? 1u : 0u);
    }
    if (!ok)
        m_lock.release();
    return ok;
}

// ---- speed mode -------------------------------------------------------------------------------

void DORV_SFL_ALGORITHM::build_read_frame(u32 pos, u32 address, bool request)
{
    PGM_BIT_ARRAY& a = element(pos)->tdi_ba();
    a = PGM_BIT_ARRAY(m_speed_mode_enhanced_sfl_data_reg_size[pos]);
    if (request) {
        const PGMDEV_FLASH_RECORD* r = flash_record(pos);
        put_msb(a, 0, 0x03, 8);
        put_msb(a, 8, address, r != nullptr && r->byte4_addressing != 0 ? 32 : 24);
    }
    for (u32 i = 0; i < chain_size(); ++i)
        if (i != pos)
            element(i)->tdi_ba() = PGM_BIT_ARRAY(1);
}

bool DORV_SFL_ALGORITHM::check_speed_mode(u32 device_index, u32 op)
{
    const bool crc = cfg_user_ini_is_on(81, false) ||
                     (static_cast<u32>(cfg_get_user_ini_int_value(93, 0)) & SETTING_CRC) != 0;
    set_percent_complete(0);
    if (op == PGM_OP_BLANK_CHECK)
        dorv_post(IDORV_PERFORMING_BLANK_CHECK());
    else if (op == PGM_OP_EXAMINE)
        dorv_post(IDORV_PERFORMING_EXAMINE());
    else if (op == PGM_OP_VERIFY)
        dorv_post(IDORV_PERFORMING_VERIFY(crc ? "CRC " : "standard "));
    else
        return false;
    set_active_device(0, device_index, 0, op);
    std::vector<u8> saved(chain_size());
    for (u32 i = 0; i < chain_size(); ++i) {
        saved[i] = m_op_mask[i].active() ? 1 : 0;
        m_op_mask[i].set_active(false);
    }
    std::vector<std::vector<u8>> buffers(chain_size());
    bool ok = true;
    for (u32 k = 0; k < chain_size() && ok; ++k) {
        if (saved[k] == 0)
            continue;
        m_op_mask[k].set_active(true);
        if (m_speed_mode_enhanced_sfl_data_reg_size[k] == 0)
            dorv_internal_error("m_speed_mode_enhanced_sfl_data_reg_size[k] != 0", "dorv_sfl_algorithm", __LINE__);
        const u32 full = image_bytes(k);
        const u32 bytes = image_span(k);
        const bool half = bytes != full;
        if (half)
            dorv_debug(2, "This is special case at device %d (ATMEL 8M device), the total page size is reduced to half",
                       static_cast<int>(k + 1));
        std::vector<u8> buffer(full, 0);
        if (op == PGM_OP_EXAMINE || !crc)
            ok = check_bytes(k, op, page_bytes(k), bytes, buffer.data());
        else
            ok = check_crc(k, op, page_bytes(k), bytes);
        if (op == PGM_OP_EXAMINE) {
            if (half)
                std::fill(buffer.begin() + bytes, buffer.end(), 0xFF);
            buffers[k] = std::move(buffer);
        }
        m_op_mask[k].set_active(false);
    }
    for (u32 i = 0; i < chain_size(); ++i)
        m_op_mask[i].set_active(saved[i] != 0);
    if (op == PGM_OP_EXAMINE) {
        if (ok)
            give_examine_buffers(buffers);
        dorv_debug(2, "New Examine status is 0x%x", ok ? 1u : 0u);
    } else {
        dorv_debug(2, "New Verify status is 0x%x", ok ? 1u : 0u);
    }
    if (!ok)
        m_lock.release();
    return ok;
}

bool DORV_SFL_ALGORITHM::check_bytes(u32 pos, u32 op, u32 page, u32 bytes, u8* buffer)
{
    dorv_debug(2, op == PGM_OP_VERIFY        ? "Performing BYTE verifying at device %d"
                  : op == PGM_OP_BLANK_CHECK ? "Performing BYTE blank checking at device %d"
                                             : "Performing BYTE examining at device %d",
               static_cast<int>(pos + 1));
    send_separator_frame(pos);
    const PGMDEV_FLASH_RECORD* r = flash_record(pos);
    if (r == nullptr)
        return false;
    const u32 header = r->byte4_addressing != 0 ? 41 : 33;
    const u32 flash_bytes = r->device_bit_size / 8;
    build_read_frame(pos, 0, true);
    bool ok = select_flash(pos, 0);
    auto chain_bav = [&] {
        std::vector<PGM_BIT_ARRAY*> bav;
        for (u32 i = 0; i < chain_size(); ++i)
            bav.push_back(&element(i)->tdi_ba());
        return bav;
    };
    u32 n = 0;
    {
        const std::vector<u8> buffer0 = pack_chain(chain_bav(), n);
        ok = ok && load_node_ir_device(NODE_SPEED_READ, pos) && load_ir_device(SYMBOL_HUB_DATA, pos) &&
             dr_scan(buffer0, n) && load_node_ir_device(NODE_SPEED_READ_RUN, pos) &&
             load_ir_device(SYMBOL_HUB_DATA, pos);
    }
    set_percent_complete(0);
    const u8* data = image(pos);
    u32 current = 0;
    for (u32 offset = 0; ok && offset < bytes; offset += page) {
        if (stopped()) {
            ok = false;
            break;
        }
        const u32 next = offset + page;
        build_read_frame(pos, next % flash_bytes, next < bytes);
        if (next < bytes && next / flash_bytes != current) {
            current = next / flash_bytes;
            ok = select_flash(pos, current) && load_node_ir_device(NODE_SPEED_READ_RUN, pos) &&
                 load_ir_device(SYMBOL_HUB_DATA, pos);
            if (!ok)
                break;
        }
        // Every byte the file defines is compared, 0xFF included: a blank page of the
        // image must read blank too.
        const std::vector<u8> tdi = pack_chain(chain_bav(), n);
        {
            std::vector<u8> tdo(tdi.size(), 0);
            ok = dr_scan(tdi, n, tdo.data());
            if (offset == 0)
                dorv_debug(2, "Push %s operation at devive %d", op == PGM_OP_BLANK_CHECK ? "blank_check" : op_word(op),
                           static_cast<int>(pos + 1));
            const u32 src = chain_size() - 1 - pos;
            for (u32 w = 0; ok && w < page / 4; ++w) {
                u8 got[4];
                for (u32 j = 0; j < 4; ++j) {
                    u8 byte = 0;
                    for (u32 k = 0; k < 8; ++k) {
                        const u32 at = src + header + 8 * (4 * w + j) + k;
                        byte = static_cast<u8>(byte | (((tdo[at >> 3] >> (at & 7)) & 1u) << k));
                    }
                    got[j] = byte;
                }
                const u32 word = got[0] | got[1] << 8 | got[2] << 16 | static_cast<u32>(got[3]) << 24;
                if (op == PGM_OP_BLANK_CHECK && word != 0xFFFFFFFFu) {
                    dorv_post(EDORV_DEVICE_BLANK_CHECK_ERROR(pos + 1));
                    dorv_debug(2, "Fail blank check at device %d, at location page of %d, DWORD of %d",
                               static_cast<int>(pos + 1), static_cast<int>(offset / 256), static_cast<int>(w));
                    ok = false;
                } else if (op == PGM_OP_VERIFY && !std::equal(got, got + 4, data + offset + 4 * w)) {
                    dorv_post(EDORV_DEVICE_VERIFY_ERROR(pos + 1));
                    dorv_debug(2, "Fail verification at device %d, at location page of %d, DWORD of %d",
                               static_cast<int>(pos + 1), static_cast<int>(offset / 256), static_cast<int>(w));
                    ok = false;
                } else if (op == PGM_OP_EXAMINE) {
                    std::copy(got, got + 4, buffer + offset + 4 * w);
                }
            }
        }
        set_percent_complete(static_cast<u64>(offset) + page, bytes);
    }
    return ok;
}

bool DORV_SFL_ALGORITHM::push_crc_verify(u32, u32 device, u32 block_start, u32 page, u32 op, const u16* expected,
                                         const u16* mask)
{
    if (!load_node_ir_device(NODE_CRC, device) || !load_ir_device(SYMBOL_HUB_DATA, device))
        return false;
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        a = PGM_BIT_ARRAY(i == device ? CRC_SLOTS * CRC_BITS : 1);
        bav.push_back(&a);
    }
    u32 n = 0;
    const std::vector<u8> tdi = pack_chain(bav, n);
    std::vector<u8> tdo(tdi.size(), 0);
    if (!dr_scan(tdi, n, tdo.data()))
        return false;
    const u32 src = chain_size() - 1 - device;
    for (u32 j = 0; j < CRC_SLOTS; ++j) {
        u16 word = 0;
        for (u32 b = 0; b < CRC_BITS; ++b) {
            const u32 at = src + CRC_BITS * j + b;
            word = static_cast<u16>(word | (((tdo[at >> 3] >> (at & 7)) & 1u) << b));
        }
        if ((word & mask[j]) != (expected[j] & mask[j])) {
            post_check_error(op, device);
            dorv_debug(2, "Fail CRC verify/blank check (IP VS Programmer) at location %d is %.4X VS %.4X",
                       static_cast<int>((block_start + page * j) / 256), word, expected[j]);
            return false;
        }
    }
    return true;
}

bool DORV_SFL_ALGORITHM::check_crc(u32 pos, u32 op, u32 page, u32 bytes)
{
    if (!cfg_is_on("perform_enhanced_asc_bulk_erase"))
        return check_crc_sector_mode(pos, op, page, bytes);
    dorv_debug(2, op == PGM_OP_BLANK_CHECK ? "Performing CRC blank checking at device %d"
                                           : "Performing CRC verifying at device %d",
               static_cast<int>(pos + 1));
    const u8* data = image(pos);
    std::vector<u8> ff(page, 0xFF);
    auto expected_of = [&](u32 offset) {
        return op == PGM_OP_BLANK_CHECK ? crc16(ff.data(), page) : crc16_of_image_page(data + offset, page);
    };
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i)
        bav.push_back(&element(i)->tdi_ba());
    build_read_frame(pos, 0, true);
    u32 n = 0;
    std::vector<u8> frame = pack_chain(bav, n);
    bool ok = load_node_ir_device(NODE_SPEED_READ, pos) && load_ir_device(SYMBOL_HUB_DATA, pos) && dr_scan(frame, n) &&
              load_node_ir_device(NODE_SPEED_READ_RUN, pos) && load_ir_device(SYMBOL_HUB_DATA, pos);
    set_percent_complete(0);
    std::array<u16, CRC_SLOTS> expected{}, mask{};
    u32 count = 0, block_start = 0;
    for (u32 offset = 0; ok && offset < bytes; offset += page) {
        if (stopped()) {
            ok = false;
            break;
        }
        build_read_frame(pos, offset + page < bytes ? offset + page : offset, true);
        frame = pack_chain(bav, n);
        ok = dr_scan(frame, n);
        if (!ok)
            break;
        if (count == 0)
            block_start = offset;
        expected[count] = expected_of(offset);
        mask[count] = 0xFFFF;
        if (++count == CRC_SLOTS) {
            ok = push_crc_verify(pos, pos, block_start, page, op, expected.data(), mask.data()) &&
                 load_node_ir_device(NODE_SPEED_READ_RUN, pos) && load_ir_device(SYMBOL_HUB_DATA, pos);
            count = 0;
            mask.fill(0);
        }
        set_percent_complete(static_cast<u64>(offset) + page, bytes);
    }
    // A last, partial block is compared too (padded with the repeated last frame).
    if (ok && count > 0) {
        for (u32 k = count; ok && k < CRC_SLOTS; ++k)
            ok = dr_scan(frame, n);
        ok = ok && push_crc_verify(pos, pos, block_start, page, op, expected.data(), mask.data());
    }
    return ok;
}

bool DORV_SFL_ALGORITHM::compare_crc_block(u32 pos, CRC_BLOCK& block, u32 op)
{
    bool ok = true;
    for (u32 shifted = block.count; ok && shifted < CRC_FRAMES; ++shifted)
        ok = dr_scan(block.last, block.last_bits);
    ok = ok && load_node_ir_all(NODE_CRC) && load_ir_all(SYMBOL_HUB_DATA);
    if (!ok)
        return false;
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        a = PGM_BIT_ARRAY(i == pos ? CRC_SLOTS * CRC_BITS : 1);
        bav.push_back(&a);
    }
    u32 n = 0;
    const std::vector<u8> tdi = pack_chain(bav, n);
    std::vector<u8> tdo(tdi.size(), 0);
    if (!dr_scan(tdi, n, tdo.data()))
        return false;
    const u32 src = chain_size() - 1 - pos;
    for (u32 j = 0; j < CRC_SLOTS && ok; ++j) {
        u16 word = 0;
        for (u32 b = 0; b < CRC_BITS; ++b) {
            const u32 at = src + CRC_BITS * j + b;
            word = static_cast<u16>(word | (((tdo[at >> 3] >> (at & 7)) & 1u) << b));
        }
        if ((word & block.mask[j]) != (block.expected[j] & block.mask[j])) {
            dorv_debug(2, "Fail CRC verify/blank check (IP VS Programmer) at location %d is %.4X VS %.4X",
                       static_cast<int>(block.first_page + j), word, block.expected[j]);
            ok = false;
        }
    }
    (void)op;
    block.count = 0;
    block.expected.fill(0);
    block.mask.fill(0);
    return ok;
}

bool DORV_SFL_ALGORITHM::check_crc_sector_mode(u32 pos, u32 op, u32 page, u32 bytes)
{
    dorv_debug(2, op == PGM_OP_BLANK_CHECK ? "Performing CRC blank checking at device %d in sector mode"
                                           : "Performing CRC verifying at device %d in sector mode",
               static_cast<int>(pos + 1));
    const PGMDEV_FLASH_RECORD* r = flash_record(pos);
    if (r == nullptr)
        return false;
    const u32 flash_bytes = r->device_bit_size / 8;
    const u8* data = image(pos);
    std::vector<u8> ff(page, 0xFF);
    bool ok = load_node_ir_device(NODE_SPEED_READ_RUN, pos) && load_ir_device(SYMBOL_HUB_DATA, pos);
    CRC_BLOCK block;
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i)
        bav.push_back(&element(i)->tdi_ba());
    set_percent_complete(0);
    u32 current = ~0u;
    for (u32 offset = 0; ok && offset < bytes; offset += page) {
        if (stopped()) {
            ok = false;
            break;
        }
        for (u32 i = 0; i < chain_size(); ++i)
            if (i != pos && active(i))
                dorv_internal_error("active_device == i", "dorv_sfl_algorithm", __LINE__);
        const u32 index = offset / flash_bytes;
        if (index != current) {
            if (block.count > 0)
                ok = compare_crc_block(pos, block, op);
            ok = ok && select_flash(pos, index);
            current = index;
            if (!ok)
                break;
        }
        // Blank image pages take part like the others: they must read blank.
        {
            block.expected[block.count] =
                op == PGM_OP_BLANK_CHECK ? crc16(ff.data(), page) : crc16_of_image_page(data + offset, page);
            block.mask[block.count] = 0xFFFF;
            if (block.count == 0)
                block.first_page = offset / 256;
            build_read_frame(pos, offset % flash_bytes, true);
            block.last = pack_chain(bav, block.last_bits);
            if (block.count == 0)
                ok = load_node_ir_device(NODE_SPEED_READ, pos) && load_ir_device(SYMBOL_HUB_DATA, pos);
            ok = ok && dr_scan(block.last, block.last_bits);
            if (ok && block.count == 0)
                ok = load_node_ir_device(NODE_SPEED_READ_RUN, pos) && load_ir_device(SYMBOL_HUB_DATA, pos);
            ++block.count;
            if (ok && block.count == CRC_SLOTS)
                ok = compare_crc_block(pos, block, op);
        }
        set_percent_complete(static_cast<u64>(offset) + page, bytes);
    }
    if (ok && block.count > 0)
        ok = compare_crc_block(pos, block, op);
    if (!ok && !stopped())
        post_check_error(op, pos);
    return ok;
}
