/*
 * Programs the configuration flash of family 75 devices over JTAG, in one of two ways. On the
 * direct way init opens the chain, checks the devices, puts them in ISP and fills a row of block
 * addresses and operations per device; the erase, program, verify and examine steps then run,
 * step_elements writes the done words and leaves ISP, and end closes the chain. On the other way a
 * helper image is loaded into each device and its flash IP does the block work through the debug
 * hub. A key instance shares the set-up but runs program_ekp_activation instead. Steps choose
 * their devices through m_marked, queue scans on m_engine and learn of errors at the flush.
 */
#include "flash_devices/dorv_mossgrave_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_jtag_bsr.h"
#include "prog_fileio/pgm_jtag_info.h"
#include "prog_fileio/pgm_pcf_container.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "base_threads/thr_sleep.h"
#include "debughub_api/sld_api.h"
#include "debughub_api/sld_capture_scope.h"
#include "engine/dorv_entry_functions.h"
#include "prog_jtagapi/japi.h"
#include "prog_jtagapi/japi_engine.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

constexpr u32 FAMILY_MOSSGRAVE = 75;
constexpr u32 PACK_STYLE = 2;
constexpr u32 IR_RTI_CLOCKS = 16;
// Flash has to be erased before it is programmed, so the erasing steps choose their blocks by
// either bit.
constexpr u32 OP_ERASE_OR_PROGRAM = PGM_OP_ERASE | PGM_OP_PROGRAM;
// The index is the block number b used throughout, the value the type asked of get_block_info:
// block 0, the ICB, asks for type 6, blocks 1 to 5 for types 1 to 5, and entry 6 for type 8, where
// the done words are written.
constexpr u32 BLOCK_TYPE[7] = {6, 1, 2, 3, 4, 5, 8};
constexpr u32 FACTORY_ID_BASE = 0x80001;
// isp_clamp waits this long after releasing the pins, unless user setting 86 is on; then setting
// 87 gives the time.
constexpr u32 USER_MODE_DELAY_US = 20000;
constexpr u32 BACKUP_ICB_BYTES = 16;
constexpr const char* FAMILY_TEXT = "ZELM 10";
// The on-chip flash IP: its debug-hub node, node instructions and operation bits.
constexpr u8 FLASH_IP_NODE_ID = 24;
constexpr u32 IP_ADDRESS = 1, IP_BURST = 2, IP_STATUS = 3, IP_PARAMETERS = 4, IP_OPERATION = 5, IP_NOP = 6,
              IP_RESET = 10;
// These bits are combined into one 4-bit value, so one pass over a block can do several steps:
// program with verify is 4 + 8 = 12, and with an erase first 13.
constexpr u32 IP_OP_ERASE = 1, IP_OP_BLANK = 2, IP_OP_PROGRAM = 4, IP_OP_VERIFY = 8;
// The limit is on the busy polls of one whole block operation; finished bursts don't set the count
// back.
constexpr u32 MAX_BUSY_POLLS = 100;
// The key record: four words A then four words B in the key section, and the key
// address (a word address of 23 bits) in the file option below.
constexpr u32 KEY_WORDS = 4;
constexpr const char* KEY_ADDRESS_OPTION = "mg_key_address";
// A file option: a partial update may keep the device's ICB when its backup matches.
constexpr const char* BACKUP_CHECK_OPTION = "mg_backup_check";
// Our backup-ICB rule (documented in pgmio_programming_file_format.md): 16 bytes
// whose even bytes are the complement of the odd byte after them.
bool backup_icb_intact(const u8* data)
{
    // The cast is needed because ~ works on an int: ~0x0F is 0xFFFFFFF0, which would not equal the
    // byte 0xF0. Neither blank nor all-zero flash passes: for the pair 0xFF, 0xFF the complement
    // is 0x00, which is not 0xFF.
    for (u32 i = 0; i < BACKUP_ICB_BYTES; i += 2)
        if (static_cast<u8>(~data[i]) != data[i + 1])
            return false;
    return true;
}

std::string lower(std::string s)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 0x7F may have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Returns the second record found under the device's lower-case name, the one with the flash block
// data; the first record is where clamp_vector finds its clamp cells. Callers use the result
// without a null test, so a missing device, list or record is an internal error here.
const PGMIO_PCF_FILE_INFO* flash_constants(const PGM_CHAIN_ELEMENT& element)
{
    const PGM_DEVICE* device = element.get_device();
    if (device == nullptr || device->get_pcf_info() == nullptr)
        DORV_INTERNAL_ERROR("device->get_pcf_info() != NULL");
    const auto records = device->get_pcf_info()->get_pcf_file_info(lower(device->name()));
    if (records.size() < 2 || records[1] == nullptr)
        DORV_INTERNAL_ERROR("pcf != NULL");
    return records[1];
}

}  // namespace

// key_instance picks the description and m_is_ekp, which later bars the flash steps or the key
// step. m_zero_word is four zero bytes that stand in for the file's data when zeros are
// programmed; as a member it outlives the queued scans that point to it.
DORV_MOSSGRAVE_ALGORITHM::DORV_MOSSGRAVE_ALGORITHM(DORV_PROGRAMMER* owner, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                                   SCX_CHAIN* chain_handle, u32 hardware_id, bool key_instance)
    : DORV_ALGORITHM(owner, chain, chain_handle, key_instance ? "Zelm 10 EKP" : "Zelm 10",
                     "JTAG ISP multi-device Zelm 10 programming algorithm", "1.0", 0),
      m_hardware_id(hardware_id), m_is_ekp(key_instance), m_zero_word(4, 0)
{
    set_family_mask(FAMILY_MOSSGRAVE);
    m_marked.assign(device_chain().size(), false);
}

// end closes the chain but sends no exit instruction, so the devices have to be taken out of ISP
// before the object goes.
DORV_MOSSGRAVE_ALGORITHM::~DORV_MOSSGRAVE_ALGORITHM() { end(ALL_DEVICES); }

// The count belongs to the engine: it is 0 before init and again after end.
u64 DORV_MOSSGRAVE_ALGORITHM::client_calls() const { return m_engine ? m_engine->client_calls() : 0; }

// --- engine pattern --------------------------------------------------------------------

bool DORV_MOSSGRAVE_ALGORITHM::ok_or_report(SCX_ERROR error)
{
    // Posts the error and returns false, so a caller that stops on false need not post it again.
    if (error == SCX_OK)
        return true;
    report_jtag_error(error);
    return false;
}

void DORV_MOSSGRAVE_ALGORITHM::unmark_all() { std::fill(m_marked.begin(), m_marked.end(), false); }

PGM_CHAIN_ELEMENT* DORV_MOSSGRAVE_ALGORITHM::element_at(u32 position) const
{
    return position < device_chain().size() ? device_chain()[position] : nullptr;
}

// False while there is no engine, so loops that test this pass over all positions before init and
// after end.
bool DORV_MOSSGRAVE_ALGORITHM::possibly_active(u32 position) const
{
    return m_engine && m_engine->is_possibly_active(position);
}

void DORV_MOSSGRAVE_ALGORITHM::set_instruction_one(u32 position, u32 symbol)
{
    const PGM_CHAIN_ELEMENT* element = element_at(position);
    if (element == nullptr)
        return;
    // Length and code come from the element itself, so devices with different instruction
    // registers can take the same symbol in one scan.
    const PGM_BIT_ARRAY& ir = element->instr(symbol);
    m_engine->set_instruction(position, ir.n_bits(), element->instr_code(symbol));
}

void DORV_MOSSGRAVE_ALGORITHM::set_instruction_all(u32 symbol)
{
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (m_marked[p])
            set_instruction_one(p, symbol);
}

// Gives each marked device the same DR scan. The value goes into the buffer mirrored: with 32
// bits, value 1 sets buffer bit 31, which is bit 7 of byte 3. A value is written only for scans of
// 1 to 32 bits, and only its 1 bits are ORed in, so the buffer has to be zero after set_dr_access.
void DORV_MOSSGRAVE_ALGORITHM::set_dr_all(u32 write_bits, u32 read_bits, u32 capture_bits, u32 value)
{
    for (u32 p = 0; p < m_marked.size(); ++p) {
        if (!m_marked[p])
            continue;
        m_engine->set_dr_access(write_bits, read_bits, capture_bits, p, 0);
        u8* data = m_engine->get_element_write_dr_data(p);
        // Most significant bit first: value bit k is buffer bit n - 1 - k.
        if (data != nullptr && write_bits >= 1 && write_bits <= 32 && value != 0)
            for (u32 k = 0; k < write_bits; ++k)
                if ((value >> k) & 1u)
                    data[(write_bits - 1 - k) / 8] |= static_cast<u8>(1u << ((write_bits - 1 - k) % 8));
    }
}

// Loads one word address per marked device. The vector is indexed by chain position, not by the
// order of the marked devices, so it must be as long as m_marked. The engine is reset first, so a
// caller sets up its next instruction after this call, not before it.
bool DORV_MOSSGRAVE_ALGORITHM::send_address_value(const std::vector<u32>& word_address)
{
    m_engine->reset();
    set_instruction_all(SYM_ADDRESS);
    for (u32 p = 0; p < m_marked.size(); ++p) {
        if (!m_marked[p])
            continue;
        m_engine->set_dr_access(ADDRESS_BITS, 0, 0, p, 0);
        u8* data = m_engine->get_element_write_dr_data(p);
        for (u32 k = 0; k < ADDRESS_BITS; ++k)
            if ((word_address[p] >> k) & 1u)
                data[(ADDRESS_BITS - 1 - k) / 8] |= static_cast<u8>(1u << ((ADDRESS_BITS - 1 - k) % 8));
    }
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    m_engine->send_dr(1);
    return ok_or_report(m_engine->flush());
}

bool DORV_MOSSGRAVE_ALGORITHM::load_address()
{
    std::vector<u32> words(m_marked.size(), 0);
    // Rows hold byte addresses while the device takes addresses of 32-bit words: byte 0x2000 is
    // sent as word 0x800. Positions without a row send 0.
    for (u32 p = 0; p < m_data.size() && p < words.size(); ++p)
        words[p] = m_data[p].address >> 2;
    return send_address_value(words);
}

bool DORV_MOSSGRAVE_ALGORITHM::load_block_address(u32 block)
{
    if (block == 0 || block >= 6)
        DORV_INTERNAL_ERROR("block_addr > 0 && block_addr < 6");
    // The block number goes in from bit 20 up with the low 19 bits all set, so block 3 gives
    // 0x37FFFF. This value does not depend on the device's layout, so all marked devices get the
    // same one. Block 0 can't be addressed this way.
    return send_address_value(std::vector<u32>(m_marked.size(), block * 0x100000 + 0x7FFFF));
}

bool DORV_MOSSGRAVE_ALGORITHM::load_key_address()
{
    std::vector<u32> words(m_marked.size(), 0);
    for (u32 p = 0; p < m_marked.size(); ++p) {
        if (!m_marked[p])
            continue;
        // The key address is an option of the element's file: a file without it is refused.
        const PGMIO_BITFIELD* bitfield = element_at(p)->get_bitfield();
        if (bitfield == nullptr || !bitfield->has_option(KEY_ADDRESS_OPTION)) {
            dorv_post(EDORV_PROCESSING_ERROR(
                dorv_format_to_string("the file of device %u holds no key address", p + 1).c_str()));
            return false;
        }
        // The option already is a word address, so it is not divided by 4 as in load_address; bits
        // above the lowest 23 are dropped. Nothing is sent until the files of all marked devices
        // have been checked.
        words[p] = bitfield->get_option(KEY_ADDRESS_OPTION) & 0x7FFFFF;
    }
    return send_address_value(words);
}

// Points each row at the start of the given block. The chunk steps move the address on from there,
// so this has to run once before a block's first chunk. Rows of unselected devices change too,
// which does no harm as scans go to marked devices only.
void DORV_MOSSGRAVE_ALGORITHM::set_current_address(u32 block)
{
    if (m_data.empty())
        DORV_INTERNAL_ERROR("m_data != NULL");
    for (DORV_MOSSGRAVE_FLASH_ROW& row : m_data)
        row.address = row.block_start_addr[block];
}

void DORV_MOSSGRAVE_ALGORITHM::report_percent(u32 percent) { set_percent_complete(std::min(percent, 100u)); }

u32 DORV_MOSSGRAVE_ALGORITHM::percent_of(u64 part) const
{
    // No block sizes: no share of the work to report.
    return m_total_work == 0 ? 100 : static_cast<u32>(std::min<u64>(part * 100 / m_total_work, 100));
}

