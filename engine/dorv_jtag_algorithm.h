#pragma once
// DORV_JTAG_ALGORITHM: the base of the families that talk to their devices with
// plain IR and DR scans through DORV_JTAG_CHAIN. It adds loading one instruction,
// by its symbol, into every active device (the others get their bypass instruction)
// and the JTAG ID-code check most families run in init.
#include "engine/dorv_algorithm.h"

class DORV_JTAG_CHAIN;

class DORV_JTAG_ALGORITHM : public DORV_ALGORITHM {
public:
    // The algorithm works on the JTAG chain object's elements; the object stays with
    // its maker.
    DORV_JTAG_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain, SCX_CHAIN* chain_handle,
                        const char* name, const char* description, const char* version, u8 quiet);
    ~DORV_JTAG_ALGORITHM() override;

    // The number of active devices in the range (one device, or ALL_DEVICES) whose ID
    // code matches their description; 0 when one does not (reported when report is
    // set) or the client fails. display posts each matching ID code.
    u32 read_idcode(u32 device_index = ALL_DEVICES, bool display = true, bool report = true) override;
    // Every JTAG family has its own; the base reports "virtual function not defined".
    bool set_active_device(u32 device_index, u32 op_mask) override;
    // One IR scan: the instruction of the symbol into every active element, the bypass
    // instruction (symbol 0) into the others; mode 1 adds 16 run-test-idle clocks.
    // captured (may be null) receives the captured IR of the first active device.
    virtual bool load_ir(u32 symbol, u32 mode, u32* captured = nullptr);

    DORV_JTAG_CHAIN* jtag_chain() const { return m_jtag_chain; }

protected:
    DORV_JTAG_CHAIN* m_jtag_chain = nullptr;  // not owned
};
