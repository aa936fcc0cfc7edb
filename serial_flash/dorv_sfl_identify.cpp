// Flash identification behind the loader (signature and JEDEC reads, cascades over
// chip selects 0..2, the size rules between file and flash), sector protection and
// the loader's address mode.
#include "serial_flash/dorv_sfl_algorithm.h"
#include "serial_flash/dorv_flash_image_span.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_bit_array.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_sfl_image.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr u32 STATUS_WRITE_WAIT_US = 15000;
// Counted in bits, 256 * 2^20, to match device_bit_size and the file's bit count.
constexpr u64 SIZE_256_MBIT = 0x10000000;
// Flash device type codes whose parts are identified by their JEDEC bytes.
constexpr u32 READ_ID_TYPE_CODES[] = {97, 102, 106, 110, 114};

// The cast through unsigned char matters: std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Byte 0 is the last one received, and its lowest bit is the last bit of the capture. For n = 33,
// index 0 reads bits 32 down to 25 and index 2 reads bits 16 down to 9, just behind the 8 opcode
// bits and one extra bit.
u8 decode_byte(const PGM_BIT_ARRAY& capture, u32 n, u32 index)
{
    u8 byte = 0;
    for (u32 k = 0; k < 8; ++k)
        if (capture.get_bit(n - 1 - 8 * index - k))
            byte = static_cast<u8>(byte | (1u << k));
    return byte;
}

}  // namespace

void DORV_SFL_ALGORITHM::post_siid(u32 position)
{
    const PGMDEV_FLASH_RECORD* r = flash_record(position);
    if (r == nullptr || m_quiet)
        return;
    // The first comparison covers four characters and the second five, so longer names with these
    // beginnings match too. Such parts show memory_id, all others sorvik_id.
    const bool own_quad = std::strncmp(r->manufacturer_name, "SORVIK", 4) == 0 &&
                          std::strncmp(r->device_name, "VANQQ", 5) == 0;
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", own_quad ? r->memory_id : r->sorvik_id);
    dorv_post(IDORV_DISPLAY_SIID(position + 1, text));
}

// Runs the read that load_read_id_instruction prepared, so that call must come first with the same
// device_id value. A signature read (0xAB) may call this method once more for the JEDEC read
// (0x9F); the JEDEC call returns before that point, so the recursion is one level deep.
bool DORV_SFL_ALGORITHM::push_read_id(u32 first, u32 device, bool device_id)
{
    const u32 n = device_id ? 33 : 41;
    PGM_BIT_ARRAY frame(n);
    put_msb(frame, 0, device_id ? 0x9F : 0xAB, 8);
    dorv_debug(2, device_id ? "Push read device ID instruction Device %d" : "Push siid instruction Device %d",
               static_cast<int>(device));
    PGM_BIT_ARRAY capture;
    if (!single_device_scan(device, device_id ? NODE_READ_ID_RUN : NODE_SILICON_ID_RUN, frame, &capture))
        return false;
    const u8 bytes[3] = {decode_byte(capture, n, 0), decode_byte(capture, n, 1), decode_byte(capture, n, 2)};
    // The byte received first ends up on top: bytes[2] = 0x12, bytes[1] = 0x34 and bytes[0] = 0x56
    // give 0x123456. A JEDEC read after the signature overwrites the value.
    m_sfl_id_info = static_cast<u32>(bytes[2]) << 16 | static_cast<u32>(bytes[1]) << 8 | bytes[0];
    dorv_debug(2, "Memory info 0x%X, 0x%X, 0x%X", bytes[0], bytes[1], bytes[2]);

    bool known = false;
    if (device_id) {
        known = m_flash_manager->flash_id_database_mapping(false, device, bytes);
        if (known) {
            const PGMDEV_FLASH_RECORD* r = flash_record(device);
            dorv_debug(2, "Device %d has flash %s - %d Mbits, %d KBytes sector, %d die", static_cast<int>(device + 1),
                       r->device_name, static_cast<int>(r->device_bit_size >> 20),
                       static_cast<int>(r->device_sector_byte >> 10), static_cast<int>(r->die_count));
        }
        return known;
    }
    known = m_flash_manager->flash_id_database_mapping(true, device, bytes);
    const PGM_DEVICE* flash = element(device)->get_sec_device(0);
    // A signature match is not final for these type codes: they are read again by JEDEC bytes, and
    // that second result decides.
    const bool by_jedec = flash != nullptr && std::find(std::begin(READ_ID_TYPE_CODES), std::end(READ_ID_TYPE_CODES),
                                                        flash->type_code()) != std::end(READ_ID_TYPE_CODES);
    if (!known || by_jedec)
        known = load_read_id_instruction(first, device, true) && push_read_id(first, device, true);
    if (!known) {
        // Once this device has a counted flash, a failed read just marks the end of the cascade,
        // so no error is posted for it.
        const bool detected = device < m_cascaded_flash_count.size() && m_cascaded_flash_count[device] > 0;
        if (!m_quiet && !detected)
            dorv_post(EDORV_DEVICE_SIID_ERROR(device + 1));
        return false;
    }
    post_siid(device);
    return true;
}

