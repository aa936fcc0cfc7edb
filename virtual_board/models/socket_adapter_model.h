#pragma once
// A programming adapter on a socket programmer: it answers the one-letter parameters
// of the JTAG client. "b" gives the adapter id; "g" (u32 n, then n u16 words, little
// endian: the pins expected) runs a continuity test of socket pins 0..16n-1; "c"
// gives its status (0 when every expected pin answered, 1 when one did not) and "d"
// the measured words one per read; "y" waits that many µs of board time; every
// other letter is taken and logged. Each setting is a round trip of the cable.
// A read named "<letters>M" is a batch of pin commands, one per letter, whose payloads
// follow each other in the data: "j", "i", "L", "N" and "y" one u32 word each, "k" and
// "l" two, "a" a count n and n channel groups. "y" waits its µs; the others go to the
// seated device; each "a" answers n bytes, the levels of its groups, in the same
// buffer (the answer is the "a" bytes in order). A batch with an unknown letter or a
// payload of the wrong size is refused whole.
#include "base_types/base_types.h"
#include "virtual_board/vb_board.h"
#include "virtual_board/vb_parameters.h"

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What the adapter saw, in order.
struct VB_ADAPTER_EVENT {
    std::string letter;
    bool get = false;          // a read (the value is the answer)
    u32 value = 0;
    std::vector<u8> bytes;     // byte-form settings
    bool operator==(const VB_ADAPTER_EVENT&) const = default;
};

// A device seated in the socket that answers letters of its own (set and get) through
// the adapter; each returns true when it took the letter.
class VB_SOCKET_DEVICE {
public:
    virtual ~VB_SOCKET_DEVICE() = default;
    virtual bool set_value(const std::string& letter, u32 value) = 0;
    virtual bool set_bytes(const std::string& letter, const std::vector<u8>& bytes) = 0;
    virtual bool get_value(const std::string& letter, u32& value) = 0;
    // A pin command of a batch (letter and payload, see VB_SOCKET_ADAPTER); false
    // refuses the batch.
    virtual bool pin_command(char letter, const std::vector<u8>& payload)
    {
        (void)letter, (void)payload;
        return true;
    }
    // The levels of the pins of a channel group as an "a" read samples them.
    virtual u8 group_levels(u32 group)
    {
        (void)group;
        return 0;
    }
};

// One batch of pin commands: the letters of its parameter name ("M" dropped) and the
// payload of each.
struct VB_ADAPTER_BATCH {
    std::string letters;
    std::vector<std::vector<u8>> payloads;
};

class VB_SOCKET_ADAPTER : public VB_PARAMETER_HANDLER {
public:
    // socket_pins: pins 0..socket_pins-1; a reversed chip's pin p lands on
    // socket_pins-1-p.
    VB_SOCKET_ADAPTER(VB_BOARD& board, u32 adapter_id, u32 socket_pins = 64);
    ~VB_SOCKET_ADAPTER() override;
    VB_SOCKET_ADAPTER(const VB_SOCKET_ADAPTER&) = delete;
    VB_SOCKET_ADAPTER& operator=(const VB_SOCKET_ADAPTER&) = delete;

    // Seats a chip whose leads touch these socket pins (when seated the right way).
    void seat(std::vector<u32> pins, bool reversed = false);
    void empty_socket() { m_chips.clear(); }
    // The socket's JTAG pins reach no TAP (a device without one is seated, or none):
    // chain reads answer 87 and device opens 38 from now on.
    void jtag_pins_unconnected();
    // A lead that does not touch its socket pin.
    void open_pin(u32 pin) { m_open.insert(pin); }
    void mend_pins() { m_open.clear(); }
    // A status "c" answers after every measurement instead of its own.
    void force_measure_status(std::optional<u32> status) { m_forced_status = status; }
    void set_adapter_id(u32 id) { m_id = id; }
    // The device that answers the letters the adapter does not (null: none).
    void set_device(VB_SOCKET_DEVICE* device) { m_device = device; }

    const std::vector<VB_ADAPTER_EVENT>& events() const { return m_events; }
    // The settings only, "letter=value" (hex for values above 9).
    std::vector<std::string> settings() const;
    void clear_events() { m_events.clear(); m_batches.clear(); }
    const std::vector<VB_ADAPTER_BATCH>& batches() const { return m_batches; }
    // Whether the socket is powered ("t" set and not reset by "E" since).
    bool powered() const { return m_powered; }
    u32 value_of(const std::string& letter) const;

    bool get_value(const std::string& name, u32& value) override;
    bool set_value(const std::string& name, u32 value) override;
    bool get_bytes(const std::string& name, std::vector<u8>& buffer) override;
    bool set_bytes(const std::string& name, const std::vector<u8>& bytes) override;

private:
    struct CHIP {
        std::vector<u32> pins;
        bool reversed = false;
    };
    bool connected(u32 pin) const;
    void measure(const std::vector<u8>& request);

    VB_BOARD& m_board;
    u32 m_id;
    u32 m_socket_pins;
    std::vector<CHIP> m_chips;
    std::set<u32> m_open;
    std::optional<u32> m_forced_status;
    u32 m_last_status = 0;
    std::deque<u16> m_measured;
    bool m_powered = false;
    VB_SOCKET_DEVICE* m_device = nullptr;
    std::vector<VB_ADAPTER_EVENT> m_events;
    std::vector<VB_ADAPTER_BATCH> m_batches;

    bool run_batch(const std::string& letters, std::vector<u8>& buffer);
};
