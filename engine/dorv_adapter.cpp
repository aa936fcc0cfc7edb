// The programming adapter's letters: "b" id, "E" reset, "C" JTAG channels, "z" socket
// supply, "g"/"c"/"d" pin measurement, "u" supply values, "y" waits (µs), "t"/"x"
// power, "w"/"v" fixed words, "j"/"i" pin levels, "A"/"D" release.
#include "engine/dorv_adapter.h"

#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgm_device.h"
#include "prog_fileio/pgm_socket_device_data.h"
#include "prog_fileio/pgmio_adapter_manager.h"
#include "prog_fileio/pgmio_adapter_pin_table.h"

#include <array>

namespace {

// Devices of this kind are matched to an adapter by die type, with one code instead of two.
constexpr u32 KIND_DIE_TYPE = 21;
// The kind byte power_up() looks for; with any other it sends nothing and reports success.
constexpr u8 KIND_SELF_POWERED = 122;
// One bit per pin, 16 pins per word: 128 words hold pins 0 to 2047.
constexpr u32 TABLE_WORDS = 128;

// Pin-table words {a, b, c, d} of pin steps 1..15; steps 8 and 9 are never applied.
constexpr std::array<std::array<u32, 4>, 15> STEP_WORDS = {{
    {5, 6, 7, 8}, {9, 10, 11, 12}, {64, 65, 67, 68}, {60, 61, 62, 63}, {56, 57, 58, 59},
    {52, 53, 54, 55}, {48, 49, 50, 51}, {44, 45, 46, 47}, {40, 41, 42, 43}, {36, 45, 38, 39},
    {32, 33, 34, 35}, {28, 29, 30, 31}, {23, 24, 26, 27}, {13, 14, 16, 17}, {18, 19, 21, 22},
}};

// The socket data found under the device's name comes first; without an entry the device's own
// number stands in, and a null device gives 0.
u32 device_code(const PGM_DEVICE* device)
{
    const PGM_SOCKET_DEVICE_DATA* data = device != nullptr ? pgm_socket_device_data(device->name()) : nullptr;
    return data != nullptr ? data->code : (device != nullptr ? device->device_number() : 0);
}

// Unlike device_code() this has no fallback to the device number: without socket data the result
// is 0.
u32 device_second_code(const PGM_DEVICE* device)
{
    const PGM_SOCKET_DEVICE_DATA* data = device != nullptr ? pgm_socket_device_data(device->name()) : nullptr;
    return data != nullptr ? data->second_code : 0;
}


}  // namespace

DORV_ADAPTER::DORV_ADAPTER(SCX_CHAIN* chain, PGM_CHAIN_ELEMENT* element, const PGMIO_ADAPTER_PIN_TABLE* pins)
    : m_chain(chain), m_element(element), m_pins(pins)
{
}

const PGM_DEVICE* DORV_ADAPTER::device() const
{
    return m_element != nullptr ? m_element->get_device() : nullptr;
}

u32 DORV_ADAPTER::pin_word(u32 k) const
{
    return m_pins != nullptr ? m_pins->pin(k) : 0;
}

SCX_ERROR DORV_ADAPTER::set(const char* letter, u32 value)
{
    return scx_set_parameter(m_chain, letter, value);
}

bool DORV_ADAPTER::identify_adapter()
{
    return identify(false);
}

