#pragma once
// An FPGA on the passive-serial port: after the configuration reset pulse it clears its
// configuration memory and takes configuration data bit by bit; once it has all the
// bits of a configuration, and they are the image it was built to accept, it raises
// CONF_DONE and passes further data on to the next device.
//
// Faults: refuse data after a number of bits (its status pin goes low), keep CONF_DONE low after
// a complete configuration (a bad image), and not answer the reset pulse.
#include "virtual_board/vb_serial_ports.h"

#include <vector>

class PS_FPGA_MODEL : public VB_PASSIVE_SERIAL_PORT {
public:
    // A device whose configuration is `image` (configuration_bits bits, LSB first).
    PS_FPGA_MODEL(std::vector<u8> image, u64 configuration_bits);

    bool ps_reset() override;
    bool ps_accept_bit(bool bit) override;
    bool ps_conf_done() const override { return m_conf_done; }

    // Faults.
    void refuse_after(u64 bits) { m_refuse_after = bits; }
    void hold_conf_done_low(bool hold) { m_hold_conf_done_low = hold; }
    void fail_reset(bool fail) { m_fail_reset = fail; }

    // What the device saw.
    u64 bits_received() const { return m_bits_received; }
    const std::vector<u8>& received() const { return m_received; }
    u32 resets() const { return m_resets; }
    bool in_error() const { return m_error; }
    bool configured() const { return m_conf_done; }

private:
    std::vector<u8> m_image;
    u64 m_configuration_bits;
    std::vector<u8> m_received;
    u64 m_bits_received = 0;
    u64 m_refuse_after = ~0ull;
    bool m_hold_conf_done_low = false;
    bool m_fail_reset = false;
    bool m_conf_done = false;
    bool m_error = false;
    u32 m_resets = 0;
};
