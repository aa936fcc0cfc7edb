/*
 * Gates a flash on the cable's active-serial lines by one pin: pins_changed decides whether the
 * port is taken, and the exchange methods pass traffic to the flash only while it is. Both the
 * flash's clock and the port itself refer to the board, so board and flash must outlive the port.
 */
#include "virtual_board/models/as_flash_port.h"

#include "virtual_board/models/fpga_sram_model.h"
#include "virtual_board/models/spi_nor_flash.h"
#include "virtual_board/vb_board.h"

#include <cstring>
#include <span>

VB_AS_FLASH_PORT::VB_AS_FLASH_PORT(VB_BOARD& board, VB_SPI_NOR_FLASH& flash) : m_board(board), m_flash(flash)
{
    m_flash.set_clock([&board] { return board.now_ns(); });
    m_board.set_active_serial_device(this);
    m_board.set_pin_listener(this);
    // The port already counts as released, so if this call reaches pins_changed it returns early:
    // no release is counted and no FPGA started.
    m_board.set_pins(PIN_RELEASE, PIN_RELEASE);
}

VB_AS_FLASH_PORT::~VB_AS_FLASH_PORT()
{
    if (m_board.active_serial_device() == this)
        m_board.set_active_serial_device(nullptr);
    m_board.set_pin_listener(nullptr);
    m_flash.set_clock(nullptr);
}

void VB_AS_FLASH_PORT::set_fpga(VB_FPGA_SRAM_MODEL* fpga)
{
    m_fpga = fpga;
    if (m_fpga != nullptr)
        m_fpga->set_configuration_flash(&m_flash);
}

void VB_AS_FLASH_PORT::pins_changed(u32 pins, u32 changed_mask)
{
    if ((changed_mask & PIN_RELEASE) == 0)
        return;
    const bool taken = (pins & PIN_RELEASE) == 0;
    if (taken == m_taken)
        return;
    m_taken = taken;
    if (taken) {
        ++m_takes;
        return;
    }
    ++m_releases;
    // An open selection ends before the FPGA starts, so the configuration does not begin in the
    // middle of a command.
    if (m_selected) {
        m_flash.deselect();
        m_selected = false;
    }
    if (m_fpga != nullptr)
        m_fpga->start_from_flash();
}

void VB_AS_FLASH_PORT::as_select(bool selected)
{
    const VB_CPU_METER::SCOPE metered(m_board.cpu_meter());
    if (selected)
        ++m_exchanges;
    if (!m_taken) {
        // A select made while released is not remembered: once the pins are taken, bits still read
        // 1 until the next as_select.
        if (selected)
            ++m_exchanges_released;
        return;
    }
    m_selected = selected;
    if (selected)
        m_flash.select();
    else
        m_flash.deselect();
}

bool VB_AS_FLASH_PORT::as_exchange_bit(bool mosi)
{
    const VB_CPU_METER::SCOPE metered(m_board.cpu_meter());
    return m_taken && m_selected ? m_flash.clock_bit(mosi) : true;
}

void VB_AS_FLASH_PORT::as_transaction(u32 bits_out, const u8* out, u32 bits_in, u8* in)
{
    // The board's time: the port is its part beside the chain.
    const VB_CPU_METER::SCOPE metered(m_board.cpu_meter(), u64{bits_out} + bits_in);
    m_serial_bits += u64{bits_out} + bits_in;
    // Whole bytes go to the flash a byte at a time; anything else is clocked bit by bit.
    if (!m_taken || bits_out % 8 != 0 || bits_in % 8 != 0) {
        // 12 bits out takes this path; 24 out and 8 in go below as 3 bytes and 1.
        SCX_ACTIVE_SERIAL_PORT::as_transaction(bits_out, out, bits_in, in);
        return;
    }
    ++m_exchanges;
    m_flash.transaction(std::span<const u8>(out, bits_out / 8), std::span<u8>(in, bits_in / 8));
}