// Legacy counterpart of the enhanced read: signature first, JEDEC bytes only if the signature is
// unknown. All active devices receive the frame in the same scan, but only the bytes of the
// requested device are kept.
bool DORV_SFL_ALGORITHM::read_plain_silicon_id(u32, u32 device)
{
    auto scan = [&](bool device_id, u8* bytes) {
        const u32 length = device_id ? 33 : 41;
        std::vector<PGM_BIT_ARRAY*> bav;
        for (u32 i = 0; i < chain_size(); ++i) {
            PGM_BIT_ARRAY& a = element(i)->tdi_ba();
            if (active(i)) {
                a = PGM_BIT_ARRAY(length);
                put_msb(a, 0, device_id ? 0x9F : 0xAB, 8);
            } else {
                a = PGM_BIT_ARRAY(1);
            }
            bav.push_back(&a);
        }
        if (!load_legacy_window(bav, true) || !load_legacy_window(bav, false) || !load_node_ir_all(LEGACY_STREAM) ||
            !load_ir_all(SYMBOL_HUB_DATA))
            return false;
        u32 n = 0;
        const std::vector<u8> buffer = pack_stream(bav, n);
        std::vector<u8> tdo(buffer.size(), 0);
        if (!dr_scan(buffer, n, tdo.data()))
            return false;
        // Each loader's stage delays by one bit: every frame comes back after chain length - 1 bits.
        u32 src = chain_size() - 1;
        // The walk must cover the active devices after the requested one too, because the length
        // check below needs src at the end of the last frame.
        for (u32 i = 0; i < chain_size(); ++i) {
            if (!active(i))
                continue;
            PGM_BIT_ARRAY capture(length);
            for (u32 k = 0; k < length; ++k)
                capture.set_bit(k, ((tdo[(src + k) >> 3] >> ((src + k) & 7)) & 1u) != 0);
            src += length;
            if (i == device)
                for (u32 b = 0; b < 3; ++b)
                    bytes[b] = decode_byte(capture, length, b);
        }
        // Checks the stream against the expected layout, in which one bit remains after the last
        // frame. With three devices and one active 33-bit frame, src ends at 2 + 33 = 35 and n
        // must be 36; any other length fails the read.
        return n - src == 1;
    };
    u8 bytes[3] = {0, 0, 0};
    if (!scan(false, bytes))
        return false;
    bool known = m_flash_manager->flash_id_database_mapping(true, device, bytes);
    if (!known) {
        if (!scan(true, bytes))
            return false;
        m_sfl_id_info = static_cast<u32>(bytes[2]) << 16 | static_cast<u32>(bytes[1]) << 8 | bytes[0];
        known = m_flash_manager->flash_id_database_mapping(false, device, bytes);
    }
    if (!known) {
        if (!m_quiet)
            dorv_post(EDORV_DEVICE_SIID_ERROR(device + 1));
        return false;
    }
    post_siid(device);
    return true;
}

// The first pass tries the quad setup before the flash is known, so it doesn't look at the record.
// The final pass follows the record, micron_flow before spansion_flow, and a part with neither
// flag, or no record, counts as success with nothing written.
bool DORV_SFL_ALGORITHM::configure_registers(u32 device, bool final_pass)
{
    if (!final_pass)
        return configure_quad_registers(device, false);
    const PGMDEV_FLASH_RECORD* r = flash_record(device);
    if (r != nullptr && r->micron_flow != 0)
        return configure_quad_registers(device, true);
    if (r != nullptr && r->spansion_flow != 0)
        return configure_spansion_registers(device);
    return true;
}