const u8* DORV_MOSSGRAVE_ALGORITHM::image_of(u32 position) const
{
    const PGM_CHAIN_ELEMENT* element = element_at(position);
    const PGMIO_BITFIELD* bitfield = element != nullptr ? element->get_bitfield() : nullptr;
    return bitfield != nullptr ? bitfield->get_base_address() : nullptr;
}

// --- set-up ---------------------------------------------------------------------------

u32 DORV_MOSSGRAVE_ALGORITHM::init(u32 device)
{
    end(ALL_DEVICES);
    m_engine = std::make_unique<JAPI_ENGINE>(description(), chain_handle(), static_cast<u32>(device_chain().size()),
                                             PACK_STYLE);
    m_marked.assign(device_chain().size(), false);
    m_zeros = enable_zeros_programming();
    u32 active = 0;
    for (u32 p = 0; p < device_chain().size(); ++p) {
        // A position with no operation set is not set up in the engine, and so is not counted in
        // active.
        if (!of_device(p, device) || n_active_devices(ALL_OPERATIONS, false, false, p) == 0)
            continue;
        m_engine->setup_element(p, element_at(p)->get_family(), 0);
        ++active;
    }
    if (active == 0)
        DORV_INTERNAL_ERROR("active_count > 0");
    if (!ok_or_report(m_engine->open_scx_devices(JAPI_ENGINE::ALL)))
        return 0;
    // The order matters: the IDCODEs are compared before a device is put in ISP, and the factory
    // ID is read only once it is there. Both reads stop at their first bad device, so a count
    // below active means that one failed.
    if (read_idcode(device) != active || !enable_isp_clamp(device) || read_block_info(device) != active) {
        if (m_is_ekp && m_isp_entered)
            select_active_devices(device);  // a key instance never leaves a device in ISP
        return 0;
    }
    // A key instance has no rows, so code it shares, such as verify_block, must check the size of
    // m_data before using it.
    if (!m_is_ekp) {
        m_data.assign(device_chain().size(), DORV_MOSSGRAVE_FLASH_ROW{});
        load_flash_constants(device);
    }
    return 1;
}

// Reads the 32-bit IDCODE of the selected devices in one scan and returns how many matched. It
// stops at the first mismatch after posting the expected and the found code, so devices behind
// that one are not reported.
u32 DORV_MOSSGRAVE_ALGORITHM::read_idcode(u32 device, bool, bool)
{
    m_engine->reset();
    unmark_all();
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (of_device(p, device) && possibly_active(p))
            mark(p);
    set_instruction_all(SYM_IDCODE);
    set_dr_all(0, 32, 0, 0);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    m_engine->send_dr(1);
    if (!ok_or_report(m_engine->flush()))
        return 0;
    u32 count = 0;
    for (u32 p = 0; p < m_marked.size(); ++p) {
        if (!m_marked[p])
            continue;
        const u8* read = m_engine->get_element_read_dr_data(p);
        // The first bit read is the lowest, so the bytes come lowest first: EF CD AB 89 makes
        // 0x89ABCDEF.
        const u32 id = static_cast<u32>(read[0]) | static_cast<u32>(read[1]) << 8 | static_cast<u32>(read[2]) << 16 |
                       static_cast<u32>(read[3]) << 24;
        const std::string found = dorv_format_to_string("%08X", id);
        const PGM_JTAG_INFO* info = element_at(p)->get_jtag_info();
        if (info != nullptr && info->compare_idcode(id)) {
            dorv_post(IDORV_DISPLAY_IDCODE(p + 1, found.c_str()));
            ++count;
        } else {
            const std::string expected =
                dorv_format_to_string("%08X", info != nullptr ? info->first_idcode() : 0u);
            dorv_post(EDORV_DEVICE_IDCODE_ERROR(p + 1, expected.c_str(), found.c_str()));
            break;
        }
    }
    return count;
}

// Puts the selected devices in ISP by one of three instructions: real-time ISP, ISP with clamped
// pins, or plain ISP. It sets the flags that later tell step_elements and select_active_devices
// how to get the devices out again.
bool DORV_MOSSGRAVE_ALGORITHM::enable_isp_clamp(u32 device)
{
    m_engine->reset();
    unmark_all();
    for (u32 p = 0; p < m_marked.size(); ++p) {
        if (!of_device(p, device) || !possibly_active(p))
            continue;
        mark(p);
        // One device with this option bit is enough to put all marked devices in real-time ISP,
        // because one entry instruction is sent to the whole selection. Key instances don't look
        // at the bit.
        if (!m_is_ekp && (element_at(p)->get_option_byte() & 0x2u) != 0)
            m_realtime_isp = true;
    }
    if (m_realtime_isp) {
        // Set before the flush, so that an exit is still sent when the entry scan failed halfway.
        m_isp_entered = true;
        set_instruction_all(SYM_BGP_ENABLE);
        m_engine->send_instruction(IR_RTI_CLOCKS, false);
        m_engine->delay(REALTIME_ISP_WAIT_US);
        return ok_or_report(m_engine->flush());
    }
    // The pins of a clamped device are sampled and held at that sample (its two clamp
    // cells driven low) while it is in ISP.
    const u32 n = static_cast<u32>(m_marked.size());
    m_bsr.clear();
    m_bsr.resize(n);
    m_clamp_data.assign(n, {});
    // The marks are saved because the next part marks only the devices to be clamped, while the
    // ISP entry at the end needs the whole selection again.
    const std::vector<bool> devices = m_marked;
    if (!m_is_ekp) {
        m_engine->reset();
        unmark_all();
        for (u32 p = 0; p < n; ++p) {
            if (!devices[p])
                continue;
            PGM_CHAIN_ELEMENT& element = *element_at(p);
            auto bsr = std::make_unique<PGM_JTAG_BSR>(0, false);
            const bool described = pgm_get_jtag_bsr(*element.get_device(), *bsr);
            const bool ips = !element.get_ips_path().empty();
            if (ips) {
                std::string reason = described ? "" : "the device has no boundary-scan description";
                // An IPS file describes pins by the device's boundary-scan cells, so a device
                // without that description can't use one and the run is refused. Without an IPS
                // file a missing description just means that the device enters ISP unclamped.
                if (!described || !bsr->read_ips_file(element.get_ips_path(), *element.get_device(), reason)) {
                    const std::string text = dorv_format_to_string(
                        "IPS file %s is not valid: %s", element.get_ips_path().text().c_str(), reason.c_str());
                    dorv_post(EDORV_PROCESSING_ERROR(text.c_str()));
                    return false;
                }
            }
            if (!described || !(bsr->uses_isp_clamp() || ips))
                continue;
            // Each boundary-scan cell has three bits. The same length is set for writing and
            // reading because the first scan samples the pins and the second writes the pattern
            // back.
            const u32 bits = 3 * bsr->cell_count();
            mark(p);
            set_instruction_one(p, SYM_BSR_CAPTURE);
            m_engine->set_dr_access(bits, bits, bits, p, 0);
            m_bsr[p] = std::move(bsr);
            m_isp_clamp_used = true;
        }
        if (m_isp_clamp_used) {
            m_engine->send_instruction(IR_RTI_CLOCKS, false);
            m_engine->send_dr(1);
            if (!ok_or_report(m_engine->flush()))
                return false;
            // The sample is kept in m_clamp_data because isp_clamp builds its release patterns
            // from it later. The new pattern replaces the write data in place; the instruction is
            // still loaded, so a second DR scan alone delivers it.
            for (u32 p = 0; p < n; ++p) {
                if (!m_bsr[p])
                    continue;
                const u32 bytes = (3 * m_bsr[p]->cell_count() + 7) / 8;
                const u8* sampled = m_engine->get_element_read_dr_data(p);
                m_clamp_data[p].assign(sampled, sampled + bytes);
                const std::vector<u8> vector = clamp_vector(p, false, false);
                std::memcpy(m_engine->get_element_write_dr_data(p), vector.data(), bytes);
            }
            m_engine->send_dr(1);
            if (!ok_or_report(m_engine->flush()))
                return false;
        }
    }
    m_engine->reset();
    m_marked = devices;
    m_isp_entered = true;
    // An entry in m_bsr means that a hold pattern was loaded for this device, so only such a
    // device gets the clamping instruction.
    for (u32 p = 0; p < n; ++p)
        if (m_marked[p])
            set_instruction_one(p, p < m_bsr.size() && m_bsr[p] ? SYM_ENABLE_ISP_CLAMP : SYM_ENABLE_ISP);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    m_engine->delay(ISP_WAIT_US);
    return ok_or_report(m_engine->flush());
}

// Sets the two control bits of one cell in the pattern, leaving its third bit and the other cells
// alone. Cell 10 covers bits 30 to 32, and bit 30 is bit 6 of byte 3. Nothing is sent here.
void DORV_MOSSGRAVE_ALGORITHM::overwrite_io_clamp_bit(const PGM_JTAG_BSR& bsr, u8* vector, u32 index, bool oe,
                                                      bool output) const
{
    if (index >= bsr.cell_count())
        DORV_INTERNAL_ERROR("index < jtag_bsr->n_bsr_cells()");
    auto put = [vector](u32 bit, bool value) {
        const u8 mask = static_cast<u8>(1u << (bit % 8));
        vector[bit / 8] = value ? static_cast<u8>(vector[bit / 8] | mask) : static_cast<u8>(vector[bit / 8] & ~mask);
    };
    put(3 * index + PGM_JTAG_BSR::oe_offset(index), oe);
    put(3 * index + PGM_JTAG_BSR::output_offset(index), output);
    dorv_debug(2, "%s",
               dorv_format_to_string("overwrite_io_clamp_bit index=%u bsr_index=%u pin_name=%s oe=%d output=%d", index,
                                     index, bsr.pin_name(index).c_str(), oe ? 1 : 0, output ? 1 : 0)
                   .c_str());
}

// Builds the pattern afresh from the kept sample at each call, so the result does not depend on
// earlier calls. Each of the two clamp cells gets the same value for output enable and output.
// With 100 cells the pattern is 300 bits, so 38 bytes, and the sample must have just that size.
std::vector<u8> DORV_MOSSGRAVE_ALGORITHM::clamp_vector(u32 position, bool first_on, bool second_on) const
{
    const PGM_JTAG_BSR& bsr = *m_bsr.at(position);
    const u32 bytes = (3 * bsr.cell_count() + 7) / 8;
    if (m_clamp_data.at(position).size() != bytes)
        DORV_INTERNAL_ERROR("((length + 7)/8) == element->get_isp_clamp_bsr_n_bytes()");
    std::vector<u8> vector(bytes, 0);
    bsr.make_bsr_vector(m_clamp_data[position].data(), vector.data());
    const PGM_CHAIN_ELEMENT& element = *element_at(position);
    const auto records = element.get_device()->get_pcf_info()->get_pcf_file_info(lower(element.get_name()));
    if (records.empty() || records[0] == nullptr)
        DORV_INTERNAL_ERROR("pcf != NULL");
    overwrite_io_clamp_bit(bsr, vector.data(), records[0]->get_clamp_cell(0), first_on, first_on);
    overwrite_io_clamp_bit(bsr, vector.data(), records[0]->get_clamp_cell(1), second_on, second_on);
    return vector;
}

// Releases the clamped pins in two scans after the devices have left ISP: first the second clamp
// cell is driven high alone, then both. Returns true at once when no open device was clamped.
bool DORV_MOSSGRAVE_ALGORITHM::isp_clamp(u32 device)
{
    if (m_is_ekp)
        return true;
    m_engine->reset();
    unmark_all();
    bool any = false;
    for (u32 p = 0; p < m_bsr.size(); ++p)
        if (of_device(p, device) && m_bsr[p] && m_engine->is_open(p)) {
            mark(p);
            any = true;
            set_instruction_one(p, SYM_BSR_PRELOAD);
            const u32 bits = 3 * m_bsr[p]->cell_count();
            m_engine->set_dr_access(bits, 0, 0, p, 0);
            const std::vector<u8> vector = clamp_vector(p, false, true);
            std::memcpy(m_engine->get_element_write_dr_data(p), vector.data(), vector.size());
        }
    if (!any)
        return true;
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    m_engine->send_dr(1);
    // The first pattern is held for 150 ms before the first clamp cell follows; the second scan
    // needs no new instruction.
    m_engine->delay(150000);
    bool ok = ok_or_report(m_engine->flush());
    if (ok) {
        for (u32 p = 0; p < m_marked.size(); ++p)
            if (m_marked[p]) {
                const std::vector<u8> vector = clamp_vector(p, true, true);
                std::memcpy(m_engine->get_element_write_dr_data(p), vector.data(), vector.size());
            }
        m_engine->send_dr(1);
        m_engine->delay(1000);
        ok = ok_or_report(m_engine->flush());
    }
    // With setting 86 on, a missing setting 87 reads as 0, so there is then no wait.
    const u32 user_mode_us = cfg_user_ini_is_on(86) ? static_cast<u32>(cfg_get_user_ini_int_value(87, 0))
                                                    : USER_MODE_DELAY_US;
    dorv_debug(2, "%s", dorv_format_to_string("MG ISP Clamp enter user mode delay %u us in PGM", user_mode_us).c_str());
    if (ok) {
        m_engine->delay(user_mode_us);
        ok = ok_or_report(m_engine->flush());
    }
    m_engine->reset();
    return ok;
}

