// The NAND loader's object: init (options, the loader node, its information word, the
// reserved block area, the NAND's identity), the chain-element view, the NAND name and end.
#include "parallel_flash/dorv_npfl_algorithm.h"

#include "base_general/gen_clock.h"
#include "base_settings/cfg_settings.h"
#include "debughub_api/sld_api.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_programmer.h"
#include "engine/dorv_messages.h"
#include "engine/dorv_poll_watch.h"
#include "name_tables/dev_family_enum.h"
#include "parallel_flash/dorv_report_sld_error.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_pcf_container.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

namespace {

constexpr u32 INFO_MODE = 1;
constexpr u32 DATA_WRITE_MODE = 2;
// Bits 0 to 16 of the information word; the grant flag is the topmost, so a read fills two bytes
// and one bit of a third.
constexpr u32 INFO_BITS = 17;
constexpr u32 GRANTED = 1u << 16;
constexpr u64 GRANT_WAIT_SECONDS = 60;
// With a 60 second limit, a loader that never grants access is asked about 120 times at most.
constexpr auto GRANT_ROUND = std::chrono::milliseconds(500);
// read_silicon_id() adds 3 to 10 to this number, so it looks up device numbers 693 to 700. The
// same addend gives the flash size as a power of two.
constexpr u32 DENSITY_RECORD_BASE = 690;
// In bytes, equal to 1 << 17. init() shifts the start address by the same 17 bits, so the reserved
// area starts and ends on multiples of this unit.
constexpr u32 RBA_UNIT = 0x20000;
constexpr u32 INSTRUCTION_SYMBOLS = 67;
constexpr u32 UNUSED_CODE = 0x3FF;
constexpr u32 ECC_SETTING = 83;
constexpr u32 SMALL_PAGE_DELAY_US = 15;

template <typename... ARGS>
void debug(const char* format, const ARGS&... args)
{
    // The finished text is passed as an argument, not as the format, so a percent sign inside it
    // is not read as a conversion.
    dorv_debug(2, "%s", dorv_format_to_string(format, args...).c_str());
}

std::string lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

DORV_NPFL_ALGORITHM::DORV_NPFL_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain,
                                         SCX_CHAIN* chain_handle, u32 sld_hardware, u8 quiet)
    : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, "NPFL", "NPFL programming algorithm", "1.0", quiet),
      m_sld_hardware(sld_hardware)
{
    set_family_mask(DEV_FAMILY_KELVO_CFI);
    if (!m_family_mask)
        DORV_INTERNAL_ERROR("family mask is not set");
    m_nand_bbt_bad.assign(1, 0);
    m_nand_bbt_replacement.assign(1, 0);
}

// Releases the session when end() was not called. Bytes kept for writing back are not written
// here; end() does that while the node is still open.
DORV_NPFL_ALGORITHM::~DORV_NPFL_ALGORITHM() { m_session.close(); }

void DORV_NPFL_ALGORITHM::info(const std::string& text) const
{
    if (!m_name_query)
        dorv_post(IDORV_JBI_MESSAGE(text.c_str()));
}

void DORV_NPFL_ALGORITHM::report_jtag_error(i32 code) { dorv_report_sld_error(code); }

// Reports the stored hub error at most once, because the error is cleared afterwards. It is
// cleared during a name query too, where nothing is posted.
void DORV_NPFL_ALGORITHM::report_hub_error()
{
    if (m_hub_error != SLD_OK && !m_name_query)
        report_jtag_error(m_hub_error);
    m_hub_error = SLD_OK;
}

// ---- chain elements ---------------------------------------------------------------------

PGM_CHAIN_ELEMENT* DORV_NPFL_ALGORITHM::active_element() const
{
    // Takes the first match in chain order, using the marks left by the last set_active_device();
    // null when that call selected nothing.
    for (PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && element->get_chain_position() < m_op_mask.size() &&
            m_op_mask[element->get_chain_position()].active())
            return element;
    return nullptr;
}

