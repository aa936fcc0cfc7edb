// The family set-ups a socket programmer's hardware request runs on each adapter
// mapping.
#include "engine/dorv_socket_adapter.h"

#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgmio_adapter_manager.h"

namespace {

constexpr u32 KIND_VANQ1 = 25;


}  // namespace

// Families that share a case run the same sequence. A false result means either an unlisted family
// or a step that failed.
bool DORV_SOCKET_ADAPTER::setup(u32 family)
{
    switch (family) {
    case 10:
        return setup_serial_configuration();
    case 25:
    case 26:
        return setup_configuration_eprom();
    case 44:
    case 46:
    case 47:
        return setup_eeprom_cpld();
    case 45:
    case 48:
        return setup_socket_cpld();
    case 72:
        return setup_flash_configuration();
    default:
        return false;
    }
}

bool DORV_SOCKET_ADAPTER::setup_serial_configuration()
{
    // Lives until the method returns, so the session spans every step below, also when one fails
    // early.
    PGMIO_ADAPTER_MANAGER_SESSION session;
    // The && chain fixes the order: the first step that fails ends the set-up and nothing after it
    // is sent. The "t" value is 4 * 256 + 255 = 1279, the 0x4FF that the other set-ups write.
    return identify_socket_adapter() && set("z", pin_word(2)) == SCX_OK && check_socket() &&
           apply_pin_step({0, 0, 0}) && run({{"t", 4u << 8 | 255}, {"x", 1}, {"y", 100000}, {"A", 255}}) &&
           drive_pin("NWP", true, 1, true, 0) && drive_pin("NHOLD", true, 1, true, 0) &&
           drive_pin("NCS", true, 1, true, 1) && run({{"y", 10000}});
}

bool DORV_SOCKET_ADAPTER::setup_configuration_eprom()
{
    PGMIO_ADAPTER_MANAGER_SESSION session;
    // Nothing of sequence 1 goes out until the adapter is identified, "z" is set, the socket is
    // checked and the pin step is applied.
    if (!identify_socket_adapter() || set("z", pin_word(2)) != SCX_OK || !check_socket() ||
        !apply_pin_step({0, 0, 0}))
        return false;
    // sequence 1
    if (!run({{"t", 0x4FF}, {"x", 1}, {"y", 10000}, {"w", 0x305FA}, {"w", 0x400FF}, {"w", 0x504FB},
              {"v", 0x30DF2}, {"v", 0x400FF}, {"v", 0x504FB}, {"y", 200000}, {"w", 0x30001}, {"y", 1000},
              {"w", 0x30100}, {"y", 200000}}))
        return false;
    if (!apply_pin_step({1, 1, 0}))
        return false;
    const PGM_DEVICE* d = device();
    // The device's own kind picks the closing sequence, since the family number is not passed in
    // here. Without a device, sequence 3 runs.
    if (d != nullptr && d->kind() == KIND_VANQ1)  // sequence 2
        return run({{"x", 1}, {"y", 10000}, {"w", 0x305FA}, {"w", 0x400FF}, {"w", 0x504FB}, {"v", 0x30DF2},
                    {"v", 0x400FF}, {"v", 0x507F8}, {"t", 0x301}, {"y", 1000}});
    // sequence 3
    return run({{"w", 0x30400}, {"w", 0x40000}, {"w", 0x50400}, {"v", 0x30DF2}, {"v", 0x400FF}, {"v", 0x507F8},
                {"y", 1000}, {"w", 0x30500}, {"y", 1000}, {"t", 0x201}, {"t", 0x302}, {"y", 1000}});
}

bool DORV_SOCKET_ADAPTER::setup_eeprom_cpld()
{
    PGMIO_ADAPTER_MANAGER_SESSION session;
    // power_up runs twice, once on each side of the {1, 1, 0} pin step. It returns a code to
    // compare with SCX_OK, while run and the pin calls return bool.
    return identify_socket_adapter() && set("z", pin_word(2)) == SCX_OK && check_socket() &&
           apply_pin_step({0, 0, 0}) && run({{"t", 0x4FF}}) && power_up() == SCX_OK &&
           run({{"x", 1}, {"y", 10000}, {"D", 255}, {"y", 150000}}) && apply_pin_step({1, 1, 0}) &&
           // sequence 4
           power_up() == SCX_OK && run({{"x", 1}, {"y", 10000}}) && drive_pin("NTPW", true, 1, false, 0) &&
           run({{"y", 10000}, {"t", 0x301}, {"y", 1000}});
}

bool DORV_SOCKET_ADAPTER::setup_socket_cpld()
{
    PGMIO_ADAPTER_MANAGER_SESSION session;
    // No pin step or run sequence follows: success means only that these three checks passed.
    return identify_socket_adapter() && set("z", pin_word(2)) == SCX_OK && check_socket();
}

bool DORV_SOCKET_ADAPTER::setup_flash_configuration()
{
    PGMIO_ADAPTER_MANAGER_SESSION session;
    // Here "A" is sent last, after both pins are driven and the wait; setup_serial_configuration
    // sends it before driving its pins.
    return identify_socket_adapter() && set("z", pin_word(2)) == SCX_OK && check_socket() &&
           apply_pin_step({0, 0, 0}) && run({{"t", 4u << 8 | 255}, {"x", 1}, {"y", 100000}}) &&
           drive_pin("NWPBBB", true, 1, true, 1) && drive_pin("NBYTESELECT", true, 1, true, 1) &&
           run({{"y", 10000}, {"A", 255}});
}