// Reads each device's factory ID word from flash and returns how many matched. It takes the
// devices one at a time because the address depends on the flash width, and it leaves no device
// marked.
u32 DORV_MOSSGRAVE_ALGORITHM::read_block_info(u32 device)
{
    u32 count = 0;
    for (u32 p = 0; p < device_chain().size(); ++p) {
        if (!of_device(p, device) || !possibly_active(p))
            continue;
        PGM_CHAIN_ELEMENT& element = *element_at(p);
        u32 width = 0, done_address = 0;
        flash_constants(element)->get_block_info(8, width, done_address);
        if (width != 64 && width != 128)
            DORV_INTERNAL_ERROR("flash_width == 64 || flash_width == 128");
        unmark_all();
        mark(p);
        std::vector<u32> words(m_marked.size(), 0);
        // The ID's word address moves with the flash width: 64 bits give 0x80001 + 4 = 0x80005,
        // and 128 bits give 0x80001 + 8 = 0x80009.
        words[p] = FACTORY_ID_BASE + 4 * (width / 64);
        send_address_value(words);  // an error is reported; the read below decides
        m_engine->reset();
        set_instruction_all(SYM_READ);
        set_dr_all(0, 32, 0, 0);
        m_engine->send_instruction(IR_RTI_CLOCKS, false);
        m_engine->send_dr(1);
        if (!ok_or_report(m_engine->flush()))
            break;
        const u8* read = m_engine->get_element_read_dr_data(p);
        const u32 word = static_cast<u32>(read[0]) | static_cast<u32>(read[1]) << 8 |
                         static_cast<u32>(read[2]) << 16 | static_cast<u32>(read[3]) << 24;
        if (!element.check_mg_fid(word, true)) {
            const std::string why = dorv_format_to_string(
                "the flash of device %u holds the factory ID 0x%08X, which is not that of a %s", p + 1, word,
                element.get_name().c_str());
            dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
            break;
        }
        ++count;
    }
    unmark_all();
    return count;
}

// Fills the row of each selected device with block addresses, sizes and operations, and works out
// the progress figures. The later steps decide from these rows alone what to do with a block.
void DORV_MOSSGRAVE_ALGORITHM::load_flash_constants(u32 device)
{
    for (u32 b = 0; b < 6; ++b) {
        max_block_byte_size[b] = 0;
        block_progress_base[b] = 0;
    }
    for (u32 p = 0; p < device_chain().size(); ++p) {
        DORV_MOSSGRAVE_FLASH_ROW& row = m_data[p];
        if (!of_device(p, device) || !possibly_active(p)) {
            // An unselected device gets start addresses that no block has.
            std::fill(std::begin(row.block_start_addr), std::end(row.block_start_addr), 0xFFFFFFFFu);
            continue;
        }
        const PGM_CHAIN_ELEMENT& element = *element_at(p);
        const PGMIO_PCF_FILE_INFO* pcf = flash_constants(element);
        for (u32 b = 0; b < 7; ++b) {
            u32 size = 0, start = 0;
            if (!pcf->get_block_info(BLOCK_TYPE[b], size, start))
                DORV_INTERNAL_ERROR("flash_constant != NULL");
            row.block_start_addr[b] = start;
            // Sizes come in bits and are kept in bytes, except entry 6: it keeps the raw figure,
            // which program_done_word divides by 8 itself.
            row.block_byte_size[b] = b == 6 ? size : size / 8;
        }
        // The devices are worked on side by side, so a block takes as long as its largest copy in
        // the chain, and progress is measured by that.
        for (u32 b = 0; b < 6; ++b)
            max_block_byte_size[b] = std::max(max_block_byte_size[b], row.block_byte_size[b]);
        const u32 mask = element.get_operation_mask();
        // Entry 0 holds the operations set for the device as a whole. A device with the program
        // bit here is fully programmed; one with it only in entries 1 to 5 gets a partial update,
        // and erase, the done words and the backup check treat the two differently.
        row.block_op_mask[0] = mask;
        for (u32 b = 1; b < 6; ++b)
            row.block_op_mask[b] = row.block_byte_size[b] > 0 ? mask : 0;
        for (u32 c = 0; c < element.get_n_children(); ++c) {
            const u32 type = element.get_child_flash_map_type(c);
            if (type != 2 && type != 4 && type != 8)
                continue;
            // A child adds its operations only to blocks that lie wholly inside it. A child from 0
            // with 0x80000 bits ends at byte 0x10000: a block at 0x8000 of 0x8000 bytes is taken,
            // while a block one byte longer is not. Entry 0 is left out, so a child can't turn a
            // partial update into a full one.
            const u64 child_start = element.get_child_start_addr(c);
            const u64 child_end = child_start + element.get_child_bit_size(c) / 8;
            for (u32 b = 1; b < 6; ++b)
                if (row.block_byte_size[b] > 0 && child_start <= row.block_start_addr[b] &&
                    u64{row.block_start_addr[b]} + row.block_byte_size[b] <= child_end)
                    row.block_op_mask[b] |= element.get_child_operation_mask(c);
        }
    }
    u32 sum = 0;
    for (u32 b = 1; b < 6; ++b)
        sum += max_block_byte_size[b];
    m_total_work += sum;
    u32 before = 0;
    // Each block starts at the share of the blocks before it: sizes of 16, 16, 32, 0 and 0 KiB in
    // a total of 64 KiB give 0, 25, 50, 100 and 100 percent.
    for (u32 b = 1; b < 6; ++b) {
        block_progress_base[b] = b == 1 ? 0 : percent_of(before);
        before += max_block_byte_size[b];
    }
}

// --- lifecycle ---------------------------------------------------------------------------

bool DORV_MOSSGRAVE_ALGORITHM::end(u32)
{
    if (m_engine)
        m_engine->close_scx_devices(JAPI_ENGINE::ALL);
    m_engine.reset();
    m_data.clear();
    return true;
}

// Tells whether a selected device has one of the operation bits in a block of the range, both ends
// included. It reads the rows, so it sees changes made to them after init, such as a partial
// update raised to a full one.
bool DORV_MOSSGRAVE_ALGORITHM::check_active_device_op(u32 op_bits, u32 device, u32 from_index, u32 to_index) const
{
    for (u32 p = 0; p < m_data.size(); ++p) {
        if (!of_device(p, device) || !possibly_active(p))
            continue;
        for (u32 b = from_index; b <= to_index && b < 7; ++b)
            if (m_data[p].block_op_mask[b] & op_bits)
                return true;
    }
    return false;
}

// Takes the open devices of the selection out of ISP. Having none open counts as success; having
// no engine does not.
bool DORV_MOSSGRAVE_ALGORITHM::select_active_devices(u32 device)
{
    if (!m_engine)
        return false;
    m_engine->reset();
    unmark_all();
    bool any = false;
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (of_device(p, device) && possibly_active(p) && m_engine->is_open(p)) {
            mark(p);
            any = true;
        }
    if (!any)
        return true;
    // The exit has to match the entry, so this uses the flag that enable_isp_clamp chose its
    // instruction by.
    set_instruction_all(m_realtime_isp ? SYM_BGP_EXIT : SYM_EXIT_ISP);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    return ok_or_report(m_engine->flush());
}

// Ends a run: a good one gets its done words, and then the devices leave ISP whether the run was
// good or not. The caller passes the result of its steps so far, and a failed run never gets the
// done words.
bool DORV_MOSSGRAVE_ALGORITHM::step_elements(bool ok, u32 device)
{
    if (!m_engine)
        return ok;
    bool result = ok;
    if (ok && check_active_device_op(PGM_OP_PROGRAM, device, 0, 5)) {
        unmark_all();
        bool any = false;
        // Only fully programmed devices get new done words. A partial update leaves block 0 and
        // the done words as they were, as its erase touches single blocks.
        for (u32 p = 0; p < m_data.size(); ++p)
            if (of_device(p, device) && possibly_active(p) && (m_data[p].block_op_mask[0] & PGM_OP_PROGRAM)) {
                mark(p);
                any = true;
            }
        // The second call goes on from the address the first one leaves in the rows, so the order
        // is fixed, and a failure of the first skips the second.
        if (any)
            result = program_done_word(0) && program_done_word(1);
    }
    if (m_isp_entered) {
        // The devices leave ISP before their pins are released; isp_clamp then works on the
        // patterns kept since the entry.
        select_active_devices(device);
        if (m_isp_clamp_used)
            isp_clamp(device);
    }
    m_engine->reset();
    return result;
}

// --- flash steps --------------------------------------------------------------------------

bool DORV_MOSSGRAVE_ALGORITHM::process_block(u32 b, u32 instruction, bool blank, u8* exam_data)
{
    report_percent(block_progress_base[b]);
    set_current_address(b);
    for (u32 offset = 0;; offset += CHUNK_BYTES) {
        bool any = false;
        for (u32 p = 0; p < m_marked.size(); ++p) {
            // With blocks of three chunks and of one, the second device is unmarked at the second
            // chunk and the first goes on alone.
            if (m_marked[p] && m_data[p].block_byte_size[b] <= offset)
                m_marked[p] = false;
            any = any || m_marked[p];
        }
        if (!any) {
            report_percent(block_progress_base[b] + percent_of(max_block_byte_size[b]));
            return true;
        }
        bool ok;
        if (instruction == SYM_ISC_PROGRAM || instruction == SYM_DSM_ICB_PROGRAM) {
            if (exam_data != nullptr)
                DORV_INTERNAL_ERROR("exam_data == NULL");
            ok = program_chunk(instruction);
        } else if (instruction == SYM_ERASE) {
            if (exam_data != nullptr)
                DORV_INTERNAL_ERROR("exam_data == NULL");
            // An erase chunk needs its address loaded each time, and moves the rows on itself
            // below; the program and read helpers do both on their own.
            ok = load_address();
            if (ok) {
                m_engine->reset();
                set_instruction_all(SYM_ERASE);
                m_engine->send_instruction(IR_RTI_CLOCKS, false);
                m_engine->delay(ERASE_WAIT_US);
                ok = ok_or_report(m_engine->flush());
            }
            for (u32 p = 0; ok && p < m_marked.size(); ++p)
                if (m_marked[p] &&
                    m_data[p].address < m_data[p].block_start_addr[b] + m_data[p].block_byte_size[b])
                    m_data[p].address += CHUNK_BYTES;
            // A user stop comes back as a plain false with no message, so callers can't tell it
            // from an error by the result.
            if (ok && get_user_stop())
                ok = false;
        } else {
            // exam_data points at the block's start in the caller's buffer, so each chunk goes in
            // at its offset within the block.
            ok = read_and_compare(instruction, blank, exam_data != nullptr ? exam_data + offset : nullptr);
            // A stop is honoured between the chunks of a read, as between those of a program.
            if (ok && get_user_stop())
                ok = false;
        }
        if (!ok)
            return false;
        report_percent(block_progress_base[b] + percent_of(u64{offset} + CHUNK_BYTES));
    }
}

bool DORV_MOSSGRAVE_ALGORITHM::program_data_present(u32 p, const u8* image) const
{
    // Zeros programming takes nothing from the file, so a device without an image is accepted
    // then.
    if (image != nullptr || m_zeros)
        return true;
    dorv_post(EDORV_PROCESSING_ERROR(
        dorv_format_to_string("the file of device %u holds no flash image", p + 1).c_str()));
    return false;
}

// Returns the position of the single marked device, or -1 when none or several are marked. It also
// gives -1 unless the device's handle is the one the engine delays on, because a scan list sends
// its waits through the same handle as its scans.
i32 DORV_MOSSGRAVE_ALGORITHM::listed_element() const
{
    i32 only = -1;
    for (u32 p = 0; p < m_marked.size(); ++p) {
        if (!m_marked[p])
            continue;
        if (only >= 0)
            return -1;
        only = static_cast<i32>(p);
    }
    if (only < 0 || m_engine->open_of(static_cast<u32>(only)) == nullptr ||
        m_engine->open_of(static_cast<u32>(only)) != m_engine->delay_open())
        return -1;
    return only;
}

