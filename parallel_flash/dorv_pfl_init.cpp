// init: the loader found through the debug hub, the flashes behind it identified by
// their CFI query and IDs against the user-defined list and the flash database.
#include "parallel_flash/dorv_pfl_algorithm.h"

#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgm_user_flash.h"
#include "scan_client/scan_client.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr u32 LOADER_MAKER_ID = 110;
constexpr u32 NODE_INFO = 17;
// 288 query addresses at two bytes each, so the last address held is 0x11F.
constexpr u32 QUERY_BYTES = 576;
constexpr u32 QUERY_COMMAND = 0x98;
constexpr u32 QUERY_ADDRESS = 0x55;
// Compared with >=, so a clock of exactly 10 MHz does not count as fast.
constexpr u32 FAST_CABLE_HZ = 10000001;
constexpr u32 FORCED_FAST_CABLE_MHZ = 24;
// Database number of the 1 Mbit flash; classify adds the base-2 logarithm of the density to it.
constexpr u32 CFI_DEVICE_BASE = 690;
constexpr u32 DEFAULT_PULSE_US = 200;
constexpr u32 DEFAULT_MAX_PULSE_US = 400;

template <typename... ARGS>
void debug(const char* format, const ARGS&... args)
{
    // The text is formatted first and handed over as an argument of "%s", so a percent sign in a
    // device name is not read as a format again.
    dorv_debug(2, "%s", dorv_format_to_string(format, args...).c_str());
}

u16 word_at(const u8* raw, u32 query_address)
{
    // Two bytes per query address, low byte first. There is no bounds check: 2 * query_address + 1
    // has to lie inside the buffer.
    return static_cast<u16>(raw[2 * query_address] | (raw[2 * query_address + 1] << 8));
}

bool accepted_virtual_device(u16 code)
{
    // The last mask ignores bit 8 and bits 0 to 5, so it admits 0x8800..0x883F and 0x8900..0x893F.
    // The two 0xF0 masks look at bits 4 to 7 alone, whatever the upper byte is.
    return code == 0x8900 || code == 0x8901 || code == 0x887E || code == 0x88B0 || code == 0x8961 ||
           (code & 0xF0) == 0x60 || (code & 0xF0) == 0x90 || (code & 0xFEC0) == 0x8800;
}

}  // namespace

void DORV_PFL_ALGORITHM::convert_cfi_query(DORV_CFI_QUERY_DATA& out, const u8* raw)
{
    // Starts from an empty result, because identify_flash may convert into the same query up to
    // three times and the regions are appended. `raw` must hold QUERY_BYTES bytes.
    out = DORV_CFI_QUERY_DATA();
    for (u32 a = 0; a < DORV_CFI_QUERY_DATA::WORDS; ++a)
        out.word[a] = word_at(raw, a);
    const u32 n_regions = out.word[0x2C] & 0xFF;
    // The region count comes from the flash and can be as high as 255. The second condition stops
    // at the last region whose four words still fit the buffer, which is the 60th.
    for (u32 i = 0; i < n_regions && 0x30 + 4 * i < QUERY_BYTES / 2; ++i) {
        DORV_CFI_QUERY_DATA::REGION r;
        // The query stores the number of blocks minus one: low byte 0x7F and high byte 0 mean 128
        // blocks.
        r.blocks = ((word_at(raw, 0x2D + 4 * i) & 0xFF) | ((word_at(raw, 0x2E + 4 * i) & 0xFF) << 8)) + 1;
        const u32 z = (word_at(raw, 0x2F + 4 * i) & 0xFF) | ((word_at(raw, 0x30 + 4 * i) & 0xFF) << 8);
        // Block sizes are in units of 256 bytes, with 0 standing for 128 bytes. A value of 0x0200
        // gives 512 * 256 = 131072 bytes.
        r.block_bytes = z == 0 ? 128 : z * 256;
        // In a virtual pair one erase block spans both flashes, so it covers twice the bytes.
        if (m_virtual_32bit)
            r.block_bytes *= 2;
        out.regions.push_back(r);
    }
    const u32 p = (out.word[0x15] & 0xFF) | ((out.word[0x16] & 0xFF) << 8);
    // The last field unpacked is at P+18, so 2 * (p + 18) must be below 576: p = 269 reaches 574
    // and fits, p = 270 reaches 576 and does not. This is logged but does not stop the unpacking.
    if (2 * p >= 539)
        debug("ExtQuery will not unpack completely,  starting offset %d will exceed CFI Query byte size", 2 * p);
    // A field beyond the buffer keeps the zero it was given when `out` was reset.
    auto ext = [&](u32 offset, u8& target) {
        if (2 * (p + offset) < QUERY_BYTES)
            target = raw[2 * (p + offset)];
    };
    for (u32 i = 0; i < 3; ++i)
        ext(i, out.pri[i]);
    ext(3, out.pri_major);
    ext(4, out.pri_minor);
    for (u32 i = 0; i < 14; ++i)
        ext(5 + i, out.pri_bytes[i]);
    // classify relies on this flag before it uses the table for dual die and boot type, and it
    // rejects a Kelvo flash without it.
    out.pri_read = p != 0 && out.pri[0] == 'P' && out.pri[1] == 'R' && out.pri[2] == 'I';
}