// A client error returns false without a message; only an unknown adapter or a device it does not
// take is posted. m_mapping is replaced before the device check, so it stays set when that check
// fails.
bool DORV_ADAPTER::identify(bool reset_first)
{
    if (reset_first && set("E", 255) != SCX_OK)
        return false;
    u32 id = 0;
    if (scx_get_parameter(m_chain, "b", &id) != SCX_OK)
        return false;
    dorv_debug(2, "Adapter Id %d", static_cast<int>(id));

    // Held until the function returns, so it covers the lookup, the error text and the device
    // check.
    PGMIO_ADAPTER_MANAGER_SESSION session;
    m_mapping = PGMIO_ADAPTER_MANAGER::get_instance().get_adapter_info(id);
    if (m_mapping == nullptr) {
        const std::string why = PGMIO_ADAPTER_MANAGER::get_instance().last_error();
        if (!why.empty())
            dorv_debug(2, "%s", why.c_str());
        dorv_post(EDORV_UNSUPPORTED_ADAPTER());
        return false;
    }
    if (!check_adapter_device()) {
        const PGM_DEVICE* d = device();
        dorv_post(EDORV_WRONG_ADAPTER_ERROR(d != nullptr ? d->name().c_str() : ""));
        return false;
    }
    // Each channel keeps to its own byte: a pin the adapter lacks (negative) shows as
    // 0xFF there instead of wiping the other channels.
    auto channel = [this](const char* pin) { return static_cast<u32>(m_mapping->get_pin_to_channel(pin)) & 0xFFu; };
    // One byte per signal, tck highest: channels tck 1, tdi 2, tdo 3 and tms 4 give 0x01020304.
    const u32 c = channel("tck") << 24 | channel("tdi") << 16 | channel("tdo") << 8 | channel("tms");
    return set("C", c) == SCX_OK;
}

bool DORV_ADAPTER::check_adapter_device() const
{
    const PGM_DEVICE* d = device();
    if (m_mapping == nullptr || d == nullptr)
        return false;
    if (d->kind() != KIND_DIE_TYPE)
        return m_mapping->is_device_supported(device_code(d), device_second_code(d));
    return m_mapping->is_die_type_supported(device_code(d));
}

// Builds a bitmap of the pins that should make contact, sends it with "g", then reads back a
// status with "c" and the measured bitmap word by word with "d". A missing mapping or device, an
// empty pin list and a client error fail silently; a bad measurement posts its reason.
bool DORV_ADAPTER::check_socket()
{
    const PGM_DEVICE* d = device();
    if (m_mapping == nullptr || d == nullptr)
        return false;
    const u32 code = device_code(d);

    std::array<u16, TABLE_WORDS> expected{};
    i32 highest = -1;
    // Pin 35 sets bit 3 of word 2 and raises highest to 35. Duplicates across the lists do no
    // harm, since the bits are only ORed in.
    auto note = [&](i32 pin) {
        if (pin < 0 || pin >= PGMIO_ADAPTER_MAPPING::MAX_PINS)
            return;  // no pin, or one the table cannot hold
        expected[static_cast<u32>(pin) / 16] |= static_cast<u16>(1u << (pin % 16));
        highest = std::max(highest, pin);
    };
    for (const auto& p : m_mapping->get_channel_pin_list())
        note(p.number);
    if (const auto* p2c = m_mapping->get_p2c_list(code))
        for (const auto& p : *p2c)
            note(p.number);
    // Each of these lists may be null for a device code, which then adds no pins.
    for (const auto* list : {m_mapping->get_sdin_list(code), m_mapping->get_rdin_list(code), m_mapping->get_sco_list(code)})
        if (list != nullptr)
            for (const auto& p : *list)
                note(p.pin);
    if (highest < 0)
        return false;

    // Words up to the highest pin only: a highest pin of 35 gives n = 3 and a request of 4 + 2 * 3
    // = 10 bytes.
    const u32 n = static_cast<u32>(highest) / 16 + 1;
    std::vector<u8> request;
    request.reserve(4 + 2 * n);
    // The word count goes first as four bytes, low byte first; the pin words that follow use the
    // same byte order.
    for (u32 shift = 0; shift < 32; shift += 8)
        request.push_back(static_cast<u8>(n >> shift));
    for (u32 i = 0; i < n; ++i) {
        request.push_back(static_cast<u8>(expected[i]));
        request.push_back(static_cast<u8>(expected[i] >> 8));
    }
    if (scx_set_parameter(m_chain, "g", request.data(), static_cast<u32>(request.size())) != SCX_OK)
        return false;
    u32 status = 0;
    if (scx_get_parameter(m_chain, "c", &status) != SCX_OK)
        return false;
    // Read as a whole table so that m[1] is 0 when only one word was measured.
    std::array<u16, TABLE_WORDS> measured{};
    for (u32 i = 0; i < n; ++i) {
        u32 word = 0;
        if (scx_get_parameter(m_chain, "d", &word) != SCX_OK)
            return false;
        measured[i] = static_cast<u16>(word);
    }

    // Contacts beyond the expected ones are tolerated: measured 0x0F passes against expected 0x07,
    // while 0x05 does not.
    auto all_expected_present = [&] {
        for (u32 i = 0; i < n; ++i)
            if ((measured[i] & expected[i]) != expected[i])
                return false;
        return true;
    };
    // The client's status decides unless one of the two code ranges below finds exactly one of its
    // two marker pins; then the bitmap comparison replaces it, whether the status was zero or not.
    bool good = status == 0;
    if (code >= 322 && code <= 324) {
        const u32 s = measured[1] & 3u;
        // s holds pins 16 and 17. Both in contact, or either one together with pin 1, means more
        // than one device. With s = 0 the status stands.
        if (s == 3 || (s != 0 && (measured[0] & 2u) != 0)) {
            dorv_post(EDORV_MULTIPLE_DEVICES());
            return false;
        }
        if (s == 1 || s == 2)
            good = all_expected_present();
    } else if (code >= 1152 && code <= 1154) {
        // The marker pins of this range are 24 and 25, bits 8 and 9 of word 1.
        const u32 s = (measured[1] >> 8) & 3u;
        if (s == 1 || s == 2)
            good = all_expected_present();
    }
    if (good)
        return true;
    // No contact on any measured word reads as an empty socket; even a single contact makes it a
    // continuity failure instead.
    bool empty = true;
    for (u32 i = 0; i < n; ++i)
        empty = empty && measured[i] == 0;
    dorv_post(empty ? EDORV_SOCKET_EMPTY() : EDORV_FAILED_CONTINUITY());
    return false;
}

