/*
 * Answers a cable's parameter calls as a socket adapter, either itself or by passing them to the
 * seated VB_SOCKET_DEVICE. A setting of g runs measure, which works out from the seated chips and
 * open pins which socket pins answer, and leaves a status and a queue of words for later reads of
 * c and d. Batches are split and checked first, then played letter by letter. Settings and
 * answered single reads go into m_events in order, where settings and value_of look them up;
 * batches go into m_batches.
 */
#include "virtual_board/models/socket_adapter_model.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr u32 STATUS_BAD_REQUEST = 2;

}  // namespace

VB_SOCKET_ADAPTER::VB_SOCKET_ADAPTER(VB_BOARD& board, u32 adapter_id, u32 socket_pins)
    : m_board(board), m_id(adapter_id), m_socket_pins(socket_pins)
{
    // The board holds this object's address from here until the destructor takes it back, so the
    // board must outlive the adapter.
    m_board.parameters().set_handler(this);
}

VB_SOCKET_ADAPTER::~VB_SOCKET_ADAPTER()
{
    m_board.parameters().set_handler(nullptr);
}

void VB_SOCKET_ADAPTER::seat(std::vector<u32> pins, bool reversed)
{
    m_chips.push_back({std::move(pins), reversed});
}

void VB_SOCKET_ADAPTER::jtag_pins_unconnected()
{
    m_board.faults().fail_every_call("scx_read_device_chain", 87, "no TAP on the socket's JTAG pins");
    m_board.faults().fail_every_call("scx_open_device", 38, "no TAP on the socket's JTAG pins");
}

bool VB_SOCKET_ADAPTER::connected(u32 pin) const
{
    if (m_open.count(pin) != 0)
        return false;
    for (const CHIP& chip : m_chips)
        for (u32 lead : chip.pins) {
            // With 64 pins a reversed lead 3 lands on pin 60. The clamp keeps the subtraction from
            // wrapping, so a lead beyond the socket counts as the last one and lands on pin 0.
            const u32 at = chip.reversed ? m_socket_pins - 1 - std::min(lead, m_socket_pins - 1) : lead;
            if (at == pin)
                return true;
        }
    return false;
}

void VB_SOCKET_ADAPTER::measure(const std::vector<u8>& request)
{
    // Old words go first, so a refused request leaves nothing for d to read.
    m_measured.clear();
    if (request.size() < 4) {
        m_last_status = STATUS_BAD_REQUEST;
        return;
    }
    const u32 n = u32(request[0]) | u32(request[1]) << 8 | u32(request[2]) << 16 | u32(request[3]) << 24;
    // One u16 per word follows the count, so n = 2 needs exactly 8 bytes.
    if (n == 0 || n > 128 || request.size() != 4 + 2 * size_t(n)) {
        m_last_status = STATUS_BAD_REQUEST;
        return;
    }
    // Every pin of the words asked for is tested, sense pins included.
    bool all_answered = true;
    for (u32 w = 0; w < n; ++w) {
        u16 word = 0;
        for (u32 bit = 0; bit < 16; ++bit)
            if (connected(w * 16 + bit))
                word = static_cast<u16>(word | 1u << bit);
        const u16 expected = static_cast<u16>(request[4 + 2 * w] | request[5 + 2 * w] << 8);
        // Extra connections do not fail the test: expected 0x0003 is met by 0x0007 but not by
        // 0x0001.
        all_answered = all_answered && (word & expected) == expected;
        m_measured.push_back(word);
    }
    m_last_status = m_forced_status.value_or(all_answered ? 0 : 1);
}

bool VB_SOCKET_ADAPTER::get_value(const std::string& name, u32& value)
{
    const VB_CPU_METER::SCOPE metered(m_board.cpu_meter());  // the adapter is the board's
    if (name == "b") {
        value = m_id;
    } else if (name == "c") {
        value = m_last_status;
    } else if (name == "d") {
        if (m_measured.empty())
            return false;  // nothing measured: the client answers "not set"
        value = m_measured.front();
        m_measured.pop_front();
    } else if (m_device == nullptr || !m_device->get_value(name, value)) {
        return false;
    }
    m_events.push_back({name, true, value, {}});
    return true;
}