// Programs one chunk in each marked device. The address is loaded once and the words follow one
// after another without a new one. False means a scan error, missing data or a user stop.
bool DORV_MOSSGRAVE_ALGORITHM::program_chunk(u32 instruction)
{
    if (!load_address())
        return false;
    m_engine->reset();
    set_instruction_all(instruction);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    if (!ok_or_report(m_engine->flush()))
        return false;
    bool stopped = false;
    const i32 only = listed_element();
    if (only >= 0) {
        // One element: its words go out as scan lists, the stop read between them as
        // between the words' runs below.
        const u32 p = static_cast<u32>(only);
        DORV_MOSSGRAVE_FLASH_ROW& row = m_data[p];
        const u8* image = image_of(p);
        if (!program_data_present(p, image)) return false;
        // Each word takes three steps: the scan, the idle clocks and the wait.
        m_list.reserve(3 * LIST_WORDS);
        for (u32 w = 0; w < CHUNK_WORDS && !stopped; w += LIST_WORDS) {
            for (u32 k = w; k < std::min(CHUNK_WORDS, w + LIST_WORDS); ++k) {
                m_list.write_dr(32, m_zeros ? m_zero_word.data() : image + row.address);
                m_list.idle(3);
                m_list.delay(PROGRAM_WAIT_US);
                row.address += 4;
            }
            m_engine->send_steps(p, m_list.steps());
            m_list.clear();
            stopped = w + LIST_WORDS <= CHUNK_WORDS && get_user_stop();
        }
        // The flush comes first even after a stop, so what was queued is sent and its errors are
        // posted before the function returns.
        return ok_or_report(m_engine->flush()) && !stopped;
    }
    for (u32 w = 0; w < CHUNK_WORDS; ++w) {
        for (u32 p = 0; p < m_marked.size(); ++p) {
            if (!m_marked[p])
                continue;
            DORV_MOSSGRAVE_FLASH_ROW& row = m_data[p];
            // Zeros programming writes zeros from a scratch word: the host's image stays.
            const u8* image = image_of(p);
            if (!program_data_present(p, image)) return false;
            // The scan points straight into the image or at m_zero_word. Both have to stay valid
            // until the flush.
            m_engine->set_dr_write_access_ptr(p, 32, m_zeros ? m_zero_word.data() : image + row.address);
            row.address += 4;
        }
        m_engine->send_dr(3);
        m_engine->delay(PROGRAM_WAIT_US);
        // Asks for a stop after every 64th word, at w = 63, 127 and so on, which keeps the asking
        // cheap without making the user wait for the chunk's end.
        if ((w & 0x3F) == 0x3F && get_user_stop()) {
            stopped = true;
            break;
        }
    }
    const bool ok = ok_or_report(m_engine->flush());
    // Takes the pointers back once the flush is done, so a later scan can't use them.
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (m_marked[p])
            m_engine->set_dr_write_access_ptr(p, 0, nullptr);
    return ok && !stopped;
}

// Reads one chunk from each marked device and treats it in one of three ways: blank wants every
// byte to be 0xFF, an exam buffer takes a copy, and otherwise the data is compared with the file,
// or with zeros in zeros programming.
bool DORV_MOSSGRAVE_ALGORITHM::read_and_compare(u32 instruction, bool blank, u8* exam_data)
{
    if (!load_address())
        return false;
    m_engine->reset();
    set_instruction_all(instruction);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    if (!ok_or_report(m_engine->flush()))
        return false;
    // The buffers get their full size before pointers into them are handed out; resizing one
    // before the flush would leave those pointers dangling.
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (m_marked[p])
            m_data[p].data.assign(CHUNK_BYTES, 0);
    const i32 only = listed_element();
    if (only >= 0) {
        // One element: the chunk's reads as one scan list.
        m_list.reserve(2 * CHUNK_WORDS);
        for (u32 w = 0; w < CHUNK_WORDS; ++w) {
            // The data of a deferred read need not be there until the flush below, so nothing
            // looks at the buffer before it.
            m_list.read_dr(32, m_data[static_cast<u32>(only)].data.data() + 4 * w, SCX_DR_DEFERRED_READ);
            m_list.idle(3);
        }
        m_engine->send_steps(static_cast<u32>(only), m_list.steps());
        m_list.clear();
    }
    // Skipped when the list above has already read the chunk.
    for (u32 w = 0; only < 0 && w < CHUNK_WORDS; ++w) {
        for (u32 p = 0; p < m_marked.size(); ++p)
            if (m_marked[p])
                m_engine->set_dr_read_access_ptr(p, 32, m_data[p].data.data() + 4 * w);
        m_engine->send_dr(3);
    }
    bool ok = ok_or_report(m_engine->flush());
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (m_marked[p])
            m_engine->set_dr_read_access_ptr(p, 0, nullptr);
    // Stops at the first device that fails, so one message is posted for the chunk and later
    // devices are not compared.
    for (u32 p = 0; ok && p < m_marked.size(); ++p) {
        if (!m_marked[p])
            continue;
        DORV_MOSSGRAVE_FLASH_ROW& row = m_data[p];
        const std::vector<u8>& data = row.data;
        bool passed = true;
        if (blank) {
            passed = std::all_of(data.begin(), data.end(), [](u8 v) { return v == 0xFF; });
        } else if (exam_data != nullptr) {
            std::memcpy(exam_data, data.data(), CHUNK_BYTES);
        } else {
            const PGMIO_BITFIELD* bitfield = element_at(p)->get_bitfield();
            const u8* image = image_of(p);
            // The image is tested first because the bitfield may be null when it is. The end is
            // worked out in 64 bits, so an address near 4 GiB can't wrap round and seem to fit in
            // the file.
            if (image == nullptr || u64{row.address} + CHUNK_BYTES > bitfield->get_byte_size()) {
                passed = false;
            } else if (m_zeros) {
                passed = std::all_of(data.begin(), data.end(), [](u8 v) { return v == 0; });
            } else {
                passed = std::memcmp(data.data(), image + row.address, CHUNK_BYTES) == 0;
            }
        }
        row.address += CHUNK_BYTES;
        if (!passed) {
            dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(blank ? "Blank-Check" : "Verify", p + 1));
            ok = false;
        }
    }
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (m_marked[p])
            m_data[p].data.clear();
    return ok;
}

// Reads one status bit from each marked device, where 1 means good. It returns false when a device
// failed, even if recover cleared it properly, and leaves the marks as they were.
bool DORV_MOSSGRAVE_ALGORITHM::verify_block(bool recover)
{
    m_engine->reset();
    set_instruction_all(SYM_STATUS);
    set_dr_all(0, 1, 0, 0);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    m_engine->send_dr(1);
    if (!ok_or_report(m_engine->flush()))
        return false;
    // Every marked element must pass; a failed one is skipped by later steps and, with
    // recover, loses its partial configuration.
    std::vector<u32> failed;
    for (u32 p = 0; p < m_marked.size(); ++p) {
        if (!m_marked[p])
            continue;
        const u8* read = m_engine->get_element_read_dr_data(p);
        if ((read[0] & 1u) != 0)
            continue;
        failed.push_back(p);
        // Clearing the operations of blocks 0 to 5 is what makes the later steps pass over this
        // device. A key instance has no row to clear.
        if (p < m_data.size())
            std::fill(std::begin(m_data[p].block_op_mask), std::begin(m_data[p].block_op_mask) + 6, 0u);
        dorv_post(WDORV_WARN_JTAG_SECURE_MODE_ENABLED(p + 1));
    }
    if (failed.empty())
        return true;
    if (recover) {
        const std::vector<bool> saved = m_marked;
        unmark_all();
        for (u32 p : failed)
            mark(p);
        // The results of this clean-up are not used: the function already returns false, and
        // errors are posted on the way.
        send_address_value(std::vector<u32>(m_marked.size(), 0));
        m_engine->reset();
        set_instruction_all(SYM_DSM_CLEAR);
        m_engine->send_instruction(IR_RTI_CLOCKS, false);
        m_engine->delay(ERASE_WAIT_US);
        ok_or_report(m_engine->flush());
        m_marked = saved;
    }
    return false;
}

// Clears the marked devices: loads address 0, sends DSM_CLEAR, waits out the erase time and checks
// the status unless told not to. ignore_errors covers the address scan only; a failed clear still
// returns false.
bool DORV_MOSSGRAVE_ALGORITHM::dsm_clear(bool ignore_errors, bool skip_check, u32 device)
{
    (void)device;  // the marked elements are the device's
    m_engine->reset();
    set_instruction_all(SYM_ADDRESS);
    set_dr_all(ADDRESS_BITS, 0, 0, 0);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    m_engine->send_dr(1);
    SCX_ERROR error = m_engine->flush();
    if (error != SCX_OK) {
        report_jtag_error(error);
        if (!ignore_errors)
            return false;
    }
    m_engine->reset();
    set_instruction_all(SYM_DSM_CLEAR);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    m_engine->delay(ERASE_WAIT_US);
    if (!ok_or_report(m_engine->flush()))
        return false;
    return skip_check || verify_block(false);
}

// Writes one done word to the marked devices and checks their status. Mode 0 writes at the start
// address of entry 6, and mode 1 at the address mode 0 left in the rows, so the calls must come as
// 0, then 1, with the same devices marked.
bool DORV_MOSSGRAVE_ALGORITHM::program_done_word(u32 mode)
{
    if (mode > 1)
        DORV_INTERNAL_ERROR("mode == 0 || mode == 1");
    if (mode == 0)
        for (DORV_MOSSGRAVE_FLASH_ROW& row : m_data)
            row.address = row.block_start_addr[6];
    if (!load_address())
        return false;
    m_engine->reset();
    set_instruction_all(SYM_DSM_ICB_PROGRAM);
    set_dr_all(32, 0, 0, DONE_WORD);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    m_engine->send_dr(3);
    m_engine->delay(PROGRAM_WAIT_US);
    // With recover set, a device that fails its status here is cleared again.
    if (!ok_or_report(m_engine->flush()) || !verify_block(true))
        return false;
    if (mode == 0)
        for (u32 p = 0; p < m_data.size(); ++p)
            if (m_marked[p])
                m_data[p].address += m_data[p].block_byte_size[6] / 8;
    return true;
}

// Devices with a whole-device erase or program are cleared at once by DSM_CLEAR, and those with a
// partial update are erased block by block afterwards. Returns 1 on success, 0 on an error or a
// user stop.
u32 DORV_MOSSGRAVE_ALGORITHM::erase(u32 device)
{
    if (m_is_ekp)
        DORV_INTERNAL_ERROR("!m_is_ekp");
    if (device == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_ERASE(FAMILY_TEXT));
    else
        dorv_post(IDORV_PERFORMING_ERASE_ON_DEVICE(device + 1));
    unmark_all();
    bool any = false;
    for (u32 p = 0; p < m_data.size(); ++p)
        if (of_device(p, device) && possibly_active(p) && (m_data[p].block_op_mask[0] & OP_ERASE_OR_PROGRAM)) {
            dorv_debug(2, "%s", dorv_format_to_string("MG: DSM_CLEAR device %u", p + 1).c_str());
            mark(p);
            any = true;
        }
    if (any && !dsm_clear(false, false, device)) {
        if (m_realtime_isp)
            dorv_post(WDORV_USERMODE_BACKGROUND_PROG());
        return 0;
    }
    // The clear counts as the first of six equal parts and each block as one more, so the bar
    // shows 16, 33, 50, 66, 83 and 100.
    report_percent(100 / 6);
    if (get_user_stop())
        return 0;
    const bool page_erase = cfg_is_on("DORV_ZELM10_USE_PAGE_ERASE");
    for (u32 b = 1; b < 6; ++b) {
        unmark_all();
        any = false;
        // A device with the operation in entry 0 has been cleared as a whole above, so its blocks
        // are left out here.
        for (u32 p = 0; p < m_data.size(); ++p)
            if (of_device(p, device) && possibly_active(p) && !(m_data[p].block_op_mask[0] & OP_ERASE_OR_PROGRAM) &&
                (m_data[p].block_op_mask[b] & OP_ERASE_OR_PROGRAM)) {
                dorv_debug(2, "%s", dorv_format_to_string("MG: ISC_ERASE device %u at block %u", p + 1, b).c_str());
                mark(p);
                any = true;
            }
        if (any) {
            bool ok;
            // By default one address inside the block erases all of it. With page erase on,
            // process_block sends an erase for each chunk instead, with a full erase wait every
            // time.
            if (!page_erase) {
                ok = load_block_address(b);
                if (ok) {
                    m_engine->reset();
                    set_instruction_all(SYM_ERASE);
                    m_engine->send_instruction(IR_RTI_CLOCKS, false);
                    m_engine->delay(ERASE_WAIT_US);
                    ok = ok_or_report(m_engine->flush());
                }
            } else {
                ok = process_block(b, SYM_ERASE, false, nullptr);
            }
            if (!ok)
                return 0;
        }
        report_percent((b + 1) * 100 / 6);
        if (get_user_stop())
            return 0;
    }
    report_percent(100);
    return 1;
}

