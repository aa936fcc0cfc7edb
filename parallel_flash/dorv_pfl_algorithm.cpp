// The loader algorithm's object, its chain-element view (activation, partitions,
// sizes), the erase-region walk and end.
#include "parallel_flash/dorv_pfl_algorithm.h"

#include "debughub_api/sld_api.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "name_tables/dev_family_enum.h"
#include "parallel_flash/dorv_report_sld_error.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "scan_client/scx_scoped_lock.h"

#include <boost/crc.hpp>

#include <algorithm>
#include <cctype>

namespace {

constexpr u32 INSTRUCTION_SYMBOLS = 67;
constexpr u32 UNUSED_CODE = 0x3FF;
constexpr u32 SYMBOL_HUB_DATA = 23;
constexpr u32 SYMBOL_HUB_INSTRUCTION = 24;
constexpr u32 SYMBOL_LEAVE_CONFIGURATION = 28;
constexpr u32 NODE_WRITE = 56;
constexpr u32 NODE_CONTROL = 49;
constexpr u32 NODE_INSTRUCTION_BITS = 5;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

DORV_PFL_ALGORITHM::DORV_PFL_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle,
                                       u32 scx_pid, u8 quiet)
    : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, "PFL", "PFL programming algorithm", "1.0", quiet),
      m_scx_pid(scx_pid)
{
    if (!m_family_mask)
        DORV_INTERNAL_ERROR("family mask is not set");
    set_family_mask(DEV_FAMILY_KELVO_CFI);
    const u32 n = chain_size();
    m_flash_address.assign(n, 0);
    m_second_address.assign(n, 0xFFFFFFFF);
}

DORV_PFL_ALGORITHM::~DORV_PFL_ALGORITHM()
{
    close_session();
}

void DORV_PFL_ALGORITHM::info(const std::string& text) const
{
    if (!m_cfi_name_query)
        dorv_post(IDORV_JBI_MESSAGE(text.c_str()));
}

void DORV_PFL_ALGORITHM::dummy(const std::string& text) const
{
    if (!m_cfi_name_query)
        dorv_post(IDORV_JBI_DUMMY_MESSAGE(text.c_str()));
}

void DORV_PFL_ALGORITHM::report_jtag_error(i32 code) { dorv_report_sld_error(code); }

u16 DORV_PFL_ALGORITHM::crc16_xmodem(const u8* data, u64 n)
{
    // CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
    boost::crc_optimal<16, 0x1021, 0, 0, false, false> crc;
    crc.process_bytes(data, n);
    return crc.checksum();
}

// ---- chain elements -------------------------------------------------------------------

PGM_CHAIN_ELEMENT* DORV_PFL_ALGORITHM::element_at(u32 position) const
{
    const auto& chain = device_chain();
    return position < chain.size() ? chain[position] : nullptr;
}

PGM_CHAIN_ELEMENT* DORV_PFL_ALGORITHM::active_element() const
{
    for (PGM_CHAIN_ELEMENT* element : device_chain())
        if (element != nullptr && element->get_chain_position() < m_op_mask.size() &&
            m_op_mask[element->get_chain_position()].active())
            return element;
    return nullptr;
}

i32 DORV_PFL_ALGORITHM::child_of_flash(const PGM_CHAIN_ELEMENT& element, u32 flash) const
{
    for (u32 i = 0; i < element.get_n_children(); ++i)
        if (element.get_actual_flash_page_index(i) == flash)
            return static_cast<i32>(i);
    return -1;
}

const u8* DORV_PFL_ALGORITHM::flash_data(const PGM_CHAIN_ELEMENT& element, u32 flash) const
{
    const i32 child = child_of_flash(element, flash);
    return child < 0 ? nullptr : element.get_child_data(static_cast<u32>(child));
}

u64 DORV_PFL_ALGORITHM::flash_image_bytes(const PGM_CHAIN_ELEMENT& element, u32 flash) const
{
    const i32 child = child_of_flash(element, flash);
    if (child < 0)
        return 0;
    const u64 bits = element.get_child_bit_size(static_cast<u32>(child));
    if (bits % 8 != 0)
        DORV_INTERNAL_ERROR("(SizeBiggestDevice_bit % 8) == 0");
    return bits / 8;
}

bool DORV_PFL_ALGORITHM::address_takes_part(const PGM_CHAIN_ELEMENT& element, u32 flash, u64 address,
                                            u32 op_mask) const
{
    for (u32 i = 0; i < element.get_n_children(); ++i) {
        const PGM_CHILD_ELEMENT* child = element.get_child(i);
        if (child == nullptr || child->flash_index != flash || (child->operation_mask & op_mask) == 0)
            continue;
        if (address == 0xFFFFFFFFFFFFFFFFull)
            return true;
        const u64 start = child->start_address;
        const u64 end = start + (child->n_bits + 7) / 8;
        if (address < start || address >= end)
            continue;
        if (child->partitions.empty())
            return true;
        for (const PGM_CHILD_PARTITION& p : child->partitions)
            if (address >= p.start_address && address < p.start_address + p.n_bytes)
                return true;
    }
    return false;
}