// Probes each active loader alone, chip select by chip select, until a read fails or the bound is
// reached. The count is added to m_cascaded_flash_count, so that must start at zero for the total
// to be right. In quiet mode the size check at the end is left out.
bool DORV_SFL_ALGORITHM::detect_cascaded_flash(u32 first)
{
    backup_active_device();
    bool ok = true;
    for (u32 i = 0; i < chain_size() && ok; ++i) {
        if (m_backup_active_device[i] == 0 || !loader_element(i))
            continue;
        dorv_debug(2, "Reading ID of Device %d", static_cast<int>(i + 1));
        set_only_active(i);
        // The bound is the smaller of what the loader offers and what is supported. The loop below
        // still probes chip select 0 when the loader offers none.
        const u32 bound = std::min<u32>(m_sfl_max_flash_count[i], PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT);
        u32 detected = 0;
        u32 last_probed = 0;
        for (u32 k = 0; k < std::max<u32>(bound, 1) && ok; ++k) {
            last_probed = k;
            bool read = select_flash(i, k) && load_read_id_instruction(first, i, false) && push_read_id(first, i, false);
            const PGMDEV_FLASH_RECORD* r = flash_record(i);
            if (read && !m_quiet && r != nullptr && (r->micron_flow != 0 || r->spansion_flow != 0))
                configure_registers(i, true);
            if (!read && m_sfl_wide_io[i] != 0) {
                // The flash may have been left in a wide mode in which it doesn't answer a
                // single-line read. The read is retried with mode 4 and then 2, and the first that
                // answers gets the final register setup; the mode member goes back to 0 either
                // way.
                for (u32 mode : {4u, 2u}) {
                    m_wide_io_mode = mode;
                    configure_registers(i, false);
                    read = load_read_id_instruction(first, i, false) && push_read_id(first, i, false);
                    if (read) {
                        configure_registers(i, true);
                        break;
                    }
                }
                m_wide_io_mode = 0;
            }
            // Fetched again because a successful retry may have mapped the device to another
            // record.
            r = flash_record(i);
            if (read && r != nullptr && r->startup_protected != 0) {
                write_opcode(i, 0x06);
                write_default_status(i);
                scx_delay(m_open, STATUS_WRITE_WAIT_US);
            }
            if (!read) {
                // A failed probe after at least one hit ends the cascade normally. The mapping is
                // put back to that of chip select 0, since the failed probe may have disturbed it.
                // With no hit at all, the detection fails.
                if (detected > 0)
                    m_flash_manager->set_flash_mapping_index(i, m_flash_mapping_index[i]);
                else
                    ok = false;
                break;
            }
            const u32 index = m_flash_manager->get_flash_mapping_index(i);
            // Chip select 0 sets the reference, and every later flash must map to the same index;
            // a mixed cascade is refused with the reference mapping restored.
            if (k == 0) {
                m_flash_mapping_index[i] = index;
            } else if (index != m_flash_mapping_index[i]) {
                if (!m_quiet)
                    dorv_post(EDORV_INCONSISTENT_MULTI_SPI_FLASH(i + 1));
                m_flash_manager->set_flash_mapping_index(i, m_flash_mapping_index[i]);
                ok = false;
                break;
            }
            ++m_cascaded_flash_count[i];
            ++detected;
        }
        // The select register would stay on the last chip select probed, which may hold
        // no flash: the steps that never select would then miss chip select 0.
        if (last_probed != 0)
            select_flash(i, 0);
        if (detected > 0)
            dorv_debug(2, "Detected %d flash at device %d", static_cast<int>(detected), static_cast<int>(i + 1));
        m_op_mask[i].set_active(false);
    }
    restore_active_device();
    if (!ok || m_quiet)
        return ok;
    return check_sizes();
}

