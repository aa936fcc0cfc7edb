/*
 * Programs design security keys, and on request tamper protection, into the devices of a JTAG
 * chain, one at a time. program() selects an element; init() derives its parameters, takes the
 * locks, raises TCK where needed and checks which key the device already shows. Step lists then
 * run through run_steps(), and read_key_status() turns the device's answer into a key state that
 * verify_state() compares with the expected one. These methods share the selected element, its
 * algorithm family, the volatile flag and the last status, so selection and parameters must come
 * first. end() checks the chain and puts TCK control back.
 */
#include "configuration/dorv_ekp_algorithm.h"

#include "base_settings/cfg_settings.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_format.h"
#include "engine/dorv_jtag.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"

#include <iterator>
#include <string>

namespace {

constexpr u32 INSTRUCTION_SYMBOLS = 67;
// Claimed codes are cut to their low ten bits; a code with all ten set counts as unused and is not
// claimed.
constexpr u32 CLAIM_CODE_MASK = 0x3FF;
constexpr u32 UNUSED_CODE = 0x3FF;
constexpr u32 CHAIN_LOCK_MS = 10000;
constexpr u32 LONG_WAIT_MODE = 3;
// Both pin values drive bits 3 and 4. On is bit 4 set with bit 3 clear, off is both set, so only
// bit 3 changes between them.
constexpr u32 PIN_MASK = 0x18;
constexpr u32 PIN_ON = 0x10;
constexpr u32 PIN_OFF = 0x18;
constexpr u32 TAMPER_REQUEST_BIT = 0x80;     // of the file's JAM device type
constexpr u32 USER_SETTING_93 = 93;
constexpr u32 FORCE_VOLATILE_KEY = 0x20000;  // of user setting 93
constexpr u8 KEY_FLAG_VOLATILE = 0x01;
constexpr u8 KEY_FLAG_NO_WRITE_STATUS = 0x02;  // family 64 only
constexpr u32 FAMILY_WRITE_STATUS_UNLESS_FLAG = 64;
constexpr u32 FAMILY_PREAMBLE = 64;

// Maps a device family to the algorithm family that selects its step lists, status decoding and
// row in ALGORITHMS.
struct FAMILY_ROW {
    u32 family;
    u32 algorithm_family;
};
// The second number indexes ALGORITHMS, so it must stay below 6. The constructor also fills the
// family mask from this table, so a row added here makes the device family selectable at once.
constexpr FAMILY_ROW FAMILIES[] = {
    {6, 0}, {62, 0}, {63, 0}, {7, 1}, {68, 1}, {69, 1}, {57, 2}, {67, 3},
    {8, 4}, {9, 4},  {19, 4}, {64, 4}, {15, 5}, {53, 5},
};

// verify_bits is the width of the key status without the leading bit that write-status devices put
// before it; program_clocks is handed on to the step lists.
struct ALGORITHM_ROW {
    u32 verify_bits;
    u32 program_clocks;
};
constexpr ALGORITHM_ROW ALGORITHMS[] = {{4, 256}, {4, 1024}, {6, 1024}, {4, 1024}, {9, 1024}, {21, 1024}};

// What init does when a device already shows a state.
enum class GO_ON { YES, NO, IF_VOLATILE, IF_VOLATILE_AND_NO_RAISE };

struct STATE_ROW {
    const char* text;
    GO_ON go_on;
};
// The row number is the key state: the decoding tables and the literal states 1, 2, 9, 11, 21 and
// 22 in the code point into this order, so rows must not move. Raising N_STATES without adding a
// row would leave a zero-filled one, with a null text that post_state reads and a go_on of YES.
constexpr STATE_ROW STATES[DORV_JTAG_EKP_ALGORITHM::N_STATES] = {
    {"", GO_ON::YES},
    {"Device %d has already had a volatile design security key successfully programmed for optional-secure bitstream configuration.  It can accept both secured and unsecured configuration bitstreams", GO_ON::YES},
    {"Device %d has already had a volatile design security key successfully programmed for exclusive-secure bitstream configuration.  It can only accept secured configuration bitstreams", GO_ON::IF_VOLATILE},
    {"Device %d has already had a locked volatile design security key successfully programmed for exclusive-secure bitstream configuration.  It can only accept secured configuration bitstreams", GO_ON::NO},
    {"Device %d has already had a volatile design security key successfully programmed for optional-secure bitstream configuration and reduced JTAG functionality.  It can accept both secured and unsecured configuration bitstreams", GO_ON::IF_VOLATILE_AND_NO_RAISE},
    {"Device %d has already had a volatile design security key successfully programmed for exclusive-secure bitstream configuration and reduced JTAG functionality.  It can only accept secured configuration bitstreams", GO_ON::IF_VOLATILE},
    {"Device %d has already had a volatile design security key successfully programmed for optional-secure bitstream configuration and factory test-mode disabled.  It can accept both secured and unsecured configuration bitstreams", GO_ON::YES},
    {"Device %d has already had a volatile design security key successfully programmed for exclusive-secure bitstream configuration and factory test-mode disabled.  It can only accept secured configuration bitstreams", GO_ON::IF_VOLATILE},
    {"Device %d has already had a locked volatile design security key successfully programmed for exclusive-secure bitstream configuration and factory test-mode disabled.  It can only accept secured configuration bitstreams", GO_ON::NO},
    {"Device %d has already had a non-volatile design security key successfully programmed for optional-secure bitstream configuration.  It can accept both secured and unsecured configuration bitstreams", GO_ON::NO},
    {"Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure bitstream configuration.  It can only accept secured configuration bitstreams", GO_ON::NO},
    {"Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure bitstream configuration with the tamper protection bit set.  It can only accept secured configuration bitstreams", GO_ON::NO},
    {"Device %d has already had a non-volatile design security key successfully programmed for optional-secure bitstream configuration and reduced JTAG functionality.  It can accept both secured and unsecured configuration bitstreams", GO_ON::NO},
    {"Device %d has already had a non-volatile design security key successfully programmed for optional-secure bitstream configuration and factory test-mode disabled.  It can accept both secured and unsecured configuration bitstreams", GO_ON::NO},
    {"Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure bitstream configuration and reduced JTAG functionality.  It can only accept secured configuration bitstreams", GO_ON::NO},
    {"Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure bitstream configuration and factory test-mode disabled.  It can only accept secured configuration bitstreams", GO_ON::NO},
    {"Device %d has been successfully programmed for reduced JTAG functionality.  It can accept both secured and unsecured configuration bitstreams", GO_ON::IF_VOLATILE_AND_NO_RAISE},
    {"Detected failed attempt to program the non-volatile design security key on device %d", GO_ON::NO},
    {"Device %d is disabled. It cannot accept any configuration bitstreams", GO_ON::NO},
    {"Detected failed attempt to program the non-volatile design security key on device %d", GO_ON::NO},
    {"Detected failed attempt to program the non-volatile design security key on device %d", GO_ON::NO},
    {"Detected failed attempt to program the non-volatile design security key on device %d", GO_ON::NO},
    {"Detected failed attempt to configure the volatile design security key on device %d", GO_ON::NO},
    {"Detected failed attempt to program the non-volatile design security key on device %d", GO_ON::NO},
};

u32 ir_code(const PGM_CHAIN_ELEMENT& element, u32 symbol) { return element.instr(symbol).get_data_in_dword(0); }

void jbi_message(const std::string& text) { dorv_post(IDORV_JBI_MESSAGE(text.c_str())); }

}  // namespace