bool DORV_PFL_ALGORITHM::discover(u32 position, bool with_messages)
{
    const bool quiet = m_cfi_name_query || !with_messages;
    if (!m_session.attach(m_scx_pid, chain_size())) {
        if (!quiet)
            dorv_post(EDORV_SFL_NOT_FOUND(0));
        return false;
    }
    PGM_CHAIN_ELEMENT* element = element_at(position);
    if (element == nullptr)
        return false;
    u32 node_count = 0;
    const u32 version = m_session.find_node(position, LOADER_MAKER_ID, LOADER_NODE_ID, &node_count);
    debug("Detected hardware: %s node count->%d", m_session.hardware_name().c_str(), node_count);
    // Version 0 is taken as no loader node at this position. m_pfl_found then stays false, which
    // makes init give up at once.
    if (version == 0) {
        if (!quiet)
            dorv_post(EDORV_SFL_NOT_FOUND(position + 1));
        return false;
    }
    // Set before the node is opened. If the lock or the info word fails afterwards, init still
    // asks for the flash count but returns 0, because it has cleared has_work.
    m_pfl_found = true;
    element->set_pfl_ip_present(true);
    m_pfl_ip_version = version;
    debug("Device %d PFL IP is version %d", position + 1, version);
    // Every loader version needs its node open for the flash cycles; the info word
    // exists from version 3 on.
    const i32 locked = m_session.open_and_lock();
    // An already locked node is good enough to go on; other errors are posted and end the
    // discovery.
    if (locked != SLD_OK && locked != SLD_ERR_ALREADY_LOCKED) {
        report_jtag_error(locked);
        return false;
    }
    m_current_ir = 255;
    if (version >= 3) {
        u32 info_word = 0;
        // Declared after info_word, so it is destroyed first, while the target of the capture
        // still exists.
        SLD_CAPTURE_SCOPE pending_captures(m_session.node());
        // The scans may still be queued when node_dr returns, so info_word is used only after
        // flush_node has succeeded.
        if (!node_ir(NODE_INFO) || !node_dr(control_length(), nullptr, &info_word) ||
            !flush_node())
            return false;
        // Bits 6 to 21 give the address in units of 8192: an info word of 0x1FC0 holds 0x7F there,
        // which becomes 0xFE000.
        m_option_bits_address = ((info_word >> 6) & 0xFFFF) << 13;
    }
    return true;
}

u32 DORV_PFL_ALGORITHM::init(u32 position)
{
    // identify_flash appends one entry per flash and later code indexes these lists by flash
    // number, so a repeated init has to start with empty ones.
    m_flash.clear();
    m_flash_size_bits.clear();
    m_query.clear();
    m_flash_names.clear();
    m_active_flash_location.clear();
    m_pfl_found = false;
    m_pfl_ip_version = 0;
    m_flash_index = 0;
    bool has_work = set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, true, false);
    m_options = DORV_PFL_OPTIONS::read();

    // Fast cable: more idle clocks around each node access.
    m_extra_clock = false;
    u32 clock_hz = 0;
    // Without a chain handle, or when the chain cannot be locked, the clock stays 0 and the cable
    // counts as slow unless the option below forces it.
    if (chain_handle() != nullptr && scx_lock_chain(chain_handle(), LOCK_TIMEOUT_MS) == SCX_OK) {
        scx_get_parameter(chain_handle(), "JtagClock", &clock_hz);
        scx_unlock_chain(chain_handle());
    }
    // A measured fast clock wins over the option and keeps its own rate: 24000000 Hz gives 24.
    if (clock_hz >= FAST_CABLE_HZ) {
        m_extra_clock = true;
        m_jtag_clock_mhz = clock_hz / 1000000;
    } else if (m_options.force_fast_cable) {
        m_extra_clock = true;
        m_jtag_clock_mhz = FORCED_FAST_CABLE_MHZ;
    }
    // An option value of 0 still gives one extra clock and a value of 9 gives three.
    // dr_prefix_clocks puts them ahead of the node's data scans.
    m_extra_clock_count = m_extra_clock ? std::clamp<u32>(m_options.fast_cable_extra_clocks, 1, 3) : 0;
    debug("USB-Vextor II extra clock cycle: %d", m_extra_clock_count);

    // With no position given, the loader is looked for at the element that set_active_device has
    // just made active, or at position 0 when there is none.
    const u32 loader_position = position == 0xFFFFFFFF ? (active_element() ? active_element()->get_chain_position() : 0)
                                                       : position;
    if (!discover(loader_position, true))
        has_work = false;
    if (!m_pfl_found)
        return 0;

    // The flashes with work, in chain order, without adjacent repeats.
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !element->is_pfl())
            continue;
        for (u32 i = 0; i < element->get_n_children(); ++i) {
            // A child without an operation does not count as work, so failing to identify its
            // flash cannot fail init.
            if (element->get_child_operation_mask(i) == 0)
                continue;
            const u32 flash = element->get_actual_flash_page_index(i);
            // Only neighbours are compared: flashes 0, 0, 1, 0 are kept as 0, 1, 0. That is enough
            // for the search and the front() below.
            if (m_active_flash_location.empty() || m_active_flash_location.back() != flash)
                m_active_flash_location.push_back(flash);
        }
    }
    m_flash_index = 0;
    m_n_flash = read_n_flash();
    m_block_verify = m_options.block_verify_setting && !m_status_bit31;
    // Leaves before any flash is touched, with the flash lists still empty. A failed discover also
    // ends here through has_work.
    if (!has_work || m_n_flash < 1 || m_n_flash > MAX_FLASH)
        return 0;

    // Two separate conditions: with work on flash 0 alone, an unknown flash 1 does no harm, but an
    // unknown flash 0 makes init return 0. The loop goes on after a failure so that every flash
    // behind the loader gets its entry.
    bool all_with_work_accepted = true;
    bool some_accepted = false;
    for (u32 flash = 0; flash < m_n_flash; ++flash) {
        const bool accepted = identify_flash(loader_position, flash);
        some_accepted = some_accepted || accepted;
        // A flash with work that was not identified fails the whole init.
        if (!accepted && std::find(m_active_flash_location.begin(), m_active_flash_location.end(), flash) !=
                             m_active_flash_location.end())
            all_with_work_accepted = false;
    }
    // The loop has left the index at the last flash; the steps after init start from the first one
    // with work.
    m_flash_index = m_active_flash_location.empty() ? 0 : m_active_flash_location.front();
    return some_accepted && all_with_work_accepted ? 1 : 0;
}

