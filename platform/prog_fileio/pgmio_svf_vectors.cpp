/*
 * Translates the SRAM configuration of a chain into JTAG steps that a file writer can render.
 * build() first validates the chain, then configures the chosen devices one after another, starts
 * them up together, and finally handles the IOCSR reload and oscillator bypass where a device
 * calls for them. BUILDER appends the steps, and its scan() places one device's bits among those
 * of the others. Order matters throughout, since a data scan goes to the register that the last
 * instruction scan selected. The hex and error message helpers serve the file writers.
 */
#include "prog_fileio/pgmio_svf_vectors.h"

#include "base_messages/msg_base.h"
#include "prog_devices/pgmdev_device_info.h"
#include "prog_fileio/pgm_bitstream_bit_vector.h"
#include "prog_fileio/pgm_bitstream_f2p.h"
#include "prog_fileio/pgm_chain_element.h"
#include "prog_fileio/pgmio_bitfield.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Instruction symbols of the SRAM FPGAs.
constexpr u32 SYM_BYPASS = 0;
constexpr u32 SYM_IDCODE = 3;
constexpr u32 SYM_CONFIGURE = 12;
constexpr u32 SYM_STATUS = 16;
constexpr u32 SYM_STARTUP = 19;
constexpr u32 SYM_HALT_CC = 22;
constexpr u32 SYM_APF_DISENGAGE = 39;
constexpr u32 SYM_PREAMBLE = 40;
// This is the instruction code itself, passed straight to ir(), whereas the SYM_ values are looked
// up in each device by ir_symbol().
constexpr u32 INTOSC_BYPASS_ON_CODE = 0x1EE;

// The waits and clocks of the engine's SRAM configuration.
constexpr u64 IR_IDLE_CLOCKS = 16;          // after every instruction load
constexpr u64 READ_IDLE_CLOCKS = 1;         // after every captured data scan
constexpr u64 PREAMBLE_WAIT_US = 100000;
constexpr u64 PREAMBLE_IDLE_CLOCKS = 100000;
constexpr u64 INITIALIZE_IDLE_CLOCKS = 8192;
constexpr u64 IOCSR_HALT_WAIT_US = 100;
constexpr u64 IOCSR_HALT_IDLE_CLOCKS = 4096;
constexpr u64 IOCSR_RELEASE_IDLE_CLOCKS = 1024;
constexpr u32 IDCODE_BITS = 32;
constexpr u32 TRAILING_BITS = 32;           // the stream's trailing ones go out too
constexpr u32 PADDED_FAMILY = 69;           // its stream starts on a byte boundary of the chain

// One device's share of a scan. `position` is its index in the chain, and `mask` matters only when
// `expected` is filled.
struct TARGET {
    u32 position = 0;
    u64 bits = 0;
    std::vector<u8> tdi;       // LSB first; empty: zeros
    std::vector<u8> expected;  // empty: not checked
    std::vector<u8> mask;
};

void set_bit(std::vector<u8>& v, u64 k, bool on)
{
    // Bits are set but never cleared, so the vector must start out zeroed and already be long
    // enough for bit k.
    if (on)
        v[k / 8] = static_cast<u8>(v[k / 8] | (1u << (k % 8)));
}

bool get_bit(const std::vector<u8>& v, u64 k)
{
    // Bits past the end read as 0, which is how an empty `tdi` comes to mean zeros.
    return k / 8 < v.size() && ((v[k / 8] >> (k % 8)) & 1u) != 0;
}

std::vector<u8> word_bits(u64 value, u32 bits)
{
    // Low bit first: 0x1EE in 10 bits becomes the bytes 0xEE, 0x01. Value bits from `bits` upwards
    // are dropped.
    std::vector<u8> v((bits + 7) / 8, 0);
    for (u32 k = 0; k < bits && k < 64; ++k)
        set_bit(v, k, ((value >> k) & 1u) != 0);
    return v;
}

// Appends steps to the caller's list. It holds references to the chain and the list, so both must
// outlive it, and positions passed in must be valid chain indexes.
class BUILDER {
public:
    BUILDER(const std::vector<PGM_CHAIN_ELEMENT*>& chain, bool check, std::vector<PGMIO_JTAG_STEP>& steps)
        : m_chain(chain), m_check(check), m_steps(steps)
    {
    }

