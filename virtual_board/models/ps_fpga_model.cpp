#include "virtual_board/models/ps_fpga_model.h"

PS_FPGA_MODEL::PS_FPGA_MODEL(std::vector<u8> image, u64 configuration_bits)
    : m_image(std::move(image)), m_configuration_bits(configuration_bits),
      m_received((configuration_bits + 7) / 8, 0)
{
    m_image.resize(m_received.size(), 0);
}

bool PS_FPGA_MODEL::ps_reset()
{
    if (m_fail_reset)
        return false;
    ++m_resets;
    std::fill(m_received.begin(), m_received.end(), 0);
    m_bits_received = 0;
    m_conf_done = false;
    m_error = false;
    return true;
}

bool PS_FPGA_MODEL::ps_accept_bit(bool bit)
{
    if (m_error)
        return false;
    if (m_bits_received >= m_refuse_after) {
        m_error = true;  // the status pin goes low: the device stops taking data
        return false;
    }
    if (m_bits_received < m_configuration_bits) {
        if (bit)
            m_received[m_bits_received / 8] |= static_cast<u8>(1u << (m_bits_received % 8));
        ++m_bits_received;
        if (m_bits_received == m_configuration_bits) {
            // The last bit of the configuration: CONF_DONE rises only for the image
            // the device accepts.
            bool valid = !m_hold_conf_done_low;
            for (u64 i = 0; i < m_configuration_bits && valid; ++i)
                valid = ((m_received[i / 8] ^ m_image[i / 8]) >> (i % 8) & 1u) == 0;
            m_conf_done = valid;
        }
        return true;
    }
    // An unconfigured device past its configuration length keeps clocking data in
    // without effect, CONF_DONE low.
    ++m_bits_received;
    return true;
}
