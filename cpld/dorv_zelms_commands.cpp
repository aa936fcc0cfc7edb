/*
 * Turns the pin sequences of a socketed device into queued one-letter commands and carries them
 * out in batches over the scan client. The sequence methods mostly append to one pending list, so
 * what they ask takes effect at the next flush, and a true result often means only that the
 * commands were queued. Steps that bypass the queue, such as the "t" and "x" parameters and the
 * socket voltages, flush first so that earlier commands keep their place. Reads are queued like
 * writes, and flush sorts their answers into the caller's row, whose word order matches the one
 * used for programming.
 */
#include "cpld/dorv_zelms_commands.h"

#include "engine/dorv_adapter.h"
#include "engine/dorv_algorithm.h"
#include "engine/dorv_debug.h"
#include "engine/dorv_messages.h"

#include <algorithm>
#include <cctype>
#include <string>

// The mapping is held by reference and must outlive this object; the chain and the adapter are
// plain pointers that are not deleted here.
DORV_ZELMS_COMMANDS::DORV_ZELMS_COMMANDS(SCX_CHAIN* hardware_chain, const PGMIO_ADAPTER_MAPPING& mapping,
                                         u32 device_number, DORV_ADAPTER* adapter)
    : m_chain(hardware_chain), m_mapping(mapping), m_device(device_number), m_adapter(adapter)
{
}

