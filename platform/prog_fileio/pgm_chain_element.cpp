/*
 * Keeps the state of one chain position consistent around its device record. The device supplies
 * an instruction-code table, and the bit arrays that scans use are rebuilt from it whenever the
 * device or one code changes. Per-child accessors resolve their index through get_child, which
 * counts flash children only, and give zero, empty or null when nothing is found. The bit field
 * supplies child data, the stream size and the speed-mode design, whose temporary file is deleted
 * by the destructor.
 */
#include "prog_fileio/pgm_chain_element.h"

#include "prog_devices/pgmdev_device_info.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "prog_fileio/pgmio_fuse.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Option bits of the configuration data the library knows: {option number, width}.
struct OPTION_BIT_ROW {
    u32 option;
    u32 width;
};
// A row here is what makes modify_option_bit accept an option; widths must stay within 32, since
// values are held in a u32.
constexpr OPTION_BIT_ROW OPTION_BITS[] = {
    {70, 1},  // column-disable bits of the data were updated
};

}  // namespace

PGM_CHAIN_ELEMENT::PGM_CHAIN_ELEMENT(const PGM_DEVICE* device) : m_instr_codes(pgm_make_instr_table({}))
{
    // Runs for a null device too, so the per-symbol bit arrays exist before the first instr() call
    // indexes them.
    set_device(device);
}

PGM_CHAIN_ELEMENT::~PGM_CHAIN_ELEMENT()
{
    // get_pof_speedmode_image records the path only after a complete write, so an empty path means
    // there is no file to delete.
    if (!m_speedmode_path.empty())
        std::remove(m_speedmode_path.c_str());
}

bool PGM_CHAIN_ELEMENT::get_pof_speedmode_image(const PGM_DEVICE* device, FIO_PATH& out)
{
    const PGMIO_BITFIELD* bitfield = get_bitfield();
    // Devices are compared by pointer, so a different record with the same name is refused.
    if (bitfield == nullptr || bitfield->get_speedmode_design().empty() || device == nullptr || device != get_device())
        return false;
    if (m_speedmode_path.empty()) {
        // The process ID separates processes and the shared atomic counter separates elements
        // within one, even when they are on different threads.
        static std::atomic<u32> next{0};
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("DORVSPD_" + std::to_string(::getpid()) + "_" + std::to_string(next++) + ".dsb"))
                                     .string();
        const std::vector<u8>& bytes = bitfield->get_speedmode_design();
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so the test below also catches a write that fails only at
        // that point, such as on a full disk.
        file.close();
        if (!file) {
            std::remove(path.c_str());
            return false;
        }
        m_speedmode_path = path;
    }
    out = FIO_PATH(m_speedmode_path);
    return true;
}

PGMIO_FUSE* PGM_CHAIN_ELEMENT::get_fuse_info()
{
    if (!m_fuse)
        m_fuse = std::make_unique<PGMIO_FUSE>();
    return m_fuse.get();
}

bool PGM_CHAIN_ELEMENT::is_programmable(const std::string& path, const PGM_CHAIN_ELEMENT* element) const
{
    return !path.empty() && element != nullptr && element->get_device() != nullptr && element->get_device()->is_sdm();
}

// Replaces the whole code table, so overrides made with set_instr_code are lost. The device is
// stored first because the rebuild reads the IR length through it.
void PGM_CHAIN_ELEMENT::set_device(const PGM_DEVICE* device)
{
    m_device = device;
    m_instr_codes = device != nullptr ? device->instructions() : pgm_make_instr_table({});
    rebuild_instructions();
}

std::string PGM_CHAIN_ELEMENT::get_name() const { return m_device != nullptr ? m_device->name() : std::string(); }

u32 PGM_CHAIN_ELEMENT::get_family() const { return m_device != nullptr ? m_device->family() : 0; }

u32 PGM_CHAIN_ELEMENT::get_base_family() const { return m_device != nullptr ? m_device->base_family() : 0; }

const PGM_JTAG_INFO* PGM_CHAIN_ELEMENT::get_jtag_info() const
{
    return m_device != nullptr ? m_device->get_jtag_info() : nullptr;
}

u32 PGM_CHAIN_ELEMENT::get_ir_length() const { return m_device != nullptr ? m_device->ir_length() : 0; }

bool PGM_CHAIN_ELEMENT::has_programming_file() const
{
    return !m_file_path.empty() || get_flag(PGM_FLAG_FILE_SUBSTITUTE);
}

// The reference points into the element's own arrays, which set_device and set_instr_code rebuild,
// so fetch it again after either.
const PGM_BIT_ARRAY& PGM_CHAIN_ELEMENT::instr(u32 symbol) const
{
    if (symbol >= PGM_INSTR_COUNT)
        return m_bypass_bits;
    return m_instr_bits[symbol];
}

u16 PGM_CHAIN_ELEMENT::instr_code(u32 symbol) const
{
    return symbol < PGM_INSTR_COUNT ? m_instr_codes[symbol] : PGM_INSTR_UNUSED;
}