// Reads blocks 1 to 5 of the devices with a blank-check operation and wants 0xFF throughout. Block
// 0 is not read. A block that no device asks for needs no test here, as process_block returns true
// with nothing marked.
u32 DORV_MOSSGRAVE_ALGORITHM::blank_check(u32 device)
{
    if (m_is_ekp)
        DORV_INTERNAL_ERROR("!m_is_ekp");
    if (device == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_BLANK_CHECK());
    else
        dorv_post(IDORV_PERFORMING_BLANK_CHECK_ON_DEVICE(device + 1));
    for (u32 b = 1; b < 6; ++b) {
        unmark_all();
        for (u32 p = 0; p < m_data.size(); ++p)
            if (of_device(p, device) && possibly_active(p) &&
                ((m_data[p].block_op_mask[0] | m_data[p].block_op_mask[b]) & PGM_OP_BLANK_CHECK)) {
                dorv_debug(2, "%s", dorv_format_to_string("MG: BlankCheck device %u at block %u", p + 1, b).c_str());
                mark(p);
            }
        if (!process_block(b, SYM_READ, true, nullptr))
            return 0;
    }
    return 1;
}

// Programs the blocks from first to last, both included, stopping at the first failure; last is
// held to 5. dsm_operation passes 0, 0 to write just the ICB, because the flash IP writes the
// other blocks.
bool DORV_MOSSGRAVE_ALGORITHM::program_block(u32 device, u32 first, u32 last)
{
    if (m_is_ekp)
        DORV_INTERNAL_ERROR("!m_is_ekp");
    if (device == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_PROGRAM());
    else
        dorv_post(IDORV_PERFORMING_PROGRAM_ON_DEVICE(device + 1));
    bool ok = true;
    for (u32 b = first; ok && b <= last && b < 6; ++b) {
        unmark_all();
        bool any = false;
        for (u32 p = 0; p < m_data.size(); ++p)
            if (of_device(p, device) && possibly_active(p) &&
                ((m_data[p].block_op_mask[0] | m_data[p].block_op_mask[b]) & PGM_OP_PROGRAM)) {
                dorv_debug(2, "%s",
                           dorv_format_to_string("MG: %s device %u at block %u",
                                                 b > 0 ? "ISC_PROGRAM" : "DSM_ICB_PROGRAM", p + 1, b)
                               .c_str());
                mark(p);
                any = true;
            }
        if (any)
            ok = process_block(b, b > 0 ? SYM_ISC_PROGRAM : SYM_DSM_ICB_PROGRAM, false, nullptr);
        if (ok && b == 0) {
            // process_block has unmarked the devices as their blocks ended, so those that got an
            // ICB are marked again for the status check.
            unmark_all();
            for (u32 p = 0; p < m_data.size(); ++p)
                if (of_device(p, device) && possibly_active(p) && (m_data[p].block_op_mask[0] & PGM_OP_PROGRAM))
                    mark(p);
            ok = verify_block(true);
        }
    }
    return ok;
}

// Compares blocks 1 to 5 with the file. A program operation asks for this as much as a verify
// does. read_instruction picks a normal, high-margin or low-margin read; the comparison is the
// same for each.
bool DORV_MOSSGRAVE_ALGORITHM::verify(u32 device, u32 read_instruction)
{
    if (m_is_ekp)
        DORV_INTERNAL_ERROR("!m_is_ekp");
    const char* margin = read_instruction == SYM_READ_HIGH_MARGIN  ? "high-margin "
                         : read_instruction == SYM_READ_LOW_MARGIN ? "low-margin "
                                                                   : "";
    if (device == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_VERIFY(margin));
    else
        dorv_post(IDORV_PERFORMING_VERIFY_ON_DEVICE(margin, device + 1));
    for (u32 b = 1; b < 6; ++b) {
        unmark_all();
        for (u32 p = 0; p < m_data.size(); ++p)
            if (of_device(p, device) && possibly_active(p) &&
                ((m_data[p].block_op_mask[0] | m_data[p].block_op_mask[b]) & (PGM_OP_PROGRAM | PGM_OP_VERIFY))) {
                dorv_debug(2, "%s", dorv_format_to_string("MG: Verify device %u at block %u", p + 1, b).c_str());
                mark(p);
            }
        if (!process_block(b, read_instruction, false, nullptr))
            return false;
    }
    return true;
}

// Reads the flash of one device into a new image and attaches it to the element. Returns the
// device's position, or NO_DEVICE when there is nothing to examine, more than one device asks for
// it, or a step fails.
u32 DORV_MOSSGRAVE_ALGORITHM::exam(u32 device)
{
    if (m_is_ekp)
        DORV_INTERNAL_ERROR("!m_is_ekp");
    if (device == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_EXAMINE());
    else
        dorv_post(IDORV_PERFORMING_EXAMINE_ON_DEVICE(device + 1));
    m_engine->reset();
    unmark_all();
    u32 position = NO_DEVICE, examined = 0;
    u64 size = 0;
    for (u32 p = 0; p < m_data.size(); ++p) {
        if (!of_device(p, device) || !possibly_active(p) || !check_active_device_op(PGM_OP_EXAMINE, p, 0, 5))
            continue;
        u64 end = 0;
        for (u32 b = 0; b < 6; ++b)
            end = std::max<u64>(end, u64{m_data[p].block_start_addr[b]} + m_data[p].block_byte_size[b]);
        dorv_debug(2, "%s", dorv_format_to_string("MG: Examine device %u of size 0x%08X", p + 1,
                                                  static_cast<u32>(end)).c_str());
        if (end == 0)
            continue;
        ++examined;
        position = p;
        size = end;  // sized to the last block's end: the blocks need not start at 0
    }
    if (examined > 1) {
        dorv_post(EDORV_MUTLIPLE_EXAMINE());
        return NO_DEVICE;
    }
    if (examined == 0)
        return NO_DEVICE;
    // The buffer is indexed by flash address and starts as erased flash, so gaps between blocks
    // read as 0xFF. A single block at 0x1000 of 0x800 bytes makes a buffer of 0x1800 bytes whose
    // first 0x1000 stay blank.
    std::vector<u8> buffer(size, 0xFF);
    for (u32 b = 1; b < 6; ++b) {
        if (m_data[position].block_byte_size[b] == 0)
            continue;
        unmark_all();
        mark(position);
        if (!process_block(b, SYM_READ, false, buffer.data() + m_data[position].block_start_addr[b]))
            return NO_DEVICE;
    }
    // Block 0 is not read from the device; its contents are rebuilt in the buffer from the backup
    // ICB, if one is found.
    std::string mapping;
    if (!build_icb_options(mapping, buffer.data(), position))
        return NO_DEVICE;
    if (mapping.empty())
        DORV_INTERNAL_ERROR("flash_mapping.size() > 0");
    // The examined image keeps the option list its ICB was rebuilt with.
    const PGMIO_BITFIELD* old = element_at(position)->get_bitfield();
    const std::vector<PGMIO_ICB_OPTION>* options = old != nullptr ? old->get_icb_options() : nullptr;
    auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
    bitfield->set_device_name(element_at(position)->get_name());
    bitfield->set_data(std::move(buffer), size * 8);
    bitfield->set_flash_mapping_text(mapping);
    // The list belongs to the old bitfield, so it is handed on before set_bitfield puts the new
    // one in its place.
    if (options != nullptr)
        bitfield->set_icb_options(*options);
    element_at(position)->set_bitfield(std::move(bitfield));
    return position;
}

// --- mapping text, backup ICB, speed mode, keys ----------------------------------------------