// Leaves algorithm_family untouched when the device family is not in the table. Device family 64,
// for example, gives algorithm family 4.
bool DORV_JTAG_EKP_ALGORITHM::algorithm_family_of(u32 device_family, u32& algorithm_family)
{
    for (const FAMILY_ROW& row : FAMILIES)
        if (row.family == device_family) {
            algorithm_family = row.algorithm_family;
            return true;
        }
    return false;
}

DORV_JTAG_EKP_ALGORITHM::DORV_JTAG_EKP_ALGORITHM(DORV_PROGRAMMER* owner, DORV_JTAG_CHAIN* jtag_chain,
                                                 SCX_CHAIN* chain_handle)
    : DORV_JTAG_ALGORITHM(owner, jtag_chain, chain_handle, "EKP", "JTAG multi-device EKP programming algorithm",
                          "2.0", 0)
{
    for (const FAMILY_ROW& row : FAMILIES)
        set_family_mask(row.family);
    // Must follow the family mask, which the selection tests, and precede the claims below, which
    // look for elements the selection marked active.
    set_active_device(ALL_DEVICES, ALL_OPERATIONS);
    // The claims: the instruction codes of the first active element.
    for (const PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || !op_mask_at(element->get_chain_position()).active())
            continue;
        for (u32 symbol = 0; symbol < INSTRUCTION_SYMBOLS; ++symbol) {
            const u32 code = ir_code(*element, symbol) & CLAIM_CODE_MASK;
            if (code != UNUSED_CODE)
                m_claims.push_back(code);
        }
        // One element is enough: the codes of later active elements are not added.
        break;
    }
}

DORV_JTAG_EKP_ALGORITHM::~DORV_JTAG_EKP_ALGORITHM()
{
    // Covers a run that ended without end(), or whose restore failed: the flag is cleared only
    // once the control is really back.
    if (m_clock_raised)
        restore_clock();
}