// Both names are upper-cased before the comparison. The loop doesn't stop at a match, so a later
// pair replaces an earlier one of the same name.
i32 DORV_ZELMS_COMMANDS::pin_by_name(const char* name) const
{
    std::string wanted(name);
    for (char& c : wanted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    i32 pin = -1;
    for (const auto& pair : m_pins) {
        std::string stored = pair.name;
        for (char& c : stored)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (stored == wanted)
            pin = pair.number;
    }
    return pin;
}

// Sequences look up their pins before queueing the steps that use them, so that a missing name
// tends to fail with a message rather than halfway through.
i32 DORV_ZELMS_COMMANDS::need_pin(const char* name) const
{
    const i32 pin = pin_by_name(name);
    if (pin < 0) {
        const std::string why = std::string("the adapter has no pin ") + name;
        dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
    }
    return pin;
}

// The word travels low byte first: pin 5 at level 1 is the word 0x0501 and becomes the bytes 01 05
// 00 00.
bool DORV_ZELMS_COMMANDS::queue_word(char letter, u32 word)
{
    m_pending.push_back({{u8(word), u8(word >> 8), u8(word >> 16), u8(word >> 24)}, letter});
    return true;
}

bool DORV_ZELMS_COMMANDS::queue_words(char letter, u32 first, u32 second)
{
    m_pending.push_back({{u8(first), u8(first >> 8), u8(first >> 16), u8(first >> 24), u8(second), u8(second >> 8),
                          u8(second >> 16), u8(second >> 24)},
                         letter});
    return true;
}

bool DORV_ZELMS_COMMANDS::write_group(u32 group, u32 bits) { return queue_words('k', group, bits); }

bool DORV_ZELMS_COMMANDS::write_group_enable(u32 group, u32 bits) { return queue_words('l', group, bits); }

// The payload is the number of outputs followed by the channel group of each, in the order of the
// sco list. The bit within the group isn't sent; send_batch applies the entry's mask to the
// answer, so both must walk the list in the same order. Nothing is queued when the list is too
// long or has a negative pin.
bool DORV_ZELMS_COMMANDS::queue_read()
{
    const auto* sco = m_mapping.get_sco_list(m_device);
    if (sco == nullptr)
        dorv_internal_error("sco != NULL", __FILE__, __LINE__);
    // The count travels in one byte.
    if (sco->size() > 255)
        return false;
    DORV_ZELMS_COMMAND command;
    command.letter = 'a';
    command.payload.push_back(static_cast<u8>(sco->size()));
    for (const auto& entry : *sco) {
        if (entry.pin < 0)
            return false;
        command.payload.push_back(static_cast<u8>(group_of(entry.pin)));
    }
    m_pending.push_back(std::move(command));
    return true;
}

std::vector<u32> DORV_ZELMS_COMMANDS::groups(u32 count)
{
    std::vector<u32> out;
    // group_of never gives 8, 9 or 10: pin 39 falls in group 7 and pin 40 in group 11. A count of
    // 12 therefore visits 3, 4, 5, 6, 7, 11 and 12.
    for (u32 g = 3; g <= count; ++g)
        if (g < 8 || g > 10)
            out.push_back(g);
    return out;
}

// Count must equal the number of reads pending, so a flush without results is only for a queue
// that holds no reads.
bool DORV_ZELMS_COMMANDS::flush(u32* results, u32 count)
{
    const auto* sco = m_mapping.get_sco_list(m_device);
    if (sco == nullptr)
        dorv_internal_error("sco != NULL", __FILE__, __LINE__);
    u32 data_index = 0;
    bool ok = true;
    size_t first = 0;
    while (first < m_pending.size()) {
        size_t end = first;
        u32 bytes = 0;
        // A batch closes at whichever limit comes first. The largest payload is a read's 256
        // bytes, well below the byte limit, so each batch takes at least one command and the loop
        // advances.
        while (end < m_pending.size() && end - first < MAX_BATCH_COMMANDS &&
               bytes + m_pending[end].payload.size() < MAX_BATCH_BYTES) {
            bytes += static_cast<u32>(m_pending[end].payload.size());
            ++end;
        }
        if (!send_batch(first, end, results, count, data_index)) {
            ok = false;
            break;
        }
        first = end;
    }
    // The queue is emptied after a failure too, so commands left unsent are dropped and not
    // replayed by the next flush. Batches sent before the failure have already gone out.
    m_pending.clear();
    if (ok && data_index != count)
        dorv_internal_error("data_index == count", __FILE__, __LINE__);
    return ok;
}

// data_index counts the reads over the whole flush, not over this batch, because one row's reads
// can be spread over several batches.
bool DORV_ZELMS_COMMANDS::send_batch(size_t first, size_t end, u32* results, u32 count, u32& data_index)
{
    std::string name;
    std::vector<u8> data(MAX_BATCH_BYTES, 0);
    u32 length = 0;
    for (size_t i = first; i < end; ++i) {
        name.push_back(m_pending[i].letter);
        std::copy(m_pending[i].payload.begin(), m_pending[i].payload.end(), data.begin() + length);
        length += static_cast<u32>(m_pending[i].payload.size());
    }
    // The letters are in command order, so two pin writes and a wait give the name "jjyM".
    name.push_back('M');
    u32 answer_length = MAX_BATCH_BYTES;
    // The same buffer carries the payloads out and the answers back; the payloads are gone after
    // the call, and the loop below takes the output counts from the pending commands.
    const SCX_ERROR error = scx_get_parameter(m_chain, name.c_str(), data.data(), &answer_length, length);
    if (error != 0) {
        DORV_ALGORITHM::report_jtag_error(error);
        return false;
    }
    const auto& sco = *m_mapping.get_sco_list(m_device);
    u32 at = 0;
    for (size_t i = first; i < end; ++i) {
        const DORV_ZELMS_COMMAND& command = m_pending[i];
        if (command.letter != 'a')
            continue;
        if (results == nullptr)
            dorv_internal_error("data != NULL", __FILE__, __LINE__);
        const u32 outputs = command.payload[0];
        // An answer shorter than the reads asked is a broken exchange, not zeros.
        if (at + outputs > answer_length) {
            const std::string why = "the adapter's answer to " + name + " is too short";
            dorv_post(EDORV_PROCESSING_ERROR(why.c_str()));
            return false;
        }
        // Each output answers with one byte, and its masked level becomes bit k of the word.
        // Outputs past the 32nd don't fit the word, but their bytes are still stepped over.
        u32 value = 0;
        for (u32 k = 0; k < outputs && k < 32; ++k)
            if ((data[at + k] & sco[k].mask) != 0)
                value |= 1u << k;
        at += outputs;
        if (data_index >= count)
            dorv_internal_error("data_index == count", __FILE__, __LINE__);
        const u32 i_ = data_index++;
        // Words arrive from the highest column down. For 80 words, 16 columns are read in each of
        // five passes, and the pass is the offset within a column's five slots: read 0 goes to
        // slot 75, read 15 to slot 0, read 16 to slot 76 and read 79 to slot 4. For 16 words, read
        // 0 goes to slot 15.
        const u32 slot = count == 16 ? 15 - i_ : i_ / 16 + count - 5 * (i_ % 16) - 5;
        results[slot] = value;
    }
    return true;
}

// Each pin of the list gets the bit of value that its mask selects, one command per pin, so the
// pins change one after another and not together.
bool DORV_ZELMS_COMMANDS::write_bus(const std::vector<PGMIO_PIN_MASK>* list, const char* what, u32 value)
{
    if (list == nullptr)
        dorv_internal_error(what, __FILE__, __LINE__);
    for (const auto& entry : *list)
        if (!set_pin(entry.pin, (entry.mask & value) != 0 ? 1 : 0))
            return false;
    return true;
}

bool DORV_ZELMS_COMMANDS::write_rdin(u32 value)
{
    return write_bus(m_mapping.get_rdin_list(m_device), "rdin != NULL", value);
}

bool DORV_ZELMS_COMMANDS::write_sdin(u32 value)
{
    return write_bus(m_mapping.get_sdin_list(m_device), "sdin != NULL", value);
}

bool DORV_ZELMS_COMMANDS::set_sk(u32 level)
{
    const i32 sk = need_pin("SK");
    if (sk < 0)
        return false;
    if (m_device != DEVICE_725)
        return set_pin(sk, level);
    // The port number depends on the level, 2 for high and 9 for low. The level is set between the
    // two mode changes, and the closing port command carries the opening one's last two bytes
    // swapped.
    const u32 a = level != 0 ? 2 : 9;
    return set_port(a, 64, 0) && set_pin_mode(sk, 0) && set_pin(sk, level != 0 ? 1 : 0) && set_pin_mode(sk, 1) &&
           set_port(a, 0, 64);
}

bool DORV_ZELMS_COMMANDS::set_lpt(u32 level)
{
    const i32 lpt1 = need_pin("LPT1");
    if (lpt1 < 0 || !set_pin(lpt1, level))
        return false;
    if (m_device == DEVICE_725)
        return true;
    const i32 lpt2 = need_pin("LPT2");
    return lpt2 >= 0 && set_pin(lpt2, level);
}

bool DORV_ZELMS_COMMANDS::set_bem(u32 level)
{
    const i32 bem = need_pin("BEM");
    return bem >= 0 && set_pin(bem, level);
}

// Row 130, for example, is block code 16 followed by 2 pulses, and row 0 is code 15 with a pulse
// count of 0. Taking 128 off also keeps the count within the single byte pin_word leaves for it.
// m_current_row isn't changed here; the caller sets it, and read_words depends on it.
bool DORV_ZELMS_COMMANDS::select_row(u32 row)
{
    const i32 rck = need_pin("RCK");
    if (rck < 0)
        return false;
    const bool upper = row >= 128;
    if (upper)
        row -= 128;
    // The block code picks the half the row counter counts in.
    if (!write_rdin(0) || !pulse_pin(rck, 110))
        return false;
    if (!write_rdin(upper ? 16 : 15) || !pulse_pin(rck, 1) || !write_rdin(0))
        return false;
    return pulse_pin(rck, row);
}

bool DORV_ZELMS_COMMANDS::shift_output()
{
    if (m_device != DEVICE_725) {
        const i32 sk = need_pin("SK");
        return sk >= 0 && pulse_pin(sk, 1);
    }
    return set_sk(1) && set_sk(0);
}

bool DORV_ZELMS_COMMANDS::read_words(u32* out, u32 n)
{
    // The answer slots are laid out for a row of 16 or of 80 words only.
    if (n != 16 && n != 80)
        dorv_internal_error("count == 16 || count == 80", __FILE__, __LINE__);
    const i32 sck = need_pin("SCK");
    const i32 mt = need_pin("MT");
    const i32 ss = need_pin("SS");
    if (sck < 0 || mt < 0 || ss < 0)
        return false;
    if (!write_sdin(0))
        return false;
    // Clocks in a one at every fifth of the 80 positions. Counted as in program_row, where the
    // last word clocked in is position 0, the ones end at 0, 5, up to 75, which are the slots
    // filled by the first 16 reads.
    for (u32 i = 0; i < 80; ++i) {
        const bool ok = i % 5 == 4 ? write_sdin(0xFFFFFFFF) && pulse_pin(sck, 1) && write_sdin(0) : pulse_pin(sck, 1);
        if (!ok)
            return false;
    }
    // Row 0 is read with the LPT pins raised and the other rows with MT, so a stale m_current_row
    // would select the wrong one.
    if (!(m_current_row != 0 ? set_pin(mt, 1) : set_lpt(1)))
        return false;
    if (!flush())
        return false;
    for (u32 i = 0; i < n; ++i) {
        const u32 column = i % 16;
        bool ok = true;
        if (column != 0)
            ok = shift_output();
        else if (i != 0)
            ok = set_pin(ss, 0) && wait_us(100) && pulse_pin(sck, 1) && wait_us(100);
        if (ok && column == 0)
            ok = set_sk(1) && wait_us(100) && set_pin(ss, 1) && wait_us(100) && set_sk(0);
        if (!ok || !queue_read())
            return false;
    }
    std::fill(out, out + n, 0u);
    const bool read = flush(out, n);
    // These commands return the pins to idle whether or not the read succeeded, but they are only
    // queued and go out with the next flush.
    const bool idle = set_pin(ss, 0) && set_pin(mt, 0) && set_lpt(0);
    return read && idle;
}

bool DORV_ZELMS_COMMANDS::program_row(const u32* words, u32 n)
{
    std::vector<u32> positions(words, words + n);
    // Word k goes to position 5k, so words[1] lands at position 5, and the four positions after
    // each word are filled with ones. The 16-word form thus covers the same positions as the first
    // read pass.
    if (n == 16) {
        positions.assign(80, 0xFFFFFFFF);
        for (u32 k = 0; k < 16; ++k)
            positions[5 * k] = words[k];
    }
    const i32 sck = need_pin("SCK");
    const i32 ss = need_pin("SS");
    const i32 tm = need_pin("TM");
    const i32 ntpw = need_pin("NTPW");
    if (sck < 0 || ss < 0 || tm < 0 || ntpw < 0)
        return false;
    // The highest position is shifted first, so that position 0 is the last one in.
    for (size_t p = positions.size(); p-- > 0;)
        if (!write_sdin(positions[p]) || !pulse_pin(sck, 1))
            return false;
    // NTPW is low for m_pulse_ms, which set_timing or set_pulse_ms must have set beforehand; it
    // starts at 0. SS and TM are raised before the pulse and dropped after it. The whole row stays
    // queued until a flush.
    return set_pin(ss, 1) && set_pin(tm, 1) && set_pin(ntpw, 0) && wait_us(m_pulse_ms * 1000) && set_pin(ntpw, 1) &&
           set_pin(tm, 0) && set_pin(ss, 0) && pulse_pin(sck, 1);
}

bool DORV_ZELMS_COMMANDS::set_t(u32 low, u32 high)
{
    if (!flush())
        return false;
    // The two parts are packed into one value: 0xFF and 4 give 0x4FF. A caller may also pass the
    // full value as low with high 0, as setup_channel_groups does.
    const SCX_ERROR error = scx_set_parameter(m_chain, "t", low | high << 8);
    if (error != 0) {
        DORV_ALGORITHM::report_jtag_error(error);
        return false;
    }
    return true;
}

bool DORV_ZELMS_COMMANDS::power_up(u32 vcc)
{
    (void)vcc;  // the adapter's "t" powers the socket at the voltage written before
    if (!set_t(0xFF, 4))
        return false;
    const i32 ntpw = need_pin("NTPW");
    const i32 edt = need_pin("EDT");
    const i32 mtin = need_pin("MTIN");
    const i32 sk = need_pin("SK");
    if (ntpw < 0 || edt < 0 || mtin < 0 || sk < 0 || !flush())
        return false;
    const SCX_ERROR error = scx_set_parameter(m_chain, "x", 1);
    if (error != 0) {
        DORV_ALGORITHM::report_jtag_error(error);
        return false;
    }
    wait_us(10000);
    if (m_mapping.channel_group_count() < 3)
        return wait_us(150000);
    // Each group is written as one byte with ones for the four control pins that belong to it; a
    // pin 42, for instance, adds bit value 4 to group 11.
    for (u32 g : groups(m_mapping.channel_group_count())) {
        u32 bits = 0;
        for (i32 pin : {mtin, sk, edt, ntpw})
            if (group_of(pin) == g)
                bits |= bit_of(pin);
        write_group(g, bits);
    }
    return wait_us(150000);
}

bool DORV_ZELMS_COMMANDS::set_timing(u32 mode, u32 pulse_ms, u32 vcc, u32 a, u32 b, u32 c)
{
    m_pulse_ms = pulse_ms;
    if (!flush())
        return false;
    if (m_adapter == nullptr)
        dorv_internal_error("m_adapter != NULL", __FILE__, __LINE__);
    // Vcc goes out as given, while the other three are stretched above 5,000 mV: 12,000 becomes
    // 12,583 with divisor 12 and 12,140 with divisor 50. This comes before power_up because the
    // socket is powered at the voltages already written.
    const SCX_ERROR error = m_adapter->write_pins(vcc, stretch(a, 12), stretch(b, 50), stretch(c, 12));
    if (error != 0) {
        DORV_ALGORITHM::report_jtag_error(error);
        return false;
    }
    // Bit 0 of mode means that the socket already has power: the serial inputs are only cleared
    // and clocked. Otherwise the power-up sequence runs.
    if ((mode & 1) != 0) {
        const i32 sck = need_pin("SCK");
        if (sck < 0 || !write_sdin(0) || !pulse_pin(sck, 120) || !wait_us(1000))
            return false;
    } else if (!power_up(vcc)) {
        return false;
    }
    return flush();
}

bool DORV_ZELMS_COMMANDS::setup_channel_groups()
{
    const i32 ntpw = need_pin("NTPW");
    const i32 edt = need_pin("EDT");
    const i32 mtin = need_pin("MTIN");
    const i32 sk = need_pin("SK");
    if (ntpw < 0 || edt < 0 || mtin < 0 || sk < 0)
        return false;
    const u32 count = m_mapping.channel_group_count();
    if (count < 8)
        dorv_internal_error("invalid channel group", __FILE__, __LINE__);
    const auto visited = groups(count);
    // Only EDT and NTPW are enabled at this stage, and the levels of all four control pins follow
    // in a second round.
    for (u32 g : visited) {
        u32 bits = 0;
        for (i32 pin : {edt, ntpw})
            if (group_of(pin) == g)
                bits |= bit_of(pin);
        write_group_enable(g, bits);
    }
    for (u32 g : visited) {
        u32 bits = 0;
        for (i32 pin : {mtin, sk, edt, ntpw})
            if (group_of(pin) == g)
                bits |= bit_of(pin);
        write_group(g, bits);
    }
    if (!set_t(769, 0))
        return false;
    wait_us(1000);
    // set_t flushes before it sends, so the queued millisecond passes between the two "t" values.
    if (!set_t(896, 0))
        return false;
    write_group(group_of(mtin), bit_of(mtin));
    wait_us(1000);

    const auto* sco = m_mapping.get_sco_list(m_device);
    if (sco == nullptr)
        dorv_internal_error("dev_p2c != nullptr", __FILE__, __LINE__);
    // Indexed by group number, hence the extra element. Each byte starts as all ones and loses the
    // bits of the device's output pins and of MTIN; the rdo_sdo list is optional, the sco list is
    // not.
    std::vector<u8> array(count + 1, 0xFF);
    // Pins outside the adapter's groups have no byte to clear.
    auto clear = [&](i32 pin) {
        if (pin >= 0 && group_of(pin) <= count)
            array[group_of(pin)] = static_cast<u8>(array[group_of(pin)] & ~bit_of(pin));
    };
    if (const auto* rdo_sdo = m_mapping.get_rdo_sdo_list(m_device))
        for (const auto& entry : *rdo_sdo)
            clear(entry.pin);
    for (const auto& entry : *sco)
        clear(entry.pin);
    clear(mtin);
    for (u32 g : visited)
        write_group(g, array[g]);
    return true;
}

// Bit 0 of options is the BEM level during the erase pulse, and bit 1 is the MT level applied
// after it, before BE is dropped. The sequence is only queued, so the caller must flush it.
bool DORV_ZELMS_COMMANDS::bulk_erase(u32 terase_ms, u32 options)
{
    const i32 tm = need_pin("TM");
    const i32 be = need_pin("BE");
    const i32 bem = need_pin("BEM");
    const i32 ntpw = need_pin("NTPW");
    const i32 mt = need_pin("MT");
    if (tm < 0 || be < 0 || bem < 0 || ntpw < 0 || mt < 0)
        return false;
    if (!(set_pin(tm, 1) && set_pin(be, 1) && set_bem(options & 1) && wait_us(10) && set_pin(ntpw, 0)))
        return false;
    // NTPW stays low for a hundred waits of terase_ms each, so a terase_ms of 10 holds it for a
    // full second.
    for (u32 i = 0; i < 100; ++i)
        wait_us(terase_ms * 1000);
    return set_pin(ntpw, 1) && wait_us(4000) && set_pin(mt, (options >> 1) & 1) && wait_us(10) && set_pin(be, 0) &&
           set_pin(bem, 0) && wait_us(10) && set_pin(tm, 0) && set_pin(mt, 0);
}