bool DORV_MOSSGRAVE_ALGORITHM::build_icb_options(std::string& text, u8* image, u32 position) const
{
    if (image == nullptr)
        DORV_INTERNAL_ERROR("data != NULL");
    if (position >= device_chain().size())
        DORV_INTERNAL_ERROR("active < DWORD(this->device_chain().size())");
    const DORV_MOSSGRAVE_FLASH_ROW& row = m_data.at(position);
    auto entry = [](const char* kind, u32 start, u64 bytes) {
        // Lengths are turned into bits: 0x8000 bytes are written as 00040000.
        return dorv_format_to_string("%s %.08X %.08X;", kind, start, static_cast<u32>(bytes * 8));
    };
    // Gives the start of the first block in the range that exists, or 0 when none does, which add
    // then refuses.
    auto first_start = [&row](u32 from, u32 to) {
        for (u32 b = from; b <= to; ++b)
            if (row.block_byte_size[b] > 0)
                return row.block_start_addr[b];
        return 0u;
    };
    auto sum = [&row](u32 from, u32 to) {
        u64 s = 0;
        for (u32 b = from; b <= to; ++b)
            s += row.block_byte_size[b];
        return s;
    };
    // The device's layout or option list decides what is written: a misfit is the
    // device data's fault, reported, not a crash.
    auto refuse = [position](const std::string& why) {
        dorv_post(EDORV_PROCESSING_ERROR(
            dorv_format_to_string("can't map the examined flash of device %u: %s", position + 1, why.c_str())
                .c_str()));
        return false;
    };
    std::string out = entry("bICB", row.block_start_addr[0], row.block_byte_size[0]);
    auto add = [&out, &entry, &refuse](const char* kind, u32 start, u64 bytes) {
        // The length must fit 32 bits once it is in bits. The message skips the first letter of
        // the kind, so mCFM0 is named as CFM0. The ICB entry above does not go through this test.
        if (start == 0 || bytes == 0 || bytes * 8 > 0xFFFFFFFFull)
            return refuse(dorv_format_to_string("its %s area would start at 0x%08X with %llu bytes", kind + 1, start,
                                                static_cast<unsigned long long>(bytes)));
        out += entry(kind, start, bytes);
        return true;
    };

    u32 backup_block = 0;
    // Looks from block 5 down to 3 and takes the first intact backup.
    for (u32 b : {5u, 4u, 3u}) {
        if (row.block_byte_size[b] >= BACKUP_ICB_BYTES && backup_icb_intact(image + row.block_start_addr[b])) {
            dorv_debug(2, "%s",
                       dorv_format_to_string("MG: Found backup ICB of device %u at block %u", position + 1, b).c_str());
            backup_block = b;
            break;
        }
    }
    // Without a backup nothing tells how the blocks are shared out, so blocks 3 to 5 are taken as
    // CFM0 and 1 to 2 as UFM, and the ICB area of the image stays as it is.
    if (backup_block == 0) {
        if (!add("mCFM0", first_start(3, 5), sum(3, 5)) || !add("tUFM", first_start(1, 2), sum(1, 2)))
            return false;
        text = out;
        return true;
    }

    // The image's own list (a file may carry it), else the device's.
    const PGM_CHAIN_ELEMENT& element = *element_at(position);
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    const std::vector<PGMIO_ICB_OPTION>* options = bitfield != nullptr ? bitfield->get_icb_options() : nullptr;
    if (options == nullptr)
        options = flash_constants(element)->get_icb_option_list();
    if (options == nullptr)
        return refuse("its device has no ICB option list");
    std::string reason;
    if (!pgmio_check_icb_option_list(*options, reason))
        return refuse(reason);

    // The 64 backup bits are the odd bytes 1, 3, .., 15, each least significant bit first.
    const u8* backup = image + row.block_start_addr[backup_block];
    // Bit 10, for example, is bit 2 of byte 3: 10 / 8 is 1, the odd byte of pair 1 is byte 3, and
    // 10 % 8 is 2.
    auto backup_bit = [backup](u32 j) { return ((backup[2 * (j / 8) + 1] >> (j % 8)) & 1u) != 0; };
    const u64 icb_bits = u64{row.block_byte_size[0]} * 8;
    // The ICB starts erased and the options only clear bits in it, so a bit that no option touches
    // stays 1.
    std::vector<u8> icb(row.block_byte_size[0], 0xFF);
    auto clear = [&icb](u32 bit) { icb[bit / 8] = static_cast<u8>(icb[bit / 8] & ~(1u << (bit % 8))); };
    u32 cfm_add = 0;
    bool dual_image = false;
    for (const PGMIO_ICB_OPTION& o : *options) {
        // Checked before the bits are cleared, so the indexing below stays inside icb. The sum is
        // taken in 64 bits so that it can't wrap.
        if (u64{o.icb_addr} + o.icb_bits > icb_bits)
            return refuse(dorv_format_to_string("ICB option type %u reaches bit %llu of an ICB of %llu bits", o.type,
                                                static_cast<unsigned long long>(u64{o.icb_addr} + o.icb_bits),
                                                static_cast<unsigned long long>(icb_bits)));
        switch (pgmio_icb_kind(o.type)) {
        case PGMIO_ICB_KIND::PLAIN:
            if (!o.keep)
                for (u32 k = 0; k < o.icb_bits; ++k)
                    clear(o.icb_addr + k);
            break;
        // Each backup bit is carried over to the ICB. For the CFM_ADD option the bits are also
        // gathered into a number, lowest first, so only the second bit set gives 2.
        case PGMIO_ICB_KIND::COPY:
            for (u32 k = 0; k < o.icb_bits; ++k) {
                if (!backup_bit(o.backup_addr + k))
                    clear(o.icb_addr + k);
                else if (o.type == PGMIO_ICB_TYPE_CFM_ADD)
                    cfm_add |= 1u << k;
            }
            break;
        // One backup bit stands for a whole 32-bit word here: set, it puts DONE_WORD into the ICB;
        // clear, it leaves those bits erased.
        case PGMIO_ICB_KIND::PATTERN:
            if (backup_bit(o.backup_addr))
                for (u32 k = 0; k < 32; ++k)
                    if (((DONE_WORD >> k) & 1u) == 0)
                        clear(o.icb_addr + k);
            break;
        case PGMIO_ICB_KIND::FLAG:
            if (!backup_bit(o.backup_addr))
                clear(o.icb_addr);
            else if (o.type == PGMIO_ICB_TYPE_DUAL_IMAGE)
                dual_image = true;
            break;
        case PGMIO_ICB_KIND::UNSUPPORTED:
            return refuse(dorv_format_to_string("ICB option type %u is not supported", o.type));
        }
    }
    // ICB bit i lands on image bit 31 - (i mod 32) of its 32-bit word.
    u8* area = image + row.block_start_addr[0];
    for (u64 i = 0; i < icb_bits; ++i)
        if (((icb[i / 8] >> (i % 8)) & 1u) == 0) {
            // Bit 0 goes to image bit 31, which is bit 7 of byte 3, and bit 33 goes to 32 + 31 - 1
            // = 62, which is bit 6 of byte 7.
            const u64 bit = (i / 32) * 32 + 31 - (i % 32);
            area[bit / 8] = static_cast<u8>(area[bit / 8] & ~(1u << (bit % 8)));
        }

    bool ok;
    // With two images block 5 is CFM0 and blocks 3 and 4 together are CFM1, so all three have to
    // exist. The chain of && stops at the first refused area, so one message is posted.
    if (dual_image) {
        for (u32 b : {3u, 4u, 5u})
            if (row.block_byte_size[b] == 0 || row.block_start_addr[b] == 0)
                return refuse("its backup ICB asks for two images, but a configuration block is missing");
        ok = add("mCFM0", row.block_start_addr[5], row.block_byte_size[5]) &&
             add("mCFM1", row.block_start_addr[3], sum(3, 4)) && add("tUFM", first_start(1, 2), sum(1, 2));
    } else {
        if (cfm_add > 3)
            return refuse(dorv_format_to_string("its backup ICB gives CFM_ADD %u", cfm_add));
        // f is the first block of CFM0, and the blocks below it are UFM. CFM_ADD 0 gives f = 4, so
        // CFM0 is blocks 4 and 5; 1 gives f = 5, block 5 alone; 2 and 3 give f = 3, blocks 3 to 5.
        const u32 f = (cfm_add & 2u) != 0 ? 3 : 4 + (cfm_add & 1u);
        ok = add("mCFM0", first_start(f, 5), sum(f, 5)) && add("tUFM", first_start(1, f - 1), sum(1, f - 1));
    }
    if (ok)
        text = out;
    return ok;
}

// Decides whether a device may keep its ICB in a partial update: the backup ICB in the file has to
// equal the one in flash. If not, the update becomes a full one. The device must be the only one
// marked, as the scans go to all marked devices.
bool DORV_MOSSGRAVE_ALGORITHM::check_icb_backup_block(u32 position)
{
    PGM_CHAIN_ELEMENT* element = element_at(position);
    if (element == nullptr)
        DORV_INTERNAL_ERROR("element != NULL");
    DORV_MOSSGRAVE_FLASH_ROW& row = m_data[position];
    const u8* image = image_of(position);
    const PGMIO_BITFIELD* bitfield = element->get_bitfield();
    bool matches = false;
    // With a second file the device's contents are not the first file's alone: no partial update.
    if (image != nullptr && element->get_second_file_path().empty() && bitfield->get_option(BACKUP_CHECK_OPTION) != 0) {
        // The first block with an intact backup in the file decides; once its flash copy has been
        // read, lower blocks are not tried. The file size is tested before the backup is looked
        // at, so the check stays inside the image.
        for (u32 b : {5u, 4u, 3u}) {
            if (row.block_byte_size[b] < BACKUP_ICB_BYTES ||
                u64{row.block_start_addr[b]} + BACKUP_ICB_BYTES > bitfield->get_byte_size() ||
                !backup_icb_intact(image + row.block_start_addr[b]))
                continue;
            row.address = row.block_start_addr[b];
            if (!load_address())
                break;
            m_engine->reset();
            set_instruction_all(SYM_READ);
            m_engine->send_instruction(IR_RTI_CLOCKS, false);
            u8 read[BACKUP_ICB_BYTES] = {};
            for (u32 k = 0; k < 4; ++k) {
                m_engine->set_dr_read_access_ptr(position, 32, read + 4 * k);
                m_engine->send_dr(1);
            }
            const bool scanned = ok_or_report(m_engine->flush());
            // read is a local array, so the engine must not keep a pointer to it after this.
            m_engine->set_dr_read_access_ptr(position, 0, nullptr);
            matches = scanned && std::memcmp(read, image + row.block_start_addr[b], BACKUP_ICB_BYTES) == 0;
            break;
        }
    }
    if (!matches) {
        dorv_post(WDORV_ENFORCE_FULLCHIP_OPERATION(position + 1));
        // Setting entry 0 as well sends the device down the whole-device path, with DSM_CLEAR, a
        // new ICB and new done words. This has to happen before erase, which chooses its path by
        // that entry.
        for (u32 b = 0; b < 6; ++b)
            row.block_op_mask[b] |= OP_ERASE_OR_PROGRAM;
    }
    return matches;
}

void DORV_MOSSGRAVE_ALGORITHM::check_icb_backup()
{
    if (m_is_ekp)
        DORV_INTERNAL_ERROR("!m_is_ekp");
    unmark_all();
    for (u32 p = 0; p < m_data.size(); ++p) {
        // Looks only at partial updates: devices that program some block but not the device as a
        // whole. The rest have their ICB rewritten in any case.
        if (!possibly_active(p) || (m_data[p].block_op_mask[0] & PGM_OP_PROGRAM) ||
            !check_active_device_op(PGM_OP_PROGRAM, p, 0, 5))
            continue;
        mark(p);
        check_icb_backup_block(p);
        m_marked[p] = false;
    }
}

// Tells whether the run can use the flash IP instead of direct JTAG. The decision holds for the
// whole chain, so one device without a helper image keeps every device on the direct way. It reads
// the rows and ISP flags, so init has to run first.
bool DORV_MOSSGRAVE_ALGORITHM::check_pof_speedmode()
{
    if (m_is_ekp || m_realtime_isp || m_isp_clamp_used)
        return false;
    if (check_active_device_op(PGM_OP_EXAMINE, ALL_DEVICES, 0, 5))
        return false;
    if (!cfg_is_on("PGM_ZELM10_POF_SPEEDMODE", true))
        return false;
    // An erase with no program, verify or blank check beside it stays on the direct way.
    if (check_active_device_op(PGM_OP_ERASE, ALL_DEVICES, 0, 5) &&
        !check_active_device_op(PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_BLANK_CHECK, ALL_DEVICES, 0, 5))
        return false;
    for (u32 p = 0; p < device_chain().size(); ++p) {
        if (!possibly_active(p))
            continue;
        PGM_CHAIN_ELEMENT* element = element_at(p);
        FIO_PATH path;
        if (element == nullptr || !element->get_pof_speedmode_image(element->get_device(), path))
            return false;
    }
    return true;
}

// Two hub errors have messages of their own and the rest are posted by number; SLD_OK posts
// nothing.
void DORV_MOSSGRAVE_ALGORITHM::report_hub_error(i32 result)
{
    if (result == SLD_ERR_UNKNOWN_HARDWARE)
        dorv_post(EDORV_UNKNOWN_HARDWARE());
    else if (result == SLD_ERR_CHAIN_IN_USE)
        dorv_post(EDORV_CHAIN_IN_USE());
    else if (result != SLD_OK)
        dorv_post(EDORV_UNEXPECTED_ERROR(static_cast<u32>(result)));
}

// Does the part that the flash IP is not used for: enters ISP with the given instruction, clears
// the device if asked, writes its ICB and done words if asked, and leaves ISP. The position must
// be open on entry and is closed on return, so another step needs reopen_position first.
bool DORV_MOSSGRAVE_ALGORITHM::dsm_operation(u32 position, u32 entry, bool clear, bool program)
{
    if (entry != SYM_BGP_ENABLE && entry != SYM_ENABLE_ISP)
        DORV_INTERNAL_ERROR("instr == BGP_ENABLE || instr == ENABLE_ISP");
    unmark_all();
    mark(position);
    m_engine->reset();
    set_instruction_all(entry);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    m_engine->delay(REALTIME_ISP_WAIT_US);
    bool ok = ok_or_report(m_engine->flush());
    m_isp_entered = ok;
    if (ok && clear) {
        dorv_debug(2, "%s", dorv_format_to_string("MG IP: DSM_CLEAR device %u", position + 1).c_str());
        ok = dsm_clear(false, false, position);
    }
    if (ok && program) {
        dorv_debug(2, "%s", dorv_format_to_string("MG IP: DSM_PROGRAM device %u", position + 1).c_str());
        ok = program_block(position, 0, 0);
        // program_block has used up the marks, so the device is marked again for the done words.
        unmark_all();
        mark(position);
        ok = ok && program_done_word(0) && program_done_word(1);
    }
    // The device leaves ISP whatever happened.
    unmark_all();
    mark(position);
    m_engine->reset();
    set_instruction_all(entry == SYM_BGP_ENABLE ? SYM_BGP_EXIT : SYM_EXIT_ISP);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    const bool left = ok_or_report(m_engine->flush());
    // The flag stays set when the exit scan failed, so step_elements still tries to take the
    // device out.
    if (left)
        m_isp_entered = false;
    m_engine->close_scx_devices(position);
    // A good program with a failed exit counts as a failure, as the device may still be in ISP.
    return ok && left;
}

bool DORV_MOSSGRAVE_ALGORITHM::reopen_position(u32 position)
{
    m_engine->setup_element(position, element_at(position)->get_family(), 0);
    return ok_or_report(m_engine->open_scx_devices(position));
}

// Finds the flash IP's node in the device's debug hub. With keep_open false this is just a test
// that the loaded image holds the IP, and the handles are closed again; otherwise the caller has
// to unlock and close the node, then close the hub, as is done here.
bool DORV_MOSSGRAVE_ALGORITHM::open_flash_ip(u32 position, bool keep_open, u32* hub, u32* node,
                                            const char* debug_format)
{
    const i32 result = JAPI::open_sld_node(chain_handle(), hub, node, position,
                                           static_cast<u32>(device_chain().size()), FLASH_IP_NODE_ID, true, true);
    dorv_debug(2, "%s", dorv_format_to_string(debug_format, position + 1, result == 0 ? 1 : 0).c_str());
    if (result == SLD_ERR_NODE_NOT_FOUND || result == SLD_ERR_NO_HUB) {
        dorv_post(EDORV_DEVICE_SLD_ERROR(position + 1));
        return false;
    }
    if (result != SLD_OK) {
        report_hub_error(result);
        return false;
    }
    if (!keep_open) {
        sld_node_unlock(*node);
        sld_node_close(*node);
        sld_hub_close(*hub);
    }
    return true;
}