// Each "u" value carries the setting above a low byte that selects the supply: a = 3300 is sent as
// 3300 << 8 | 3 = 0xCE403. The order is a, a wait, then c, d and b, and a last wait. An error
// stops the sequence and leaves the earlier writes in force.
SCX_ERROR DORV_ADAPTER::write_pins(u32 a, u32 b, u32 c, u32 d)
{
    const SETTING settings[] = {{"u", a << 8 | 3}, {"y", 1000},        {"u", c << 8 | 0},
                                {"u", d << 8 | 1}, {"u", b << 8 | 2}, {"y", 1000}};
    for (const SETTING& s : settings)
        if (SCX_ERROR e = set(s.letter, s.value))
            return e;
    return SCX_OK;
}

// The numbers in STEP_WORDS are indices into the element's pin table, not supply values. Step 1 at
// bus width 16 writes pin words 5, 5, 7 and 8; at another width the second is word 6. A step above
// 15 fails before anything is written.
bool DORV_ADAPTER::apply_pin_step(const PIN_STEP& state)
{
    if (state.step == 0)
        return write_pins(pin_word(2), 0, 0, 0) == SCX_OK;
    if (state.step > STEP_WORDS.size())
        return false;
    const auto& w = STEP_WORDS[state.step - 1];
    const u32 a = pin_word(w[0]);
    const u32 b = state.bus_width == 16 ? a : pin_word(w[1]);
    const bool written = write_pins(a, b, pin_word(w[2]), pin_word(w[3])) == SCX_OK;
    return written && state.step != 8 && state.step != 9;
}

// Sets supply 2, the one write_pins() uses for b, so a later write_pins() replaces the 3300 set
// here.
SCX_ERROR DORV_ADAPTER::power_up()
{
    if (m_mapping == nullptr || m_mapping->kind_byte() != KIND_SELF_POWERED)
        return SCX_OK;
    if (SCX_ERROR e = set("u", 3300u << 8 | 2))
        return e;
    if (SCX_ERROR e = set("y", 1000))
        return e;
    return set("t", 3u << 8 | 128);
}

