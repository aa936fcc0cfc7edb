#pragma once
// The adapter a socket programmer's hardware request sets up for each device family.
#include "engine/dorv_adapter.h"

// The adapter a socket programmer's hardware request sets up: it resets the adapter
// before identifying it and knows the set-up of each device family.
class DORV_SOCKET_ADAPTER : public DORV_ADAPTER {
public:
    using DORV_ADAPTER::DORV_ADAPTER;

    bool identify_socket_adapter() { return identify(true); }
    // The set-up of the element's family; false for a family without one.
    bool setup(u32 family);

    bool setup_serial_configuration();     // family 10
    bool setup_configuration_eprom();      // families 25, 26
    bool setup_eeprom_cpld();              // families 44, 46, 47
    bool setup_socket_cpld();              // families 45, 48
    bool setup_flash_configuration();      // family 72

private:
    u8 m_flag = 0;
};