// Queues a status read without sending it: the capture holds nothing useful until the next flush
// and must not be resized or freed before then. Two memories and a 10-bit counter make 10 + 3 * 2
// = 16 bits, so 2 bytes.
i32 DORV_MOSSGRAVE_ALGORITHM::queue_ip_status(u32 node, std::vector<u8>& capture, u32 memory_count,
                                               u32 counter_bits)
{
    capture.assign((counter_bits + 3 * memory_count + 7) / 8, 0);
    i32 result = sld_node_access_ir(node, IP_STATUS, nullptr, 0);
    if (result == SLD_OK)
        result = sld_node_access_dr(node, counter_bits + 3 * memory_count, nullptr, capture.data(), 0);
    return result;
}

// Splits a status capture: three bits per memory come first, then the counter of finished bursts.
// With two memories the counter starts at bit 6. A memory value of 4 or more is a failure; the
// counter is set even then, so the caller must test the result as well.
bool DORV_MOSSGRAVE_ALGORITHM::decode_ip_status(const std::vector<u8>& capture, u32* counter, u32 memory_count,
                                                u32 counter_bits) const
{
    auto bits_at = [&capture](u32 from, u32 n) {
        u32 v = 0;
        for (u32 i = 0; i < n; ++i)
            if ((capture[(from + i) / 8] >> ((from + i) % 8)) & 1u)
                v |= 1u << i;
        return v;
    };
    bool good = true;
    for (u32 slot = 0; slot < memory_count; ++slot) {
        const u32 value = bits_at(3 * slot, 3);
        if (value >= 4) {
            dorv_debug(2, "%s", dorv_format_to_string("MG IP status at memory index %u fail: %u", slot, value).c_str());
            good = false;
        }
    }
    *counter = bits_at(3 * memory_count, counter_bits);
    return good;
}

// Reads the status with a flush of its own. Both a hub error and a bad memory status give false;
// only the first sets hub_error, so a caller that has set it to SLD_OK beforehand can tell them
// apart.
bool DORV_MOSSGRAVE_ALGORITHM::read_ip_status(u32 node, u32* counter, u32 memory_count, u32 counter_bits,
                                             i32* hub_error)
{
    SLD_CAPTURE_SCOPE pending_captures(node);  // nothing queued here outlives the call
    std::vector<u8> capture;
    i32 result = queue_ip_status(node, capture, memory_count, counter_bits);
    if (result == SLD_OK)
        result = sld_node_flush(node);
    if (result != SLD_OK) {
        if (hub_error != nullptr)
            *hub_error = result;
        return false;
    }
    return decode_ip_status(capture, counter, memory_count, counter_bits);
}

// Runs one operation over one block through the flash IP. The data goes out in bursts of the IP's
// memory depth, up to memory_count of them under way at a time, and the status counter tells how
// many are finished. False without a message means a bad status, a device that stayed busy or a
// user stop; speedmode_blocks then decides whether to try again.
bool DORV_MOSSGRAVE_ALGORITHM::flash_block_operation(u32 node, u32 position, u32 block, u32 memory_count,
                                                    u32 depth_exponent, u32 total_words, u32 progress_base,
                                                    u32 operation)
{
    SLD_CAPTURE_SCOPE pending_captures(node);  // nothing queued here outlives the call
    PGM_CHAIN_ELEMENT* element = element_at(position);
    if (element == nullptr)
        DORV_INTERNAL_ERROR("element != NULL");
    if ((operation & 0xF0) != 0)
        DORV_INTERNAL_ERROR("(operation & 0xF0) == 0");
    if ((operation & 0x0F) == 0)
        DORV_INTERNAL_ERROR("(operation & 0x0F) != 0");
    if (block == 0 || block > 5)
        DORV_INTERNAL_ERROR("block_index > 0 && block_index <= DWORD(PGM_FLASH_BLOCK_CFM0)");
    const DORV_MOSSGRAVE_FLASH_ROW& row = m_data.at(position);
    const u32 block_bytes = row.block_byte_size[block];
    if (block_bytes == 0 || block_bytes % 4 != 0)
        DORV_INTERNAL_ERROR("BLOCK_BYTE_SIZE > 0 && ((BLOCK_BYTE_SIZE % 4) == 0)");
    const u32 depth = 1u << depth_exponent;
    if ((block_bytes / 4) % depth != 0)
        DORV_INTERNAL_ERROR("(BLOCK_UINT_SIZE % MEMORY_UINT_SIZE) == 0");
    // A block of 0x8000 bytes is 8192 words, so with an exponent of 10, 1024 words a burst, it
    // takes 8 bursts.
    const u32 bursts = block_bytes / 4 / depth;
    const bool with_data = (operation & (IP_OP_PROGRAM | IP_OP_VERIFY)) != 0;
    const u8* image = image_of(position);
    const PGMIO_BITFIELD* bitfield = element->get_bitfield();
    // The block's data comes from the element's file: one too short for the block is refused.
    if (with_data && (image == nullptr || bitfield == nullptr ||
                      u64{row.block_start_addr[block]} + block_bytes > bitfield->get_byte_size())) {
        dorv_post(EDORV_PROCESSING_ERROR(
            dorv_format_to_string("the file of device %u holds no data for flash block %u", position + 1, block)
                .c_str()));
        return false;
    }
    // Zeros programming sends zeros; the host's image stays as it is.
    const std::vector<u8> zeros(m_zeros ? depth * 4 : 0, 0);
    auto failed = [this](i32 result) {
        report_hub_error(result);
        return false;
    };

    // The counter counts bursts, so it gets narrower as they get deeper: an exponent of 10 leaves
    // 10 bits, 15 leaves 5.
    const u32 counter_bits = 20 - depth_exponent;
    // Each status read travels in the flush of what came before it (the start, a batch
    // of bursts, a busy poll): one round trip per batch.
    std::vector<u8> status;
    const u8 op = static_cast<u8>(operation);
    // The reset comes first so that the counter begins anew for this block, as sent does here;
    // then the operation bits are set and the first status is read in the same flush.
    i32 result = sld_node_access_ir(node, IP_RESET, nullptr, 0);
    if (result == SLD_OK)
        result = sld_node_rti(node, 50);
    if (result == SLD_OK)
        result = sld_node_access_ir(node, IP_OPERATION, nullptr, 0);
    if (result == SLD_OK)
        result = sld_node_access_dr(node, 4, &op, nullptr, 0);
    if (result == SLD_OK)
        result = queue_ip_status(node, status, memory_count, counter_bits);
    if (result == SLD_OK)
        result = sld_node_flush(node);
    if (result != SLD_OK)
        return failed(result);

    // Progress is a share of the whole device's bursts, with progress_base added for where the
    // block lies.
    const u32 all_bursts = depth == 0 ? 0 : total_words / depth;
    std::vector<u32> addresses(memory_count);
    u32 word_address = row.block_start_addr[block] / 4;
    u32 sent = 0, bad_reads = 0, busy_polls = 0;
    // The single bit scanned for a burst without data, as an erase or blank check takes nothing
    // from the file. Its value is 0.
    const u8 one = 0;
    // True while status holds an answer that has not been looked at yet. When it is false the loop
    // reads the status anew, as it does after a bad one.
    bool have_status = true;
    for (;;) {
        u32 done = 0;
        bool good;
        if (have_status) {
            good = decode_ip_status(status, &done, memory_count, counter_bits);
        } else {
            i32 hub_error = SLD_OK;
            good = read_ip_status(node, &done, memory_count, counter_bits, &hub_error);
            if (hub_error != SLD_OK)
                return failed(hub_error);
        }
        have_status = false;
        // The counter is believed only if it fits what was sent: with two memories and 5 bursts
        // sent, 3, 4 or 5 may be finished. Another value is read again, and the fourth bad reading
        // in a row gives up.
        if (!good || done > sent || sent > done + memory_count) {
            dorv_debug(2, "%s",
                       dorv_format_to_string("MG IP: Device %u status fail iteration %u", position + 1, bad_reads)
                           .c_str());
            if (++bad_reads >= 4)
                return false;
            continue;
        }
        bad_reads = 0;
        if (done == bursts && sent == bursts)
            return true;
        if (sent - done < memory_count && sent < bursts) {
            // Fills the memories that are free without going past the block: with two memories, 5
            // of 8 bursts sent and 4 finished, min(4 + 2 - 5, 8 - 5) = 1 more goes out. Each burst
            // of a batch has its own address slot, so one queued scan does not overwrite another's
            // value.
            const u32 n = std::min(done + memory_count - sent, bursts - sent);
            for (u32 k = 0; k < n && result == SLD_OK; ++k) {
                addresses[k] = word_address;
                result = sld_node_access_ir(node, IP_ADDRESS, nullptr, 0);
                if (result == SLD_OK)
                    result = sld_node_access_dr(node, ADDRESS_BITS, &addresses[k], nullptr, 0);
                if (result == SLD_OK)
                    result = sld_node_access_ir(node, IP_BURST, nullptr, 0);
                if (result == SLD_OK)
                    result = with_data ? sld_node_access_dr(node, depth * 32,
                                                            m_zeros ? zeros.data() : image + u64{word_address} * 4,
                                                            nullptr, 0)
                                       : sld_node_access_dr(node, 1, &one, nullptr, 0);
                // Gives the IP 32 clocks for each word of the burst, 32768 for an exponent of 10.
                if (result == SLD_OK)
                    result = sld_node_rti(node, 32u << depth_exponent);
                word_address += depth;
                ++sent;
            }
            if (result == SLD_OK)
                result = queue_ip_status(node, status, memory_count, counter_bits);
            if (result == SLD_OK)
                result = sld_node_flush(node);
            if (result != SLD_OK)
                return failed(result);
            have_status = true;
            if (all_bursts > 0)
                report_percent(static_cast<u32>(u64{sent} * 100 / all_bursts) + progress_base);
            if (get_user_stop())
                return false;
            continue;
        }
        // Reached when all memories are in use or the last burst is out. The watch starts at the
        // first busy poll, so it measures the waiting and not the sending.
        if (busy_polls++ == 0)
            m_block_watch.restart();
        if (busy_polls > MAX_BUSY_POLLS) {
            dorv_debug(2, "%s",
                       dorv_format_to_string("MG IP: Device %u stays busy at block %u", position + 1, block).c_str());
            // Tells speedmode_blocks that this try failed by waiting, which it reports only if the
            // last try ends the same way.
            m_block_stayed_busy = true;
            return false;
        }
        // Gives the IP time between polls with idle clocks and short sleeps, in three rounds, and
        // then queues the status read behind them.
        result = sld_node_access_ir(node, IP_NOP, nullptr, 0);
        for (u32 k = 0; k < 3 && result == SLD_OK; ++k) {
            result = sld_node_flush(node);
            thr_sleep(2);
            if (result == SLD_OK)
                result = sld_node_rti(node, 20000);
        }
        if (result == SLD_OK)
            result = queue_ip_status(node, status, memory_count, counter_bits);
        if (result == SLD_OK)
            result = sld_node_flush(node);
        if (result != SLD_OK)
            return failed(result);
        have_status = true;
        if (get_user_stop())
            return false;
    }
}