bool DORV_PFL_ALGORITHM::identify_flash(u32 position, u32 flash)
{
    // Has to be called for flashes 0, 1, 2 and so on in order: record() looks up m_flash at this
    // index, so the entry appended next must land exactly there. The entry stays even when the
    // flash is not identified.
    m_flash_index = flash;
    m_flash.push_back(m_flash_template);
    m_flash_size_bits.push_back(0);
    m_query.emplace_back();
    m_flash_names.emplace_back();
    // The flag is shared by all flashes and changes how words are written and sizes counted, so a
    // setting left from an earlier run must not reach the first query.
    m_virtual_32bit = 0;
    if (!select_flash(flash))
        return false;
    // Drives the pulse argument off, on and off again, with 50 microseconds after the last two
    // changes. The first failing call skips the rest.
    bool ok = pfl_control(false, false, false) && pfl_control(false, false, true) && node_delay(50) == SLD_OK &&
              pfl_control(false, false, false) && node_delay(50) == SLD_OK;
    // A control access the client failed leaves the size unread; that is the client's error.
    if (ok && m_pfl_ip_size == 0)
        DORV_INTERNAL_ERROR("m_pfl_ip_size != 0");
    if (!ok || !wait_flash_access_granted())
        return false;
    set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, false, false);

    bool answered = false;
    bool accepted = false;
    DORV_CFI_QUERY_DATA& query = m_query.back();
    // A false result means the access itself failed. A flash that stays silent returns true and
    // leaves `answered` false, which is handled further down.
    if (!query_flash(position, flash, query, answered))
        return false;
    // The return value can be ignored: `accepted` turns true only at the very end of classify, so
    // an access that fails midway leaves it false.
    if (answered)
        classify(position, flash, query, accepted);
    // A 32-bit flash that answers but is not known may be two 16-bit flashes side by side.
    if (answered && !accepted && record().data_width == 32 && m_n_flash == 1) {
        debug("Device %d: Trying with (Virtual 32 bits) 2x16Bits flow as we can Query but device info can't match "
              "the database",
              position + 1);
        // Must be set before the new query, which then reads a second buffer for the upper flash.
        // The record goes back to the template, because the first attempt has already filled in
        // its width and sizes.
        m_virtual_32bit = 1;
        record() = m_flash_template;
        bool virtual_answered = false;
        if (query_flash(position, flash, query, virtual_answered) && virtual_answered)
            classify(position, flash, query, accepted);
        if (!accepted) {
            debug("Device %d: Revert back to 32 bits flow as Virtual 32 bits doesn't match the database -- so this "
                  "device might be UNKNOWN 32 bits",
                  position + 1);
            // Runs the native query and classification once more, so that the record, the query
            // and the flash size describe one 32-bit flash and not the rejected pair.
            m_virtual_32bit = 0;
            record() = m_flash_template;
            if (query_flash(position, flash, query, answered) && answered)
                classify(position, flash, query, accepted);
        }
    }
    if (!answered)
        return false;
    return accepted;
}