bool DORV_PFL_ALGORITHM::set_active_device(u32 address, u32 op_mask, u32 position, bool search, bool reset_index)
{
    if (position == 0xFFFFFFFF)
        m_n_active = 0;
    bool any = false;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        const u32 p = element->get_chain_position();
        if (p >= m_op_mask.size())
            continue;
        m_op_mask[p].set_active(false);
        if (!element->is_pfl())
            continue;
        if (position != 0xFFFFFFFF && position != p)
            continue;
        // An element built without a flash child (by a host) has no flash to select.
        if (element->get_n_children() < 1)
            continue;
        if (reset_index)
            m_flash_index = 0;
        const u64 wanted = address == 0xFFFFFFFF ? 0xFFFFFFFFFFFFFFFFull : address;
        // Search: move on to the next flash that has work, bounded by the loader's flashes.
        const u32 last_flash = search ? std::max<u32>(m_n_flash, 1) : m_flash_index + 1;
        for (u32 flash = m_flash_index; flash < std::max(last_flash, m_flash_index + 1); ++flash) {
            const i32 child = child_of_flash(*element, flash);
            if (child < 0)
                continue;
            // The flash is named by the element's file: an unknown name is no flash of this family.
            const PGM_DEVICE* device = element->get_sec_device(static_cast<u32>(child));
            if (device == nullptr || !m_family_mask->test(device->get_user_family_type()))
                break;
            if (address_takes_part(*element, flash, wanted, op_mask)) {
                m_flash_index = flash;
                m_op_mask[p].set_active(true);
                any = true;
                if (position == 0xFFFFFFFF)
                    ++m_n_active;
                break;
            }
        }
    }
    m_jtag_chain->set_padding(position);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = position == 0xFFFFFFFF ? -1 : static_cast<i32>(position);
    return any;
}

void DORV_PFL_ALGORITHM::reset_active_device()
{
    set_active_device(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false, false);
}

u64 DORV_PFL_ALGORITHM::distance_to_next_partition(u64 address, u64 length, u32 op_mask, u32 position) const
{
    u64 best = 0;
    auto consider = [&](u64 start) {
        if (start > address && start < address + length && (best == 0 || start - address < best))
            best = start - address;
    };
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !element->is_pfl())
            continue;
        if (position != 0xFFFFFFFF && element->get_chain_position() != position)
            continue;
        for (u32 i = 0; i < element->get_n_children(); ++i) {
            const PGM_CHILD_ELEMENT* child = element->get_child(i);
            if (child == nullptr || child->flash_index != m_flash_index || (child->operation_mask & op_mask) == 0)
                continue;
            consider(child->start_address);
            for (const PGM_CHILD_PARTITION& p : child->partitions)
                consider(p.start_address);
        }
    }
    return best;
}

// ---- erase regions -----------------------------------------------------------------

u64 DORV_PFL_ALGORITHM::erase_block_size_at(const DORV_CFI_QUERY_DATA& query, u64 address) const
{
    const u64 die = u64(record().density_mbit) << 16;
    const bool second = record().dual_die && address >= die;
    const auto& regions = second ? query.second_die : query.regions;
    u64 a = second ? address - die : address;
    for (const auto& r : regions) {
        const u64 bytes = u64(r.blocks) * r.block_bytes;
        if (a < bytes)
            return r.block_bytes;
        a -= bytes;
    }
    DORV_INTERNAL_ERROR("ibri<nbri");
}

u64 DORV_PFL_ALGORITHM::next_block_address(const DORV_CFI_QUERY_DATA& query, u64 address) const
{
    const u64 die = u64(record().density_mbit) << 16;
    const bool second = record().dual_die && address >= die;
    const auto& regions = second ? query.second_die : query.regions;
    const u64 offset = second ? die : 0;
    u64 a = address - offset;
    u64 region_start = 0;
    for (const auto& r : regions) {
        const u64 bytes = u64(r.blocks) * r.block_bytes;
        if (a < region_start + bytes)
            return offset + region_start + ((a - region_start) / r.block_bytes + 1) * r.block_bytes;
        region_start += bytes;
    }
    DORV_INTERNAL_ERROR("ibri<nbri");
}

u32 DORV_PFL_ALGORITHM::gather_bits(const u8* bytes, u64 bit_offset) const
{
    if (bytes == nullptr)
        return 0;
    const u32 width = record().data_width;
    const u64 first = bit_offset / 8;
    u32 value = 0;
    for (u32 i = 0; i < width / 8; ++i)
        value |= u32(bytes[first + i]) << (8 * i);
    return value;
}