// Selects one key element, or all of them, and returns whether there was any. An element needs an
// operation, a family of the mask and a key file to count. The operation argument has no effect
// here.
bool DORV_JTAG_EKP_ALGORITHM::set_active_device(u32 device_index, u32)
{
    m_n_active = 0;
    m_element = nullptr;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr || element->get_operation_mask() == 0 || !m_family_mask->test(element->get_family()) ||
            !element->is_ekp())
            continue;
        const u32 position = element->get_chain_position();
        if (position >= m_op_mask.size())
            continue;
        const bool selected = device_index == ALL_DEVICES || device_index == position;
        DORV_ALG_OP_MASK& record = m_op_mask[position];
        // The marks are cleared for each key element, selected or not, so that choosing one device
        // drops the one chosen before.
        record.set_first(0, false);
        record.set_first(2, false);
        record.set_first(7, false);
        // An element without the program operation gets no marks but is still counted and selected
        // below, which lets program() find it and refuse it by name.
        if ((element->get_operation_mask() & PGM_OP_PROGRAM) != 0) {
            record.set_first(0, selected);
            record.set_first(2, selected);
            record.set_first(7, selected);
        }
        if (selected) {
            ++m_n_active;
            // m_element is set for a single device only. After selecting all devices it stays
            // null, and init() refuses to run in that state.
            if (device_index != ALL_DEVICES) {
                if (m_element != nullptr)
                    DORV_INTERNAL_ERROR("m_n_active == 1");
                m_element = element;
            }
        }
    }
    m_jtag_chain->set_padding(device_index);
    m_jtag_chain->set_mask(m_op_mask.data());
    m_active_device = device_index == ALL_DEVICES ? -1 : static_cast<i32>(device_index);
    return m_n_active != 0;
}

// Derives from the element what the later steps depend on. It must run before
// clock_raise_wanted(), request() and read_key_status(), which read the members set here.
bool DORV_JTAG_EKP_ALGORITHM::set_parameters(const PGM_CHAIN_ELEMENT& element)
{
    const u32 family = element.get_family();
    if (!algorithm_family_of(family, m_ekp_alg_family))
        DORV_INTERNAL_ERROR("Family is unsupported for EKP programming");
    m_n_verify_bits = ALGORITHMS[m_ekp_alg_family].verify_bits;
    m_program_clocks = ALGORITHMS[m_ekp_alg_family].program_clocks;
    const u8 key_flags = element.get_key_flags();
    // Family 0 takes a non-volatile key and family 3 a volatile one whatever the file says; the
    // others follow the file's flag.
    switch (m_ekp_alg_family) {
    case 0:
        m_volatile_key = false;
        break;
    case 3:
        m_volatile_key = true;
        break;
    default:
        m_volatile_key = (key_flags & KEY_FLAG_VOLATILE) != 0;
        break;
    }
    // Applied after the switch, so the user setting overrides both the file's flag and the fixed
    // choice of family 0.
    const i32 setting = cfg_get_user_ini_int_value(USER_SETTING_93, 0);
    if (setting != 0 && (static_cast<u32>(setting) & FORCE_VOLATILE_KEY) != 0)
        m_volatile_key = true;
    // Within algorithm family 4, device families 8, 9 and 19 always use the write-status register,
    // and 64 does unless its flag is set. Key flags 0x03 on family 64 thus mean a volatile key and
    // a plain status read.
    m_write_status = m_ekp_alg_family == 4 &&
                     (family != FAMILY_WRITE_STATUS_UNLESS_FLAG || (key_flags & KEY_FLAG_NO_WRITE_STATUS) == 0);
    return true;
}

// Reads the request from the selected element's key file; with no element or no file data there is
// no request.
bool DORV_JTAG_EKP_ALGORITHM::tamper_requested() const
{
    const PGMIO_BITFIELD* bitfield = m_element != nullptr ? m_element->get_bitfield() : nullptr;
    return bitfield != nullptr && (bitfield->get_jam_device_type() & TAMPER_REQUEST_BIT) != 0;
}

// Non-volatile keys need the file's TCK frequency, except in family 5. A volatile key needs it
// only in families 2 and 4, and only when tamper protection is requested as well.
bool DORV_JTAG_EKP_ALGORITHM::clock_raise_wanted() const
{
    return m_ekp_alg_family != 5 &&
           (!m_volatile_key || ((m_ekp_alg_family == 2 || m_ekp_alg_family == 4) && tamper_requested()));
}

// Decides whether programming may proceed over what the device already holds. For example, state 4
// lets a volatile key of family 2 through, but not when tamper protection is requested, since that
// wants the clock raised. A state outside the table is treated as the unknown one.
bool DORV_JTAG_EKP_ALGORITHM::goes_on(u32 state) const
{
    switch (STATES[state < N_STATES ? state : UNKNOWN_STATE].go_on) {
    case GO_ON::YES:
        return true;
    case GO_ON::IF_VOLATILE:
        return m_volatile_key;
    case GO_ON::IF_VOLATILE_AND_NO_RAISE:
        return m_volatile_key && (m_ekp_alg_family == 5 || !clock_raise_wanted());
    case GO_ON::NO:
        break;
    }
    return false;
}