bool DORV_PFL_ALGORITHM::query_flash(u32 position, u32 flash, DORV_CFI_QUERY_DATA& query, bool& answered)
{
    (void)flash;
    // Tries bus widths of 32, 16 and 8 bits and keeps the first at which the flash answers. The
    // result is false only for a failed access; `answered` tells whether there was a reply.
    answered = false;
    std::vector<u8> raw(QUERY_BYTES, 0), high(QUERY_BYTES, 0);
    for (u32 width = 32; width >= 8; width /= 2) {
        // read_flash_block takes no width argument, so the width on trial goes into the record
        // before the read.
        record().data_width = width;
        std::fill(raw.begin(), raw.end(), 0);
        std::fill(high.begin(), high.end(), 0);
        if (!read_flash_block(raw.data(), 0, QUERY_BYTES, true, QUERY_COMMAND, QUERY_ADDRESS,
                              m_virtual_32bit ? high.data() : nullptr))
            return false;
        if (m_options.extensive_debug)
            for (u32 i = 0; i < 96; ++i) {
                debug("Device %d CFI byte 0x%04X: 0x%02X", position + 1, i, raw[i]);
                if (m_virtual_32bit)
                    debug("Device (Virtual) %d CFI byte 0x%04X: 0x%02X", position + 1, i, high[i]);
            }
        // CFI places the letters "QRY" at query addresses 0x10 to 0x12; at two bytes per address
        // the first two are at bytes 32 and 34.
        auto answers = [&] { return raw[32] == 'Q' && raw[34] == 'R'; };
        bool ok = answers();
        if (ok && m_virtual_32bit) {
            const u32 p = (word_at(raw.data(), 0x15) & 0xFF) | ((word_at(raw.data(), 0x16) & 0xFF) << 8);
            // A pair is believed only when both halves give the same answer: the first 96 bytes
            // (addresses 0x00 to 0x2F) and 20 bytes of the primary table. For p = 0x40 the table
            // bytes are 128 to 147. A table that would run past the buffer is not compared.
            ok = std::memcmp(raw.data(), high.data(), 96) == 0 &&
                 (2 * p + 20 > QUERY_BYTES || std::memcmp(raw.data() + 2 * p, high.data() + 2 * p, 20) == 0);
        }
        // The spreading runs from the top down, because going up would overwrite bytes not yet
        // moved. The 'Q' at byte 16 ends at byte 32 and the 'R' at byte 17 ends at byte 34, where
        // the second test looks for them.
        if (!ok && width == 8) {
            // A packed 8-bit query: spread the bytes to even offsets. All 288 query
            // addresses, so that a primary table beyond address 0x7F is not lost.
            for (i32 k = QUERY_BYTES / 2 - 1; k >= 0; --k)
                raw[2 * k] = raw[k];
            for (u32 k = 1; k < QUERY_BYTES; k += 2)
                raw[k] = 0;
            ok = answers();
        } else if (ok && width == 8) {
            // On an 8-bit bus the odd bytes carry no data. They must be zero because classify
            // compares the manufacturer and device words unmasked, for instance with 0x20.
            for (u32 k = 1; k < QUERY_BYTES; k += 2)
                raw[k] = 0;
        }
        if (ok) {
            answered = true;
            convert_cfi_query(query, raw.data());
            return true;
        }
        // A pair of 16-bit flashes exists only as a 32-bit bus, so the narrower widths are not
        // tried.
        if (m_virtual_32bit)
            break;
    }
    // No width gave an answer. The accesses themselves worked, hence the true below.
    record().data_width = 8;
    debug("Device %d PFL CFI query not successful", position + 1);
    if (!m_cfi_name_query)
        dorv_post(EDORV_DEVICE_SIID_ERROR(position + 1));
    return true;
}