    void comment(std::string text)
    {
        PGMIO_JTAG_STEP s;
        s.kind = PGMIO_JTAG_STEP::COMMENT;
        s.text = std::move(text);
        m_steps.push_back(std::move(s));
    }

    // Clocks and a wait in microseconds are kept apart, because turning time into clocks needs the
    // TCK frequency that the file writer knows.
    void idle(u64 clocks, u64 wait_us = 0)
    {
        PGMIO_JTAG_STEP s;
        s.kind = PGMIO_JTAG_STEP::IDLE;
        s.clocks = clocks;
        s.wait_us = wait_us;
        m_steps.push_back(std::move(s));
    }

    // One IR scan: the given codes at their positions, BYPASS elsewhere; then the idle clocks.
    void ir(const std::vector<std::pair<u32, u32>>& codes)
    {
        std::vector<TARGET> targets;
        for (const auto& [position, code] : codes) {
            TARGET t;
            t.position = position;
            t.bits = m_chain[position]->get_ir_length();
            t.tdi = word_bits(code, static_cast<u32>(t.bits));
            targets.push_back(std::move(t));
        }
        scan(PGMIO_JTAG_STEP::IR, targets);
        idle(IR_IDLE_CLOCKS);
    }

    void ir_symbol(const std::vector<u32>& positions, u32 symbol)
    {
        std::vector<std::pair<u32, u32>> codes;
        // The same symbol may stand for a different code in each device, so it is looked up per
        // position.
        for (u32 p : positions)
            codes.emplace_back(p, m_chain[p]->instr(symbol).get_data_in_dword(0));
        ir(codes);
    }

    // One DR scan with the targets' bits and one BYPASS bit for every other device.
    void dr(const std::vector<TARGET>& targets, bool captured, const char* check = "")
    {
        scan(PGMIO_JTAG_STEP::DR, targets);
        // back() is still the scan just pushed; the label has to be set before idle() appends
        // another step.
        m_steps.back().text = check;
        if (captured)
            idle(READ_IDLE_CLOCKS);
    }

    void idcodes(const std::vector<u32>& positions)
    {
        ir_symbol(positions, SYM_IDCODE);
        std::vector<TARGET> targets;
        for (u32 p : positions) {
            TARGET t;
            t.position = p;
            t.bits = IDCODE_BITS;
            const PGM_JTAG_INFO* info = m_chain[p]->get_jtag_info();
            // Without a check, or without a known ID code, the 32 bits are still scanned but
            // nothing is compared. Where codes are known, the first one is used.
            if (m_check && info != nullptr && info->n_idcodes() > 0) {
                t.expected = word_bits(info->idcode(0).value, IDCODE_BITS);
                t.mask = word_bits(info->idcode(0).mask, IDCODE_BITS);
            }
            targets.push_back(std::move(t));
        }
        dr(targets, true, PGMIO_JTAG_STEP::CHECK_IDCODE);
    }

private:
    // Builds one scan across the whole chain in two passes: the first adds up the length, the
    // second fills in the bits. In a three-device chain with a 32-bit DR target at position 1,
    // position 2 takes bit 0, the target bits 1 to 32 and position 0 bit 33, 34 bits in total.
    void scan(PGMIO_JTAG_STEP::KIND kind, const std::vector<TARGET>& targets)
    {
        PGMIO_JTAG_STEP s;
        s.kind = kind;
        // The device next to TDO takes the first bits.
        std::vector<const TARGET*> at(m_chain.size(), nullptr);
        for (const TARGET& t : targets)
            at[t.position] = &t;
        bool any_check = false;
        for (size_t p = 0; p < m_chain.size(); ++p) {
            const u64 other = kind == PGMIO_JTAG_STEP::IR ? m_chain[p]->get_ir_length() : 1;
            s.n_bits += at[p] != nullptr ? at[p]->bits : other;
            any_check = any_check || (at[p] != nullptr && !at[p]->expected.empty());
        }
        s.tdi.assign((s.n_bits + 7) / 8, 0);
        // When one target is checked, both vectors span the full scan; the mask stays 0 at
        // unchecked devices, so their captured bits are ignored.
        if (any_check) {
            s.expected.assign(s.tdi.size(), 0);
            s.mask.assign(s.tdi.size(), 0);
        }
        u64 offset = 0;
        // Runs from the last position down, because the bits shifted first end up in the device
        // nearest TDO. The i-- > 0 form also ends correctly with an unsigned index.
        for (size_t i = m_chain.size(); i-- > 0;) {
            const TARGET* t = at[i];
            if (t == nullptr) {
                const u64 other = kind == PGMIO_JTAG_STEP::IR ? m_chain[i]->get_ir_length() : 1;
                // BYPASS is the all-ones instruction in JTAG, whatever the register length. In a
                // DR scan the device's single bypass bit stays 0 and just takes up its place.
                if (kind == PGMIO_JTAG_STEP::IR)
                    for (u64 k = 0; k < other; ++k)
                        set_bit(s.tdi, offset + k, true);
                offset += other;
                continue;
            }
            for (u64 k = 0; k < t->bits; ++k) {
                set_bit(s.tdi, offset + k, get_bit(t->tdi, k));
                if (!t->expected.empty()) {
                    set_bit(s.expected, offset + k, get_bit(t->expected, k));
                    set_bit(s.mask, offset + k, get_bit(t->mask, k));
                }
            }
            offset += t->bits;
        }
        m_steps.push_back(std::move(s));
    }