void PGM_CHAIN_ELEMENT::set_instr_code(u32 symbol, u16 code)
{
    if (symbol >= PGM_INSTR_COUNT)
        return;
    m_instr_codes[symbol] = code;
    rebuild_instructions();
}

void PGM_CHAIN_ELEMENT::rebuild_instructions()
{
    // An unknown IR length still gives one bit, so a scan never carries an empty register.
    const u32 ir_length = std::max<u32>(get_ir_length(), 1);
    m_bypass_bits = PGM_BIT_ARRAY(ir_length, true);
    // Every symbol starts as all ones; those the loop skips simply keep that value. BYPASS is
    // skipped whatever its table code says.
    m_instr_bits.assign(PGM_INSTR_COUNT, m_bypass_bits);
    for (u32 s = 0; s < PGM_INSTR_COUNT; ++s) {
        const u16 code = m_instr_codes[s];
        if (s == PGM_INSTR_BYPASS || code == PGM_INSTR_UNUSED)
            continue;
        // Bits of the register above the code's ten are 0.
        m_instr_bits[s] = PGM_BIT_ARRAY::from_value(ir_length, code);
    }
}

// Counts for kinds other than flash are not valid bounds for get_child, whose index runs over
// flash children alone.
u32 PGM_CHAIN_ELEMENT::get_n_children(u32 block_kind) const
{
    return static_cast<u32>(std::count_if(m_children.begin(), m_children.end(),
                                          [&](const PGM_CHILD_ELEMENT& c) { return c.block_kind == block_kind; }));
}

PGM_CHILD_ELEMENT* PGM_CHAIN_ELEMENT::get_child(u32 index)
{
    // The const overload does the search; casting const away is sound because this overload was
    // called on a non-const element.
    return const_cast<PGM_CHILD_ELEMENT*>(static_cast<const PGM_CHAIN_ELEMENT*>(this)->get_child(index));
}

const PGM_CHILD_ELEMENT* PGM_CHAIN_ELEMENT::get_child(u32 index) const
{
    u32 k = 0;
    for (const auto& c : m_children) {
        if (c.block_kind != PGM_CHILD_BLOCK_FLASH)
            continue;
        // With children flash, other, flash, index 1 gives the third entry. The pointer goes into
        // the vector, so a later add_child may invalidate it.
        if (k++ == index)
            return &c;
    }
    return nullptr;
}

u32 PGM_CHAIN_ELEMENT::get_child_operation_mask(u32 index) const
{
    const auto* c = get_child(index);
    return c != nullptr ? c->operation_mask : 0;
}

void PGM_CHAIN_ELEMENT::set_child_operation_mask(u32 mask, u32 index)
{
    if (auto* c = get_child(index))
        c->operation_mask = mask;
}

u32 PGM_CHAIN_ELEMENT::get_child_flash_map_type(u32 index) const
{
    const auto* c = get_child(index);
    return c != nullptr ? c->flash_map_type : 0;
}

std::string PGM_CHAIN_ELEMENT::get_child_filename(u32 index) const
{
    const auto* c = get_child(index);
    return c != nullptr ? c->file_name : std::string();
}

std::string PGM_CHAIN_ELEMENT::get_child_user_display_name(u32 index) const
{
    const auto* c = get_child(index);
    return c != nullptr ? c->user_display_name : std::string();
}

u64 PGM_CHAIN_ELEMENT::get_child_start_addr(u32 index) const
{
    const auto* c = get_child(index);
    return c != nullptr ? c->start_address : 0;
}

u64 PGM_CHAIN_ELEMENT::get_child_bit_size(u32 index) const
{
    const auto* c = get_child(index);
    return c != nullptr ? c->n_bits : 0;
}

const u8* PGM_CHAIN_ELEMENT::get_child_data(u32 index) const
{
    const auto* c = get_child(index);
    // get_child_bit_size can be nonzero while this gives null, so test the pointer before reading
    // that many bits.
    if (c == nullptr || c->section_index == PGM_CHILD_NO_SECTION || m_bitfield == nullptr)
        return nullptr;
    return m_bitfield->get_sec_base_address(c->section_index);
}

u32 PGM_CHAIN_ELEMENT::get_actual_flash_page_index(u32 index) const
{
    const auto* c = get_child(index);
    // The 0 for a missing child is also a valid flash index, so check the index against
    // get_n_children first.
    return c != nullptr ? c->flash_index : 0;
}

// For flash indexes 0, 0, 1 and flash_index 1 this gives 2, which is the get_child index of that
// flash's first child as long as children stay in flash order.
u32 PGM_CHAIN_ELEMENT::get_n_page_before_flash_index(u32 flash_index) const
{
    return static_cast<u32>(std::count_if(m_children.begin(), m_children.end(), [&](const PGM_CHILD_ELEMENT& c) {
        return c.block_kind == PGM_CHILD_BLOCK_FLASH && c.flash_index < flash_index;
    }));
}

