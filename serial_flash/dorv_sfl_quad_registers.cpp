// The loader's register set-up of quad-SPI configuration flashes: the 16-bit
// non-volatile configuration register of NVCR-style parts (value from the mode word or
// the settings, written only on a mismatch), the recovery of a part left in quad or
// dual protocol, and the configuration register of configuration-register parts.
#include "serial_flash/dorv_sfl_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "scan_client/scan_client.h"

namespace {

// These codes are the first byte of a register frame. The write codes go out through
// write_register or, when the part is stuck in a wide protocol, through send_wide_io_command,
// which frames the bytes differently.
constexpr u8 READ_NVCR = 0xB5;
constexpr u8 WRITE_NVCR = 0xB1;
constexpr u8 WRITE_VCR = 0x81;
constexpr u8 WRITE_EVCR = 0x61;
constexpr u8 READ_CONFIG = 0x35;
constexpr u8 WRITE_STATUS = 0x01;
constexpr u32 MODE_QUAD_A = 13;
constexpr u32 MODE_QUAD_B = 7;
constexpr u32 WRITE_WAIT_S = 1;               // the write-completion wait, as a page program's
constexpr u32 RECOVERY_NVCR_WAIT_US = 200000;  // after the wide-I/O register write
// Only bits 1, 6 and 7 are compared: 1 and 7 must be set and 6 clear. A read value of 0x02
// therefore fails the test, while 0x86 passes because bit 2 is ignored.
constexpr u8 CONFIG_CHECK_MASK = 0xC2;
constexpr u8 CONFIG_EXPECTED = 0x82;

// The value to program, the bits that must match before a write is skipped, and whether bits 4 to
// 8 of the part's present value survive a write.
struct NVCR_VALUE {
    u32 value = 0xEFCF;
    u32 mask = 0x1FF0;
    bool keep = false;
};

// Splits the mode word into four fields and picks by priority: a non-zero d first, then b, then
// the addressing width. With d = 0xA the value is 0xEFAF, and four-byte addressing clears bit 8 to
// give 0xEEAF, the same value the MODE_QUAD_A branch returns.
NVCR_VALUE automatic_value(u32 mode_info, bool four)
{
    NVCR_VALUE v;
    const u32 a = mode_info & 0x1F;
    const bool b = (mode_info & 0x20) != 0;
    const u32 c = (mode_info >> 6) & 0x7;
    const u32 d = (mode_info >> 9) & 0xF;
    // The fallback compares bits 9 to 12 only and leaves bits 4 to 8 as the part has them.
    const NVCR_VALUE other{0xEE0F, 0x1E00, true};
    if (d != 0) {
        v.value = (d << 4) | 0xEF0F;
        if (four)
            v.value &= 0xFEFF;
    } else if (b) {
        v.value = c != 0 && four ? 0xEE8F : 0xEF8F;
    } else if (four) {
        if (a == MODE_QUAD_A)
            return NVCR_VALUE{0xEEAF, 0x1FF0, false};
        if (a == MODE_QUAD_B)
            return NVCR_VALUE{0xEE4F, 0x1FF0, false};
        return other;
    }
    // This test comes after the value is chosen, so a value derived from d or b is dropped for the
    // fallback unless a is one of the two quad modes.
    if (a != MODE_QUAD_A && a != MODE_QUAD_B)
        return other;
    return v;
}

// Later settings override earlier ones: an explicit value beats the old-family value, which beats
// the four-byte one. An explicit value of 0 counts as unset, and only its low 16 bits are used.
NVCR_VALUE settings_value(bool four)
{
    NVCR_VALUE v;
    if (four && cfg_is_on("PGM_VANQQ_ENABLE_FOUR_BYTE_ADDRESSING"))
        v.value = cfg_is_on("PGM_VANQQ_OPERATE_AT_SINGLE_MODE") ? 0xEE4F : 0xEEAF;
    if (cfg_is_on("PGM_VANQQ_COMPATIBLE_OLD_FAMILY"))
        v.value = 0xEF8F;
    const u32 explicit_value = static_cast<u32>(cfg_get_int_value("PGM_VANQQ_REG_VALUE", 0));
    if (explicit_value != 0)
        v.value = explicit_value & 0xFFFF;
    return v;
}

}  // namespace

