// The configuration registers of a quad-SPI configuration flash on the active-serial
// pins, set for active-serial configuration before erase and program: the 16-bit
// non-volatile configuration register of plain-read parts, or the configuration
// register of configuration-register parts.
#include "serial_flash/dorv_asc_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"
#include "prog_fileio/pgmio_sfl_image.h"

namespace {

// Mode codes of the active-serial mode information that select quad settings.
constexpr u32 MODE_QUAD_A = 13;
constexpr u32 MODE_QUAD_B = 7;
constexpr u32 DUMMY_CLOCKS_ALL = 15;
// Configuration register: latency code bits 7..6 and the QUAD bit 1 must read 0b10.1.
constexpr u8 CONFIG_CHECK_MASK = 0xC2;
constexpr u8 CONFIG_EXPECTED = 0x82;

struct NVCR_TARGET {
    u8 first = 0xEF;
    u8 first_mask = 0x1F;
    u8 second = 0xCF;
    u8 second_mask = 0xF0;
    bool keep = false;
};

NVCR_TARGET nvcr_from_mode(u32 mode_info, bool four_byte)
{
    NVCR_TARGET t;
    const u32 code = mode_info & 0x1F;
    const bool flag = (mode_info & 0x20) != 0;
    const u32 field = (mode_info >> 6) & 0x7;
    const u32 dummy = (mode_info >> 9) & 0xF;
    if (dummy != 0) {
        if (dummy < DUMMY_CLOCKS_ALL) {
            t.first = four_byte ? 0xEE : 0xEF;
            t.second = static_cast<u8>((dummy << 4) | 0x0F);
        } else {
            t.second = 0xFF;
        }
    } else if (flag) {
        t.second = 0x8F;
        if (field != 0 && four_byte)
            t.first = 0xEE;
    } else if (four_byte) {
        t.first = 0xEE;
        if (code == MODE_QUAD_A)
            t.second = 0xAF;
        else if (code == MODE_QUAD_B)
            t.second = 0x4F;
    }
    if (code != MODE_QUAD_A && code != MODE_QUAD_B) {
        // Not a quad mode: only bits 4..1 of the first byte matter; the rest is kept as read.
        t.first = 0xEE;
        t.first_mask = 0x1E;
        t.second = 0x0F;
        t.second_mask = 0;
        t.keep = true;
    }
    return t;
}

NVCR_TARGET nvcr_from_settings(bool four_byte)
{
    NVCR_TARGET t;
    if (four_byte && cfg_is_on("PGM_VANQQ_ENABLE_FOUR_BYTE_ADDRESSING")) {
        t.first = 0xEE;
        t.second = 0xAF;
        if (cfg_is_on("PGM_VANQQ_OPERATE_AT_SINGLE_MODE"))
            t.second = 0x4F;
    }
    if (cfg_is_on("PGM_VANQQ_COMPATIBLE_OLD_FAMILY")) {
        t.first = 0xEF;
        t.second = 0x8F;
    }
    const u32 value = static_cast<u32>(cfg_get_int_value("PGM_VANQQ_REG_VALUE", 0));
    if (value != 0) {
        t.first = static_cast<u8>(value >> 8);
        t.second = static_cast<u8>(value);
    }
    return t;
}

// The mode word: a serial configuration device's own file carries it as a file option,
// a loader's file on its flash section.
u32 asc_mode_info(const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    if (bitfield == nullptr)
        return 0;
    return bitfield->n_sections() != 0 ? pgm_get_asc_mode_info(element) : bitfield->get_option(PGMIO_OPT_SFL_MODE);
}

}  // namespace

bool DORV_ASC_ALGORITHM::configure_flash_registers()
{
    if (m_plain_read)
        return configure_nvcr();
    if (m_config_register)
        return configure_config_register();
    return true;
}

bool DORV_ASC_ALGORITHM::configure_nvcr()
{
    const PGM_CHAIN_ELEMENT* e = first_element();
    const u32 mode_info = e != nullptr ? asc_mode_info(*e) : 0;
    NVCR_TARGET t = cfg_is_on("PGM_VANQQ_OVERWRITE_AUTO_SETTING") ? nvcr_from_settings(m_four_byte != 0)
                                                                   : nvcr_from_mode(mode_info, m_four_byte != 0);
    u8 read[2] = {0, 0};
    if (!exchange({SPI_READ_NVCR}, 16, read))
        return false;
    if ((read[0] & t.first_mask) == (t.first & t.first_mask) && (read[1] & t.second_mask) == (t.second & t.second_mask))
        return true;
    if (t.keep) {
        t.first = static_cast<u8>((t.first & 0xFE) | (read[0] & 0x01));
        t.second = static_cast<u8>((t.second & 0x0F) | (read[1] & 0xF0));
    }
    dorv_debug(2, "Expected NV Config Reg: 0x%02X, 0x%02X -- but detected 0x%02X, 0x%02X", t.first & t.first_mask,
               t.second & t.second_mask, read[0] & t.first_mask, read[1] & t.second_mask);
    if (!write_enable() || !command({SPI_WRITE_NVCR, t.first, t.second}))
        return false;
    const SCX_ERROR error = poll(m_busy_mask.get(), REGISTER_POLL_BOUND, "non-volatile configuration register write");
    if (error != SCX_OK && error != SCX_ERR_NOT_RESPONDING)
        report_jtag_error(error);
    return error == SCX_OK;
}

bool DORV_ASC_ALGORITHM::configure_config_register()
{
    u8 value = 0;
    // A failed read leaves the register alone and does not fail the set-up.
    const bool read = exchange({SPI_READ_CONFIG}, 8, &value);
    dorv_debug(2, "Spansion Quad SPI - Configuration Register is 0x%02X", value);
    if (!read || (value & CONFIG_CHECK_MASK) == CONFIG_EXPECTED)
        return true;
    dorv_debug(2, "Expected NV Config Reg: 0x82 -- but detected 0x%02X", value & CONFIG_CHECK_MASK);
    bool ok = write_enable() && command({SPI_WRITE_STATUS, 0x00, CONFIG_EXPECTED});
    if (ok) {
        const SCX_ERROR error = poll(m_busy_mask.get(), REGISTER_POLL_BOUND, "configuration register write");
        if (error != SCX_OK && error != SCX_ERR_NOT_RESPONDING)
            report_jtag_error(error);
        ok = error == SCX_OK;
    }
    dorv_debug(2, ok ? "Spansion Quad SPI - Successfully overwrite Status/Configuration Register with 0x0082"
                     : "Spansion Quad SPI - Fail to overwrite Status/Configuration Register with 0x0082");
    return ok;
}