bool DORV_PFL_ALGORITHM::classify(u32 position, u32 flash, DORV_CFI_QUERY_DATA& query, bool& accepted)
{
    // Works from the command set to sizes, IDs, programming times and boot order, each step
    // building on the earlier ones. It returns false only for a failed flash access; an unknown
    // flash returns true with `accepted` false.
    accepted = false;
    DORV_PFL_FLASH_RECORD& r = record();
    const u32 width = r.data_width;
    // The command set number is split over addresses 0x13 (low byte) and 0x14 (high byte), so
    // 0x0200 shows up as code 0 with code_high 2.
    const u16 code = query.word[0x13] & 0xFF;
    const u16 code_high = query.word[0x14] & 0xFF;
    const u16 manufacturer = query.word[0];
    const u16 device = query.word[1];
    const u16 interface_code = query.word[0x28] & 0xFF;
    // These flags are single members, not kept per flash, so those of the flash classified before
    // must be cleared.
    m_kelvo_code_0200 = m_maker20_kelvo = m_maker20_amd = m_kelvo_227e = 0;
    r.command_set = 0;
    if (m_virtual_32bit) {
        if (code == 0 && code_high == 2) {
            r.command_set = CMD_KELVO;
            m_kelvo_code_0200 = 1;
        } else if (code == 1 && manufacturer == 0x89) {
            r.command_set = CMD_KELVO;
        } else if (code == 2 && manufacturer == 0x89 && device == 0x227E) {
            r.command_set = CMD_AMD;
            m_kelvo_227e = 1;
        }
        // A Kelvo pair must also have a device code from the accepted list; otherwise only the
        // 0x89 / 0x227E combination passes. Failing this puts the command set back to 0, which
        // means unknown.
        const bool acceptable = r.command_set == CMD_KELVO ? accepted_virtual_device(device) : m_kelvo_227e != 0;
        if (!acceptable)
            r.command_set = 0;
    } else if (width == 32) {
        // Other 32-bit answers leave the command set at 0. For a lone flash this is what leads
        // identify_flash to try the virtual pair.
        if (code == 3 && interface_code == 3) {
            r.command_set = CMD_KELVO;
            m_maker20_kelvo = 1;
        }
    } else {
        if (code == 0 && code_high == 2) {
            r.command_set = CMD_KELVO;
            m_kelvo_code_0200 = 1;
        } else if (code == 1) {
            r.command_set = CMD_KELVO;
        } else if (code == 3) {
            r.command_set = CMD_KELVO;
            m_maker20_kelvo = manufacturer == 0x20;
        } else if (code == 2) {
            r.command_set = CMD_AMD;
            m_maker20_amd = manufacturer == 0x20;
            m_kelvo_227e = manufacturer == 0x89 && device == 0x227E;
        } else if (code == 4) {
            r.command_set = CMD_AMD;
        }
    }
    // The overrides for command set, ID and mode take effect only under this condition; otherwise
    // they are just logged. It also decides further down between typical and maximum pulse times.
    const bool enhanced = m_pfl_ip_version >= 5 && !m_options.default_mode;
    if (m_options.overwrite_command_set) {
        if (enhanced) {
            // Replaces even an unknown command set, so a flash whose code was not recognised can
            // still be carried on.
            r.command_set = m_options.command_set_kelvo ? CMD_KELVO : CMD_AMD;
            debug("Flash manufacturer is overwritten by INI: %s", m_options.command_set_kelvo ? "Kelvo" : "Spansion");
        } else {
            debug("Overwritting flash manufacturer is only applicable in enhanced-mode");
        }
    }

    // Sizes and erase regions.
    u64 size_bits = u64(8) << (query.word[0x27] & 31);
    // Address 0x27 holds the base-2 logarithm of the size in bytes: 0x18 gives 8 << 24 bits, which
    // is 128 Mbit. A virtual pair holds twice that.
    if (m_virtual_32bit)
        size_bits *= 2;
    // pri_bytes starts at P+5, so this is bit 6 of the byte at P+8. It is looked at only when the
    // primary table was really read.
    r.dual_die = r.command_set == CMD_KELVO && query.pri_read && (query.pri_bytes[3] & 0x40) != 0;
    if (r.dual_die)
        size_bits *= 2;
    m_flash_size_bits[flash] = size_bits;
    r.density_mbit = static_cast<u32>(size_bits >> 20);
    // The exponent 5 gives a 32-byte buffer. An exponent of 0 gives 1, which is turned into 0 for
    // "no buffer" and makes mode_of choose word mode.
    r.buffer_size = 1u << (query.word[0x2A] & 31);
    if (r.buffer_size == 1)
        r.buffer_size = 0;
    if (m_virtual_32bit)
        r.buffer_size *= 2;
    // From here on the checks can only clear this flag. An AMD flash with five or more regions
    // skips the autoselect read and is reported as unidentified at the end.
    bool identified = query.regions.size() < 5 && r.command_set != 0;
    if (r.dual_die)
        query.second_die.assign(query.regions.rbegin(), query.regions.rend());

    // IDs.
    u32 id = 0, extended_id = 0;
    std::vector<u8> autoselect(32, 0);
    if (r.command_set == CMD_KELVO) {
        // Manufacturer 0x20 with device 0x8838 becomes 0x208838, the form used by the comparisons
        // below.
        id = (u32(manufacturer) << 16) | device;
        if (m_options.overwrite_device_id) {
            if (enhanced) {
                id = m_options.device_id;
                debug("CFI device ID is overwritten by INI: 0x%08X, the manufacturer should be set accordingly", id);
            } else {
                debug("Overwritting CFI device ID is only applicable in enhanced-mode");
            }
        }
        debug("Device %d CFI Flash device ID = 0x%08X", position + 1, id);
    } else if (r.command_set == CMD_AMD && identified) {
        // A virtual pair reads its autoselect words like its query: the low flash's
        // half of each 32-bit word here, the high flash's in `autoselect_high`.
        std::vector<u8> autoselect_high(32, 0);
        // The order is fixed by the command set: reset, two unlock writes, then command 0x90 at
        // 0x555, which read_flash_block is given to send before it reads the ID words.
        if (!write_command(0, 0xF0) || !write_command(0x555, 0xAA) || !write_command(0x2AA, 0x55) ||
            !read_flash_block(autoselect.data(), 0, 32, m_virtual_32bit != 0, 0x90, 0x555,
                              m_virtual_32bit ? autoselect_high.data() : nullptr))
            return false;
        if (width == 8)
            for (u32 k = 1; k < 32; k += 2)
                autoselect[k] = 0;
        // Takes the flash out of autoselect mode; without it later reads would return ID words in
        // place of data.
        if (!write_command(0, 0xF0))
            return false;
        for (u32 i = 0; i < 32; ++i)
            debug("Device %d autoselect byte 0x%04X: 0x%02X", position + 1, i, autoselect[i]);
        auto auto_word = [&](u32 i) {
            return width == 8 ? u32(autoselect[2 * i]) : u32(autoselect[2 * i]) | (u32(autoselect[2 * i + 1]) << 8);
        };
        const u32 a_manufacturer = auto_word(0), a_device = auto_word(1), ext1 = auto_word(14), ext2 = auto_word(15);
        debug("Device %d Autoselect manufacturer ID = 0x%02X", position + 1, a_manufacturer);
        debug("Device %d Autoselect device ID = 0x%02X", position + 1, a_device);
        debug("Device %d Autoselect extended device ID 1 = 0x%02X", position + 1, ext1);
        debug("Device %d Autoselect extended device ID 2 = 0x%02X", position + 1, ext2);
        id = (a_manufacturer << 16) | a_device;
        // The two extended words are joined like the main ID. For maker 0x20 devices ending in
        // 0x56 or 0x57 they are left out, so the lookups compare against 0.
        extended_id = (m_maker20_amd && ((a_device & 0xFF) == 0x56 || (a_device & 0xFF) == 0x57)) ? 0
                                                                                                    : (ext1 << 16) | ext2;
        if (m_options.overwrite_device_id) {
            if (enhanced) {
                id = m_options.device_id;
                extended_id = m_options.device_id_amd;
                debug("CFI device ID is overwritten by INI: 0x%08X 0x%08X, the manufacturer should be set accordingly",
                      id, extended_id);
            } else {
                debug("Overwritting CFI device ID is only applicable in enhanced-mode");
            }
        }
        // The mask drops the upper byte of both halves, so 0x0001227E becomes 0x1007E. Such parts
        // share this ID and are told apart by the extended ID, which is why it is logged here.
        if ((id & 0xFF00FF) == 0x1007E)
            debug("Device %d CFI Flash device ID = 0x%08X 0X%08X", position + 1, id, extended_id);
        else
            debug("Device %d CFI Flash device ID = 0x%08X", position + 1, id);
    } else if (r.command_set == 0) {
        // A lone native 32-bit flash may still be recognised as a virtual pair, so the error
        // message is held back for it.
        const bool virtual_retry_to_come = width == 32 && !m_virtual_32bit && m_n_flash == 1;
        if (!m_cfi_name_query && !virtual_retry_to_come)
            dorv_post(EDORV_DEVICE_SIID_ERROR(position + 1));
        return true;
    }
    // Command 0x50 clears the status register of this command set, so that old error bits do not
    // show up in a later status read.
    if (r.command_set == CMD_KELVO && !write_data(0x50))
        return false;

    if (r.command_set == CMD_KELVO && !query.pri_read)
        identified = false;
    m_ext_feature = r.command_set == CMD_KELVO && (query.pri_bytes[0] & 0x20) != 0;

    // The user-defined flash list first, then the flash database.
    bool matched = false;
    // Captures by reference and is called after buffer_size may have been set to 0, so a cleared
    // buffer leads to word mode.
    const auto mode_of = [&](bool has_buffer) {
        return !m_options.use_word_mode && has_buffer ? MOD_BUFF : MOD_WORD;
    };
    if (identified) {
        for (const PGM_USER_FLASH& u : PGM_USER_FLASH::get_user_defined_flash()) {
            // A Kelvo ID must match exactly. For AMD the low bytes of manufacturer, device and
            // both extended words are compared. The first matching entry ends the search.
            const bool match = r.command_set == CMD_KELVO
                                   ? u.kelvo && ((u32(u.manufacturer) << 16) | u.device_code) == id
                                   : !u.kelvo && (((u32(u.manufacturer) << 16) | u.device_code) & 0xFF00FF) ==
                                                     (id & 0xFF00FF) &&
                                         (u.extended_id & 0xFF00FF) == (extended_id & 0xFF00FF);
            if (!match)
                continue;
            // Without any buffer times the entry cannot drive buffered programming, so the buffer
            // is dropped before the mode is chosen.
            if (u.buffer_time_us == 0 && u.buffer_max_time_us == 0)
                r.buffer_size = 0;
            m_flash_names[flash] = u.name;
            r.name = m_flash_names[flash].c_str();
            r.mode = mode_of(r.buffer_size != 0);
            r.program_time_us = r.mode == MOD_BUFF ? u.buffer_time_us : u.word_time_us;
            r.max_program_time_us = r.mode == MOD_BUFF ? u.buffer_max_time_us : u.word_max_time_us;
            r.check_status = r.command_set == CMD_KELVO;
            matched = true;
            break;
        }
    }
    if (identified && !matched && interface_code == 3) {
        // 32-bit parts of maker 0x20 whose query describes their erase blocks wrongly.
        using R = DORV_CFI_QUERY_DATA::REGION;
        // The replacement lists add up to the full flash: 4 * 16384 + 8 * 8192 + 62 * 65536 is 4
        // MByte, and 8 * 8192 + 31 * 65536 is 2 MByte.
        if (id == 0x208837 || id == 0x208838)
            query.regions = {R{4, 16384}, R{8, 8192}, R{62, 65536}};
        else if (id == 0x208839 || id == 0x20883A)
            query.regions = {R{8, 8192}, R{31, 65536}};
    }
    if (identified && !matched) {
        // Per-flash density: a virtual pair is two flashes of half the size.
        const u32 per_flash_mbit = m_virtual_32bit ? r.density_mbit / 2 : r.density_mbit;
        // 128 Mbit has a bit width of 8, so k is 7 and the database device is 697.
        const u32 k = static_cast<u32>(std::bit_width(per_flash_mbit)) - 1;
        const PGM_DEVICE* record_device = PGM_DEVICE_INDEX::lookup_device(PGM_DEVICE_NUMBER(CFI_DEVICE_BASE + k));
        if (record_device == nullptr)
            DORV_INTERNAL_ERROR("device != NULL");
        const auto infos = PGM_PCF_CONTAINER::get().get_pcf_file_info(
            [&] {
                std::string s = record_device->name();
                std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                return s;
            }());
        // With no device file, or no list in it, nothing matches and the default values below are
        // used.
        const std::vector<PGMIO_CFI_CONSTANTS>* list = infos.empty() ? nullptr : infos.front()->get_cfi_constants_list();
        if (list != nullptr)
            for (const PGMIO_CFI_CONSTANTS& c : *list) {
                // A size of 0 in the entry fits any buffer. For a virtual pair the recorded size
                // was doubled, so an entry of 32 bytes also fits a recorded 64.
                const bool buffer_rule = c.buffer_size == 0 || c.buffer_size == r.buffer_size ||
                                         (m_virtual_32bit && c.buffer_size == r.buffer_size / 2);
                bool match;
                if (r.command_set == CMD_KELVO) {
                    match = c.id == id && buffer_rule;
                } else {
                    match = (c.id & 0xFF00FF) == (id & 0xFF00FF);
                    const u32 masked = id & 0xFF00FF;
                    // These two IDs stand for several parts, so the extended ID and the buffer
                    // size must agree as well. For other AMD IDs the masked ID is enough.
                    if (match && (masked == 0x1007E || masked == 0x20007E))
                        match = (c.extended_id & 0xFF00FF) == (extended_id & 0xFF00FF) && buffer_rule;
                }
                if (!match)
                    continue;
                // Done after the match, so the buffer rule above still compared the 64 bytes that
                // the query reported.
                if (r.buffer_size == 64 && r.density_mbit == 1024 && r.command_set == CMD_AMD && !m_maker20_amd)
                    r.buffer_size = 32;
                if (c.buffer_time_us == 0 && c.buffer_max_time_us == 0)
                    r.buffer_size = 0;
                debug("ZEVER device %d CFI Flash Boot Type = %s", position + 1,
                      c.boot_type == 1 ? "Top Boot" : "Bottom Boot");
                r.name = c.name;
                r.check_status = c.check_status;
                r.mode = mode_of(r.buffer_size != 0);
                if (m_options.overwrite_mode) {
                    if (enhanced) {
                        r.mode = m_options.mode_word ? MOD_WORD : MOD_BUFF;
                        debug("Flash programming mode is overwritten by INI: %s mode",
                              m_options.mode_word ? "word" : "buffer");
                    } else {
                        debug("Overwritting flash programming mode is only applicable in enhanced-mode");
                    }
                }
                if (r.mode == MOD_BUFF) {
                    r.program_time_us = m_options.buffer_pulse_us != 0 ? m_options.buffer_pulse_us : c.buffer_time_us;
                    r.max_program_time_us = c.buffer_max_time_us;
                    // Outside enhanced mode this comes last and replaces the pulse chosen above,
                    // including one set by the option.
                    if (!enhanced && r.command_set == CMD_KELVO && !m_maker20_kelvo)
                        r.program_time_us = c.buffer_max_time_us;
                } else {
                    u32 pulse = c.word_time_us;
                    // Without status checking, and outside enhanced mode, the longest time is used
                    // unless the entry leaves it at 0. The option below still takes precedence.
                    if (!enhanced && !r.check_status && c.word_max_time_us != 0)
                        pulse = c.word_max_time_us;
                    r.program_time_us = m_options.word_pulse_us != 0 ? m_options.word_pulse_us : pulse;
                    r.max_program_time_us = c.word_max_time_us;
                }
                matched = true;
                break;
            }
    }
    // The flash passed the checks but is in neither list. It gets fixed times and no status
    // checking, and buffered mode is chosen only for a 32-bit part of maker 0x20. It is accepted
    // later only if ignore_id_mismatch is set.
    if (identified && !matched) {
        r.mode = width == 32 && m_maker20_kelvo ? MOD_BUFF : MOD_WORD;
        r.program_time_us = DEFAULT_PULSE_US;
        r.max_program_time_us = DEFAULT_MAX_PULSE_US;
        r.check_status = 0;
        dummy("Using default flash programming values");
    }

    // Boot type.
    bool top_boot = false;
    if (identified && r.command_set == CMD_AMD) {
        const u32 p = (query.word[0x15] & 0xFF) | ((query.word[0x16] & 0xFF) << 8);
        // An AMD flash must have its primary table at address 0x40; with it elsewhere or unread
        // the flash is not identified.
        if (p != 0x40 || !query.pri_read) {
            identified = false;
        } else if (u32(query.pri_major) * 256 + query.pri_minor >= 0x3131) {
            // The version digits are ASCII, so 0x3131 is version 1.1. From there on the byte at
            // P+15 gives the boot type, with 3 meaning top boot; older tables fall back to the
            // autoselect device code.
            top_boot = query.pri_bytes[10] == 3;
            debug("Device %d CFI Flash Boot Type = %s", position + 1, top_boot ? "Top Boot" : "Bottom Boot");
        } else if (!m_maker20_amd) {
            // Bit 7 of the low byte of the autoselect device code (word 1).
            top_boot = (autoselect[2] & 0x80) != 0;
        }
    }
    // Both codes also got a replacement region list above. The reversal below turns the one for
    // 0x208838 into 62 large blocks, then 8 of 8192 and 4 of 16384 bytes, putting the small blocks
    // at the top.
    if (identified && m_maker20_kelvo && (device == 0x8838 || device == 0x883A))
        top_boot = true;
    if (top_boot && query.regions.size() >= 5)
        identified = false;
    else if (top_boot)
        std::reverse(query.regions.begin(), query.regions.end());

    // Logged once the record is final and before the rejections below, so an unidentified flash
    // shows up in the log too.
    log_summary(position, flash, matched, query);
    if (!identified) {
        if (!m_cfi_name_query && !(width == 32 && !m_virtual_32bit && m_n_flash == 1))
            dorv_post(EDORV_DEVICE_SIID_ERROR(position + 1));
        return true;
    }
    debug("Flash device id match = %d", matched ? 1 : 0);
    // An identified flash without an entry is refused by default; with the option it goes on using
    // the default times set above.
    if (!matched && !m_options.ignore_id_mismatch) {
        if (!(width == 32 && !m_virtual_32bit && m_n_flash == 1))
            dorv_post(EDORV_CANT_RECOGNIZE_FLASH_DEVICE(position + 1));
        return true;
    }
    accepted = true;
    return true;
}