    const std::vector<PGM_CHAIN_ELEMENT*>& m_chain;
    bool m_check;
    std::vector<PGMIO_JTAG_STEP>& m_steps;
};

}  // namespace

bool PGMIO_JTAG_VECTORS::build(const std::vector<PGM_CHAIN_ELEMENT*>& chain, u32 operations, bool check,
                               std::vector<PGMIO_JTAG_STEP>& steps, std::string& error)
{
    // Old contents are dropped up front, and later failures clear the list again, so a caller
    // never gets half a sequence.
    steps.clear();
    if (chain.empty()) {
        error = "the chain is empty";
        return false;
    }
    std::vector<u32> programmed;
    for (u32 p = 0; p < chain.size(); ++p) {
        PGM_CHAIN_ELEMENT* element = chain[p];
        const std::string which = "device " + std::to_string(p + 1);
        // Applies to devices that are not programmed too, since scans need the instruction length
        // of each device in the chain.
        if (element == nullptr || element->get_device() == nullptr) {
            error = which + " has no device";
            return false;
        }
        const std::string named = which + " (" + element->get_name() + ")";
        // An instruction code is taken from one 32-bit word, so a register longer than 32 bits
        // can't be filled.
        if (element->get_device()->ir_length() == 0 || element->get_ir_length() > 32) {
            error = named + " has no known instruction length";
            return false;
        }
        const u32 ops = element->get_operation_mask() & operations;
        // A device with nothing to do is left out of `programmed` but stays in the chain, where
        // the scans put it in BYPASS.
        if (ops == 0)
            continue;
        const PGMDEV_DEVICE_INFO* info = element->get_device()->get_info();
        const bool sram = info != nullptr && info->jtag_program_initialize_microsec > 0 && !element->is_mossgrave() &&
                          !element->is_ekp() && !element->is_sram_mossgrave();
        // The mask must equal the program operation exactly: combined with another requested
        // operation it is refused, not partly carried out.
        if (!sram || ops != PGM_OP_PROGRAM) {
            error = named + ": operations 0x" + [&] {
                char text[16];
                std::snprintf(text, sizeof(text), "%X", ops);
                return std::string(text);
            }() + " can't be written as vectors (only SRAM configuration can)";
            return false;
        }
        // CONF_DONE can be compared only where a status register is described; without a check
        // such a device is accepted and its status scan is left out.
        if (check && info->conf_done_status() == nullptr) {
            error = named + " has no status register to check";
            return false;
        }
        programmed.push_back(p);
    }
    BUILDER b(chain, check, steps);
    for (u32 p : programmed) {
        PGM_CHAIN_ELEMENT& element = *chain[p];
        const PGMDEV_DEVICE_INFO& info = *element.get_device()->get_info();
        b.comment("Device " + std::to_string(p + 1) + ": " + element.get_name() + ", configuration");

        const std::string named = "device " + std::to_string(p + 1) + " (" + element.get_name() + ")";
        const PGMIO_BITFIELD* held = element.get_bitfield();
        // Either bits already held or a file path will do; with neither there is nothing to build
        // a stream from.
        if ((held == nullptr || held->get_bit_size() == 0) && element.get_file_path().empty()) {
            steps.clear();
            error = named + " has no configuration data";
            return false;
        }
        bool ok = true;
        std::unique_ptr<PGMIO_BIT_VECTOR> stream = PGMIO_F2P::create_concatenated_bitstream(
            &element, &ok, true, true, info.jtag_configuration_prepad_bits, 0, false, nullptr);
        if (!ok || stream == nullptr) {
            // The builder has posted why it refused the data (unreadable file, another
            // device's image, a wrong length or ID code).
            steps.clear();
            error = named + ": its configuration data can't be used";
            return false;
        }

        if (info.jtag_program_preamble) {
            b.ir_symbol({p}, SYM_PREAMBLE);
            // The wait and the clocks are two separate steps, so both are spent, one after the
            // other.
            b.idle(0, PREAMBLE_WAIT_US);
            b.idle(PREAMBLE_IDLE_CLOCKS);
        }
        b.idcodes({p});
        if (info.issue_apf_disengage)
            b.ir_symbol({p}, SYM_APF_DISENGAGE);
        // CONFIGURE comes after the ID code scan because the configuration data must go to the
        // register it selects.
        b.ir_symbol({p}, SYM_CONFIGURE);
        b.idle(0, info.jtag_program_initialize_microsec);
        if (info.jtag_program_initialize_in_rti)
            b.idle(INITIALIZE_IDLE_CLOCKS);

        TARGET data;
        data.position = p;
        u32 pad = 0;
        // The pad and the p one-bit bypass registers between TDI and this device add up to a
        // multiple of 8: p = 3 gives (8 - 3) % 8 = 5, and p = 8 gives 0.
        if (element.get_family() == PADDED_FAMILY)
            pad = (8 - p % 8) % 8;
        // With a pad of 5 and a 1000-bit stream the scan has 5 + 1000 + 32 = 1037 bits for this
        // device, held in 130 bytes. The pad goes first as zeros.
        data.bits = pad + static_cast<u64>(stream->get_bit_count()) + TRAILING_BITS;
        data.tdi.assign((data.bits + 7) / 8, 0);
        // Reads TRAILING_BITS beyond the stream's bit count, so the stream's buffer has to extend
        // that far.
        for (u64 k = 0; k < stream->get_bit_count() + TRAILING_BITS; ++k)
            set_bit(data.tdi, pad + k, ((stream->get_base_address()[k / 8] >> (k % 8)) & 1u) != 0);
        b.dr({data}, false);

        const PGMDEV_STATUS_REGISTER_INFO* status = info.conf_done_status();
        if (status != nullptr) {
            b.ir_symbol({p}, SYM_STATUS);
            TARGET t;
            t.position = p;
            t.bits = status->length_bits;
            if (check) {
                t.expected.assign((t.bits + 7) / 8, 0);
                t.mask.assign((t.bits + 7) / 8, 0);
                // One bit is compared and the rest of the register is masked out: bit 10 would set
                // 0x04 in byte 1. conf_done_bit must be below length_bits, as set_bit() does no
                // range check.
                set_bit(t.expected, status->conf_done_bit, true);
                set_bit(t.mask, status->conf_done_bit, true);
            }
            b.dr({t}, true, PGMIO_JTAG_STEP::CHECK_CONF_DONE);
        }
    }

    if (!programmed.empty()) {
        // Every configured device enters user mode with the longest start-up any device of the chain needs.
        u64 startup = 0;
        // Looks at the whole chain, including devices that are not programmed. Their device
        // pointers were checked in the first loop.
        for (const PGM_CHAIN_ELEMENT* element : chain)
            if (const PGMDEV_DEVICE_INFO* info = element->get_device()->get_info())
                startup = std::max<u64>(startup, info->jtag_program_startup_tck);
        b.comment("Start-up");
        // One instruction scan carries STARTUP for all configured devices, so they start together
        // after the last one has its data.
        b.ir_symbol(programmed, SYM_STARTUP);
        b.idle(startup);
        // Reads the ID codes of the configured devices again, now after start-up, in a single
        // scan.
        b.idcodes(programmed);
    }

    for (u32 p : programmed) {
        PGM_CHAIN_ELEMENT& element = *chain[p];
        if (!element.osmundves_special_treat(PGMDEV_TREAT_IOCSR_RELOAD))
            continue;
        const u32 iocsr_bits = element.get_iocsr_size();
        const PGMIO_BITFIELD* bitfield = element.get_bitfield();
        // The reload copies iocsr_bits worth of data out of the bit field, so the bit field must
        // hold at least that many bits. A failure here also discards the configuration steps
        // already built.
        if (iocsr_bits == 0 || bitfield == nullptr || bitfield->get_bit_size() < iocsr_bits) {
            steps.clear();
            error = "device " + std::to_string(p + 1) + " (" + element.get_name() + ") has no IOCSR image";
            return false;
        }
        b.comment("Device " + std::to_string(p + 1) + ": IOCSR reload");
        b.ir_symbol({p}, SYM_HALT_CC);
        // As with the preamble, the wait and the clocks are both spent before the data goes in.
        b.idle(0, IOCSR_HALT_WAIT_US);
        b.idle(IOCSR_HALT_IDLE_CLOCKS);
        TARGET t;
        t.position = p;
        t.bits = iocsr_bits;
        // The bits are copied as they are, rounded up to whole bytes; scan() takes just the first
        // iocsr_bits of them.
        t.tdi.assign(bitfield->get_cff_base_address(), bitfield->get_cff_base_address() + (iocsr_bits + 7) / 8);
        b.dr({t}, false);
        b.ir_symbol({p}, SYM_IDCODE);
        TARGET r;
        r.position = p;
        r.bits = IDCODE_BITS;
        // This ID code read has no expected value and is not marked as captured, so it is neither
        // compared nor followed by an idle clock.
        b.dr({r}, false);
        b.ir_symbol({p}, SYM_BYPASS);
        // Comes on top of the 16 idle clocks that ir() adds after loading BYPASS.
        b.idle(IOCSR_RELEASE_IDLE_CLOCKS);
    }
    for (u32 p : programmed) {
        if (!chain[p]->osmundves_special_treat(PGMDEV_TREAT_INTOSC_BYPASS))
            continue;
        b.comment("Device " + std::to_string(p + 1) + ": internal oscillator bypass");
        // Runs in a loop of its own, after the IOCSR reloads of all devices. The code needs 9
        // bits; a shorter instruction register would lose the top ones.
        b.ir({{p, INTOSC_BYPASS_ON_CODE}});
    }
    // Also reached with no steps at all when no device had a requested operation;
    // PGMIO_SVF::create_vectors() turns that into an error.
    return true;
}