// Compares what the file asks for with what was detected, so it relies on the counts and flash
// records left by detect_cascaded_flash. Any mismatch posts an error and stops at that device.
bool DORV_SFL_ALGORITHM::check_sizes()
{
    // Flows that never select a chip select cannot program a cascade.
    const bool cascade_flow = m_is_speed_mode && !cfg_is_on("perform_enhanced_asc_bulk_erase") &&
                              !cfg_is_on("PGM_ENHANCED_SFL_SWITCH_VERSION");
    for (u32 i = 0; i < chain_size(); ++i) {
        if (!active(i) || !loader_element(i))
            continue;
        const PGM_DEVICE* device = nullptr;
        u32 cascaded = 0;
        const bool has = pgm_get_asc_dev_info(*element(i), device, cascaded);
        // The cascade count is an option of the element's file: any number may stand there.
        if (!(has && cascaded > 0 && cascaded <= PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT)) {
            const std::string why = dorv_format_to_string(
                "the file of device %u asks for %u cascaded flash devices; 1 to %u can be served", i + 1, cascaded,
                static_cast<u32>(PGM_MAX_AS_SUPPORTED_CASCADED_FLASH_COUNT));
            dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
            return false;
        }
        const auto info = PGM_PCF_CONTAINER::get().get_pcf_file_info(lower(device->name()));
        if (info.empty())
            dorv_internal_error("tree_list != NULL", "dorv_sfl_algorithm", __LINE__);
        // File and flash sizes are both in bits here. The check above has made cascaded at least
        // 1, so the divisions by it below are defined.
        const u64 f = info.front()->get_device_bit_count();
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        if (r == nullptr)
            return false;
        const u64 d = r->device_bit_size;
        const u32 found = m_cascaded_flash_count[i];
        const u32 offered = m_sfl_max_flash_count[i];
        if (cascaded > 1 && !cascade_flow) {
            dorv_post(EDORV_DOES_NOT_SUPPORT_MULTI_FLASH(i + 1));
            return false;
        }
        if (offered >= 2) {
            // The file must divide into flashes of exactly the detected size. A 512-Mbit file
            // asking for 2 needs 256-Mbit parts and at least 2 of them found; finding more is
            // accepted, finding fewer is not.
            if (!(f >= SIZE_256_MBIT && f / cascaded == d && cascaded <= found)) {
                dorv_post(EDORV_DEVICE_SIID_ERROR(i + 1));
                dorv_post(EDORV_MISMATCH_SFL_FLASH_SETUP(i + 1, cascaded, static_cast<u32>((f / cascaded) >> 20), found,
                                                         static_cast<u32>(d >> 20)));
                return false;
            }
        } else if (offered == 1 && cascaded != 1) {
            dorv_post(EDORV_DOES_NOT_SUPPORT_MULTI_FLASH(i + 1));
            return false;
        } else {
            bool accepted = false;
            // A smaller file passes if file and flash lie on the same side of 256 Mbit: 64 on 128
            // is accepted, 128 on 256 is refused unless the option allows it. A larger file passes
            // only if its image counts as halved for this part.
            if (f <= d)
                accepted = cfg_is_on("DORV_ALLOW_ALL_SMALLER_FILE", false) || d < SIZE_256_MBIT || f >= SIZE_256_MBIT;
            else
                accepted = dorv_image_is_halved(f / 8, r->half_size != 0);
            if (!accepted) {
                dorv_post(EDORV_DEVICE_SIID_ERROR(i + 1));
                return false;
            }
        }
    }
    return true;
}

// ---- protection ---------------------------------------------------------------------------