// Rebuilds the set of active positions and returns whether it has members. A position is chosen
// when its element is an NPFL one with a NAND child, its flash belongs to the family mask, and at
// least one child matches op_mask and the address. 0xFFFFFFFF as address or position means no
// restriction.
bool DORV_NPFL_ALGORITHM::set_active_device(u32 address, u32 op_mask, u32 position, bool next_flash, bool reset_index)
{
    (void)next_flash;  // one NAND per loader: there is no next flash to move to
    bool any = false;
    m_n_active = 0;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        const u32 p = element->get_chain_position();
        if (p >= m_op_mask.size())
            continue;
        // Cleared before the tests below, so that a position chosen by an earlier call does not
        // stay active when it fails one of them.
        m_op_mask[p].set_active(false);
        if (!element->is_npfl() || !element->has_nand_flash_child())
            continue;
        // The flash is named by the element's file or its host: without one (or with a
        // name no device carries) there is no NAND flash of this family to select.
        const PGM_DEVICE* device = element->get_n_children() < 1 ? nullptr : element->get_sec_device(m_nand_index);
        if (device == nullptr || !m_family_mask->test(device->get_user_family_type()))
            continue;
        if (reset_index)
            m_nand_index = 0;
        if (position != 0xFFFFFFFF && position != p)
            continue;
        for (u32 i = 0; i < element->get_n_children(); ++i) {
            const PGM_CHILD_ELEMENT* child = element->get_child(i);
            if (child == nullptr || (child->operation_mask & op_mask) == 0)
                continue;
            const u64 start = child->start_address;
            // The size in bits is rounded up to whole bytes and the end is exclusive: a child of
            // 12 bits at 0x1000 takes 2 bytes and covers 0x1000 and 0x1001.
            if (address != 0xFFFFFFFF && (address < start || address >= start + (child->n_bits + 7) / 8))
                continue;
            m_op_mask[p].set_active(true);
            ++m_n_active;
            any = true;
            // One matching child is enough; going on would count the same position again.
            break;
        }
    }
    // The JTAG chain is updated even when nothing was selected, so it does not go on with the
    // previous selection.
    m_jtag_chain->set_padding(position);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = position == 0xFFFFFFFF ? -1 : static_cast<i32>(position);
    return any;
}

// ---- init ---------------------------------------------------------------------------------

bool DORV_NPFL_ALGORITHM::wait_flash_access_granted(u32* info_word, bool wait)
{
    const u64 start = gen_get_time_seconds();
    const DORV_POLL_WATCH watch;
    for (;;) {
        u8* slot = capture_slot();
        const bool ok = load_node_ir(INFO_MODE) && hub_ok(sld_node_access_dr(m_pfl_node, INFO_BITS, nullptr, slot, 0)) &&
                        node_rti(1) && flush();
        // Put together after flush() and before drop_captures(), low byte first, with the bits
        // above the 17th masked off. Bytes 0x34, 0x92, 0x01 give 0x19234, in which bit 16 is set
        // and access is granted.
        const u32 word = slot[0] | (u32(slot[1]) << 8) | (u32(slot[2] & 0x01) << 16);
        drop_captures();
        if (!ok) {
            gen_clock().sleep_for(GRANT_ROUND);
            return false;
        }
        *info_word = word;
        if ((word & GRANTED) != 0 || !wait)
            return true;
        if (!m_name_query)
            dorv_post(IDORV_DISPLAY_SIID(1, "not ready - waiting for pfl_flash_access_granted to be asserted"));
        if (gen_get_time_seconds() - start > GRANT_WAIT_SECONDS) {
            if (!m_name_query) {
                const PGM_CHAIN_ELEMENT* e = active_element();
                watch.report(fmt::format("the NAND flash loader in {}", e != nullptr ? e->get_name() : std::string("the device")),
                             e != nullptr ? e->get_chain_position() + 1 : 0, "flash access grant");
                dorv_post(EDORV_FLASH_ACCESS_TIME_OUT());
            }
            return false;
        }
        gen_clock().sleep_for(GRANT_ROUND);
    }
}