u32 PGM_CHAIN_ELEMENT::get_n_children_in_one_flash(u32 flash_index) const
{
    return static_cast<u32>(std::count_if(m_children.begin(), m_children.end(), [&](const PGM_CHILD_ELEMENT& c) {
        return c.block_kind == PGM_CHILD_BLOCK_FLASH && c.flash_index == flash_index;
    }));
}

void PGM_CHAIN_ELEMENT::set_child_option_address(u32 index, u32 address)
{
    if (auto* c = get_child(index))
        c->option_address = address;
}

const PGM_DEVICE* PGM_CHAIN_ELEMENT::get_sec_device(u32 index) const
{
    return index < m_sec_devices.size() ? m_sec_devices[index] : nullptr;
}

void PGM_CHAIN_ELEMENT::set_sec_device(u32 index, const PGM_DEVICE* device)
{
    // Grows the list with null gaps: setting index 2 on an empty list leaves 0 and 1 null.
    if (index >= m_sec_devices.size())
        m_sec_devices.resize(index + 1, nullptr);
    m_sec_devices[index] = device;
}

bool PGM_CHAIN_ELEMENT::osmundves_special_treat(u32 treatment) const
{
    // Shifting a 32-bit value by 32 or more is undefined, so such numbers are turned away before
    // the shift.
    if (treatment >= 32)
        return false;
    if ((m_special_treat >> treatment) & 1u)
        return true;
    // The device's treatments are added to the element's own, so clearing one with
    // set_special_treat does not hide it when the device information has it.
    const PGMDEV_DEVICE_INFO* info = m_device != nullptr ? m_device->get_info() : nullptr;
    return info != nullptr && info->has_special_treatment(treatment);
}

u32 PGM_CHAIN_ELEMENT::get_iocsr_size() const
{
    const PGMDEV_DEVICE_INFO* info = m_device != nullptr ? m_device->get_info() : nullptr;
    return info != nullptr ? info->iocsr_bits : 0;
}

u32 PGM_CHAIN_ELEMENT::option_bit_width(u32 option)
{
    for (const auto& row : OPTION_BITS)
        if (row.option == option)
            return row.width;
    return 0;
}

bool PGM_CHAIN_ELEMENT::modify_option_bit(u32 option, const void* value, u32 size, u32& n_bits)
{
    n_bits = 0;
    const u32 width = option_bit_width(option);
    // A null value is allowed with size 0; that call succeeds, stores 0 and reports 0 bits.
    if (width == 0 || (value == nullptr && size != 0))
        return false;
    // Values are little-endian bytes; options are at most 32 bits wide.
    u8 bytes[4] = {};
    if (size != 0)
        std::memcpy(bytes, value, std::min<u32>(size, sizeof bytes));
    u32 v = static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 | static_cast<u32>(bytes[2]) << 16 |
            static_cast<u32>(bytes[3]) << 24;
    // The product is taken in 64 bits so a large size cannot wrap. Option 70 with one byte 0xFF
    // gives min(8, 1) = 1 bit, and the mask below leaves the value 1.
    const u32 written = static_cast<u32>(std::min<u64>(u64{size} * 8, width));
    // A full 32-bit write skips the mask, as 1u << 32 would be undefined.
    if (written < 32)
        v &= (1u << written) - 1;
    // Replaces the stored value instead of merging into it, so bits beyond those written become 0.
    m_option_bits[option] = v;
    n_bits = written;
    return true;
}

u32 PGM_CHAIN_ELEMENT::get_option_bit(u32 option) const
{
    const auto it = m_option_bits.find(option);
    return it == m_option_bits.end() ? 0 : it->second;
}

u64 PGM_CHAIN_ELEMENT::get_bitstream_size(int, int) const
{
    return m_bitfield != nullptr ? m_bitfield->get_bit_size() : 0;
}

void PGM_CHAIN_ELEMENT::set_special_treat(u32 treatment, bool on)
{
    if (treatment >= 32)
        return;
    if (on)
        m_special_treat |= 1u << treatment;
    else
        m_special_treat &= ~(1u << treatment);
}

u32 PGM_CHAIN_ELEMENT::get_option(const std::string& key) const
{
    const auto it = m_options.find(key);
    return it == m_options.end() ? 0 : it->second;
}

bool PGM_CHAIN_ELEMENT::check_mg_fid(u32 word, bool strict) const
{
    constexpr u32 FACTORY_ID_MARK = 0x4D47;  // the upper half of every factory-ID word
    constexpr u32 ERASED_WORD = 0xFFFFFFFFu;
    // Tested before the device is looked at, so an erased word passes even for an element without
    // JTAG information.
    if (!strict && word == ERASED_WORD)
        return true;
    const PGM_JTAG_INFO* jtag = get_jtag_info();
    if (jtag == nullptr || jtag->n_idcodes() == 0)
        return false;
    // Bits 12 to 27 of a JTAG ID code are the part number; the mask drops the four version bits
    // above. ID code 0x21234001 gives 0x1234, so the word must be 0x4D471234.
    const u32 part = (jtag->first_idcode() >> 12) & 0xFFFFu;
    return (word >> 16) == FACTORY_ID_MARK && (word & 0xFFFFu) == part;
}
