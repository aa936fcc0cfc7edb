/*
 * Creates the record of one chain position, whole or partial, and moves it between states. A
 * partial element becomes whole through build, and reset_operation empties it between operations
 * while its identity and operation map stay.
 */
#include "prog_algolib/pgmalgo_element.h"

PGMALGO_ELEMENT::PGMALGO_ELEMENT(u32 family, u32 device_number, const PGMALGO_JTAG_INFO& jtag_info, u32 index, u32,
                                 const void*)
    : m_family(family), m_device_number(device_number), m_jtag_info(jtag_info), m_index(index)
{
}

PGMALGO_ELEMENT::~PGMALGO_ELEMENT() = default;

PGMALGO_ELEMENT* PGMALGO_ELEMENT::make_partial(u32 idcode, u32 ir_length, std::string name, u32 index)
{
    PGMALGO_JTAG_INFO info(ir_length);
    info.add_idcode(idcode, 0xFFFFFFFFu, false);
    // Family and device number stay 0 until build supplies them.
    auto* element = new PGMALGO_ELEMENT(0, 0, info, index, 0, nullptr);
    element->m_partial_init = true;
    element->m_dev_name = std::move(name);
    return element;
}

// Index, name, path and operation map are kept.
void PGMALGO_ELEMENT::build(u32 family, u32 device_number, const PGMALGO_JTAG_INFO& jtag_info)
{
    m_family = family;
    m_device_number = device_number;
    m_jtag_info = jtag_info;
    m_partial_init = false;
}

void PGMALGO_ELEMENT::clear_flash_info() { m_flash_infos.clear(); }

void PGMALGO_ELEMENT::reset_operation()
{
    m_flags = 0;
    m_chip_select = 0;
    m_base_name.clear();
    // Only the pointer is dropped, as the bitstream is not owned.
    m_bv = nullptr;
    m_bv_size = 0;
    m_key.clear();
    m_key_file_count = 0;
    m_ccert_type = 0;
    m_volatile = false;
    // Destroys the owned entries, so pointers from get_flash_info end here.
    m_flash_infos.clear();
    m_puf_data.clear();
    m_packets.clear();
    m_device_info.clear();
    m_attestation = {};
}