// Identifies the NAND and derives its geometry and the reserved block area. init() must have set
// m_rba_start, m_small_page and m_read_delay before, since the delay and the area depend on them.
bool DORV_NPFL_ALGORITHM::read_silicon_id()
{
    // Stays 0 on each failing path, which get_nand_name() takes as no flash identified.
    m_nand_size_bits = 0;
    u32 id = 0;
    u64 first = 0, second = 0;
    // Command 0x90 with address 0 is the standard NAND ID read: the maker comes first, then the
    // device. The && chain stops at the first step that fails.
    const bool read = write_nand_command(0x90) && write_nand_address(0x00) &&
                      node_delay(m_small_page ? SMALL_PAGE_DELAY_US : m_read_delay) && read_nand_word(&first) &&
                      read_nand_word(&second);
    // Only the low byte of each word counts, also on a 16-bit bus: 0x12 followed by 0x34 makes
    // 0x1234.
    if (read)
        id = static_cast<u32>(((first & 0xFF) << 8) | (second & 0xFF));
    const PGMIO_NAND_PART* part = nullptr;
    u32 k_found = 0;
    // A failed read skips the search, and the first matching part ends it.
    for (u32 k = 3; read && k <= 10 && part == nullptr; ++k) {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(PGM_DEVICE_NUMBER{DENSITY_RECORD_BASE + k});
        if (device == nullptr)
            DORV_INTERNAL_ERROR("device != NULL");
        for (const PGMIO_PCF_FILE_INFO* info : PGM_PCF_CONTAINER::get().get_pcf_file_info(lower(device->name()))) {
            const std::vector<PGMIO_NAND_PART>* list = info->get_nand_parts_list();
            if (list == nullptr)
                continue;
            for (const PGMIO_NAND_PART& p : *list)
                if (((u32(p.maker) << 8) | p.device) == id) {
                    part = &p;
                    // Saved because the loop increments k once more before its condition sees the
                    // match.
                    k_found = k;
                    break;
                }
            if (part != nullptr)
                break;
        }
    }
    if (part == nullptr) {
        debug("The NAND flash silicon id is 0x%08X or %d", id, id);
        // Posted only after a successful read; otherwise id is just its initial 0.
        if (read)
            info(dorv_format_to_string("NAND flash silicon ID 0x%04X is not supported", id));
        return false;
    }
    if (part->bus_width != 8 && part->bus_width != 16)
        DORV_INTERNAL_ERROR("Invalid Data Bus Width");
    // The size in bits is 2 to the power 20 + k_found: 3 gives 8 Mbit and 10 gives 1 Gbit, which
    // still fits in 32 bits.
    m_nand_size_bits = (1u << 20) << k_found;
    m_nand_n_blocks = part->blocks;
    m_nand_pages_per_block = part->pages_per_block;
    m_data_bus_width = part->bus_width;
    m_nand_spare_size = part->spare_words;
    m_nand_marker_column = part->marker_column;
    // The part's entry replaces the page type and bus width that init() took from the information
    // word. Later steps use these values.
    m_small_page = part->small_page;
    // Sizes are in bus words, not bytes. For 1 Gbit, 8 bits wide, with 1024 blocks of 64 pages and
    // 64 spare words, a block has 131072 words, a page 2048, and a page with its spare part 2112.
    m_nand_block_size = m_nand_size_bits / m_data_bus_width / m_nand_n_blocks;
    m_nand_spare_block_size = m_nand_pages_per_block * m_nand_spare_size;
    m_nand_page_size = m_nand_block_size / m_nand_pages_per_block;
    m_nand_single_page_size = m_nand_page_size + m_nand_spare_size;
    // Bits / 4 / 100 is 2 percent of the size in bytes, rounded up below to whole units. For 1
    // Gbit that is 2684354 bytes, which becomes 21 units or 0x2A0000.
    const u32 raw = (m_nand_size_bits / 4) / 100;
    const u32 rba_size = (raw + RBA_UNIT - 1) / RBA_UNIT * RBA_UNIT;
    // The end is inclusive. With a start of 0x4000000 and a size of 0x2A0000 it is 0x429FFFF, so
    // 128 KiB blocks give 512 as the first block and 532 as the last.
    m_rba_end = m_rba_start + rba_size - 1;
    const u32 block_bytes = m_nand_size_bits / 8 / m_nand_n_blocks;
    m_rba_first_block = m_rba_start / block_bytes;
    m_rba_last_block = m_rba_end / block_bytes;
    debug("RBA size is 0x%08X or %d", rba_size, rba_size);
    debug("RBA start byte address is 0x%08X or %d", m_rba_start, m_rba_start);
    debug("RBA end byte address is 0x%08X or %d", m_rba_end, m_rba_end);
    debug("The RBA first block address is located at 0x%08X or %d", m_rba_first_block, m_rba_first_block);
    debug("The RBA last block address is located at 0x%08X or %d", m_rba_last_block, m_rba_last_block);
    debug("The NAND flash silicon id is 0x%08X or %d", id, id);
    return true;
}

