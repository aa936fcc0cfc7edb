// The configuration pass of the JTAG SRAM algorithm: program, the per-device
// download and the internal-flash identification of the flash FPGA in SRAM mode.
#include "configuration/dorv_sram_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "prog_devices/pgmdev_device_info.h"
#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_pcf_container.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace {

constexpr u32 TRAILING_BITS = 32;           // the shift takes the stream's 32 trailing ones too
constexpr u32 PADDED_FAMILY = 69;           // its stream starts on a byte boundary of what it receives
constexpr u32 INITIALIZE_IDLE_CLOCKS = 8192;

// The flash FPGA's internal-flash identification.
constexpr u32 FLASH_ADDRESS_BITS = 23;
constexpr u32 FLASH_ID_REGION = 0x80000;     // address bit that selects the factory-ID words
constexpr u32 FLASH_ID_WORD_A = 0x6C48A50F;
constexpr u32 FLASH_ID_WORD_B = 0xFFF7E7FF;
constexpr u32 FLASH_ENABLE_WAIT_US = 10000;
constexpr u32 FLASH_ERASE_WAIT_US = 350000;
constexpr u32 FLASH_WRITE_WAIT_US = 320;
constexpr u32 FLASH_EXIT_WAIT_US = 350000;
constexpr u32 FLASH_ID_VALID_CAPTURE_BIT = 2;
constexpr u32 FLASH_BLOCK_SECTOR = 8;

}  // namespace

bool DORV_JTAG_SRAM_ALGORITHM::delay_and_flush(SCX_OPEN* open, u32 delay)
{
    SCX_ERROR error = scx_delay(open, delay);
    if (error == SCX_OK)
        error = scx_flush(open);
    if (error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    return true;
}

bool DORV_JTAG_SRAM_ALGORITHM::set_option_70(PGM_CHAIN_ELEMENT& element, u8 value)
{
    u32 nbits = 0;
    if (!element.modify_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED, &value, sizeof(value), nbits))
        DORV_INTERNAL_ERROR(
            "element->modify_option_bit(NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED, &disable, sizeof(disable), nbits)");
    if (nbits != 1)
        DORV_INTERNAL_ERROR("nbits == 1");
    return true;
}

i32 DORV_JTAG_SRAM_ALGORITHM::program(u32, u32* status)
{
    bool ok = true;
    i32 count = 0;
    const std::vector<PGM_CHAIN_ELEMENT*> chain = device_chain();
    for (PGM_CHAIN_ELEMENT* element : chain) {
        if (!ok)
            break;
        if (element == nullptr)
            continue;
        const u32 position = element->get_chain_position();
        if (!set_active_device(position, ALL_OPERATIONS))
            continue;
        const PGMDEV_DEVICE_INFO* info = info_of(position);
        const u32 passes = m_two_pass && info != nullptr && info->two_pass_configuration ? 2 : 1;
        for (u32 pass = 1; pass <= passes && ok; ++pass) {
            const bool second = pass == 2;
            const bool last = pass == passes;
            if (second)
                set_option_70(*element, 1);
            std::unique_ptr<PGMIO_BITSTREAM_PARTS> bitstream = PGMIO_F2P::create_bitstream_parts(
                element, &ok, true, true, info != nullptr ? info->jtag_configuration_prepad_bits : 0, 0, false,
                nullptr);
            // A file that could not be read has posted its error: nothing is configured.
            if (ok)
                dorv_post(IDORV_JTAG_CONFIG_STARTED(position + 1));
            // A two-pass device is locked before its first pass and released after its second.
            m_lock_before = !(passes == 2 && second);
            m_unlock_after = last;
            if (ok) {
                ok = download(bitstream.get(), status, position);
                if (ok && last)
                    ++count;
            }
            if (last)
                reset_active_device();
            bitstream.reset();
            if (second)
                set_option_70(*element, 0);
            if (!last && ok) {
                if (load_ir(SYM_STARTUP, 1, nullptr)) {
                    const u32 clocks = info != nullptr ? info->jtag_program_startup_tck : 0;
                    if (const SCX_ERROR error = scx_run_test_idle(open_of(position), clocks); error != SCX_OK)
                        report_jtag_error(error);
                }
                read_idcode(position, false, true);
            }
        }
    }
    m_lock_before = true;
    m_unlock_after = true;
    return ok ? count : 0;
}