void DORV_JTAG_EKP_ALGORITHM::post_state(u32 state, u32 position) const
{
    const char* text = STATES[state < N_STATES ? state : UNKNOWN_STATE].text;
    // State 0 has an empty text, so a device that shows no key posts nothing.
    if (text[0] != '\0')
        jbi_message(dorv_format_to_string(text, position + 1));
}

// The open handles are stored by TAP index, not by chain position, so the position has to be
// translated first.
SCX_OPEN* DORV_JTAG_EKP_ALGORITHM::open_of(u32 position) { return m_open_ids[get_index_of_tap_position(position)]; }

// Reports a driver error at the point where it occurs, so callers need only pass the false on.
bool DORV_JTAG_EKP_ALGORITHM::check(SCX_OPEN*, SCX_ERROR error)
{
    if (error == SCX_OK)
        return true;
    report_jtag_error(error);
    return false;
}

// Leaves state as it was when no case matches, so callers preset it to the unknown state.
void DORV_JTAG_EKP_ALGORITHM::decode_key_status(u32 status, u32& state)
{
    // Bit 7 outranks the rest: any status with it set becomes 128, the disabled device. Otherwise,
    // if bit 1 or bit 3 is set, bit 0 is dropped, so 11 is read as 10 and gives state 9.
    if ((status & 0x80) != 0)
        status = 0x80;
    else if ((status & 0x0A) != 0)
        status &= ~1u;
    switch (status) {
    case 0: state = 0; break;
    case 1: state = 1; break;
    case 10: state = 9; break;
    case 14: state = 11; break;
    case 16:
    case 17: state = 2; break;
    case 32: state = 17; break;
    case 33: state = 6; break;
    case 42: state = 13; break;
    case 46: state = 15; break;
    case 48:
    case 49: state = 7; break;
    case 81: state = 3; break;
    case 113: state = 8; break;
    case 128: state = 18; break;
    default: break;
    }
}

// Reads the key status into m_status_word and m_key_state. In families 0 to 4 the mask names bits
// to ignore, and value is what a write-status device gets shifted in, with ~0u for a plain read.
// In family 5 the mask names the bits that must equal value. True means only that the JTAG
// transfer worked: the caller still has to judge m_key_state.
bool DORV_JTAG_EKP_ALGORITHM::read_key_status(bool preamble, u32 mask, u32 value)
{
    if (m_element == nullptr)
        DORV_INTERNAL_ERROR("m_element");
    const bool write = m_write_status && value != ~0u;
    // Overwrites the previous result, so a failed read cannot leave an older key state behind for
    // verify_state().
    auto failed = [&] {
        m_status_word = FAILED_STATUS;
        m_key_state = UNKNOWN_STATE;
        return false;
    };
    SCX_OPEN* open = open_of(m_element->get_chain_position());
    if (preamble) {
        if (!load_ir(SYM_KEY_ENABLE, 1) || !check(open, scx_delay(open, 100000)))
            return failed();
    }
    if (!load_ir(SYM_KEY_STATUS, 1))
        return failed();
    u32 word = 0;
    u8 in[8] = {};
    u8 out[8] = {};
    if (write) {
        if (m_n_verify_bits + 1 > 32)
            DORV_INTERNAL_ERROR("(m_n_verify_bits + 1) <= (sizeof(DWORD) << 3)");
        // The value goes out lowest byte first: 17 is sent as 0x11, 0, 0, 0, cut to the register's
        // length.
        for (u32 i = 0; i < 4; ++i)
            in[i] = static_cast<u8>(value >> (8 * i));
        if (!m_jtag_chain->swap_dr(m_n_verify_bits + 1, in, out, 0, open, 0))
            return failed();
    } else if (m_write_status) {
        // The register of a write-status device has its leading 0 also when only read:
        // n bits would give the status one bit off.
        if (m_n_verify_bits + 1 > 32)
            DORV_INTERNAL_ERROR("(m_n_verify_bits + 1) <= (sizeof(DWORD) << 3)");
        if (!m_jtag_chain->read_dr(m_n_verify_bits + 1, out, false, 0, open, 0))
            return failed();
    } else {
        if (m_n_verify_bits > 32)
            DORV_INTERNAL_ERROR("m_n_verify_bits <= (sizeof(DWORD) << 3)");
        if (!m_jtag_chain->read_dr(m_n_verify_bits, out, false, 0, open, 0))
            return failed();
    }
    for (u32 i = 0; i < 4; ++i)
        word |= static_cast<u32>(out[i]) << (8 * i);
    m_key_state = 0;
    bool first_bit_ok = true;
    // Removes the leading bit so that the tables apply. A raw word of 0x22 has a leading 0 and
    // becomes 0x11, status 17.
    if (m_write_status) {
        first_bit_ok = (word & 1u) == 0;
        word >>= 1;
    }
    // Keeps only the status bits of this family; for 4 bits the mask is 0xF.
    m_status_word = word & ((1u << m_n_verify_bits) - 1);
    // A zero status stays at state 0, no key shown. After programming that still fails, because
    // the states expected there are all non-zero.
    if (m_status_word == 0 || !first_bit_ok)
        return true;

    m_key_state = UNKNOWN_STATE;
    // Ignored bits are dropped for the lookup only; m_status_word keeps them. With mask 48, status
    // 17 is looked up as 1 and gives state 1, while bit 0x10 can still be tested afterwards.
    const u32 m = m_status_word & ~mask;
    auto table = [&](std::initializer_list<std::pair<u32, u32>> rows) {
        for (const auto& [status, state] : rows)
            if (m == status)
                m_key_state = state;
    };
    switch (m_ekp_alg_family) {
    case 0: table({{1, 1}, {8, 9}, {12, 10}, {14, 11}}); break;
    case 1: table({{1, 1}, {10, 9}, {14, 11}}); break;
    case 2:
        table({{1, 1}, {10, 9}, {14, 11}, {16, 2}, {17, 2}, {32, 16}, {33, 4}, {42, 12}, {46, 14}, {48, 5}, {49, 5}});
        break;
    case 3: table({{1, 1}}); break;
    // Bit 8 plays no part in the decoding: 0x111 is read as 0x11, which gives state 2.
    case 4: decode_key_status(m & ~0x100u, m_key_state); break;
    case 5:
        m_tamper_fuse_set = (m_status_word & 0x10) != 0;
        // A value of 0 asks whether the device is empty, so a mismatch is decoded to tell which
        // key it holds. With any other value the question is whether programming worked, so a
        // mismatch is a failed attempt, 22 for a volatile key and 21 for a non-volatile one.
        if ((m_status_word & mask) != value) {
            if (value == 0) {
                decode_key_status(m_status_word & 0x680FF, m_key_state);
                if (m_key_state == UNKNOWN_STATE && m_volatile_key)
                    m_key_state = 22;
            } else {
                m_key_state = m_volatile_key ? 22 : 21;
            }
        } else {
            // The compared bits are as expected: the key is in place when a key was asked about,
            // and there is none when value was 0.
            m_key_state = value != 0 ? (m_volatile_key ? 1 : 9) : 0;
        }
        break;
    default:
        DORV_INTERNAL_ERROR("Illegal EKP algorithm");
    }
    return true;
}