bool DORV_SFL_ALGORITHM::configure_quad_registers(u32 device, bool apply)
{
    bool ok = true;
    if (apply) {
        const PGMDEV_FLASH_RECORD* r = flash_record(device);
        const bool four = r != nullptr && r->byte4_addressing != 0;
        // A device beyond the end of the table gets mode word 0, which leads automatic_value to
        // its fallback.
        const u32 mode_info = device < m_asc_mode_info.size() ? m_asc_mode_info[device] : 0;
        NVCR_VALUE v = cfg_is_on("PGM_VANQQ_OVERWRITE_AUTO_SETTING") ? settings_value(four) : automatic_value(mode_info, four);
        u32 read = 0;
        if (!read_register(READ_NVCR, 16, &read))
            return false;
        if ((read & v.mask) != (v.value & v.mask)) {
            // Bits 4 to 8 are taken from the part. With 0xFFFF read and 0xEE0F wanted, the value
            // written is 0xEFFF.
            if (v.keep)
                v.value = (v.value & 0xFE0F) | (read & 0x01F0);
            dorv_debug(2, "Expected NV Config Reg: 0x%02X, 0x%02X -- but detected 0x%02X, 0x%02X",
                       ((v.value & v.mask) >> 8) & 0xFF, v.value & v.mask & 0xFF, ((read & v.mask) >> 8) & 0xFF,
                       read & v.mask & 0xFF);
            ok = write_register(WRITE_NVCR, 16, v.value) &&
                 poll_status(device, WRITE_WAIT_S, false, "non-volatile configuration register write");
        }
    } else if (m_wide_io_mode == 4 || m_wide_io_mode == 2) {
        u32 active_count = 0;
        for (u32 i = 0; i < chain_size(); ++i)
            active_count += active(i) ? 1 : 0;
        // The wide-I/O frames go to every active element alike, so the recovery expects exactly
        // one.
        if (active_count != 1)
            dorv_internal_error("this->get_total_active() == 1", "dorv_sfl_algorithm", __LINE__);
        const u32 m = m_wide_io_mode;
        dorv_debug(2, m == 4 ? "Trying Numonyx Quad Mode" : "Trying Numonyx Dual Mode");
        // The data leaves low byte first, so 0xCFEF is sent as 0xEF, 0xCF: the byte order
        // write_register gives 0xEFCF.
        ok = send_wide_io_command(WRITE_NVCR, 16, 0xCFEF, m);
        scx_delay(m_open, RECOVERY_NVCR_WAIT_US);
        if (ok) {
            ok = send_wide_io_command(WRITE_VCR, 8, 0xC8, m);
            scx_delay(m_open, 1);
            if (ok)
                ok = send_wide_io_command(WRITE_EVCR, 8, 0xCF, m);
        }
        scx_delay(m_open, 1);
    }
    if (ok && cfg_is_on("PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG")) {
        // The register dump: the result holds only when every read succeeds.
        static constexpr std::pair<u8, u32> dump[] = {{0xB5, 16}, {0x85, 8}, {0x65, 8}, {0x05, 8}, {0x70, 8}};
        for (const auto& [opcode, bits] : dump) {
            u32 value = 0;
            // The read stands before ok so that a failed register does not stop the later ones
            // from being read. A failed read is logged as 0xFFFF.
            ok = read_register(opcode, bits, &value) && ok;
            dorv_debug(2, "Read flash with 0x%02X instruction and with %d bits and value is 0x%04X", opcode,
                       static_cast<int>(bits), value & 0xFFFF);
        }
    }
    return ok;
}

// A failed read leaves all ones in value, which masks to 0xC2 and misses the expected 0x82. The
// code then reaches the write branch, where the read flag blocks the write and the failure message
// is logged.
bool DORV_SFL_ALGORITHM::configure_spansion_registers(u32 device)
{
    u32 value = 0;
    const bool read = read_register(READ_CONFIG, 8, &value);
    const int number = static_cast<int>(device + 1);
    dorv_debug(2, "Device %d is Spansion Quad SPI - Configuration Register is 0x%02X", number, value & 0xFF);
    if ((value & CONFIG_CHECK_MASK) == CONFIG_EXPECTED)
        return read;
    // The 16-bit write carries 0x00 first and 0x82 second, so the status register is set to zero
    // along with the configuration register.
    const bool ok = read && write_register(WRITE_STATUS, 16, CONFIG_EXPECTED) &&
                    poll_status(device, WRITE_WAIT_S, false, "status register write");
    dorv_debug(2,
               ok ? "Device %d is Spansion Quad SPI - Successfully overwrite Status/Configuration Register with 0x0082"
                  : "Device %d is Spansion Quad SPI - Fail to overwrite Status/Configuration Register with 0x0082",
               number);
    return ok;
}