// Returns 1 when the loader is locked and the NAND identified, 0 on any failure. It leaves the
// session open in both cases where it got that far, so end() has to follow.
u32 DORV_NPFL_ALGORITHM::init(u32 position)
{
    m_ip_found = false;
    m_nand_size_bits = 0;
    m_hub_error = SLD_OK;
    set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, true, false);

    cfg_read_ini_file();
    m_full_chip_erase = cfg_is_on("DORV_NPFL_FULL_CHIP_ERASE", false);
    if (m_full_chip_erase)
        debug("Enabled the option for the full-chip erase including RBA");
    // ECC is off unless the user setting turns it on. The choice also sets the read delay here and
    // the feature byte sent at the end of init().
    m_ecc_disabled = !cfg_user_ini_is_on(ECC_SETTING, false);
    m_read_delay = m_ecc_disabled ? 25 : 70;
    if (m_ecc_disabled)
        debug("Disabled ECC generation, detection, and correction");
    m_disable_verify_with_header = cfg_is_on("DORV_NPFL_DISABLE_VERIFY_WITH_HEADER", true);
    if (m_disable_verify_with_header)
        debug("Disabled verify with header");
    m_extended_debug = cfg_is_on("DORV_NPFL_EXTENDED_DEBUG", false);
    if (m_extended_debug)
        debug("Extended debug message ON");
    const bool old_node_id = cfg_is_on("pgm_enable_old_pfl_node_id", false);

    const i32 named = m_session.read_hardware_name(m_sld_hardware);
    if (named != SLD_OK) {
        if (!m_name_query)
            report_jtag_error(named);
        return 0;
    }
    if (!m_session.read_devices(chain_size()))
        return 0;

    PGM_CHAIN_ELEMENT* loader = nullptr;
    // Only the first active element is tried: a hit ends the search through m_ip_found, and a miss
    // returns 0 at once.
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || m_ip_found)
            continue;
        const u32 p = element->get_chain_position();
        if (p >= m_op_mask.size() || !m_op_mask[p].active())
            continue;
        u32 version = 0, node_count = 0;
        bool found = m_session.find_node(p, LOADER_MAKER_ID, NODE_ID, &version, &node_count);
        // The old node id is tried only when the ini option allows it and the current id was not
        // found.
        if (!found && old_node_id)
            found = m_session.find_node(p, LOADER_MAKER_ID, OLD_NODE_ID, &version, &node_count);
        debug("Detected hardware: %s node count->%d", m_session.hardware_name().c_str(), node_count);
        if (!found) {
            if (!m_name_query)
                dorv_post(EDORV_SFL_NOT_FOUND(p + 1));
            return 0;
        }
        m_ip_found = true;
        loader = element;
        element->set_pfl_ip_present(true);
        m_ip_version = version;
        debug("Device %d NPFL IP is version %d", p + 1, version);
        const i32 locked = m_session.open_and_lock(0);
        if (locked != SLD_OK) {
            report_jtag_error(locked);
            return 0;
        }
        m_pfl_node = m_session.node();
        // Matches none of the modes 0, 1 and 2 that this code loads; end() sets it again after
        // closing the session.
        m_current_ir = 15;
    }
    if (loader == nullptr)
        return 0;
    u32 info_word = 0;
    if (!wait_flash_access_granted(&info_word, true)) {
        debug("Failed to read PFL info");
        return 0;
    }
    debug("PFL info is 0x%08X", info_word);
    // The low 14 bits count 128 KiB units, bit 14 clear means small pages and bit 15 set means a
    // 16-bit bus. For 0x19234 the start is 0x1234 << 17, or 0x24680000, with small pages and a
    // 16-bit bus.
    m_rba_start = (info_word & 0x3FFF) << 17;
    m_small_page = (info_word & (1u << 14)) == 0;
    m_data_bus_width = (info_word & (1u << 15)) != 0 ? 16 : 8;
    info(dorv_format_to_string("Reserved block start address (in byte addressing) specified in the PFL IP is 0x%08X",
                               m_rba_start));
    const PGM_CHAIN_ELEMENT::NRB_INFO& nrb = loader->get_nrb_info();
    if (nrb.present) {
        info(dorv_format_to_string(
            "Reserved block start address (in byte addressing) specified in the POF file is 0x%08X",
            static_cast<u32>(nrb.start)));
        // The file and the loader must agree on the reserved area. The check comes before the
        // first NAND command, so a mismatch leaves the flash untouched.
        if (nrb.start != m_rba_start) {
            info("Reserved block start address mismatch - operation aborted");
            return 0;
        }
    }

    if (!set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, false, false))
        return 0;
    // 0xFF is the standard NAND reset. It comes before the ID read, with a delay after it so that
    // the flash can finish.
    if (!node_delay(100) || !write_nand_command(0xFF) || !node_delay(1000) || !flush()) {
        report_jtag_error(m_hub_error);
        return 0;
    }
    if (!read_silicon_id())
        return 0;
    // Tested after read_silicon_id(), so the part's page type decides here, not the loader's. Set
    // Features (0xEF) takes four parameter bytes: the first is 0x08 with ECC or 0x00 without, and
    // the loop sends three zeros.
    if (!m_small_page) {
        const u32 feature = m_ecc_disabled ? 0x00 : 0x08;
        const bool ok = write_nand_command(0xEF) && write_nand_address(0x90) && load_node_ir(DATA_WRITE_MODE) &&
                        hub_ok(sld_node_access_dr(m_pfl_node, 8, &feature, nullptr, 0)) && node_rti(1);
        const u32 zero = 0;
        bool rest = ok;
        for (int i = 0; i < 3 && rest; ++i)
            rest = hub_ok(sld_node_access_dr(m_pfl_node, 8, &zero, nullptr, 0)) && node_rti(1);
        if (!rest || !node_delay(1) || !flush())
            return 0;
    }
    return 1;
}

