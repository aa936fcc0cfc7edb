// The CFI flash children of a parallel flash loader element.
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device_index.h"

#include <algorithm>

// Builds the flash children of a chain element and stores an image for one of them. Children and
// their secondary devices are kept under matching indexes, and each child's flash index is the key
// by which an image later finds it. Children must therefore exist before an image is given, since
// an image with no matching child is dropped silently. Storing an image builds a second bit field
// and swaps it in at the end.
void PGM_CHAIN_ELEMENT::setup_cfi_child_devices(const std::string& name, bool replace, u32 n)
{
    if (replace) {
        m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
                                        [](const PGM_CHILD_ELEMENT& c) { return c.block_kind == PGM_CHILD_BLOCK_FLASH; }),
                         m_children.end());
        m_sec_devices.clear();
    }
    const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(name);
    for (u32 flash = 0; flash < n; ++flash) {
        PGM_CHILD_ELEMENT child;
        child.block_kind = PGM_CHILD_BLOCK_FLASH;
        child.operation_mask = PGM_OP_EXAMINE;
        child.device_name = name;
        child.user_display_name = name;
        child.flash_index = flash;
        m_children.push_back(std::move(child));
        // The index comes from the list's end, not from the loop counter, because other children
        // may precede these.
        set_sec_device(get_n_children() - 1, device);
    }
    set_flag(PGM_FLAG_PFL, true);
    if (m_cfi_device_page < 0)
        m_cfi_device_page = 0;
}

void PGM_CHAIN_ELEMENT::setup_cfi_child_device(const std::string& name, bool replace, u32 flash_index)
{
    if (replace) {
        // A count of 0 only removes the old flash children; the new one is added below.
        setup_cfi_child_devices(name, true, 0);
    }
    // The old count is the index of the child about to be appended, whose flash index starts as 0
    // and is then overwritten.
    const u32 before = get_n_children();
    setup_cfi_child_devices(name, false, 1);
    if (PGM_CHILD_ELEMENT* child = get_child(before))
        child->flash_index = flash_index;
}

void PGM_CHAIN_ELEMENT::init_sec_bitfield(std::vector<u8> data, u32 flash_index)
{
    PGM_CHILD_ELEMENT* child = nullptr;
    for (u32 i = 0; i < get_n_children(); ++i)
        if (get_child(i)->flash_index == flash_index) {
            child = get_child(i);
            break;
        }
    if (child == nullptr)
        return;
    // A new bit field with the same data, this flash's section replaced by the image.
    auto fresh = std::make_unique<PGMIO_BITFIELD>("Programmer");
    // Taken before the data is moved away; 3 bytes give 24 bits.
    const u64 n_bits = u64(data.size()) * 8;
    if (m_bitfield) {
        fresh->set_device_name(m_bitfield->device_name());
        if (m_bitfield->get_base_address() != nullptr)
            fresh->set_data(std::vector<u8>(m_bitfield->get_base_address(),
                                            m_bitfield->get_base_address() + m_bitfield->get_byte_size()),
                            m_bitfield->get_bit_size());
        for (const auto& [key, value] : m_bitfield->options())
            fresh->set_option(key, value);
        for (u32 i = 0; i < m_bitfield->n_sections(); ++i) {
            PGMIO_BITFIELD::SECTION s = *m_bitfield->section(i);
            if (i == child->section_index) {
                s.bytes = std::move(data);
                s.view.reset();
                s.view_offset = 0;
                s.n_bits = n_bits;
            }
            fresh->add_section(std::move(s));
        }
    }
    // False after a replacement above, so the data is moved only once.
    if (child->section_index == PGM_CHILD_NO_SECTION || child->section_index >= fresh->n_sections()) {
        PGMIO_BITFIELD::SECTION s;
        s.device_name = child->device_name;
        s.n_bits = n_bits;
        s.bytes = std::move(data);
        // Read before the append: with 2 sections present, the new one gets index 2.
        child->section_index = fresh->n_sections();
        fresh->add_section(std::move(s));
    }
    child->n_bits = n_bits;
    m_bitfield = std::move(fresh);
}