// ---- sizes ---------------------------------------------------------------------------

bool DORV_PFL_ALGORITHM::check_pfl_sizes(u32 position)
{
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !m_op_mask[element->get_chain_position()].active())
            continue;
        if (position != 0xFFFFFFFF && element->get_chain_position() != position)
            continue;
        // The image, its flash and its size come from the element's file: a file that
        // lacks them, or whose image is not the size of its flash, is refused.
        const i32 child = child_of_flash(*element, m_flash_index);
        const PGM_DEVICE* device =
            child < 0 || element->get_child_data(static_cast<u32>(child)) == nullptr
                ? nullptr
                : element->get_sec_device(static_cast<u32>(child));
        const auto list = device != nullptr ? PGM_PCF_CONTAINER::get().get_pcf_file_info(lower(device->name()))
                                            : std::vector<const PGMIO_PCF_FILE_INFO*>{};
        const u64 image_bits = device != nullptr ? element->get_child_bit_size(static_cast<u32>(child)) : 0;
        if (list.empty() || list.front()->get_device_bit_count() != image_bits) {
            const std::string why = dorv_format_to_string(
                "the file of device %u holds no image of the size of flash %u", element->get_chain_position() + 1,
                m_flash_index + 1);
            dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
            return false;
        }
        const u64 file_bits = list.front()->get_device_bit_count();
        m_pof_size_bits = file_bits;
        const u64 flash_bits = m_flash_size_bits.at(m_flash_index);
        // 64 bits: the loader's width can shift past 32 bits.
        const u64 loader_bits = u64(record().data_width) << address_length();
        const u32 pos1 = element->get_chain_position() + 1;
        const auto mbit = [](u64 bits) { return static_cast<u32>(bits >> 20); };
        if (flash_bits > file_bits && !m_cfi_name_query)
            dorv_post(WDORV_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE(mbit(file_bits), mbit(flash_bits), pos1));
        if (file_bits > loader_bits) {
            dorv_post(EDORV_IP_POF_SIZE_MISMATCH(mbit(file_bits), mbit(loader_bits)));
            return false;
        }
        if (file_bits > flash_bits) {
            dorv_post(EDORV_CFI_POF_SIZE_MISMATCH(mbit(file_bits), mbit(flash_bits)));
            return false;
        }
        if (flash_bits > loader_bits) {
            if (loader_bits == 0) {
                dorv_post(EDORV_CFI_IP_SIZE_MISMATCH(mbit(flash_bits), 0));
                return false;
            }
            u32 n = 0;
            for (u64 p = loader_bits; p < flash_bits; p <<= 1)
                ++n;
            dorv_post(WDORV_WARN_CFI_IP_SIZE_MISMATCH(mbit(flash_bits), mbit(loader_bits), n));
        }
        const u32 file_version =
            element->get_bitfield() != nullptr
                ? element->get_bitfield()->get_sec_pfl_ip_version(element->get_child(static_cast<u32>(child))->section_index)
                : 0;
        if (file_version > m_pfl_ip_version) {
            const std::string text = dorv_format_to_string("continue - POF created for PFL version %d but PFL IP is version %d -",
                                                 file_version, m_pfl_ip_version);
            dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(text.c_str(), pos1));
            return false;
        }
    }
    return true;
}

void DORV_PFL_ALGORITHM::find_cfi_child_device(PGM_CHAIN_ELEMENT& element)
{
    if (m_pfl_ip_version < 3)
        return;
    bool found = false;
    for (u32 i = 0; i < element.get_n_children(); ++i) {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(element.get_child_user_display_name(i));
        if (device == nullptr || device->family() != DEV_FAMILY_KELVO_CFI)
            continue;
        found = true;
        element.set_child_option_address(i, m_option_bits_address);
    }
    if (!found)
        DORV_INTERNAL_ERROR("found_cfi_dev");
}

// ---- end -------------------------------------------------------------------------------