// ---- names ---------------------------------------------------------------------------------

void DORV_NPFL_ALGORITHM::get_nand_name(std::string* out, u32 position)
{
    *out = "NAND_1Gb";
    const auto& chain = device_chain();
    // Here the position is an index into the chain; one past the end gives an empty name.
    PGM_CHAIN_ELEMENT* element = position < chain.size() ? chain[position] : nullptr;
    if (element == nullptr) {
        out->clear();
        return;
    }
    // Keeps init() and end() from posting most of their messages; it is reset only after end() has
    // run.
    m_name_query = true;
    // A provisional 1 Gbit child gives the element a flash that set_active_device() can select, so
    // that init() can reach the real one.
    element->setup_cfi_child_device(*out, true, 0);
    element->set_flag(PGM_FLAG_NPFL, true);
    element->set_nand_flash_child(true);
    const bool ok = init(position) != 0 && m_nand_size_bits != 0;
    if (!ok) {
        out->clear();
        element->set_nand_flash_child(false);
    } else {
        // From 1024 Mbit up the name is in Gb: 2^29 bits give NAND_512Mb and 2^30 bits give
        // NAND_1Gb.
        const u32 mbit = m_nand_size_bits >> 20;
        *out = mbit < 1024 ? "NAND_" + std::to_string(mbit) + "Mb" : "NAND_" + std::to_string(mbit >> 10) + "Gb";
    }
    end(position);
    m_name_query = false;
    element->set_bitfield(std::unique_ptr<PGMIO_BITFIELD>());
    element->set_child_operation_mask(0, position);
}

// ---- end -----------------------------------------------------------------------------------

bool DORV_NPFL_ALGORITHM::end(u32 position)
{
    // Writing back needs the open node, so it comes before the session closes, and the images are
    // dropped only afterwards.
    if (m_session.node_open())
        write_back_kept_bytes();
    m_kept_images.clear();
    if (m_session.node_open()) {
        load_node_ir(0);
        flush();
    }
    const i32 unlocked = m_session.close();
    if (!m_name_query)
        report_jtag_error(unlocked);
    m_pfl_node = 0;
    m_current_ir = 15;
    drop_captures();
    // Selects the element again so that active_element() can supply the instruction codes for
    // locking.
    set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, false, false);
    PGM_CHAIN_ELEMENT* first = active_element();
    bool ok = true;
    if (first != nullptr) {
        std::vector<u32> codes;
        for (u32 s = 0; s < INSTRUCTION_SYMBOLS; ++s) {
            const u16 code = first->instr_code(s);
            // Both markers for an absent instruction are left out, so that only real codes reach
            // lock_devices().
            if (code != UNUSED_CODE && code != PGM_INSTR_UNUSED)
                codes.push_back(code);
        }
        ok = lock_devices(codes.data(), static_cast<u32>(codes.size()), true);
    }
    // Kept in a variable of its own so that unlocking runs even when locking failed; inside the &&
    // below it would be skipped.
    const bool unlocked_devices = unlock_devices(true);
    return ok && unlocked_devices && unlocked == SLD_OK;
}

// ---- host entry point --------------------------------------------------------------------

std::string DORV_PROGRAMMER::get_npfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned int index)
{
    // Declared before the algorithm, which holds a pointer to it, and therefore destroyed after
    // it.
    DORV_JTAG_CHAIN jtag_chain(chain);
    DORV_NPFL_ALGORITHM algorithm(this, &jtag_chain, get_chain_id(), static_cast<u32>(get_scx_pid()), 1);
    std::string name;
    algorithm.get_nand_name(&name, index);
    return name;
}