bool DORV_JTAG_SRAM_ALGORITHM::initialize_configuration(SCX_OPEN* open, const PGMDEV_DEVICE_INFO& info)
{
    const u32 mode = info.jtag_program_initialize_in_rti ? 1 : 2;
    if (!load_ir(SYM_CONFIGURE, mode, nullptr))
        return false;
    if (const SCX_ERROR error = scx_delay(open, info.jtag_program_initialize_microsec); error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    if (info.jtag_program_initialize_in_rti) {
        if (const SCX_ERROR error = scx_run_test_idle(open, INITIALIZE_IDLE_CLOCKS); error != SCX_OK) {
            report_jtag_error(error);
            return false;
        }
    }
    return true;
}

bool DORV_JTAG_SRAM_ALGORITHM::download(const PGMIO_BITSTREAM_PARTS* bitstream, u32* status, u32 position)
{
    const auto& chain = device_chain();
    const PGMDEV_DEVICE_INFO* info = info_of(position);
    if (bitstream == nullptr || position >= chain.size() || chain[position] == nullptr || info == nullptr)
        return false;
    PGM_CHAIN_ELEMENT& element = *chain[position];

    // 1. The stream, for the padded family after a pad, shifted from where its pieces lie.
    static constexpr u8 PAD_ZEROS = 0;
    std::vector<SCX_BIT_RUN> runs;
    if (element.get_family() == PADDED_FAMILY) {
        // Ahead of its own bits the device sees one bit per other TAP of the physical
        // chain, dummy positions included: the bypass delay of each TAP nearer TDI and
        // the bypass bits shifted for each TAP nearer TDO.
        u32 taps = 0;
        const SCX_ERROR error = scx_read_tap_table(m_chain_handle, &taps, nullptr);
        if ((error != SCX_OK && error != SCX_ERR_BUFFER_NEEDED) || taps == 0) {
            report_jtag_error(error != SCX_OK && error != SCX_ERR_BUFFER_NEEDED ? error : SCX_ERR_BAD_CHAIN);
            return false;
        }
        const i64 others = static_cast<i64>(taps) - 1;
        const i64 extra = cfg_get_int_value("DORV_JTAG_PGM_EXTRA_TCK_CYCLES", 0);
        const i64 offset = ((others + extra) % 8 + 8) % 8;
        const u32 pad = static_cast<u32>((8 - offset) % 8);
        if (pad > 0)
            runs.push_back({&PAD_ZEROS, 0, pad});  // at most 7 zero bits
    }
    runs.push_back({bitstream->head.get_base_address(), 0, bitstream->head.get_bit_count()});
    runs.push_back({bitstream->payload, 0, bitstream->payload_bits});
    // The tail's own trailing ones end the stream.
    runs.push_back({bitstream->tail.get_base_address(), 0, u64{bitstream->tail.get_bit_count()} + TRAILING_BITS});
    u64 stream_bits = 0;
    for (const SCX_BIT_RUN& run : runs)
        stream_bits += run.n_bits;
    if (stream_bits > 0xFFFFFFFFull) {
        dorv_post(EDORV_DORV_SRAM_DEVICE_TOO_LARGE(element.get_name().c_str(), position + 1));
        return false;
    }
    const u32 length = static_cast<u32>(stream_bits);

    // 2. Progress of this device.
    set_total_work(length);
    set_percent_complete(0);

    // 3. The device: cable checks, clock, lock, ID code; the flash FPGA's identification.
    bool ok = init(position) == 1 && check_internal_flash_id(position, status);
    SCX_OPEN* open = open_of(position);
    bool apf_released = false;

    if (ok) {
        // 4. Progress from the client during the shift.
        reset_client_progress();
        m_progress_context.algorithm = this;
        if (const SCX_ERROR error = scx_register_progress_callback(open, &DORV_ALGORITHM::client_progress_callback,
                                                                   &m_progress_context);
            error != SCX_OK) {
            report_jtag_error(error);
            ok = false;
        }
    }
    if (ok && info->issue_apf_disengage) {
        // 5. The configuration flash lets go of the device.
        apf_released = true;
        ok = load_ir(SYM_APF_DISENGAGE, 1, nullptr);
        if (const SCX_ERROR error = scx_flush(open); error != SCX_OK) {
            report_jtag_error(error);
            ok = false;
        }
    }
    if (ok && m_halt_on_chip_cc) {
        // 6.
        ok = load_ir(SYM_HALT_CC, 1, nullptr);
        if (const SCX_ERROR error = scx_flush(open); error != SCX_OK) {
            report_jtag_error(error);
            ok = false;
        }
    }
    // 7. and 8. Clear the configuration memory, once more after a power-on-reset delay.
    ok = ok && initialize_configuration(open, *info);
    if (const i32 por_delay = cfg_get_int_value("DORV_JTAG_PGM_POR_DELAY", 0); ok && por_delay != 0) {
        if (const SCX_ERROR error = scx_delay(open, static_cast<u32>(por_delay)); error != SCX_OK) {
            report_jtag_error(error);
            ok = false;
        }
        ok = ok && initialize_configuration(open, *info);
    }

    // 9. The old network cable's limits.
    u32 chunk = length;
    u32 piece = length;
    if (ok && length > OLD_CABLE_MAX_BITS && m_old_network_cable) {
        if (m_cable_shift_limit == 0 && m_engine_chunk_limit == 0) {
            dorv_post(EDORV_DORV_SRAM_DEVICE_TOO_LARGE(element.get_name().c_str(), position + 1));
            ok = false;
        } else if (m_cable_shift_limit != 0 && m_cable_shift_limit < length) {
            piece = m_cable_shift_limit;
        } else if (m_engine_chunk_limit != 0 && m_engine_chunk_limit < length) {
            chunk = m_engine_chunk_limit;
        }
    }

    // 10. and 11. The shift; a failed chunk fails the download, and the stop flag is
    // read before every chunk and after the last.
    for (u32 offset = 0; ok && offset < length; offset += chunk) {
        if (get_user_stop()) {
            ok = false;
            break;
        }
        const u32 bits = std::min(chunk, length - offset);
        ok = m_jtag_chain->load_dr(runs, offset, bits, open, 0, piece);
    }
    if (ok && get_user_stop())
        ok = false;
    if (open != nullptr && m_progress_context.algorithm != nullptr) {
        scx_register_progress_callback(open, nullptr, nullptr);
        m_progress_context.algorithm = nullptr;
    }

    // 12. CONF_DONE, unless the device runs from the user clock during configuration.
    if (ok && !cfg_is_on("use_clkusr_during_programming"))
        ok = check_conf_done(position) != 0;

    // 13. A failed device gets its configuration flash back.
    if (!ok && apf_released)
        load_ir(SYM_APF_ENGAGE, 1, nullptr);

    // 14.
    bool unlock_failed = false;
    if (m_unlock_after && open != nullptr && m_device_lock.held()) {
        if (const SCX_ERROR error = m_device_lock.release(); error != SCX_OK) {
            report_jtag_error(error);
            unlock_failed = true;
            ok = false;
        }
    }
    if (unlock_failed || !ok)
        unlock_devices(true);
    return ok;
}

bool DORV_JTAG_SRAM_ALGORITHM::check_internal_flash_id(u32 position, u32* status)
{
    if (status != nullptr)
        *status &= ~1u;
    const auto& chain = device_chain();
    if (position >= chain.size() || chain[position] == nullptr || !chain[position]->is_sram_mossgrave())
        return true;
    PGM_CHAIN_ELEMENT& element = *chain[position];
    const PGM_DEVICE* device = element.get_device();

    const PGM_PCF_CONTAINER* pcf_info = device != nullptr ? device->get_pcf_info() : nullptr;
    if (pcf_info == nullptr)
        DORV_INTERNAL_ERROR("device->get_pcf_info() != NULL");
    std::string name = device->name();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto records = pcf_info->get_pcf_file_info(name);
    const PGMIO_INTERNAL_FLASH_CONSTANTS* pcf = records.size() >= 2 ? records[1] : nullptr;
    if (pcf == nullptr)
        DORV_INTERNAL_ERROR("pcf != NULL");
    u32 flash_width = 0;
    u32 block_size = 0;
    pcf->get_block_info(FLASH_BLOCK_SECTOR, flash_width, block_size);
    const u32 block_words = block_size / 4;
    if (flash_width != 64 && flash_width != 128)
        DORV_INTERNAL_ERROR("flash_width == 64 || flash_width == 128");

    SCX_OPEN* open = open_of(position);
    // Addresses go most significant bit first: address bit i is DR bit 22 - i.
    auto send_address = [&](u32 address) {
        u8 bits[3] = {};
        for (u32 i = 0; i < FLASH_ADDRESS_BITS; ++i)
            if ((address >> i) & 1u)
                bits[(22 - i) / 8] = static_cast<u8>(bits[(22 - i) / 8] | (1u << ((22 - i) % 8)));
        return load_ir(SYM_FLASH_ADDRESS, 1, nullptr) &&
               m_jtag_chain->load_dr(FLASH_ADDRESS_BITS, bits, 0, open, 1, 0);
    };
    auto flash_ready = [&]() {
        u8 busy_status = 0;
        return load_ir(SYM_FLASH_STATUS, 1, nullptr) && m_jtag_chain->read_dr(1, &busy_status, false, 1, open, 0) &&
               (busy_status & 1u) != 0;
    };
    auto leave_flash = [&]() {
        load_ir(SYM_FLASH_EXIT, 1, nullptr);
        delay_and_flush(open, FLASH_EXIT_WAIT_US);
    };

    // 4. Read the factory-ID word.
    u32 capture = 0;
    if (!load_ir(SYM_FLASH_ENABLE, 1, &capture))
        return false;
    u8 word_bytes[4] = {};
    bool ok = delay_and_flush(open, FLASH_ENABLE_WAIT_US) &&
              send_address(((flash_width / 64) * 4 + 1) + FLASH_ID_REGION) &&
              load_ir(SYM_FLASH_READ, 1, nullptr) && m_jtag_chain->read_dr(32, word_bytes, false, 1, open, 3);
    const u32 word = static_cast<u32>(word_bytes[0]) | (static_cast<u32>(word_bytes[1]) << 8) |
                     (static_cast<u32>(word_bytes[2]) << 16) | (static_cast<u32>(word_bytes[3]) << 24);

    // 5. A foreign device fails; valid identification words pass untouched.
    if (ok && !element.check_mg_fid(word, true)) {
        const std::string why = dorv_format_to_string(
            "the internal flash of device %u holds the factory ID 0x%08X, which is not that of a %s", position + 1,
            word, element.get_name().c_str());
        dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
        ok = false;
    }
    if (!ok) {
        leave_flash();
        return false;
    }
    // Valid identification: nothing to write, but the device leaves the flash mode it
    // entered (it would otherwise stay in ISP).
    if ((capture >> FLASH_ID_VALID_CAPTURE_BIT) & 1u) {
        leave_flash();
        return true;
    }

    // 6. Write the identification words.
    if (status != nullptr)
        *status |= 1u;
    ok = send_address(0) && load_ir(SYM_FLASH_ERASE, 1, nullptr) && delay_and_flush(open, FLASH_ERASE_WAIT_US) &&
         flash_ready();
    const u32 addresses[4] = {block_words - flash_width / 32 - 1, (flash_width / 64) * 14, block_words,
                              block_words + flash_width / 32};
    for (u32 k = 0; k < 4 && ok; ++k) {
        const u32 value = k == 1 ? FLASH_ID_WORD_B : FLASH_ID_WORD_A;
        const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                             static_cast<u8>(value >> 24)};
        ok = send_address(addresses[k]) && load_ir(SYM_FLASH_WRITE, 1, nullptr) &&
             m_jtag_chain->load_dr(32, bytes, 0, open, 3, 0) && delay_and_flush(open, FLASH_WRITE_WAIT_US) &&
             flash_ready();
    }
    leave_flash();
    if (!ok) {
        const std::string why = dorv_format_to_string(
            "the identification of the internal flash of device %u could not be written", position + 1);
        dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
        return false;
    }

    // Confirm: the device reports valid identification in its instruction capture.
    u8 readback[4] = {};
    capture = 0;
    ok = load_ir(SYM_IDCODE, 1, &capture) && m_jtag_chain->read_dr(32, readback, false, 1, open, 0) &&
         load_ir(SYM_IDCODE, 1, &capture);
    return ok && ((capture >> FLASH_ID_VALID_CAPTURE_BIT) & 1u) != 0;
}