bool VB_SOCKET_ADAPTER::set_value(const std::string& name, u32 value)
{
    const VB_CPU_METER::SCOPE metered(m_board.cpu_meter());  // the adapter is the board's
    if (name.size() != 1)
        return false;  // the cable's own parameters
    m_board.count_round_trip();
    m_events.push_back({name, false, value, {}});
    if (name == "y")
        m_board.wait_ns(u64(value) * 1000);
    else if (name == "t")
        m_powered = true;
    else if (name == "E")
        m_powered = false;
    // The device sees the letter after the adapter has acted on it, and its answer is dropped: a
    // single letter counts as taken either way.
    if (m_device != nullptr)
        m_device->set_value(name, value);
    return true;
}

bool VB_SOCKET_ADAPTER::get_bytes(const std::string& name, std::vector<u8>& buffer)
{
    const VB_CPU_METER::SCOPE metered(m_board.cpu_meter(), buffer.size() * 8);  // the adapter is the board's
    if (name.size() < 2 || name.back() != 'M')
        return false;
    return run_batch(name.substr(0, name.size() - 1), buffer);
}

bool VB_SOCKET_ADAPTER::run_batch(const std::string& letters, std::vector<u8>& buffer)
{
    // Split first: a malformed batch moves no pin.
    VB_ADAPTER_BATCH batch{letters, {}};
    size_t at = 0;
    for (char letter : letters) {
        // For a, the byte at the current position is the group count, so a count of 3 makes a
        // payload of 4 bytes.
        size_t size = 0;
        if (std::string("jiLNy").find(letter) != std::string::npos)
            size = 4;
        else if (letter == 'k' || letter == 'l')
            size = 8;
        else if (letter == 'a' && at < buffer.size())
            size = 1 + size_t{buffer[at]};
        else
            return false;
        if (at + size > buffer.size())
            return false;
        batch.payloads.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    if (at != buffer.size())
        return false;
    std::vector<u8> answer;
    for (size_t i = 0; i < letters.size(); ++i) {
        const std::vector<u8>& payload = batch.payloads[i];
        if (letters[i] == 'y') {
            // Little-endian µs turned into ns. The top byte is widened to u32 so that a set bit 7
            // is not shifted into the sign of an int.
            m_board.wait_ns(u64(payload[0] | payload[1] << 8 | payload[2] << 16 | u32(payload[3]) << 24) * 1000);
        } else if (letters[i] == 'a') {
            for (size_t k = 1; k < payload.size(); ++k)
                answer.push_back(m_device != nullptr ? m_device->group_levels(payload[k]) : 0);
        } else if (m_device != nullptr && !m_device->pin_command(letters[i], payload)) {
            return false;
        }
    }
    // Reached once each letter was taken; after a device refusal buffer keeps the request and the
    // batch is not logged.
    m_batches.push_back(std::move(batch));
    buffer = std::move(answer);
    return true;
}

bool VB_SOCKET_ADAPTER::set_bytes(const std::string& name, const std::vector<u8>& bytes)
{
    const VB_CPU_METER::SCOPE metered(m_board.cpu_meter(), bytes.size() * 8);  // the adapter is the board's
    if (name.size() != 1)
        return false;
    m_board.count_round_trip();
    m_events.push_back({name, false, 0, bytes});
    if (name == "g")
        measure(bytes);
    else if (m_device != nullptr)
        m_device->set_bytes(name, bytes);
    return true;
}

std::vector<std::string> VB_SOCKET_ADAPTER::settings() const
{
    std::vector<std::string> out;
    for (const auto& e : m_events) {
        if (e.get)
            continue;
        char text[32];
        // An empty g still prints as g[0]; other empty byte settings fall through and print as
        // value 0.
        if (!e.bytes.empty() || e.letter == "g")
            std::snprintf(text, sizeof text, "%s[%zu]", e.letter.c_str(), e.bytes.size());
        else if (e.value > 9)
            std::snprintf(text, sizeof text, "%s=0x%X", e.letter.c_str(), e.value);
        else
            std::snprintf(text, sizeof text, "%s=%u", e.letter.c_str(), e.value);
        out.emplace_back(text);
    }
    return out;
}

u32 VB_SOCKET_ADAPTER::value_of(const std::string& letter) const
{
    // Newest first, so the last setting wins; a setting made as bytes was logged with value 0.
    for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
        if (!it->get && it->letter == letter)
            return it->value;
    return 0;
}