bool DORV_SFL_ALGORITHM::detect_protected_sectors_legacy(bool* read_failed)
{
    auto failed = [&] {
        if (read_failed != nullptr)
            *read_failed = true;
        return false;
    };
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        if (active(i)) {
            a = PGM_BIT_ARRAY(17);
            put_msb(a, 0, 0x05, 8);
        } else {
            a = PGM_BIT_ARRAY(1);
        }
        bav.push_back(&a);
    }
    if (!load_legacy_window(bav, true) || !load_legacy_window(bav, false) || !load_node_ir_all(LEGACY_STREAM) ||
        !load_ir_all(SYMBOL_HUB_DATA))
        return failed();
    u32 n = 0;
    const std::vector<u8> buffer = pack_stream(bav, n);
    std::vector<u8> tdo(buffer.size(), 0);
    if (!dr_scan(buffer, n, tdo.data()))
        return failed();
    bool any = false;
    u32 src = chain_size() - 1;
    for (u32 i = 0; i < chain_size(); ++i) {
        if (!active(i))
            continue;
        // Status bits arrive highest first, so bit k sits k places before the last bit of the
        // 17-bit frame. With src = 0, bit 3 is at position 13, in byte 1 at bit 5.
        auto status_bit = [&](u32 k) { return ((tdo[(src + 16 - k) >> 3] >> ((src + 16 - k) & 7)) & 1u) != 0; };
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        // Bit 4 is left out for parts with sorvik_id 0x10 and for devices without a record; bits 3
        // and 2 count for all.
        const bool bit4 = r != nullptr && r->sorvik_id != 0x10 && status_bit(4);
        if (bit4 || status_bit(3) || status_bit(2)) {
            dorv_debug(2, "Legacy: Protected sector(s) detected in device %d", static_cast<int>(i + 1));
            any = true;
        }
        src += 17;
    }
    return any;
}

// With return_bits the result is the value of the last active device, so it makes sense with one
// device active, as unprotect_sectors arranges. Without it the result is 1 if any device is
// protected. On a failed read the result gathered so far comes back, which is why read_failed must
// be checked.
u32 DORV_SFL_ALGORITHM::detect_protected_sectors_enhanced(u32 first, bool return_bits, bool* bottom,
                                                          bool* read_failed)
{
    u32 result = 0;
    for (u32 i = 0; i < chain_size(); ++i) {
        if (!active(i))
            continue;
        // ~0u stands for a failed load or read, so it can't be mistaken for protection bits.
        const u32 value = load_read_status_instruction(first, i) ? read_protect_bits(first, i, bottom) : ~0u;
        if (value == ~0u) {
            if (read_failed != nullptr)
                *read_failed = true;
            return result;
        }
        if (value != 0)
            dorv_debug(2, "Enhanced: Protected sector(s) detected in device %d", static_cast<int>(i + 1));
        if (return_bits)
            result = value;
        else if (value != 0)
            result = 1;
    }
    return result;
}