bool DORV_PFL_ALGORITHM::end(u32 position)
{
    // The loader-node session knows its node address and hub widths; keep them for the raw path.
    const u32 node_address = m_session.node_address();
    const u32 address_bits = std::max<u32>(m_session.hub_address_bits(), 1);
    const i32 unlocked = close_session();
    report_jtag_error(unlocked);
    m_current_ir = 255;
    // A node that would not unlock (its queued traffic lost) is reported and fails end.
    const bool node_released = unlocked == SLD_OK;

    set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, false, false);
    PGM_CHAIN_ELEMENT* first = active_element();
    std::vector<u32> codes;
    if (first != nullptr)
        for (u32 s = 0; s < INSTRUCTION_SYMBOLS; ++s) {
            const u16 code = first->instr_code(s);
            if (code != UNUSED_CODE && code != PGM_INSTR_UNUSED)
                codes.push_back(code);
        }
    bool ok = true;
    if (first == nullptr || !lock_devices(codes.data(), static_cast<u32>(codes.size())))
        ok = false;

    // The raw chain: node instruction select (hub instruction register), then its data.
    const u32 select_bits = address_bits + NODE_INSTRUCTION_BITS;
    auto select = [&](u32 code) {
        const u32 value = (node_address << NODE_INSTRUCTION_BITS) | (code & ((1u << NODE_INSTRUCTION_BITS) - 1));
        if (!load_ir(SYMBOL_HUB_INSTRUCTION, 0))
            return false;
        m_chain_ir = SYMBOL_HUB_INSTRUCTION;
        std::vector<const PGM_BIT_ARRAY*> drs(chain_size(), nullptr);
        PGM_BIT_ARRAY dr = PGM_BIT_ARRAY::from_value(select_bits, value);
        for (u32 p = 0; p < chain_size(); ++p)
            if (m_op_mask[p].active())
                drs[p] = &dr;
        return m_jtag_chain->load_dr(drs, 0, m_open_ids.data(), 0);
    };
    auto data = [&](u32 n_bits, u64 value) {
        if (!load_ir(SYMBOL_HUB_DATA, 0))
            return false;
        m_chain_ir = SYMBOL_HUB_DATA;
        std::vector<const PGM_BIT_ARRAY*> drs(chain_size(), nullptr);
        PGM_BIT_ARRAY dr = PGM_BIT_ARRAY::from_value(n_bits, value);
        for (u32 p = 0; p < chain_size(); ++p)
            if (m_op_mask[p].active())
                drs[p] = &dr;
        return m_jtag_chain->load_dr(drs, 0, m_open_ids.data(), 0);
    };
    // Only the locks taken are given back, once (a lock refused half-way unlocked them all).
    std::vector<SCX_SCOPED_LOCK> locks;
    auto lock_open = [&]() {
        for (u32 i = 0; i < get_open_count(); ++i) {
            SCX_SCOPED_LOCK lock;
            const SCX_ERROR error = lock.lock(m_open_ids[i], LOCK_TIMEOUT_MS, 0);
            DORV_ALGORITHM::report_jtag_error(error);
            if (error != SCX_OK)
                return false;
            locks.push_back(std::move(lock));
        }
        return true;
    };
    auto unlock_open = [&]() {
        for (SCX_SCOPED_LOCK& lock : locks)
            lock.release();
        locks.clear();
    };
    // A failed flush may have lost the release: reported, and end fails.
    auto flush_open = [&]() {
        bool flushed = true;
        for (u32 i = 0; i < get_open_count(); ++i) {
            const SCX_ERROR e = scx_flush(m_open_ids[i]);
            if (e != SCX_OK && flushed)
                DORV_ALGORITHM::report_jtag_error(e);
            flushed = flushed && e == SCX_OK;
        }
        return flushed;
    };

    if (ok && first != nullptr) {
        const u32 family = first->get_device() != nullptr ? first->get_device()->family() : 0;
        const bool reconfigure_family =
            family == DEV_FAMILY_WEFTA || family == DEV_FAMILY_HURDEL10LP || family == DEV_FAMILY_HURDELIVE;
        if (first->initiate_configuration() && first->is_pfl() && reconfigure_family) {
            ok = lock_open() && select(NODE_CONTROL) && data(control_length(), 1) &&
                 load_ir(SYMBOL_LEAVE_CONFIGURATION, 0);
            unlock_open();
        } else if (m_pfl_found && first->initiate_configuration()) {
            if (set_active_device(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, false, false)) {
                ok = lock_open() && select(NODE_CONTROL) && data(control_length(), 3);
                unlock_open();
            }
            set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, false, false);
        }
    }
    // The flash back in read-array mode and the node deselected, through the raw chain.
    if (ok && m_pfl_found && first != nullptr && !m_flash.empty() && m_flash_index < m_flash.size()) {
        if (set_active_device(0xFFFFFFFF, 0xFFFFFFFF, position, false, false)) {
            if (lock_open()) {
                const u32 width = record().data_width;
                const u64 word =
                    (u64(read_array_command()) << 1) | (m_virtual_32bit ? u64(read_array_command()) << 17 : 0) | 1;
                ok = select(NODE_WRITE) && data(width + 1, word) && select(NODE_CONTROL) &&
                     data(control_length(), 1) && select(0);
                ok = flush_open() && ok;
                unlock_open();
            } else {
                // The lock error is posted; the flash was not given back.
                flush_open();
                ok = false;
            }
        } else {
            ok = select(0) && ok;
            ok = flush_open() && ok;
        }
    }
    const bool unlocked_devices = unlock_devices(true);
    return ok && node_released && unlocked_devices;
}