// Sets TCK to the frequency the key file asks for. The chain stays locked while both parameters
// are set, and is unlocked even when the hardware refuses them.
bool DORV_JTAG_EKP_ALGORITHM::raise_clock()
{
    const PGMIO_BITFIELD* bitfield = m_element->get_bitfield();
    const u32 frequency = bitfield != nullptr ? bitfield->get_tck_freq() : 0;
    SCX_ERROR error = scx_lock_chain(m_chain_handle, CHAIN_LOCK_MS);
    if (error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    bool raised = false;
    // The parameter is in kHz, so 10000000 from the file is sent as 10000. A frequency of 0 is not
    // sent and ends like hardware that cannot set one.
    if (frequency != 0 && scx_set_parameter(m_chain_handle, "Set_TCK_Frequency_KHz", frequency / 1000) == SCX_OK) {
        // Whatever the second set answers, the control may be on: it is put back later.
        m_clock_raised = true;
        raised = scx_set_parameter(m_chain_handle, "Set_TCK_Frequency_Control", 1) == SCX_OK;
    }
    error = scx_unlock_chain(m_chain_handle);
    if (error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    if (raised)
        return true;
    jbi_message("Current hardware doesn't support security key programming");
    // Without the frequency the run stops, unless this setting allows it to go on at the current
    // clock.
    return cfg_is_on("DORV_DISABLE_EKP_SNOB_MODE", false);
}

// Clears the flag only when setting and unlocking both succeeded, so that a failed attempt in
// end() is repeated by the destructor.
bool DORV_JTAG_EKP_ALGORITHM::restore_clock()
{
    SCX_ERROR error = scx_lock_chain(m_chain_handle, CHAIN_LOCK_MS);
    if (error == SCX_OK) {
        error = scx_set_parameter(m_chain_handle, "Set_TCK_Frequency_Control", 0);
        // Unlocks even if the parameter was refused; the first of the two errors is the one
        // reported.
        const SCX_ERROR unlocked = scx_unlock_chain(m_chain_handle);
        if (error == SCX_OK)
            error = unlocked;
    }
    if (error != SCX_OK) {
        report_jtag_error(error);
        return false;
    }
    m_clock_raised = false;
    return true;
}

// Prepares one device and returns 1 with both the device locks and m_lock held, which program()
// must release. On failure m_lock is released here, while device locks may remain for program() to
// drop.
u32 DORV_JTAG_EKP_ALGORITHM::init(u32 device_index)
{
    if (!set_active_device(device_index, ALL_OPERATIONS) || m_element == nullptr)
        return 0;
    set_parameters(*m_element);
    if (!lock_devices(m_claims.data(), static_cast<u32>(m_claims.size()), true)) {
        DORV_JTAG_ALGORITHM::unlock_devices(true);
        return 0;
    }
    // Comes after set_parameters(), on which the decision rests, and before the open is locked.
    if (clock_raise_wanted() && !raise_clock())
        return 0;
    SCX_OPEN* open = open_of(device_index);
    if (!check(open, m_lock.lock(open, LOCK_TIMEOUT_MS, 1)))
        return 0;
    auto fail = [&] {
        m_lock.release();
        return 0u;
    };
    if (!check(open, scx_test_logic_reset(open)))
        return fail();
    const u32 family = m_element->get_family();
    // This family needs the preamble instruction and a matching ID code before its key status is
    // read, so the ID check further down is skipped for it.
    if (family == FAMILY_PREAMBLE) {
        if (!load_ir(SYM_PREAMBLE, 1) || !check(open, scx_delay(open, 100000)) ||
            !check(open, scx_run_test_idle(open, 100000)) || read_idcode(device_index, true, true) != 1)
            return fail();
    }
    // Family 5 is compared with an empty device. For a volatile key the mask leaves out bit 0, so
    // status 1 counts as empty and a volatile key can be replaced. For a non-volatile key status
    // 10 keeps all its bits under 0x600AE and is decoded to state 9, which stops the run.
    const bool read = m_ekp_alg_family == 5 ? read_key_status(false, m_volatile_key ? 0x680E0 : 0x600AE, 0)
                                            : read_key_status(false, 0, ~0u);
    if (!read)
        return fail();
    if (m_key_state != 0) {
        // Posted even when programming goes on, so the user learns that the device already held
        // something.
        post_state(m_key_state, device_index);
        if (!goes_on(m_key_state))
            return fail();
    }
    if (family == FAMILY_PREAMBLE)
        return 1;
    if (read_idcode(device_index, true, m_ekp_alg_family != 3) == 1)
        return 1;
    // A family 3 device that did not answer with its ID code gets a second try after the preamble
    // instruction.
    if (m_ekp_alg_family == 3 && load_ir(SYM_PREAMBLE, 1) && check(open, scx_delay(open, 100000)) &&
        check(open, scx_run_test_idle(open, 100000)) && read_idcode(device_index, true, true) == 1)
        return 1;
    return fail();
}

bool DORV_JTAG_EKP_ALGORITHM::pins(SCX_OPEN* open, bool on)
{
    u32 readback = 0;
    return check(open, scx_direct_pin_control(open, PIN_MASK, on ? PIN_ON : PIN_OFF, &readback));
}

// Refuses an empty or null bit string, so a key file without data, or an element without a file,
// ends in an error instead of a shift of nothing.
bool DORV_JTAG_EKP_ALGORITHM::shift_bits(SCX_OPEN* open, u32 n_bits, const u8* bits)
{
    if (n_bits == 0 || bits == nullptr) {
        dorv_post(EDORV_PROCESSING_ERROR(
            dorv_format_to_string("the key file of device %u holds no key or fuse bits",
                                  m_element->get_chain_position() + 1)
                .c_str()));
        return false;
    }
    return m_jtag_chain->load_dr(n_bits, bits, 0, open, 0, 0);
}

// Judges the state left by the last read_key_status(), so a fresh read has to come first.
bool DORV_JTAG_EKP_ALGORITHM::verify_state(u32 expected, u32 position)
{
    if (m_key_state == expected)
        return true;
    dorv_post(EDORV_DEVICE_VERIFY_ERROR(position + 1));
    return false;
}

// Plays a step list in order and stops at the first step that fails. The device then keeps
// whatever the earlier steps did; nothing is rolled back here.
bool DORV_JTAG_EKP_ALGORITHM::run_steps(SCX_OPEN* open, const DORV_EKP_STEPS& steps, u32 position, const char* what)
{
    const PGMIO_BITFIELD* bitfield = m_element->get_bitfield();
    const u8 zero[1] = {0};
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const DORV_EKP_STEP& step = steps[k];
        // Starts as false, so a step kind without a case stops the sequence.
        bool ok = false;
        switch (step.kind) {
        case DORV_EKP_STEP::IR: ok = load_ir(step.value, step.mode); break;
        case DORV_EKP_STEP::DELAY: ok = check(open, scx_delay(open, step.value)); break;
        case DORV_EKP_STEP::IDLE: ok = check(open, scx_run_test_idle(open, step.value)); break;
        case DORV_EKP_STEP::LONG_IDLE: ok = check(open, scx_run_test_idle(open, step.value, LONG_WAIT_MODE)); break;
        case DORV_EKP_STEP::PIN_ON: ok = pins(open, true); break;
        case DORV_EKP_STEP::PIN_OFF: ok = pins(open, false); break;
        case DORV_EKP_STEP::KEY_BITS:
            // A missing bitfield is passed on as zero bits and a null pointer, which shift_bits()
            // reports.
            ok = shift_bits(open, bitfield != nullptr ? bitfield->get_n_key_bits() : 0,
                            bitfield != nullptr ? bitfield->get_key_data_base_address() : nullptr);
            break;
        case DORV_EKP_STEP::FUSE_BITS:
            ok = shift_bits(open, bitfield != nullptr ? bitfield->get_n_fuse_bits() : 0,
                            bitfield != nullptr ? bitfield->get_fuse_data_base_address() : nullptr);
            break;
        case DORV_EKP_STEP::ZERO_BIT: ok = m_jtag_chain->load_dr(1, zero, 0, open, 0, 0); break;
        case DORV_EKP_STEP::RESET: ok = check(open, scx_test_logic_reset(open)); break;
        }
        if (!ok) {
            dorv_debug(1, "key programming of device %u stopped in the %s sequence at step %u of %u (%s)", position + 1,
                       what, static_cast<u32>(k + 1), static_cast<u32>(steps.size()), step.describe().c_str());
            return false;
        }
    }
    return true;
}

DORV_EKP_REQUEST DORV_JTAG_EKP_ALGORITHM::request() const
{
    return {m_ekp_alg_family, m_volatile_key, m_program_clocks};
}

// Programs the key, checks it, adds tamper protection if requested and not yet shown, and then
// runs the closing steps. The checks between the stages keep tamper protection from being applied
// over a key that did not take.
bool DORV_JTAG_EKP_ALGORITHM::program_family_0_to_4(SCX_OPEN* open, u32 position)
{
    const u32 fam = m_ekp_alg_family;
    if (!run_steps(open, dorv_ekp_key_steps(request()), position, "key"))
        return false;
    // For a volatile key bits 0x10 and 0x20 are ignored, for a non-volatile one only 0x20. Status
    // 17 with a volatile key is therefore looked up as 1 and passes as state 1.
    if (!read_key_status(true, m_volatile_key ? 48 : 32, ~0u) || !verify_state(m_volatile_key ? 1 : 9, position))
        return false;

    // Tests the unmasked status. A volatile key with status 17 passed the check above as state 1,
    // yet its bit 0x10 is seen here and the tamper steps are skipped.
    const bool shown = (m_status_word & (m_volatile_key ? 0x10u : 0x04u)) != 0;
    if (tamper_requested() && !shown) {
        // A volatile tamper request is for families 2 and 4 only; a file may still ask for it.
        if (m_volatile_key && fam != 2 && fam != 4) {
            dorv_post(EDORV_PROCESSING_ERROR(
                dorv_format_to_string("device %u cannot take a volatile key with tamper protection", position + 1)
                    .c_str()));
            return false;
        }
        dorv_post(IDORV_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE(m_element->get_name().c_str(), position + 1));
        if (!run_steps(open, dorv_ekp_tamper_steps(request()), position, "tamper-protection"))
            return false;
        // Bit 0x10 now counts: status 17 gives state 2 for a volatile key, and 14 gives state 11
        // for a non-volatile one. The 17 or 14 is shifted in only on write-status devices.
        if (!read_key_status(true, 32, m_volatile_key ? 17 : 14) || !verify_state(m_volatile_key ? 2 : 11, position))
            return false;
    }
    return run_steps(open, dorv_ekp_closing_steps(fam), position, "closing");
}

bool DORV_JTAG_EKP_ALGORITHM::program_family_5(SCX_OPEN* open, u32 position)
{
    if (!run_steps(open, dorv_ekp_family5_key_steps(request()), position, "key"))
        return false;
    // The device must now show the key programmed; a status that shows nothing (a
    // store that did not take the key) is a failure like a failed attempt.
    const u32 programmed = m_volatile_key ? 1 : 9;
    // The volatile check wants bit 0 set and the other masked bits clear. The non-volatile one
    // wants bits 1 and 3: status 0x0B under 0x600AE leaves 0x0A, which is 10, and so gives state
    // 9.
    const bool read = m_volatile_key ? read_key_status(true, 0x680E1, 1) : read_key_status(true, 0x600AE, 10);
    // verify_state() is skipped after a failed read, so the verify error is posted here.
    if (!read)
        dorv_post(EDORV_DEVICE_VERIFY_ERROR(position + 1));
    if (!read || !verify_state(programmed, position))
        return false;
    if (!tamper_requested())
        return true;
    // The flag comes from the read just checked: state 1 or 9 is reached only after it was set. A
    // fuse already set is not programmed again, and the device counts as done.
    if (m_tamper_fuse_set) {
        dorv_post(WDORV_SKIP_SECURED_FUSE_PROGRAM(position + 1));
        return true;
    }
    if (!run_steps(open, dorv_ekp_family5_tamper_steps(), position, "tamper-fuse"))
        return false;
    // The same checks with bit 0x10 added to mask and value: 1 becomes 17 and 10 becomes 26. The
    // key must still be there and the fuse must now be set.
    const bool checked = m_volatile_key ? read_key_status(true, 0x680F1, 17) : read_key_status(true, 0x600BE, 26);
    if (!checked)
        dorv_post(EDORV_DEVICE_VERIFY_ERROR(position + 1));
    if (!checked || !verify_state(programmed, position))
        return false;
    return run_steps(open, dorv_ekp_closing_steps(5), position, "closing");
}

// Programs the key elements in chain order and stops at the first failure. It takes all devices
// only, since it selects each one itself.
u32 DORV_JTAG_EKP_ALGORITHM::program(u32 device_index)
{
    if (device_index != ALL_DEVICES)
        DORV_INTERNAL_ERROR("device_index == DEFAULT_STATE");
    set_percent_complete(0u);
    const u32 total = n_active_devices(PGM_OP_PROGRAM, false, false);
    u32 count = 0;
    bool all_ok = true;
    for (PGM_CHAIN_ELEMENT* element : device_chain()) {
        if (element == nullptr)
            continue;
        const u32 position = element->get_chain_position();
        // Elements that are no key elements are not selected and are passed over without an error.
        if (!set_active_device(position, ALL_OPERATIONS) || m_element == nullptr)
            continue;
        // Key programming only programs: a key element asking for anything else is refused.
        const u32 others = element->get_operation_mask() & ~PGM_OP_PROGRAM;
        if (others != 0) {
            dorv_post(EDORV_PROCESSING_ERROR(
                dorv_format_to_string("the key of device %u can only be programmed (operations 0x%X asked for)",
                                      position + 1, element->get_operation_mask())
                    .c_str()));
            all_ok = false;
            break;
        }
        // The stop request is tested before init(), so a cancelled run does not touch the next
        // device. The unlock below drops device locks that a failed init() may have left.
        if (get_user_stop() || init(position) == 0) {
            DORV_JTAG_ALGORITHM::unlock_devices(true);
            all_ok = false;
            break;
        }
        dorv_post(IDORV_PERFORMING_PROGRAM_ON_DEVICE(position + 1));
        SCX_OPEN* open = open_of(position);
        const bool ok = m_ekp_alg_family == 5 ? program_family_5(open, position) : program_family_0_to_4(open, position);
        if (ok) {
            ++count;
            load_ir(SYM_BYPASS, 1);
        }
        // Both locks go back in reverse order of init(), and before ok is tested, so a failed
        // device does not stay locked.
        m_lock.release();
        DORV_JTAG_ALGORITHM::unlock_devices(true);
        if (!ok) {
            all_ok = false;
            break;
        }
        set_percent_complete(static_cast<u64>(count), static_cast<u64>(total));
    }
    // One failure makes the result 0 even if earlier devices were programmed, and those keep their
    // keys. A chain without key elements also gives 0.
    return all_ok ? count : 0;
}

// Closes the run over all key devices: success needs BYPASS loaded, as many matching ID codes as
// active devices, and each lock and the clock given back.
bool DORV_JTAG_EKP_ALGORITHM::end(u32 op)
{
    // Selects all devices again, because program() leaves only the last one selected.
    set_active_device(ALL_DEVICES, op);
    bool success = false;
    if (lock_devices(m_claims.data(), static_cast<u32>(m_claims.size()), true)) {
        SCX_OPEN* open = first_open();
        SCX_SCOPED_LOCK lock;
        if (open != nullptr && check(open, lock.lock(open, LOCK_TIMEOUT_MS, 1))) {
            success = load_ir(SYM_BYPASS, 1) && check(open, scx_run_test_idle(open, 512)) &&
                      read_idcode(ALL_DEVICES, false, true) == n_active_devices(ALL_OPERATIONS, false, false);
            // The release stands first in the expression so that it runs even after a failed
            // check, and its own error counts too.
            success = check(open, lock.release()) && success;
        }
    }
    // The cable's TCK control goes back whatever the outcome.
    if (m_clock_raised)
        success = restore_clock() && success;
    reset_active_device();
    // The unlock is called first, so it happens whatever the result so far.
    return DORV_JTAG_ALGORITHM::unlock_devices(true) && success;
}