// Despite its name it clears protection in two cases only: user ini 82 is on, or the record gives
// no usable layout. Otherwise it checks that the protected range holds no image data and fails if
// it does. The active mask is narrowed to one device at a time and restored at the end.
bool DORV_SFL_ALGORITHM::unprotect_sectors(u32 first)
{
    std::vector<u8> saved(chain_size());
    for (u32 i = 0; i < chain_size(); ++i)
        saved[i] = m_op_mask[i].active() ? 1 : 0;
    const bool unprotect = cfg_user_ini_is_on(82, false);
    bool ok = true;
    for (u32 i = 0; i < chain_size() && ok; ++i) {
        if (saved[i] == 0)
            continue;
        set_only_active(i);
        const u32 bytes = image_span(i);
        const u8* data = image(i);
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        if (r == nullptr) {
            ok = false;
            break;
        }
        // Counts as one flash even where the detection recorded none, so chip select 0 is still
        // handled.
        const u32 flashes = std::max<u32>(1, m_cascaded_flash_count[i]);
        if (unprotect) {
            for (u32 ncs = 0; ncs < flashes && ok; ++ncs)
                ok = select_flash(i, ncs) && write_opcode(first, 0x06) && write_default_status(first) &&
                     scx_delay(m_open, STATUS_WRITE_WAIT_US) == SCX_OK;
            continue;
        }
        if (r->device_sector_byte == 0)
            dorv_internal_error("sector_byte_size > 0", "dorv_sfl_algorithm", __LINE__);
        const u32 sector = r->device_sector_byte;
        const u32 flash_bytes = r->device_bit_size / 8;
        const u32 per_flash_sectors = flash_bytes / sector;
        const u32 limit = r->protection_division;
        const u32 image_sectors = bytes / sector;
        u32 covered = 1;
        u32 image_sectors_per_flash = image_sectors;
        if (flashes > 1) {
            // Only the flashes the image reaches are examined. An image of 0x4000000 bytes on
            // 0x2000000-byte flashes covers 2, and its 1024 sectors of 0x10000 bytes give 512 for
            // each.
            covered = std::max<u32>(1, bytes / flash_bytes);
            image_sectors_per_flash = image_sectors / covered;
        }
        for (u32 ncs = 0; ncs < covered && ok; ++ncs) {
            bool flash_ok = select_flash(i, ncs);
            if (flash_ok) {
                bool bottom = false;
                bool read_failed = false;
                const u32 bp = detect_protected_sectors_enhanced(first, true, &bottom, &read_failed);
                if (read_failed) {
                    // Its error was reported; the protection is unknown, so nothing is erased.
                    ok = false;
                    break;
                }
                if (bp != 0 && limit != 255 && bp < limit) {
                    // Each step below the limit halves the protected part. With limit 10, bp 8 and
                    // 512 sectors the shift is 2 and 128 sectors are protected: 384 to 511 at the
                    // top, or 0 to 127 when bottom is set.
                    const u32 shift = limit - bp;
                    // Shifting a 32-bit value by 32 or more is undefined, so that case is set to
                    // zero sectors.
                    const u32 protected_sectors = shift >= 32 ? 0 : per_flash_sectors >> shift;
                    const u32 lo = bottom ? 0 : per_flash_sectors - protected_sectors;
                    const u32 hi = bottom ? protected_sectors : per_flash_sectors;
                    for (u32 j = 0; j < image_sectors_per_flash && flash_ok; ++j) {
                        if (j < lo || j >= hi)
                            continue;
                        // j counts sectors inside one flash, so the sectors of the earlier flashes
                        // are added first: ncs = 1 and j = 5 with 512 per flash is image sector
                        // 517.
                        const u8* s = data + static_cast<u64>(ncs * image_sectors_per_flash + j) * sector;
                        // A protected sector is a problem only if the image has something other
                        // than 0xFF there; this is the same blank test erase_sector_mode uses to
                        // skip sectors.
                        if (std::any_of(s, s + sector, [](u8 b) { return b != 0xFF; }))
                            flash_ok = false;
                    }
                } else if (bp != 0 && limit != 255) {
                    dorv_debug(2, "Device %d is all protected", static_cast<int>(i + 1));
                    flash_ok = false;
                } else if (bp != 0) {
                    dorv_debug(2, "Device %d is protected in a unknown manner -- unprotect all!", static_cast<int>(i + 1));
                    flash_ok = write_opcode(first, 0x06) && write_default_status(first) &&
                               scx_delay(m_open, STATUS_WRITE_WAIT_US) == SCX_OK;
                }
            }
            if (!flash_ok) {
                dorv_post(EDORV_SECTOR_PROTECT_ERROR());
                ok = false;
            }
        }
    }
    for (u32 i = 0; i < chain_size(); ++i)
        m_op_mask[i].set_active(saved[i] != 0);
    return ok;
}

// Sends one bit per device in a single scan. A device outside device_index, not active or without
// byte4_addressing gets 0, so a call for one device also clears the bit of the others, and enable
// = false clears it for the whole chain.
bool DORV_SFL_ALGORITHM::load_address_mode(u32 device_index, bool enable)
{
    std::vector<PGM_BIT_ARRAY*> bav;
    for (u32 i = 0; i < chain_size(); ++i) {
        PGM_BIT_ARRAY& a = element(i)->tdi_ba();
        a = PGM_BIT_ARRAY(1);
        const PGMDEV_FLASH_RECORD* r = flash_record(i);
        const bool in_range = device_index == ALL_DEVICES || device_index == i;
        a.set_bit(0, enable && in_range && active(i) && r != nullptr && r->byte4_addressing != 0);
        bav.push_back(&a);
    }
    u32 n = 0;
    const std::vector<u8> buffer = pack_chain(bav, n);
    if (!load_node_ir_all(NODE_ADDRESS_MODE) || !load_ir_all(SYMBOL_HUB_DATA) || !dr_scan(buffer, n))
        return false;
    // Must stay behind the loop above, which reads the active state this call replaces. A caller
    // that had narrowed the active devices has to set them again afterwards.
    set_active_device(0, ALL_DEVICES, 0, ALL_OPERATIONS);
    return load_node_ir_all(NODE_IDLE);
}
