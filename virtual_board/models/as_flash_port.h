#pragma once
// The cable's active-serial port with a configuration flash on it: the cable's SPI
// lines reach the SPI NOR model only while the cable holds the active-serial pins.
//  - Pin bit 1 (mask 2) is the cable's hold on the pins: 0 takes them, 1 releases
//    them. The port starts released (it sets the bit when attached).
//  - An exchange while released never reaches the flash (the lines read 1) and is
//    counted.
//  - Releasing the pins lets an FPGA wired to the same flash configure from it.
// It attaches itself to the board (the cable) as its active-serial device and pin
// listener, and puts the flash's busy times on the board's time.
#include "base_types/base_types.h"
#include "virtual_board/vb_serial_ports.h"

class VB_BOARD;
class VB_SPI_NOR_FLASH;
class VB_FPGA_SRAM_MODEL;

class VB_AS_FLASH_PORT : public SCX_ACTIVE_SERIAL_PORT, public VB_PIN_LISTENER {
public:
    static constexpr u32 PIN_RELEASE = 0x2;

    VB_AS_FLASH_PORT(VB_BOARD& board, VB_SPI_NOR_FLASH& flash);
    ~VB_AS_FLASH_PORT() override;
    VB_AS_FLASH_PORT(const VB_AS_FLASH_PORT&) = delete;
    VB_AS_FLASH_PORT& operator=(const VB_AS_FLASH_PORT&) = delete;

    // The FPGA that configures from the flash when the pins are released (null: none).
    void set_fpga(VB_FPGA_SRAM_MODEL* fpga);

    bool taken() const { return m_taken; }
    u64 takes() const { return m_takes; }
    u64 releases() const { return m_releases; }
    u64 exchanges_while_released() const { return m_exchanges_released; }
    u64 exchanges() const { return m_exchanges; }
    // Serial clocks of the exchanges (bits out and in).
    u64 serial_bits() const { return m_serial_bits; }

    // ---- SCX_ACTIVE_SERIAL_PORT ----
    void as_select(bool selected) override;
    bool as_exchange_bit(bool mosi) override;
    void as_transaction(u32 bits_out, const u8* out, u32 bits_in, u8* in) override;

    // ---- VB_PIN_LISTENER ----
    void pins_changed(u32 pins, u32 changed_mask) override;

private:
    VB_BOARD& m_board;
    VB_SPI_NOR_FLASH& m_flash;
    VB_FPGA_SRAM_MODEL* m_fpga = nullptr;
    bool m_taken = false;
    bool m_selected = false;
    u64 m_takes = 0;
    u64 m_releases = 0;
    u64 m_exchanges = 0;
    u64 m_exchanges_released = 0;
    u64 m_serial_bits = 0;
};