// Asks the flash IP for its memory count and depth, then runs each block's operations through it.
// The node must be open, and the whole-device clear must already be done, as an erase is not asked
// for again there. Stops at the first block that fails three times.
bool DORV_MOSSGRAVE_ALGORITHM::speedmode_blocks(u32 position, u32 node)
{
    SLD_CAPTURE_SCOPE pending_captures(node);  // nothing queued here outlives the call
    u8 parameters[4] = {};
    i32 result = sld_node_access_ir(node, IP_RESET, nullptr, 0);
    if (result == SLD_OK)
        result = sld_node_access_ir(node, IP_PARAMETERS, nullptr, 0);
    if (result == SLD_OK)
        result = sld_node_access_dr(node, 32, nullptr, parameters, 0);
    if (result == SLD_OK)
        result = sld_node_flush(node);
    if (result != SLD_OK) {
        report_hub_error(result);
        return false;
    }
    // The first byte is the number of memories, the second the depth as a power of two. An
    // exponent above 15 is refused below, so the later shifts and the counter width stay in range.
    const u32 count = parameters[0];
    const u32 exponent = parameters[1];
    dorv_debug(2, "%s",
               dorv_format_to_string("MG IP: Device %u: Memory Count %u, Memory Depth %u", position + 1, count,
                                     exponent < 32 ? 1u << exponent : 0u)
                   .c_str());
    if (count == 0 || exponent > 15) {
        dorv_post(EDORV_PROCESSING_ERROR(
            dorv_format_to_string("the flash IP of device %u reports %u memories of 2^%u words", position + 1, count,
                                  exponent)
                .c_str()));
        return false;
    }
    DORV_MOSSGRAVE_FLASH_ROW& row = m_data[position];
    u64 total = 0;
    for (u32 b = 0; b < 6; ++b)
        total += row.block_byte_size[b];
    // The burst depth is the IP's to say: one that does not divide a block is refused.
    for (u32 b = 1; b < 6; ++b)
        if (row.block_op_mask[b] != 0 && (row.block_byte_size[b] / 4) % (1u << exponent) != 0) {
            dorv_post(EDORV_PROCESSING_ERROR(
                dorv_format_to_string("the flash IP of device %u works in bursts of %u words, which do not divide "
                                      "block %u (%u words)",
                                      position + 1, 1u << exponent, b, row.block_byte_size[b] / 4)
                    .c_str()));
            return false;
        }
    for (u32 b = 1; b < 6; ++b) {
        if (row.block_byte_size[b] == 0)
            continue;
        const u32 mask = row.block_op_mask[b];
        // A block is erased here only if the device was not cleared as a whole, and a program
        // always brings a verify with it. A partial program gives 1 + 4 + 8 = 13, a full one 4 + 8
        // = 12.
        u32 operation = ((mask & OP_ERASE_OR_PROGRAM) != 0 && (row.block_op_mask[0] & OP_ERASE_OR_PROGRAM) == 0
                             ? IP_OP_ERASE
                             : 0) |
                        ((mask & PGM_OP_BLANK_CHECK) ? IP_OP_BLANK : 0) | ((mask & PGM_OP_PROGRAM) ? IP_OP_PROGRAM : 0) |
                        ((mask & (PGM_OP_PROGRAM | PGM_OP_VERIFY)) ? IP_OP_VERIFY : 0);
        // Blocks a partial update leaves alone ask for nothing.
        if (operation == 0)
            continue;
        bool ok = false;
        for (u32 attempt = 0; attempt < 3 && !ok; ++attempt) {
            dorv_debug(2, "%s",
                       dorv_format_to_string("MG IP: Device %u: Block %u operation e%u b%u p%u v%u - retry %u",
                                             position + 1, b, operation & 1, (operation >> 1) & 1,
                                             (operation >> 2) & 1, (operation >> 3) & 1, attempt)
                           .c_str());
            const u32 base = total == 0 ? 0 : static_cast<u32>(u64{row.block_start_addr[b]} * 100 / total);
            // Cleared before each try, so the busy report speaks of the last one.
            m_block_stayed_busy = false;
            ok = flash_block_operation(node, position, b, count, exponent, static_cast<u32>(total / 4), base,
                                       operation);
            if (!ok && get_user_stop())
                return false;
            if (!ok && (operation & IP_OP_PROGRAM))
                operation |= IP_OP_ERASE;
        }
        if (!ok) {
            // The message names one step, with program before verify, blank check and erase.
            const char* what = (operation & IP_OP_PROGRAM)  ? "Program"
                               : (operation & IP_OP_VERIFY) ? "Verify"
                               : (operation & IP_OP_BLANK)  ? "Blank-Check"
                                                            : "Erase";
            // Once, after the last try: which device stayed busy, in which step, how long.
            if (m_block_stayed_busy && !get_user_stop()) {
                const PGM_CHAIN_ELEMENT* e = element_at(position);
                m_block_watch.report(e != nullptr ? e->get_name() : std::string("the flash IP"), position + 1,
                                     dorv_format_to_string("%s of flash block %u", lower(what).c_str(), b));
            }
            dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE(what, position + 1));
            return false;
        }
        if (get_user_stop())
            return false;
    }
    return true;
}

// Takes one device through the whole flash IP way: load the helper image, see that the IP answers,
// clear the device and write its ICB in real-time ISP, run the blocks, then go in and out of ISP
// once more. The stop is asked for between these steps because each of them can take long.
bool DORV_MOSSGRAVE_ALGORITHM::load_speedmode_position(u32 p)
{
    PGM_CHAIN_ELEMENT* element = element_at(p);
    FIO_PATH path;
    if (!element->get_pof_speedmode_image(element->get_device(), path))
        DORV_INTERNAL_ERROR("PGM_CHAIN_ELEMENT::get_pof_speedmode_image(element->get_device(), filepath)");
    unsigned int meter = 0, status = 0;
    // The configuration runs on a programmer of its own, which this run's stop does not reach.
    if (get_user_stop())
        return false;
    if (!dorv_program_device_in_chain(m_hardware_id, p, path.text().c_str(), &meter, -1, &status) ||
        get_user_stop())
        return false;
    // This first open only proves that the image runs and has the IP. The node is closed at once
    // because the next step needs the device open for plain JTAG.
    u32 hub = 0, node = 0;
    if (!open_flash_ip(p, false, &hub, &node, "MG IP: Device %u: First detection %u ") || get_user_stop())
        return false;
    if (!reopen_position(p))
        return false;
    DORV_MOSSGRAVE_FLASH_ROW& row = m_data[p];
    // The configuration rewrote the flash's identification words: a partial update
    // can no longer keep the rest of the device.
    if ((status & 1u) != 0 && (row.block_op_mask[0] & PGM_OP_PROGRAM) == 0 &&
        check_active_device_op(PGM_OP_PROGRAM, p, 0, 5)) {
        dorv_post(WDORV_ENFORCE_FULLCHIP_OPERATION(p + 1));
        for (u32 b = 0; b < 6; ++b)
            row.block_op_mask[b] |= OP_ERASE_OR_PROGRAM;
    }
    if (!dsm_operation(p, SYM_BGP_ENABLE, (row.block_op_mask[0] & OP_ERASE_OR_PROGRAM) != 0,
                       (row.block_op_mask[0] & PGM_OP_PROGRAM) != 0) ||
        get_user_stop())
        return false;
    bool blocks_ok = false;
    // The ICB and done words are written before the blocks, so a block failure leaves a device
    // that looks finished; the clear in the last step takes care of that.
    if (open_flash_ip(p, true, &hub, &node, "MG IP: Device %u: Second detection %u")) {
        blocks_ok = speedmode_blocks(p, node);
        sld_node_unlock(node);
        sld_node_close(node);
        sld_hub_close(hub);
    }
    // Back through ISP: a failed program leaves no partial configuration behind.
    const bool left = reopen_position(p) &&
                      dsm_operation(p, SYM_ENABLE_ISP, !blocks_ok && (row.block_op_mask[0] & PGM_OP_PROGRAM) != 0,
                                    false);
    return blocks_ok && left;
}

// Runs the flash IP way for the selected devices, one after another, and stops at the first
// failure. The engine's devices are closed first because the helper image is loaded by another
// programmer that needs the chain.
bool DORV_MOSSGRAVE_ALGORITHM::load_speedmode_image(u32 device)
{
    if (!m_engine)
        return false;
    m_engine->close_scx_devices(JAPI_ENGINE::ALL);
    unmark_all();
    bool ok = true;
    for (u32 p = 0; ok && p < device_chain().size(); ++p) {
        if (!of_device(p, device) || !possibly_active(p))
            continue;
        ok = load_speedmode_position(p);
        unmark_all();
        if (ok && get_user_stop())
            ok = false;
    }
    return ok;
}

// Writes one half of the key, four words, after a single instruction load; the address must have
// been loaded before. Words A are key bytes 0 to 15, words B bytes 16 to 31.
bool DORV_MOSSGRAVE_ALGORITHM::program_key_words(u32 instruction, bool words_b)
{
    m_engine->reset();
    set_instruction_all(instruction);
    set_dr_all(32, 0, 0, 0);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    for (u32 k = 0; k < KEY_WORDS; ++k) {
        for (u32 p = 0; p < m_marked.size(); ++p) {
            if (!m_marked[p])
                continue;
            const PGMIO_BITFIELD* bitfield = element_at(p)->get_bitfield();
            const u8* key = bitfield != nullptr ? bitfield->get_key_data_base_address() : nullptr;
            // Asks for both halves, 2 * 4 * 32 = 256 bits, even when only A is written, so a short
            // key is refused before the first half goes into a device.
            if (key == nullptr || bitfield->get_n_key_bits() < 2 * KEY_WORDS * 32) {
                dorv_post(EDORV_PROCESSING_ERROR(
                    dorv_format_to_string("the file of device %u holds no complete key", p + 1).c_str()));
                return false;
            }
            // Word 1 of B, for example, is at byte 4 * (1 + 4) = 20.
            std::memcpy(m_engine->get_element_write_dr_data(p), key + 4 * (k + (words_b ? KEY_WORDS : 0)), 4);
        }
        m_engine->send_dr(3);
        m_engine->delay(PROGRAM_WAIT_US);
    }
    return ok_or_report(m_engine->flush());
}

// Reads words A back from the address loaded just before and compares them with the file. The key
// pointer needs no test, as program_key_words has refused devices without a whole key. Words B are
// not read back; their step ends with a status check instead.
bool DORV_MOSSGRAVE_ALGORITHM::verify_key_words_a()
{
    m_engine->reset();
    set_instruction_all(SYM_READ);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    std::vector<std::vector<u8>> read(m_marked.size());
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (m_marked[p])
            read[p].assign(4 * KEY_WORDS, 0);
    for (u32 k = 0; k < KEY_WORDS; ++k) {
        for (u32 p = 0; p < m_marked.size(); ++p)
            if (m_marked[p])
                m_engine->set_dr_read_access_ptr(p, 32, read[p].data() + 4 * k);
        m_engine->send_dr(3);
    }
    const bool ok = ok_or_report(m_engine->flush());
    // The buffers are local, so the engine's pointers to them are dropped on the failing path too.
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (m_marked[p])
            m_engine->set_dr_read_access_ptr(p, 0, nullptr);
    if (!ok)
        return false;
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (m_marked[p] &&
            std::memcmp(read[p].data(), element_at(p)->get_bitfield()->get_key_data_base_address(), 4 * KEY_WORDS) != 0) {
            dorv_post(EDORV_OPERATION_FAILED_FOR_DEVICE("Verify", p + 1));
            return false;
        }
    return true;
}

// Clears the selected devices, writes and checks key words A at the key address, then writes words
// B from address 0 with the ICB instruction. Needs a key instance after a good init, and at least
// one device to work on.
bool DORV_MOSSGRAVE_ALGORITHM::program_ekp_activation(u32 device)
{
    if (!m_is_ekp)
        DORV_INTERNAL_ERROR("m_is_ekp");
    set_percent_complete(0u);
    if (device == ALL_DEVICES)
        dorv_post(IDORV_PERFORMING_PROGRAM());
    else
        dorv_post(IDORV_PERFORMING_PROGRAM_ON_DEVICE(device + 1));
    unmark_all();
    u32 count = 0;
    for (u32 p = 0; p < m_marked.size(); ++p)
        if (of_device(p, device) && possibly_active(p)) {
            dorv_debug(2, "%s", dorv_format_to_string("EKP MG: activation on %u", p + 1).c_str());
            mark(p);
            ++count;
        }
    if (count == 0)
        DORV_INTERNAL_ERROR("count > 0");
    const std::vector<bool> devices = m_marked;
    // Stops at the first failure; the devices leave ISP whatever happened.
    bool ok = dsm_clear(false, false, device);
    if (ok)
        report_percent(25);
    ok = ok && load_key_address() && program_key_words(SYM_ISC_PROGRAM, false);
    if (ok)
        report_percent(50);
    // The address is loaded again because the read has to start at the first key word, not where
    // the writing ended.
    ok = ok && load_key_address() && verify_key_words_a();
    if (ok)
        report_percent(75);
    ok = ok && send_address_value(std::vector<u32>(m_marked.size(), 0)) &&
         program_key_words(SYM_DSM_ICB_PROGRAM, true) && verify_block(true);
    if (ok)
        report_percent(100);
    // The exit goes to every device that was selected at the start, whatever the steps did to the
    // marks. A key instance never uses real-time ISP, so EXIT_ISP is the right one.
    m_marked = devices;
    m_engine->reset();
    set_instruction_all(SYM_EXIT_ISP);
    m_engine->send_instruction(IR_RTI_CLOCKS, false);
    const bool left = ok_or_report(m_engine->flush());
    m_isp_entered = false;
    return ok && left;
}