// Takes the kind of file as an argument so that writers of other formats can post the same
// message.
void pgmio_post_output_file_failed(const std::string& kind, const std::string& path, const std::string& reason)
{
    MSG_E message;
    message.fill_args("Can't generate %1!s! file %2!s!: %3!s!/EPGM_OUTPUT_FILE_FAILED", kind, path, reason);
    message.set_id(EPGM_OUTPUT_FILE_FAILED);
    message.post();
}

std::string pgmio_hex_of(const std::vector<u8>& bits, u64 n_bits)
{
    constexpr u64 HEX_DIGITS_PER_LINE = 64;
    static const char DIGITS[] = "0123456789ABCDEF";
    // Digits round up, so 10 bits take 3: the bytes 0xEE, 0x01 come out as "1EE". Zero bits give
    // an empty string.
    const u64 n_digits = (n_bits + 3) / 4;
    std::string out;
    out.reserve(n_digits + n_digits / HEX_DIGITS_PER_LINE * 6);
    // Goes from the highest digit down, because the vector is stored low bit first but hex is read
    // high digit first.
    for (u64 d = n_digits; d-- > 0;) {
        u32 value = 0;
        for (u32 k = 0; k < 4; ++k) {
            const u64 bit = d * 4 + k;
            // Positions past n_bits or past the vector's end count as 0, so stray bits in the last
            // byte don't show and a short vector is allowed.
            if (bit < n_bits && bit / 8 < bits.size() && ((bits[bit / 8] >> (bit % 8)) & 1u) != 0)
                value |= 1u << k;
        }
        out += DIGITS[value];
        // Lines are counted from the low end, so the first may be short: 70 digits give a line of
        // 6, then one of 64. The test for d != 0 prevents a break after the last digit.
        if (d != 0 && d % HEX_DIGITS_PER_LINE == 0)
            out += "\n    ";
    }
    return out;
}