// A pin without a channel, or no mapping at all, counts as success, which lets one set-up serve
// adapters that lack the pin. Channel 5 at level 1 is sent as 0x501.
SCX_ERROR DORV_ADAPTER::set_pin_level(const char* letter, const char* pin, u32 level)
{
    const i32 channel = m_mapping != nullptr ? m_mapping->get_pin_to_channel(pin) : -1;
    if (channel < 0)
        return SCX_OK;
    return set(letter, static_cast<u32>(channel) << 8 | level);
}

// Settings sent before a failure are not undone.
bool DORV_ADAPTER::run(std::initializer_list<SETTING> settings)
{
    for (const SETTING& s : settings)
        if (set(s.letter, s.value) != SCX_OK)
            return false;
    return true;
}

// "j" goes out before "i", and a failed "j" keeps "i" from being sent.
bool DORV_ADAPTER::drive_pin(const char* pin, bool with_j, u32 j_level, bool with_i, u32 i_level)
{
    if (with_j && set_pin_level("j", pin, j_level) != SCX_OK)
        return false;
    return !with_i || set_pin_level("i", pin, i_level) == SCX_OK;
}

// The && chain fixes the order: socket check, supplies at their starting values, power and waits,
// then the working supplies from words 5 to 8, and the NTPW level last. A failure at one point
// skips everything after it.
bool DORV_ADAPTER::pin_continuity_setup()
{
    if (!check_socket() || write_pins(pin_word(2), 0, 0, 0) != SCX_OK)
        return false;
    return run({{"t", 0x4FF}}) && power_up() == SCX_OK &&
           run({{"x", 1}, {"y", 10000}, {"D", 255}, {"y", 150000}}) &&
           write_pins(pin_word(5), pin_word(6), pin_word(7), pin_word(8)) == SCX_OK &&
           drive_pin("NTPW", true, 1, false, 0) && run({{"y", 10000}, {"t", 0x301}, {"y", 1000}});
}

// A failed socket check posts the orientation message here, after any message check_socket() has
// already posted.
bool DORV_ADAPTER::orientation_setup()
{
    if (!check_socket()) {
        dorv_post(EDORV_BACKWARDS_CHECK_ERROR());
        return false;
    }
    // Only supply 3 gets a table value at this point; the other three are set to 0 until the write
    // between the two sequences brings in words 5 to 8.
    if (write_pins(pin_word(2), 0, 0, 0) != SCX_OK)
        return false;
    return run({{"t", 0x4FF}, {"x", 1}, {"y", 10000},
                // sequence 1 from its fourth setting
                {"w", 0x305FA}, {"w", 0x400FF}, {"w", 0x504FB}, {"v", 0x30DF2}, {"v", 0x400FF}, {"v", 0x504FB},
                {"y", 200000}, {"w", 0x30001}, {"y", 1000}, {"w", 0x30100}, {"y", 200000}}) &&
           write_pins(pin_word(5), pin_word(6), pin_word(7), pin_word(8)) == SCX_OK &&
           // sequence 3
           run({{"w", 0x30400}, {"w", 0x40000}, {"w", 0x50400}, {"v", 0x30DF2}, {"v", 0x400FF}, {"v", 0x507F8},
                {"y", 1000}, {"w", 0x30500}, {"y", 1000}, {"t", 0x201}, {"t", 0x302}, {"y", 1000}});
}

// The supplies stay as the first write left them; the rest of the set-up is power, the "j" and "i"
// levels of two named pins, and "A".
bool DORV_ADAPTER::byte_bus_setup()
{
    if (!check_socket() || write_pins(pin_word(2), 0, 0, 0) != SCX_OK)
        return false;
    return run({{"t", 0x4FF}, {"x", 1}, {"y", 100000}}) && drive_pin("NWPBBB", true, 1, true, 1) &&
           drive_pin("NBYTESELECT", true, 1, true, 1) && run({{"y", 10000}, {"A", 255}, {"y", 10000}});
}