void DORV_PFL_ALGORITHM::log_summary(u32 position, u32 flash, bool matched, const DORV_CFI_QUERY_DATA& query)
{
    const DORV_PFL_FLASH_RECORD& r = record();
    if (r.command_set != 0) {
        // An unmatched flash still has the placeholder name in its record, so a generic name is
        // chosen from the command set.
        const char* name = matched ? r.name : r.command_set == CMD_KELVO ? "Generic KELVO device" : "Generic AMD device";
        dummy(dorv_format_to_string("Device %d CFI Flash %d is %s (%d bits data bus)", position + 1, flash + 1, name,
                                    r.data_width));
    } else {
        dummy(dorv_format_to_string("Device %d CFI Flash %d is an unknown device (%d bits data bus)", position + 1,
                                    flash + 1, r.data_width));
    }
    debug("Device %d CFI Flash device name = %s", position + 1, r.name);
    debug("Device %d CFI Flash programming mode = %s", position + 1,
          r.mode == MOD_BUFF ? "buffered programming" : "word programming");
    debug("Device %d CFI Flash density = %dMbit", position + 1, r.density_mbit);
    debug("Device %d CFI Flash data width = %d", position + 1, r.data_width);
    debug("Device %d CFI Flash typical programming time = %dus", position + 1, r.program_time_us);
    debug("Device %d CFI Flash maximum programming time = %dus", position + 1, r.max_program_time_us);
    debug("Device %d CFI Flash buffer size = %d bytes", position + 1, r.buffer_size);
    debug("Device %d CFI Flash check program status = %s", position + 1, r.check_status ? "on" : "off");
    debug("Device %d CFI Flash dual-die = %s", position + 1, r.dual_die ? "true" : "false");
    // Sizes are divided down to whole KByte, so a block of 128 bytes is shown as 0. An empty
    // region list logs nothing.
    if (query.regions.size() == 1)
        debug("Device %d CFI Flash erase block region: %d blocks of size %dKByte", position + 1,
              query.regions[0].blocks, query.regions[0].block_bytes / 1024);
    else
        for (u32 i = 0; i < query.regions.size(); ++i)
            debug("Device %d CFI Flash erase block region %d: %d blocks of size %dKByte", position + 1, i,
                  query.regions[i].blocks, query.regions[i].block_bytes / 1024);
}
